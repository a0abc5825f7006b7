// The service's network face, seen from a client on loopback: replies byte for byte, the
// request reader's limits, start-up on the configured port and the end of the process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace printrelay::e2e {
namespace {

using namespace std::string_literals;

// Three tests use this text in two ways. It must appear when the port is held by someone else, and
// it must be absent after a restart or on port 8989, where a reachable port alone would not prove
// that the started program owns it.
constexpr const char* kBindError = "Could not bind socket. Address and port are already in use.";

class ServiceFace : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTRELAY_NEED(Missing({}));
    printer_ = std::make_unique<VirtualPrinter>();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // printer that did not start.
    ASSERT_TRUE(printer_->started()) << printer_->startError();
  }
  // A copy serving on the port; fails the test when it does not come up.
  std::unique_ptr<Program> StartServing(int port) {
    // The check below is EXPECT, not ASSERT, because ASSERT can only be used in a function
    // returning void. The program is therefore returned even when it is not serving, and the
    // caller's test goes on with the failure already recorded.
    auto program = std::make_unique<Program>(printer_.get(), ProgramOptions{{}, SettingsFor(port)});
    program->Start();
    EXPECT_TRUE(program->WaitServing(port)) << "stderr:\n" << program->Stderr();
    return program;
  }
  // Programs are given this as a raw pointer. They are locals of the test bodies, so they are
  // destroyed before the fixture and its printer.
  std::unique_ptr<VirtualPrinter> printer_;
};

