#include "service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_main_thread.h"
#include "server_test_support.h"
#include "service/buffer_budget.h"
#include "service/event_loop.h"
#include "service/print_handoff.h"
#include "service/request_handler.h"

namespace printrelay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "GET /touch?aaa HTTP/1.1" padded to exactly `length` bytes, then CRLF or a bare LF. The
// line limit counts a carriage return as part of the line.
std::string RequestLineOfLength(std::size_t length, bool crlf) {
  const std::string head = "GET /touch?";
  const std::string tail = " HTTP/1.1";
  return head + std::string(length - head.size() - tail.size(), 'a') + tail +
         (crlf ? "\r\n\r\n" : "\n\n");
}

TEST_F(ServerTest, RepliesByteForByte) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    bool halfClose = false;  // the request ends where the client stops sending
  };
  const Case cases[] = {
      {"touch", "GET /touch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kTouchReply},
      {"touch with query", "GET /touch?x=1 HTTP/1.1\r\n\r\n", kTouchReply},
      {"root is unmatched", "GET / HTTP/1.1\r\n\r\n", kUnmatchedReply},
      {"letter case matters", "GET /Touch HTTP/1.1\r\n\r\n", kUnmatchedReply},
      {"HEAD has no body", "HEAD /touch HTTP/1.1\r\n\r\n", kTouchHead},
      {"lower-case method", "get /touch HTTP/1.0\r\n\r\n", kTouchReply},
      {"POST", "POST /touch HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b", kTouchReply},
      {"absolute-form target", "GET http://127.0.0.1:8989/touch HTTP/1.1\r\n\r\n", kTouchReply},
      {"backslash path", "GET \\touch HTTP/1.1\r\n\r\n", kTouchReply},
      {"percent-encoded path", "GET /%74ouch HTTP/1.1\r\n\r\n", kTouchReply},
      {"bare LF lines", "GET /touch HTTP/1.1\nHost: x\n\n", kTouchReply},
      {"no version", "GET /touch\r\n\r\n", kUnmatchedReply},
      {"16383-byte line, CRLF", RequestLineOfLength(16383, true), kTouchReply},
      {"16384-byte line, CRLF", RequestLineOfLength(16384, true), ""},
      {"16384-byte line, bare LF", RequestLineOfLength(16384, false), kTouchReply},
      {"PUT", "PUT /print?OrderNO=P HTTP/1.1\r\n\r\n", ""},
      {"DELETE", "DELETE /print?OrderNO=D HTTP/1.1\r\n\r\n", ""},
      {"no space in request line", "GARBAGE\r\n\r\n", ""},
      {"non-Basic authorization", "GET /touch HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n", ""},
      {"oversize Content-Length", "POST /touch HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc",
       ""},
      {"two requests, one reply", "GET /touch HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", kTouchReply},
      {"print", "GET /print?OrderNO=A1&SumPcs=1&CurPcs=1 HTTP/1.1\r\n\r\n", kPrintedReply},
      {"POST print without length", "POST /print?OrderNO=A2 HTTP/1.1\r\n\r\n", kPrintedReply, true},
      {"HEAD print", "HEAD /print?OrderNO=A3 HTTP/1.1\r\n\r\n", kTouchHead},
      {"batch", "GET /batchprint?OrderNO=B7&SumPcs=2 HTTP/1.1\r\n\r\n", kPrintedReply},
      {"batch of zero", "GET /batchprint?OrderNO=Z&SumPcs=0 HTTP/1.1\r\n\r\n", kPrintedReply},
      {"batch total no integer", "GET /batchprint?OrderNO=X&SumPcs=3a HTTP/1.1\r\n\r\n",
       ErrorReply("'3a' is not a valid integer value")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.request, c.halfClose), c.reply);
  }
  // Only the accepted print requests reached the label routine, each once, in order.
  EXPECT_EQ(Labels(), (std::vector<std::string>{"A1", "A2", "A3", "B7-1", "B7-2"}));
}

