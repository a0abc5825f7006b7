// Web pages and guarded stations, seen on the wire: the headers a page of an allowed origin
// gets, preflights, the addresses that may connect and the token that printing needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

namespace printrelay::e2e {
namespace {

const std::string kAllowed = "https://erp.example.com";

// The reply with the two lines an allowed origin adds after the service's own headers.
std::string WithCors(const std::string& reply, const std::string& origin) {
  const size_t end = reply.find("\r\n\r\n");
  return reply.substr(0, end) + "\r\nAccess-Control-Allow-Origin: " + origin + "\r\nVary: Origin" +
         reply.substr(end);
}

std::string ForbiddenReply(const std::string& message) {
  return "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Type: text/plain\r\n"
         "Content-Length: " +
         std::to_string(message.size()) + "\r\nServer: Indy/9.00.10\r\n\r\n" + message;
}

std::string LabelQuery(const std::string& order) {
  return "Code=C1&Supplier=S&Member=M&OrderNO=" + order + "&Addr=A&Area=R&SumPcs=1&CurPcs=1";
}

class WebCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ProgramPath())) GTEST_SKIP() << "printRelay not built: " << ProgramPath();
    printer_ = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(printer_->started()) << printer_->startError();
  }
  std::unique_ptr<Program> StartServing(int port, const std::string& serverLines) {
    auto program = std::make_unique<Program>(printer_.get(),
                                             ProgramOptions{{}, SettingsFor(port) + serverLines});
    program->Start();
    EXPECT_TRUE(program->WaitServing(port)) << "stderr:\n" << program->Stderr();
    return program;
  }
  // Labels at the printer once at least `expected` have arrived (or the wait ran out): a count
  // taken while jobs move on could see one twice.
  size_t PrintedLabels(size_t expected) const {
    const std::string& queue = printer_->queues()[1];
    if (expected == 0) return static_cast<size_t>(printer_->AcceptedJobCount(queue));
    printer_->WaitForJobFiles(queue, expected, 60s);
    return printer_->JobFiles(queue).size();
  }
  std::unique_ptr<VirtualPrinter> printer_;
};

struct Row {
  const char* name;
  std::string request;
  std::string expected;
};

void CheckRows(int port, const std::vector<Row>& rows, const std::string& from = {}) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RawReply reply = Exchange(port, row.request, 20s, from);
    ASSERT_TRUE(reply.connected);
    EXPECT_TRUE(reply.closed) << "the server kept the connection open";
    EXPECT_EQ(reply.bytes, row.expected);
  }
}

TEST_F(WebCallers, OriginsOnTheListReadRepliesAndNobodyElseSeesAChange) {
  constexpr int kPort = 19601;
  auto program =
      StartServing(kPort, "AllowOrigins=HTTPS://ERP.example.com:443/ , http://127.0.0.1:8000\n");
  const std::string kClosed;
  const std::string preflightHead =
      "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/html\r\n"
      "Server: Indy/9.00.10\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n";
  const std::string preflightTail =
      "Access-Control-Max-Age: 600\r\nAccess-Control-Allow-Origin: " + kAllowed +
      "\r\nVary: Origin\r\n\r\n";
  const std::vector<Row> rows = {
      {"no Origin: byte for byte as ever", "GET /touch HTTP/1.1\r\n\r\n", TouchReply()},
      {"allowed origin", "GET /touch HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n",
       WithCors(TouchReply(), kAllowed)},
      {"allowed origin, header name in another case",
       "GET /touch HTTP/1.1\r\norigin: http://127.0.0.1:8000\r\n\r\n",
       WithCors(TouchReply(), "http://127.0.0.1:8000")},
      {"origin not on the list", "GET /touch HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
       TouchReply()},
      {"listed host on another port",
       "GET /touch HTTP/1.1\r\nOrigin: http://127.0.0.1:8001\r\n\r\n", TouchReply()},
      // A listed origin is matched whole, never as the start of another one.
      {"origin that starts with a listed one",
       "GET /touch HTTP/1.1\r\nOrigin: " + kAllowed + ".evil.example\r\n\r\n", TouchReply()},
      {"listed origin with more digits to its port",
       "GET /touch HTTP/1.1\r\nOrigin: http://127.0.0.1:80001\r\n\r\n", TouchReply()},
      {"OPTIONS from an origin that starts with a listed one",
       "OPTIONS /print?OrderNO=P5 HTTP/1.1\r\nOrigin: " + kAllowed +
           ".evil.example\r\nAccess-Control-Request-Method: GET\r\n\r\n",
       kClosed},
      {"allowed origin, unmatched path", "GET / HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n",
       WithCors(UnmatchedReply(), kAllowed)},
      {"allowed origin, error reply",
       "GET /print?Area=50%25 HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n",
       WithCors(ErrorReply("Error decoding URL style (%XX) encoded string at position 3"),
                kAllowed)},
      {"allowed origin, HEAD", "HEAD /touch HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n",
       WithCors(TouchReply().substr(0, TouchReply().find("\r\n\r\n") + 4), kAllowed)},
      {"preflight for a print with the headers the service reads",
       "OPTIONS /print?OrderNO=P1 HTTP/1.1\r\nOrigin: " + kAllowed +
           "\r\nAccess-Control-Request-Method: GET\r\n"
           "Access-Control-Request-Headers: x-unknown,authorization\r\n\r\n",
       preflightHead + "Access-Control-Allow-Headers: Authorization\r\n" + preflightTail},
      {"preflight asking for no header the service reads",
       "OPTIONS /touch HTTP/1.1\r\nOrigin: " + kAllowed +
           "\r\nAccess-Control-Request-Method: GET\r\n"
           "Access-Control-Request-Headers: x-unknown\r\n\r\n",
       preflightHead + preflightTail},
      {"OPTIONS from an origin not on the list",
       "OPTIONS /print?OrderNO=P2 HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", kClosed},
      {"OPTIONS without Origin", "OPTIONS /print?OrderNO=P3 HTTP/1.1\r\n\r\n", kClosed},
      {"other methods stay closed for allowed origins",
       "PUT /print?OrderNO=P4 HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n", kClosed},
  };
  CheckRows(kPort, rows);
  // Neither a preflight nor a refused method prints.
  EXPECT_EQ(PrintedLabels(0), 0u);
  EXPECT_EQ(Get(kPort, "/touch").bytes, TouchReply());
}