// The length leaves out the line ending, which the caller appends. The fixed parts take 15 + 9 =
// 24 bytes, so 16383 gives 16359 letters of padding. A length under 24 would wrap the unsigned
// subtraction and make std::string throw.
std::string RequestLineOfLength(size_t length) {
  const std::string head = "GET /touch?pad=";
  const std::string tail = " HTTP/1.1";
  return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

// Keeps the blank line that ends the headers. The reply must contain one: without it, npos + 4
// wraps to 3 and only the first three characters come back.
std::string HeadersOnly(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n\r\n") + 4);
}

TEST_F(ServiceFace, RepliesAndDroppedRequestsByteForByte) {
  constexpr int kPort = 19101;
  auto program = StartServing(kPort);
  const std::string kClosed;  // the connection closes without one byte of reply

  struct Row {
    const char* name;
    std::string request;
    std::string expected;
  };
  // The two escape rows show that a text field is decoded twice: 50%25 first becomes 50%, and the
  // second pass then fails at its third character, counted from 1. The size rows fix the limit at
  // 16384 bytes before the LF, with a CR counted: 16383 plus CR passes, 16384 plus CR is dropped,
  // 16384 with a bare LF passes. The header row reaches the same 16384 as 3 bytes of name and
  // 16381 of value.
  const std::vector<Row> rows = {
      {"touch", "GET /touch HTTP/1.1\r\nHost: x\r\n\r\n", TouchReply()},
      {"touch with a query", "GET /touch?x=1 HTTP/1.1\r\n\r\n", TouchReply()},
      {"root is unmatched", "GET / HTTP/1.1\r\n\r\n", UnmatchedReply()},
      {"HEAD keeps Content-Length, drops the body", "HEAD /touch HTTP/1.1\r\n\r\n",
       HeadersOnly(TouchReply())},
      {"POST touch", "POST /touch HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", TouchReply()},
      {"lower-case method, HTTP/1.0", "get /touch HTTP/1.0\r\n\r\n", TouchReply()},
      {"absolute-form target", "GET http://127.0.0.1:19101/touch HTTP/1.1\r\n\r\n", TouchReply()},
      {"backslash path", "GET \\touch HTTP/1.1\r\n\r\n", TouchReply()},
      {"percent-encoded path", "GET /%74ouch HTTP/1.1\r\n\r\n", TouchReply()},
      {"trailing slash", "GET /touch/ HTTP/1.1\r\n\r\n", UnmatchedReply()},
      {"letter case of the path counts", "GET /Touch HTTP/1.1\r\n\r\n", UnmatchedReply()},
      {"touch.html", "GET /touch.html HTTP/1.1\r\n\r\n", UnmatchedReply()},
      {"no version: the path is taken as the version", "GET /touch\r\n\r\n", UnmatchedReply()},
      {"bad escape at the end of a text field", "GET /print?Area=50%25 HTTP/1.1\r\n\r\n",
       ErrorReply("Error decoding URL style (%XX) encoded string at position 3")},
      {"non-hex escape in a text field", "GET /print?Area=50%25off HTTP/1.1\r\n\r\n",
       ErrorReply("Invalid URL encoded character (%of) at position 3")},
      {"error body reflecting markup is plain text",
       "GET /batchprint?SumPcs=%3Cb%3E HTTP/1.1\r\n\r\n",
       ErrorReply("'<b>' is not a valid integer value")},
      {"PUT print", "PUT /print?OrderNO=X HTTP/1.1\r\n\r\n", kClosed},
      {"DELETE print", "DELETE /print?OrderNO=X HTTP/1.1\r\n\r\n", kClosed},
      {"request line without a space", "GARBAGE\r\n\r\n", kClosed},
      {"Authorization other than Basic", "GET /touch HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n",
       kClosed},
      {"Authorization Basic", "GET /touch HTTP/1.1\r\nAuthorization: basic eDp5\r\n\r\n",
       TouchReply()},
      {"two requests on one connection: only the first is answered",
       "GET /touch HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", TouchReply()},
      {"16383-byte line with CRLF", RequestLineOfLength(16383) + "\r\n\r\n", TouchReply()},
      {"16384-byte line with CRLF", RequestLineOfLength(16384) + "\r\n\r\n", kClosed},
      {"16384-byte line with a bare LF", RequestLineOfLength(16384) + "\n\n", TouchReply()},
      {"16384-byte header line with CRLF",
       "GET /touch HTTP/1.1\r\nX: " + std::string(16384 - 3, 'h') + "\r\n\r\n", kClosed},
      {"body length beyond any label's needs",
       "POST /touch HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", kClosed},
  };
  // All rows go to the same running process, so damage done by one request also shows up in the
  // rows after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawReply reply = Exchange(kPort, row.request, 20s);
    ASSERT_TRUE(reply.connected);
    // For the rows that expect no reply, empty bytes alone would also fit a server that stays
    // silent; the close is what tells a dropped request from a hanging one.
    EXPECT_TRUE(reply.closed) << "the server kept the connection open";
    EXPECT_EQ(reply.bytes, row.expected);
  }
  // None of these may stop the server or print anything.
  EXPECT_EQ(Get(kPort, "/touch").bytes, TouchReply());
  // The rows that name /print or /batchprint must be refused before a job reaches the second queue
  // (the index counts from 0).
  EXPECT_EQ(printer_->AcceptedJobCount(printer_->queues()[1]), 0);
  EXPECT_TRUE(program->Running());
}

TEST_F(ServiceFace, SecondCopyOnTheSamePortReportsAndEndsAndFirstKeepsServing) {
  constexpr int kPort = 19102;
  auto first = StartServing(kPort);
  // StartServing has already waited for the first copy to serve, so the port is held before this
  // one tries to bind it.
  Program second(printer_.get(), ProgramOptions{{}, SettingsFor(kPort)});
  second.Start();
  EXPECT_TRUE(second.WaitStderr(kBindError)) << second.Stderr();
  // Headless, nobody can read a message box: the copy ends instead of idling without a server.
  auto status = second.WaitExit(20s);
  ASSERT_TRUE(status) << "the copy without a server kept running";
  // WEXITSTATUS only has meaning after a normal exit, so WIFEXITED comes first; a copy killed by a
  // signal fails here too.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(Get(kPort, "/touch").bytes, TouchReply());
  EXPECT_TRUE(first->Running());
}

