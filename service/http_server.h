#pragma once
// The listening socket and its connection threads (POSIX sockets, IPv4, one request per
// connection, a thread per connection).
#include <functional>
#include <memory>
#include <stdexcept>

#include "http_reply.h"
#include "http_request.h"

namespace printrelay {

// Switching the server on failed; what() is the text shown to the operator:
// "Could not bind socket. Address and port are already in use." or
// "Socket Error # <code>\r\n<short text>".
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();  // switches the server off
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void SetPort(int port);
  int Port() const;
  // Binds all IPv4 addresses on the port with a backlog of 15 and starts accepting.
  // Throws SocketError.
  void Start();
  // Closes the listener and every open connection, then waits up to 20 x 250 ms for the
  // connection threads. Returns whether they all ended; it never waits longer.
  bool Stop();
  bool Active() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace printrelay