TEST_F(ServerTest, SecondRequestOnTheConnectionIsNeverAnswered) {
  // The second request comes after the first reply has been read.
  Client client(port);
  client.Send("GET /touch HTTP/1.1\r\n\r\n");
  const std::string reply = client.ReadToEnd();
  EXPECT_EQ(reply, kTouchReply);
  client.Send("GET /print?OrderNO=never HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadToEnd(1s), "");
  EXPECT_TRUE(Labels().empty());
}

// A client that sent more than one read takes: bytes still unread when the server closes would
// reset the connection, and a client on another machine could lose its reply to the reset.
// Every byte is queued at the server before its event loop even accepts, so the outcome cannot
// depend on who runs first.
TEST(EventLoopEnd, ReplyOutlivesBytesTheClientSentPastItsRequest) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 15), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Client client(ntohs(address.sin_port));
  ASSERT_TRUE(client.connected());
  // Over the server's 64 KiB read, under what the kernel queues for a connection not read yet.
  client.Send("GET /touch HTTP/1.1\r\n\r\n" + std::string(90 * 1024, 'x'));
  const auto deadline = Clock::now() + 10s;
  int unacknowledged = 1;
  while (::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(unacknowledged, 0) << "the server's kernel did not take every byte";

  HttpReply answer;
  answer.body = "answered";
  EventLoopHooks hooks;
  hooks.answer = [&answer](const HttpRequest&) { return answer; };
  hooks.mayWait = [](const HttpRequest&) { return false; };
  hooks.handOff = [](WaitingClient&& waiting) { ::close(waiting.fd); };
  BufferBudget budget;
  {
    EventLoop loop(listener, hooks, budget);
    loop.Start();
    EXPECT_EQ(client.ReadToEnd(), SerializeReply(answer, false));
    EXPECT_FALSE(client.reset()) << "the connection ended with a reset";
  }
  ::close(listener);
}

TEST_F(ServerTest, ClientsThatLeaveEarlyDoNotHurtTheNext) {
  {
    Client partial(port);
    partial.Send("GET /tou");
  }  // orderly close mid-request
  {
    Client reset(port);
    reset.Send("GET /touch HTTP/1.1\r\nHost");
    reset.Abort();
  }
  {
    // Gone before its reply: the label is still printed, the reply dropped quietly.
    Client gone(port);
    gone.Send("GET /print?OrderNO=G1 HTTP/1.1\r\n\r\n");
    gone.Abort();
  }
  EXPECT_EQ(Exchange("GET /touch HTTP/1.1\r\n\r\n"), kTouchReply);
  const auto deadline = Clock::now() + 10s;
  while (Labels().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Labels(), std::vector<std::string>{"G1"});
  EXPECT_EQ(Exchange("GET /touch HTTP/1.1\r\n\r\n"), kTouchReply);
}

TEST_F(ServerTest, ManySimultaneousClientsAllGetTheirReply) {
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected());
    // A connect loop outruns any accept loop on a busy machine; once the backlog of 15 is
    // full the kernel makes the next client retry a second later. Give the listener a turn.
    if (i % 8 == 7) std::this_thread::sleep_for(5ms);
  }
  // Every one is connected and waiting before any request arrives: no thread limit.
  for (auto& client : clients) client->Send("GET /touch HTTP/1.1\r\n\r\n");
  for (auto& client : clients) EXPECT_EQ(client->ReadToEnd(), kTouchReply);
}

TEST_F(ServerTest, StopWakesAnOpenConnectionAndReturnsPromptly) {
  Client idle(port);
  idle.Send("GET /tou");
  // Make sure the connection is being read, then switch off.
  EXPECT_EQ(Exchange("GET /touch HTTP/1.1\r\n\r\n"), kTouchReply);
  const auto start = Clock::now();
  EXPECT_TRUE(server->Stop());
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_FALSE(idle.timedOut());
  EXPECT_FALSE(Client(port).connected());
}