TEST_F(ServiceFace, SigtermEndsPromptlyEvenWithAnIdleConnectionOpen) {
  constexpr int kPort = 19103;
  // Both passes use one port, so the second also needs the first program to have released it.
  for (bool idleConnection : {false, true}) {
    SCOPED_TRACE(idleConnection ? "idle connection open" : "no connection");
    auto program = StartServing(kPort);
    int idle = -1;
    if (idleConnection) {
      // A client that sent half a request and waits: there is no read time-out, so only
      // the shutdown can end its connection.
      idle = ConnectLoopback(kPort);
      ASSERT_GE(idle, 0);
      // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
      // that would kill the test process.
      ASSERT_EQ(send(idle, "GET /tou", 8, MSG_NOSIGNAL), 8);
      // Gives the server time to accept the connection and read the fragment, so that SIGTERM
      // meets a request in progress.
      std::this_thread::sleep_for(200ms);
    }
    const auto start = Clock::now();
    // The wait is longer than the 6000 ms allowed below, so a slow exit is reported with its
    // measured time and only a stuck one ends as a missing status.
    auto status = program->Terminate(15s);
    const long long ms = MsSince(start);
    ASSERT_TRUE(status) << "did not end within 15 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // 20 x 250 ms is 5000 ms, which leaves 1000 ms for the rest of the shutdown.
    EXPECT_LE(ms, 6000) << "ends within the 20 x 250 ms wait and a little";
    RecordProperty(idleConnection ? "exit_ms_idle_connection" : "exit_ms", std::to_string(ms));
    std::cout << "[ timing ] SIGTERM to exit " << (idleConnection ? "with" : "without")
              << " an idle connection: " << ms << " ms\n";
    // Checked while the idle client still holds its end open, so the listener must be gone
    // regardless of that client.
    EXPECT_FALSE(PortAccepts(kPort));
    if (idle >= 0) close(idle);
  }
}

TEST_F(ServiceFace, RestartRightAfterTrafficBindsTheSamePort) {
  constexpr int kPort = 19104;
  {
    // The block ends the first program's lifetime before the second is created, so the two never
    // compete for the port.
    auto program = StartServing(kPort);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Get(kPort, "/touch").bytes, TouchReply());
    ASSERT_TRUE(program->Terminate());
  }
  // The connections just closed sit in TIME_WAIT; the new listener must bind all the same.
  Program again(printer_.get(), ProgramOptions{{}, SettingsFor(kPort)});
  again.Start();
  EXPECT_TRUE(again.WaitServing(kPort)) << again.Stderr();
  EXPECT_EQ(again.Stderr().find(kBindError), std::string::npos);
}

// A headless start that fails says why on standard error and ends with status 1, so a
// supervisor sees it; nothing listens.
TEST_F(ServiceFace, HeadlessStartThatFailsSaysWhyAndExitsWithStatusOne) {
  constexpr int kPort = 19105;
  constexpr int kTakenPort = 19106;
  const std::string kNoAddress = "Socket Error # 10049\r\nCannot assign requested address.";
  struct Row {
    const char* name;
    std::string settings;
    std::string message;
    // The taken port has 0 here because the test's own listener accepts connections on it.
    int quietPort;  // must not accept connections afterwards; 0: none to check
  };
  // The ports outside the valid range must be refused, not cut to 16 bits: 70000 would become 4464
  // and 99999 would become 34463, and the program would start on a port nobody configured.
  const std::vector<Row> rows = {
      {"printer index out of range", SettingsFor(kPort, 1000), "Printer index out of range.",
       kPort},
      {"printer index below -1", SettingsFor(kPort, -2), "Printer index out of range.", kPort},
      {"port 0", "[Server]\nPort=0\n", kNoAddress, 0},
      {"port -1", "[Server]\nPort=-1\n", kNoAddress, 0},
      {"port 70000", "[Server]\nPort=70000\n", kNoAddress, 0},
      {"port 99999", "[Server]\nPort=99999\n", kNoAddress, 0},
      {"port taken by another program", SettingsFor(kTakenPort), kBindError, 0},
      {"printer language not understood", "[Printer]\nLanguage=PCL\n[Server]\nPort=19105\n",
       "[Printer] Language=PCL is not TSPL, ZPL, EPL or Driver", kPort},
  };
  // Another program's listener on the taken port.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listener has to be in place before the loop starts any program. SOCK_CLOEXEC keeps the
  // descriptor from being inherited across exec.
  ASSERT_GE(other, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kTakenPort);
  // Listening on every local address makes the port conflict whichever address the program binds.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other, 1), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program program(printer_.get(), ProgramOptions{{}, row.settings});
    program.Start();
    auto status = program.WaitExit(20s);
    ASSERT_TRUE(status) << "still running without a server; stderr:\n" << program.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    // A search, not a comparison, so other output on standard error does not fail the row.
    EXPECT_NE(program.Stderr().find(row.message), std::string::npos) << program.Stderr();
    if (row.quietPort) EXPECT_FALSE(PortAccepts(row.quietPort));
  }
  close(other);
}

