#include "service/route_table.h"

namespace printrelay {
namespace {

bool Serves(std::string_view path, std::string_view document) {
  if (path.empty() || path.back() != '*') return document == path;
  const std::string_view under = path.substr(0, path.size() - 1);
  return document.size() > under.size() && document.substr(0, under.size()) == under;
}

}  // namespace

const Route* RouteTable::Find(std::string_view document) const {
  for (const Route& route : routes_) {
    if (Serves(route.path, document)) return &route;
  }
  return nullptr;
}

HttpReply RouteTable::Answer(const HttpRequest& request) const {
  const Route* route = Find(request.document);
  return route != nullptr && route->handler ? route->handler(request) : HttpReply{};
}

bool RouteTable::MayWait(const HttpRequest& request) const {
  const Route* route = Find(request.document);
  return route != nullptr && route->mayWait;
}

bool RouteTable::NeedsToken(const HttpRequest& request) const {
  const Route* route = Find(request.document);
  return route != nullptr && route->needsToken;
}

RouteTable RouteTable::Wrapped(const std::function<Handler(const Route& route)>& wrap) const {
  std::vector<Route> wrapped = routes_;
  for (Route& route : wrapped) route.handler = wrap(route);
  return RouteTable(std::move(wrapped));
}

RouteTable RouteTable::With(Route route) const {
  std::vector<Route> routes = routes_;
  routes.push_back(std::move(route));
  return RouteTable(std::move(routes));
}

}  // namespace printrelay
