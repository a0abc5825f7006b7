#pragma once
// The listening socket and its connection threads (POSIX sockets, IPv4, one request per
// connection, a thread per connection).
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "service/http_reply.h"
#include "service/http_request.h"

namespace printrelay {

// Switching the server on failed; what() is the text shown to the operator:
// "Could not bind socket. Address and port are already in use." or
// "Socket Error # <code>\r\n<short text>".
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operator's text for a socket failure with this errno, Winsock-numbered
// ("Socket Error # 10013\r\nAccess denied."). EADDRINUSE has its own sentence.
std::string SocketErrorMessage(int errnoValue);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Listen queue length. A client that finds it full waits for a SYN retry (about 1 s),
  // which is why the listener thread does nothing but accept.
  static constexpr int kListenBacklog = 15;

  explicit HttpServer(Handler handler);
  ~HttpServer();  // switches the server off
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // 1..65535; 0 lets the system pick a free port (read it back with BoundPort()).
  // Any other value makes Start() fail with "Socket Error # 10049".
  void SetPort(int port);
  int Port() const;
  // The port actually listened on while Active(), else 0.
  int BoundPort() const;
  // Binds all IPv4 addresses on the port with a backlog of 15 and starts accepting.
  // Throws SocketError.
  void Start();
  // Closes the listener and every open connection, then waits up to 20 x 250 ms for the
  // connection threads. Returns whether they all ended; it never waits longer. Threads still
  // busy afterwards (a handler that does not return) keep what they use alive by themselves.
  bool Stop();
  bool Active() const;

  // Raises the soft limit on open files to the hard limit, so that many simultaneous
  // clients are not refused at accept. Start() calls it; harmless to call again.
  static void RaiseOpenFileLimit();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace printrelay