TEST_F(WebCallers, WithoutTheSettingNoRequestGetsCorsHeaders) {
  constexpr int kPort = 19602;
  auto program = StartServing(kPort, "");
  CheckRows(
      kPort,
      {
          {"any origin", "GET /touch HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n", TouchReply()},
          {"OPTIONS", "OPTIONS /touch HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n", ""},
      });
}

TEST_F(WebCallers, TokenGuardsPrintingAndAllowFromGuardsTheDoor) {
  constexpr int kPort = 19603;
  auto program = StartServing(kPort, "AllowFrom=127.0.0.1, 10.1.0.0/16\nToken=s3cr%t\n");
  const std::string kNoToken = "This station needs a token to print";
  const std::vector<Row> rows = {
      {"touch stays open", "GET /touch HTTP/1.1\r\n\r\n", TouchReply()},
      {"print without the token", "GET /print?" + LabelQuery("T1") + " HTTP/1.1\r\n\r\n",
       ForbiddenReply(kNoToken)},
      {"batch without the token", "GET /batchprint?" + LabelQuery("T2") + " HTTP/1.1\r\n\r\n",
       ForbiddenReply(kNoToken)},
      {"wrong token in the query",
       "GET /print?" + LabelQuery("T3") + "&Token=s3cr HTTP/1.1\r\n\r\n",
       ForbiddenReply("Wrong token")},
      {"wrong token in the header",
       "GET /print?" + LabelQuery("T4") + " HTTP/1.1\r\nAuthorization: Bearer s3cr%T\r\n\r\n",
       ForbiddenReply("Wrong token")},
      {"Basic credentials are not the token",
       "GET /print?" + LabelQuery("T5") + " HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n",
       ForbiddenReply(kNoToken)},
      {"right token in the query (percent-encoded)",
       "GET /print?" + LabelQuery("T6") + "&token=s3cr%25t HTTP/1.1\r\n\r\n", PrintedReply()},
      {"right token in the header",
       "GET /print?" + LabelQuery("T7") + " HTTP/1.1\r\nAuthorization: bearer  s3cr%t\r\n\r\n",
       PrintedReply()},
      {"other schemes still close the connection",
       "GET /touch HTTP/1.1\r\nAuthorization: Digest x\r\n\r\n", ""},
  };
  CheckRows(kPort, rows);
  EXPECT_EQ(PrintedLabels(2), 2u);
  // From an address not on the list: closed before a byte is read, touch included.
  CheckRows(kPort,
            {{"touch from elsewhere", "GET /touch HTTP/1.1\r\n\r\n", ""},
             {"print from elsewhere with the token",
              "GET /print?" + LabelQuery("T8") + "&Token=s3cr%25t HTTP/1.1\r\n\r\n", ""}},
            "127.0.0.2");
  EXPECT_EQ(PrintedLabels(2), 2u);
  EXPECT_EQ(Get(kPort, "/touch").bytes, TouchReply());
  // The token never reaches the operator's log.
  EXPECT_EQ(program->Stderr().find("s3cr"), std::string::npos) << program->Stderr();
}