// These must use the default port; ctest serialises them with the "port8989" resource lock.
// A settings file that cannot be used leaves the defaults, as a missing one does, but unlike a
// missing one it is reported, naming the file and why.
TEST_F(ServiceFace, Port8989WhenSettingsNameNoOtherInteger) {
  struct Row {
    const char* name;
    // No value means that no settings text is supplied, which is different from an empty file.
    std::optional<std::string> settings;
    std::string reported;  // on standard error after the file's path; empty: nothing
    bool folderInPlace = false;
  };
  // Port=08989 is read as decimal despite the leading zero and is not reported. In the binary row
  // the literal is split after \x7f because the E would otherwise be taken as another hex digit,
  // and the s suffix keeps the text after the NUL bytes. That row's Port=9000 must have no effect.
  const std::vector<Row> rows = {
      {"no setting.ini", std::nullopt, ""},
      {"Port=abc", "[Server]\nPort=abc\n",
       ": [Server] Port=\"abc\" is not a number; the port is 8989\n"},
      {"Port=08989", "[Server]\nPort=08989\n", ""},
      {"Port=8989 and an explicit index", "[Printer]\nIndex=0\n[Server]\nPort=8989\n", ""},
      {"binary data", "\x7f" "ELF\x02\x01\x01\0\0\0[Server]\nPort=9000\n"s,
       " not used: it holds binary data, not settings text; the defaults apply\n"},
      {"a folder in its place", std::nullopt,
       " not used: it is a directory; the defaults apply\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program program(printer_.get(), ProgramOptions{{}, row.settings});
    // The path is known once the program object exists, and the folder must be there before Start
    // reads the settings.
    if (row.folderInPlace) fs::create_directories(program.settingsPath());
    program.Start();
    EXPECT_TRUE(program.WaitServing(8989)) << program.Stderr();
    // Another program already on 8989 would also satisfy WaitServing; the missing bind error rules
    // that out.
    EXPECT_EQ(program.Stderr().find(kBindError), std::string::npos) << "8989 was not ours";
    const std::string said = "settings " + program.settingsPath().string() + row.reported;
    // With nothing to report, said ends at the path, so the check looks for the path followed by "
    // not used" and lets other mentions of the file pass.
    if (row.reported.empty())
      EXPECT_EQ(program.Stderr().find(said + " not used"), std::string::npos) << program.Stderr();
    else
      EXPECT_NE(program.Stderr().find(said), std::string::npos) << program.Stderr();
    if (!row.settings && !row.folderInPlace)
      EXPECT_FALSE(fs::exists(program.settingsPath())) << "start-up must not create the file";
    auto status = program.Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Repeated after the exit because a file written during shutdown would escape the check made
    // while the program was running.
    if (!row.settings && !row.folderInPlace)
      EXPECT_FALSE(fs::exists(program.settingsPath())) << "shutdown must not create the file";
  }
}

}  // namespace
}  // namespace printrelay::e2e