TEST(HttpServerStop, HandlerThatDoesNotReturnIsLeftBehindSafely) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // A route that may wait, answered on a thread of its own.
  auto server = std::make_unique<HttpServer>(RouteTable({{"/print",
                                                          [gate](const HttpRequest&) {
                                                            std::unique_lock lock(gate->mutex);
                                                            gate->entered = true;
                                                            gate->changed.notify_all();
                                                            gate->changed.wait(lock, [&] {
                                                              return gate->open;
                                                            });
                                                            return HttpReply{};
                                                          },
                                                          true, false}}));
  server->SetPort(0);
  server->Start();
  Client client(server->BoundPort());
  client.Send("GET /print HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  const auto start = Clock::now();
  EXPECT_FALSE(server->Stop());  // gives up after 20 x 250 ms
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 8s);
  server.reset();  // the stuck thread must not depend on the server object
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  EXPECT_EQ(client.ReadToEnd(), "");   // its socket was shut down; the late reply goes nowhere
  std::this_thread::sleep_for(100ms);  // let the thread finish under the sanitizers' eyes
}

TEST(HttpServerPeer, PrintRequestCarriesTheCallersAddress) {
  std::mutex mutex;
  std::string seen = "unset";
  HttpServer server(RouteTable({{"/print",
                                 [&](const HttpRequest& request) {
                                   std::lock_guard lock(mutex);
                                   seen = request.peerAddress;
                                   return HttpReply{};
                                 },
                                 true, false}}));
  server.SetPort(0);
  server.Start();
  Client client(server.BoundPort());
  client.Send("GET /print?OrderNO=A1 HTTP/1.1\r\n\r\n");
  client.ReadToEnd();
  server.Stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "127.0.0.1");
}

TEST(HttpServerBind, RestartAfterTrafficBindsAtOnceButASecondListenerIsRefused) {
  auto handler = [](const HttpRequest&) { return HttpReply{}; };
  HttpServer first(handler);
  first.SetPort(0);
  first.Start();
  const int port = first.BoundPort();
  for (int i = 0; i < 5; ++i) {
    Client client(port);
    client.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadToEnd(), kUnmatchedReply);
  }
  // Our side closed those connections first, so they sit in TIME_WAIT on this port.
  EXPECT_TRUE(first.Stop());

  HttpServer restarted(handler);
  restarted.SetPort(port);
  ASSERT_NO_THROW(restarted.Start());
  EXPECT_TRUE(restarted.Active());

  HttpServer second(handler);
  second.SetPort(port);
  try {
    second.Start();
    ADD_FAILURE() << "two listeners on one port";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(second.Active());
  Client client(port);
  client.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadToEnd(), kUnmatchedReply);  // the first copy is unaffected
}

TEST(HttpServerBind, PortOutsideTheRangeIsRefused) {
  for (int port : {-1, 65536, 100000}) {
    HttpServer server([](const HttpRequest&) { return HttpReply{}; });
    server.SetPort(port);
    try {
      server.Start();
      ADD_FAILURE() << port;
    } catch (const SocketError& e) {
      EXPECT_STREQ(e.what(), "Socket Error # 10049\r\nCannot assign requested address.");
    }
    EXPECT_FALSE(server.Active());
  }
}

TEST(HttpServerBind, SocketErrorTexts) {
  struct Case {
    int errnoValue;
    const char* message;
  };
  const Case cases[] = {
      {EADDRINUSE, "Could not bind socket. Address and port are already in use."},
      {EACCES, "Socket Error # 10013\r\nAccess denied."},
      {EADDRNOTAVAIL, "Socket Error # 10049\r\nCannot assign requested address."},
      {EMFILE, "Socket Error # 10024\r\nToo many open files."},
      {EINVAL, "Socket Error # 10022\r\nInvalid argument."},
      {ENOBUFS, "Socket Error # 10055\r\nNo buffer space available."},
      {EAFNOSUPPORT, "Socket Error # 10047\r\nAddress family not supported by protocol family."},
      {EIO, "Socket Error # 5\r\nUnknown socket error."},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketErrorMessage(c.errnoValue), c.message);
}

}  // namespace
}  // namespace printrelay