TEST_F(WebCallers, SettingsThatAreNotUnderstoodKeepTheServerOff) {
  constexpr int kPort = 19604;
  for (const std::string line : {"AllowFrom=192.168.1.0/33\n", "AllowOrigins=erp.example.com\n"}) {
    SCOPED_TRACE(line);
    Program program(printer_.get(), ProgramOptions{{}, SettingsFor(kPort) + line});
    program.Start();
    EXPECT_TRUE(program.WaitStderr("[Server] " + line.substr(0, line.size() - 1)))
        << program.Stderr();
    EXPECT_FALSE(PortAccepts(kPort));
  }
}

// One request over TLS to 127.0.0.1:port, the certificate checked against caFile (address
// included); the reply's bytes until the server closes, empty when the handshake failed.
std::string TlsExchange(int port, const std::string& request, const fs::path& caFile,
                        const fs::path& workDir, const std::string& clientOptions = "") {
  const fs::path requestFile = workDir / "tls-request";
  std::ofstream(requestFile, std::ios::binary) << request;
  return RunCommand("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -quiet -verify_return_error -verify_ip 127.0.0.1 -CAfile " +
                    ShellQuote(caFile.string()) + " " + clientOptions + " < " +
                    ShellQuote(requestFile.string()) + " 2>/dev/null")
      .out;
}

std::string OpensslFingerprint(const fs::path& certFile) {
  // "sha256 Fingerprint=AB:CD:…"
  const std::string out =
      RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + ShellQuote(certFile.string()))
          .out;
  const size_t equals = out.find('=');
  return equals == std::string::npos ? "" : out.substr(equals + 1, out.find('\n') - equals - 1);
}

TEST_F(WebCallers, HttpsWithTheStationsOwnCertificateServesTheSameReplies) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  constexpr int kPort = 19605, kHttpsPort = 19606;
  const std::string lines =
      "HttpsPort=" + std::to_string(kHttpsPort) + "\nAllowOrigins=" + kAllowed + "\n";
  auto program = StartServing(kPort, lines);
  ASSERT_TRUE(program->WaitStderr("serving HTTPS on port " + std::to_string(kHttpsPort)))
      << program->Stderr();
  const fs::path cert = program->dir() / "printRelay-https.crt";
  const fs::path key = program->dir() / "printRelay-https.key";
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key)) << program->Stderr();
  struct stat keyStat {};
  ASSERT_EQ(stat(key.c_str(), &keyStat), 0);
  EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
  const std::string fingerprint = OpensslFingerprint(cert);
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_NE(program->Stderr().find("made a self-signed HTTPS certificate " + cert.string() +
                                   ", SHA-256 " + fingerprint),
            std::string::npos)
      << program->Stderr();
  // The certificate names the station's host name too, for callers on the LAN.
  const std::string text =
      RunCommand("openssl x509 -noout -ext subjectAltName -in " + ShellQuote(cert.string())).out;
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos) << text;

  const fs::path work = program->dir();
  struct TlsRow {
    const char* name;
    std::string request;
    std::string expected;
  };
  const std::vector<TlsRow> rows = {
      {"touch", "GET /touch HTTP/1.1\r\n\r\n", TouchReply()},
      {"unmatched", "GET / HTTP/1.1\r\n\r\n", UnmatchedReply()},
      {"a page of an allowed origin", "GET /touch HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n",
       WithCors(TouchReply(), kAllowed)},
      {"print, answered by its own thread",
       "GET /print?" + LabelQuery("H1") + " HTTP/1.1\r\nOrigin: " + kAllowed + "\r\n\r\n",
       WithCors(PrintedReply(), kAllowed)},
      {"error reply", "GET /print?Area=50%25 HTTP/1.1\r\n\r\n",
       ErrorReply("Error decoding URL style (%XX) encoded string at position 3")},
  };
  for (const TlsRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TlsExchange(kHttpsPort, row.request, cert, work), row.expected);
  }
  EXPECT_EQ(PrintedLabels(1), 1u);

  // A failed handshake closes that one connection and nothing else: plain HTTP on the TLS
  // port, and a client that offers nothing newer than TLS 1.1.
  const RawReply plain = Exchange(kHttpsPort, "GET /touch HTTP/1.1\r\n\r\n", 20s);
  EXPECT_TRUE(plain.closed);
  EXPECT_EQ(plain.bytes.find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(TlsExchange(kHttpsPort, "GET /touch HTTP/1.1\r\n\r\n", cert, work,
                        "-tls1_1 -cipher DEFAULT@SECLEVEL=0"),
            "");
  EXPECT_EQ(TlsExchange(kHttpsPort, "GET /touch HTTP/1.1\r\n\r\n", cert, work, "-tls1_2"),
            TouchReply());
  EXPECT_EQ(Get(kPort, "/touch").bytes, TouchReply());

  // The certificate is made once: the next start keeps it.
  ASSERT_TRUE(program->Terminate());
  Program again(printer_.get(), ProgramOptions{{}, SettingsFor(kPort) + lines});
  std::filesystem::copy_file(cert, again.dir() / cert.filename());
  std::filesystem::copy_file(key, again.dir() / key.filename());
  again.Start();
  ASSERT_TRUE(again.WaitStderr("serving HTTPS on port")) << again.Stderr();
  EXPECT_NE(again.Stderr().find("HTTPS certificate " + (again.dir() / cert.filename()).string() +
                                ", SHA-256 " + fingerprint),
            std::string::npos)
      << again.Stderr();
  EXPECT_EQ(TlsExchange(kHttpsPort, "GET /touch HTTP/1.1\r\n\r\n", cert, work), TouchReply());
}

