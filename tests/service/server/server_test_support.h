#pragma once
// The server's tests: its replies byte for byte, a loopback client, and the real server and
// request handler in front of a stand-in main thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_main_thread.h"
#include "service/http_server.h"
#include "service/print_handoff.h"
#include "service/request_handler.h"

namespace printrelay {

inline const std::string kTouchHead =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 35\r\n"
    "Server: Indy/9.00.10\r\n"
    "\r\n";
inline const std::string kTouchReply =
    kTouchHead + "{\"code\":10000,\"msg\":\"\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x88\x90\xE5\x8A\x9F\"}";
inline const std::string kPrintedReply =
    kTouchHead + "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\"}";
inline const std::string kUnmatchedReply =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "Server: Indy/9.00.10\r\n"
    "\r\n";

inline std::string ErrorReply(const std::string& message) {
  return "HTTP/1.1 500 Internal Server Error\r\n"
         "Connection: close\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Length: " +
         std::to_string(message.size()) +
         "\r\n"
         "Server: Indy/9.00.10\r\n"
         "\r\n" +
         message;
}

// A loopback client socket, closed when it goes out of scope.
class Client {
 public:
  // A socket not connected yet.
  Client() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  explicit Client(int port) : Client() { Connect(port); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;  // the server may close early; what it sent back is what counts
      done += static_cast<std::size_t>(sent);
    }
  }
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // Close with a reset instead of an orderly end.
  void Abort() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  // Everything up to the server's close. The limit only proves termination.
  std::string ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        timedOut_ = true;
        return received;
      }
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0) reset_ = errno == ECONNRESET;
      if (got <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  bool timedOut() const { return timedOut_; }
  // The connection ended with a reset rather than in order.
  bool reset() const { return reset_; }

  // Whether the server has closed the connection (or does so within `wait`), without taking
  // any byte it sent.
  bool ClosedByServer(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool timedOut_ = false;
  bool reset_ = false;
};

// The station's routes over a hand-off that the server's threads keep alive.
inline RouteTable RoutesOver(std::shared_ptr<PrintHandOff> handOff) {
  return StationRoutes(handOff.get()).Wrapped([handOff](const Route& route) -> Handler {
    return [handOff, handler = route.handler](const HttpRequest& request) {
      return handler(request);
    };
  });
}

// The real server and request handler in front of a stand-in main thread whose label routine
// only records the order numbers it was given.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    handOff = std::make_shared<PrintHandOff>(
        [this](const std::function<void()>& routine) { mainThread.Call(routine); },
        [this](const PrintJobRecord& job) { return RecordLabel(job); });
    server = std::make_unique<HttpServer>(RoutesOver(handOff));
    server->SetPort(0);
    server->Start();
    port = server->BoundPort();
  }

  PrintedLabel RecordLabel(const PrintJobRecord& job) {
    std::lock_guard lock(labelsMutex);
    labels.push_back(job.OrderNo);
    return PrintedLabel{static_cast<int>(labels.size()), "Label"};
  }
  std::vector<std::string> Labels() {
    std::lock_guard lock(labelsMutex);
    return labels;
  }

  std::string Exchange(const std::string& request, bool halfClose = false) {
    Client client(port);
    EXPECT_TRUE(client.connected());
    client.Send(request);
    if (halfClose) client.HalfClose();
    std::string reply = client.ReadToEnd();
    EXPECT_FALSE(client.timedOut()) << "server kept the connection open";
    return reply;
  }

  testing::FakeMainThread mainThread;
  std::mutex labelsMutex;
  std::vector<std::string> labels;
  std::shared_ptr<PrintHandOff> handOff;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

}  // namespace printrelay
