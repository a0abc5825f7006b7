#pragma once
// The routes the service answers, as one table: each path with its handler, whether answering
// it may wait and whether it needs the station's token. Built where the routes are handled
// (request_handler.h) and handed to the server, which knows no route of its own.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http_reply.h"
#include "service/http_request.h"

namespace printrelay {

using Handler = std::function<HttpReply(const HttpRequest&)>;

struct Route {
  // The decoded path. Ending in "*": every longer path that starts with what comes before it
  // ("/jobs/*" serves "/jobs/r1", not "/jobs/"); "*" alone serves every path.
  std::string path;
  Handler handler;
  // Answered on a thread of its own, so the handler may wait (for JobLock, the main thread or
  // CUPS); every other route is answered on the event thread that read it and must not wait.
  bool mayWait = false;
  // Refused with status 403 unless the request carries the token, when one is set.
  bool needsToken = false;
};

class RouteTable {
 public:
  RouteTable() = default;
  explicit RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {}

  // The first route that serves the path; null when none does.
  const Route* Find(std::string_view document) const;
  // A path no route serves gets the empty reply (status 200, no body).
  HttpReply Answer(const HttpRequest& request) const;
  bool MayWait(const HttpRequest& request) const;
  bool NeedsToken(const HttpRequest& request) const;
  // The same routes and one more, served when none of them serves the path.
  RouteTable With(Route route) const;
  // The same routes, each handler replaced by what `wrap` makes of its route.
  RouteTable Wrapped(const std::function<Handler(const Route& route)>& wrap) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace printrelay