TEST_F(WebCallers, HttpsWithTheAdministratorsCertificateAndItsStartupErrors) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  constexpr int kPort = 19607, kHttpsPort = 19608;
  TempDir files("certs");
  const fs::path cert = files.path() / "station.pem", key = files.path() / "station.key";
  ASSERT_EQ(
      RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=station "
                 "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                 ShellQuote(key.string()) + " -out " + ShellQuote(cert.string()) + " 2>/dev/null")
          .status,
      0);
  const std::string https = "HttpsPort=" + std::to_string(kHttpsPort) + "\n";
  {
    auto program = StartServing(
        kPort, https + "CertFile=" + cert.string() + "\nKeyFile=" + key.string() + "\n");
    ASSERT_TRUE(program->WaitStderr("serving HTTPS")) << program->Stderr();
    EXPECT_NE(program->Stderr().find("SHA-256 " + OpensslFingerprint(cert)), std::string::npos);
    EXPECT_EQ(TlsExchange(kHttpsPort, "GET /touch HTTP/1.1\r\n\r\n", cert, program->dir()),
              TouchReply());
    EXPECT_FALSE(fs::exists(program->dir() / "printRelay-https.crt"));
  }
  // Start-up errors are reported like the plain port's: headless, on standard error, and the
  // program ends with status 1 so a supervisor sees it.
  struct Row {
    const char* name;
    std::string lines;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"missing key", https + "CertFile=" + cert.string() + "\nKeyFile=" + key.string() + ".gone\n",
       "Cannot read the HTTPS key " + key.string() + ".gone"},
      {"key of another certificate",
       https + "CertFile=" + cert.string() + "\nKeyFile=" + cert.string() + "\n",
       "No usable PEM private key in " + cert.string()},
      {"only one of the two files", https + "CertFile=" + cert.string() + "\n",
       "[Server] CertFile and KeyFile go together"},
      {"not a port", "HttpsPort=70000\n", "[Server] HttpsPort=70000 is not a port"},
  };
  const auto expectStartupFailure = [&](const std::string& lines, const std::string& message) {
    Program program(printer_.get(), ProgramOptions{{}, SettingsFor(kPort) + lines});
    program.Start();
    EXPECT_TRUE(program.WaitStderr(message)) << program.Stderr();
    const auto status = program.WaitExit(20s);
    ASSERT_TRUE(status) << program.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectStartupFailure(row.lines, row.message);
    EXPECT_FALSE(PortAccepts(kHttpsPort));
  }
  // The HTTPS port taken by another program.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kHttpsPort);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  expectStartupFailure(https, "HTTPS " + std::to_string(kHttpsPort) +
                                  ": Could not bind socket. Address and port are already in use.");
  close(taken);
}

}  // namespace
}  // namespace printrelay::e2e
