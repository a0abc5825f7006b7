#pragma once
// The listening socket, its event threads and the threads that answer requests which may wait
// (POSIX sockets, IPv4, one request per connection).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/access_rules.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/route_table.h"
#include "service/socket_error.h"
#include "service/tls.h"

namespace printrelay {

class HttpServer {
 public:
  using Handler = printrelay::Handler;

  // Listen queue length. A client that finds it full waits for a SYN retry (about 1 s),
  // which is why accepting comes before everything else an event thread does.
  static constexpr int kListenBacklog = 15;

  // Answers by the routes' table: their handlers, on a thread of their own for the routes that
  // may wait, and under the token for those that need it.
  explicit HttpServer(RouteTable routes);
  // One handler for every path, answered on the event threads: it must not wait.
  explicit HttpServer(Handler handler);
  ~HttpServer();  // switches the server off
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A server port (server_port.h), or 0 to let the system pick a free port (read it back with
  // BoundPort()). Any other value makes Start() fail with "Socket Error # 10049".
  void SetPort(int port);
  int Port() const;
  // The port actually listened on while Active(), else 0.
  int BoundPort() const;
  // All request bytes the connections hold together stay under this many (buffer_budget.h has
  // the default): a connection whose next bytes would exceed it is closed without a reply.
  void SetBufferBudget(std::size_t bytes);
  // Web pages, addresses and the token (access_rules.h); takes effect at the next Start().
  // Without rules every caller is served: no CORS headers, no address check, no token.
  void SetAccessRules(AccessRules rules);
  // One budget for two listeners of the same program (the plain and the HTTPS one), so the
  // limit holds for all their clients together. Before Start().
  void ShareBufferBudgetWith(const HttpServer& other);
  // Makes this the HTTPS listener: every client speaks TLS with this certificate and key, and
  // a failed handshake closes only that client. Before Start().
  void SetTls(std::shared_ptr<const TlsContext> tls);
  // Request bytes held now, by requests being read and requests being answered.
  std::size_t BufferedBytes() const;
  // Client connections open now, of this listener and the one sharing its budget.
  std::int64_t OpenConnections() const;
  // Requests this listener refused for want of the token, by the path of their route
  // ("/print", "/jobs/*"), and connections it closed unanswered because the access rules do
  // not let their address in; both since it was made.
  std::map<std::string, std::uint64_t> TokenRefusals() const;
  std::uint64_t RefusedConnections() const;
  // Binds all IPv4 addresses on the port with a backlog of 15 and starts accepting.
  // Throws SocketError.
  void Start();
  // Closes the listener and every open connection, then waits up to 20 x 250 ms for the
  // requests still being answered. Returns whether they all ended; it never waits longer.
  // Threads still busy afterwards (a handler that does not return) keep what they use alive by
  // themselves; their replies go nowhere.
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
