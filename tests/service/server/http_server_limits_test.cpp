// The server at its limits: requests that arrive in pieces, thousands of idle clients, no
// descriptor left, the budget for buffered request bytes, and switching off with all of it open.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.h"
#include "service/tls.h"

namespace printrelay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Counts this process's open descriptors through a directory opened once, so that counting
// needs no descriptor of its own even when none is left.
class DescriptorCount {
 public:
  DescriptorCount() : dir_(::opendir("/proc/self/fd")) {}
  ~DescriptorCount() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DescriptorCount(const DescriptorCount&) = delete;
  DescriptorCount& operator=(const DescriptorCount&) = delete;

  int operator()() const {
    if (dir_ == nullptr) return -1;
    ::rewinddir(dir_);
    int count = 0;
    while (::readdir(dir_) != nullptr) ++count;
    return count - 2;  // "." and ".."
  }

 private:
  DIR* dir_;
};

// The soft limit on open files for one test, put back afterwards.
class OpenFileLimit {
 public:
  OpenFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  // Room for `count` descriptors, raising the hard limit too where that is allowed (root).
  bool AllowAtLeast(rlim_t count) {
    rlimit limit = saved_;
    if (limit.rlim_cur >= count) return true;
    limit.rlim_cur = count;
    if (limit.rlim_max < count) limit.rlim_max = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  // Leaves exactly `count` descriptor numbers free below the limit.
  bool LeaveFree(int count) {
    int fd = 0;
    for (int free = 0;; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free == count) break;
    }
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(fd) + 1;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  rlimit saved_{};
};

// The child's side of TenThousandIdleClients: opens `count` connections (every second one with
// the start of a request), reports 'r' (or 'f' on failure) on readyFd and holds them until
// holdFd ends. Only async-signal-safe calls: it is the child of a process with threads.
[[noreturn]] void HoldIdleClients(int port, int count, int readyFd, int holdFd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  char verdict = 'r';
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      verdict = 'f';
      break;
    }
    if (i % 2 == 0) ::send(fd, "GET /tou", 8, MSG_NOSIGNAL);
    // A connect loop outruns any accept loop; past the backlog of 15 a client waits a second.
    if (i % 8 == 7) {
      const timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  [[maybe_unused]] ssize_t written = ::write(readyFd, &verdict, 1);
  char byte;
  [[maybe_unused]] ssize_t got = ::read(holdFd, &byte, 1);
  ::_exit(0);
}

TEST_F(ServerTest, RequestInManySmallPiecesAcrossEventLoopTurns) {
  for (const std::size_t piece : {1, 3, 7}) {
    SCOPED_TRACE(piece);
    const std::string body = "OrderNO=Piece-" + std::to_string(piece) + "&SumPcs=1&CurPcs=1";
    const std::string request =
        "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    Client dribbling(port);
    const int on = 1;
    ::setsockopt(dribbling.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (std::size_t offset = 0; offset < request.size(); offset += piece) {
      dribbling.Send(request.substr(offset, piece));
      std::this_thread::sleep_for(1ms);
      // Other clients are served meanwhile.
      if (offset / piece % 32 == 0) EXPECT_EQ(Exchange("GET /touch HTTP/1.1\r\n\r\n"), kTouchReply);
    }
    EXPECT_EQ(dribbling.ReadToEnd(), kPrintedReply);
  }
  EXPECT_EQ(Labels(), (std::vector<std::string>{"Piece-1", "Piece-3", "Piece-7"}));
}

TEST_F(ServerTest, TenThousandIdleClientsHoldNoThreadAndAPrintStillGoesThrough) {
  constexpr int kIdle = 10000;
  OpenFileLimit limit;
  if (!limit.AllowAtLeast(kIdle + 1000)) GTEST_SKIP() << "cannot open " << kIdle << " files";
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    HoldIdleClients(port, kIdle, ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char verdict = 0;
  EXPECT_EQ(::read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'r');

  // The server holds every one of them open, with no thread for any.
  const DescriptorCount openDescriptors;
  EXPECT_TRUE(WaitUntil([&] { return openDescriptors() >= kIdle; }))
      << openDescriptors() << " descriptors open";
  EXPECT_LT(ThreadCount(), 50);
  EXPECT_EQ(Exchange("GET /print?OrderNO=After10k&SumPcs=1&CurPcs=1 HTTP/1.1\r\n\r\n"),
            kPrintedReply);
  EXPECT_EQ(Exchange("GET /touch HTTP/1.1\r\n\r\n"), kTouchReply);
  EXPECT_EQ(Labels(), std::vector<std::string>{"After10k"});

  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(ServerTest, OutOfDescriptorsTheLongestIdleClientMakesRoomForANewOne) {
  // An accept that finds no client still holds a descriptor number for a moment: one spare
  // number per event thread, so that only the late clients find none left.
  const int spare = static_cast<int>(std::thread::hardware_concurrency());
  constexpr int kIdle = 40;
  const int late = spare + 4;
  // Every client socket exists before the limit is lowered; only the server's side is short.
  std::vector<std::unique_ptr<Client>> idle;
  std::vector<std::unique_ptr<Client>> lateClients;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Client>());
  for (int i = 0; i < late; ++i) lateClients.push_back(std::make_unique<Client>());
  Client last;
  const DescriptorCount openDescriptors;
  OpenFileLimit limit;
  ASSERT_TRUE(limit.LeaveFree(kIdle + spare));

  const int before = openDescriptors();
  for (int i = 0; i < kIdle; ++i) {
    ASSERT_TRUE(idle[i]->Connect(port));
    // Idle since, in this order: the server stamps a client when it takes it, and on a busy
    // machine two clients in its backlog may be taken by two threads in either order.
    ASSERT_TRUE(WaitUntil([&] { return openDescriptors() == before + i + 1; }))
        << "client " << i << " not taken";
    std::this_thread::sleep_for(2ms);
  }
  // The oldest client speaks again: now it is not the longest idle any more.
  idle[0]->Send("G");
  std::this_thread::sleep_for(300ms);

  for (auto& client : lateClients) ASSERT_TRUE(client->Connect(port));
  ASSERT_TRUE(last.Connect(port));
  last.Send("GET /touch HTTP/1.1\r\n\r\n");
  EXPECT_EQ(last.ReadToEnd(), kTouchReply);
  EXPECT_FALSE(last.timedOut());

  // Room was made by the clients idle longest, in that order, whichever thread held them.
  std::vector<bool> closed;
  for (auto& client : idle) closed.push_back(client->ClosedByServer());
  EXPECT_FALSE(closed[0]);
  int closedCount = 0;
  for (int i = 1; i < kIdle; ++i) {
    if (closed[i]) {
      ++closedCount;
      EXPECT_TRUE(i == 1 || closed[i - 1]) << i << " closed before " << i - 1;
    }
  }
  EXPECT_GE(closedCount, late + 1 - spare);
  for (auto& client : lateClients) EXPECT_FALSE(client->ClosedByServer());
}

TEST_F(ServerTest, BufferedBytesStayUnderTheBudgetAndComeBack) {
  constexpr std::size_t kBudget = 1024 * 1024;
  server->SetBufferBudget(kBudget);
  auto post = [](std::size_t length) {
    return "POST /touch HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  Client first(port);
  first.Send(post(900000) + std::string(700000, 'a'));
  ASSERT_TRUE(WaitUntil([&] { return server->BufferedBytes() >= 700000; }));

  // Another client whose bytes would go over the budget is closed without a reply.
  Client second(port);
  second.Send(post(400000) + std::string(400000, 'b'));
  EXPECT_EQ(second.ReadToEnd(), "");
  EXPECT_FALSE(second.timedOut());
  EXPECT_LE(server->BufferedBytes(), kBudget);

  // The first one is not hurt, and the rest of its body still fits.
  first.Send(std::string(200000, 'a'));
  EXPECT_EQ(first.ReadToEnd(), kTouchReply);

  // The bytes come back when their connections end.
  EXPECT_TRUE(WaitUntil([&] { return server->BufferedBytes() == 0; }));
  EXPECT_EQ(Exchange(post(900000) + std::string(900000, 'c')), kTouchReply);
}

// What OpenSSL holds for each HTTPS client counts in the budget: a crowd of clients that only
// connect (each holding a session and, soon, a partial record) is held to it like plain
// clients sending bodies, and the budget comes back as they leave.
TEST(HttpsServerLimits, TlsSessionsCountInTheBudget) {
  char dir[] = "/tmp/printrelay-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string cert = std::string(dir) + "/cert.pem";
  const std::string key = std::string(dir) + "/key.pem";
  CreateSelfSignedCertificate(cert, key, "localhost", {"127.0.0.1"});
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  server.SetPort(0);
  server.SetTls(TlsContext::FromFiles(cert, key));
  constexpr std::size_t kBudget = 100 * 1024;
  server.SetBufferBudget(kBudget);
  server.Start();
  const int port = server.BoundPort();

  // Clients that only connect and send half a ClientHello record, OpenSSL waiting for the rest,
  // until the server turns one away.
  std::vector<std::unique_ptr<Client>> clients;
  bool refused = false;
  for (int i = 0; i < 40 && !refused; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send(std::string("\x16\x03\x01\x40\x00", 5));
    refused = clients.back()->ClosedByServer(1s);
  }
  EXPECT_TRUE(refused) << clients.size() << " TLS clients held, none turned away";
  EXPECT_GT(clients.size(), 1u) << "not even one client fitted the budget";
  EXPECT_LE(server.BufferedBytes(), kBudget);
  EXPECT_FALSE(clients[0]->ClosedByServer()) << "a client within the budget was closed";

  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return server.BufferedBytes() == 0; }));
  server.Stop();
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ::rmdir(dir);
}

TEST(HttpServerStop, IdleClientsPrintsAndAHalfSentRequestAllEndWithoutAReply) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    std::vector<std::string> labels;
  } gate;
  testing::FakeMainThread mainThread;
  // The first label stays on the printer until the gate opens; the prints behind it wait for
  // JobLock meanwhile.
  auto handOff = std::make_shared<PrintHandOff>(
      [&](const std::function<void()>& routine) { mainThread.Call(routine); },
      [&](const PrintJobRecord& job) {
        std::unique_lock lock(gate.mutex);
        gate.labels.push_back(job.OrderNo);
        gate.entered = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.open; });
        return PrintedLabel{};
      });
  HttpServer server(RoutesOver(handOff));
  server.SetPort(0);
  server.Start();
  const int port = server.BoundPort();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Client>(port));
  clients.push_back(std::make_unique<Client>(port));
  clients.back()->Send("GET /print?OrderNO=Half HTTP/1.1\r\nHo");
  clients.push_back(std::make_unique<Client>(port));
  clients.back()->Send("GET /print?OrderNO=P1 HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.entered; }));
  }
  for (const char* order : {"P2", "P3"}) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send(std::string("GET /print?OrderNO=") + order + " HTTP/1.1\r\n\r\n");
  }
  std::this_thread::sleep_for(100ms);

  // The label on the printer comes out while the server switches off, as the program ends.
  std::thread printer([&] {
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  });
  handOff->Close();
  EXPECT_TRUE(server.Stop());
  printer.join();

  for (auto& client : clients) {
    EXPECT_EQ(client->ReadToEnd(), "");
    EXPECT_FALSE(client->timedOut());
  }
  EXPECT_EQ(gate.labels, std::vector<std::string>{"P1"});
  EXPECT_FALSE(Client(port).connected());
}

}  // namespace
}  // namespace printrelay
