/*
 * Checks that a route table picks a handler by request path and reports the flags of that same
 * route. Stub handlers reply with their own name, so the body tells which route answered.
 */
#include "service/route_table.h"

#include <gtest/gtest.h>

#include <string>

namespace printrelay {
namespace {

Handler Named(std::string name) {
  // Captured by copy, since the handler runs after the parameter is gone.
  return [name](const HttpRequest&) {
    HttpReply reply;
    reply.body = name;
    return reply;
  };
}

HttpRequest At(std::string document) {
  HttpRequest request;
  request.document = std::move(document);
  return request;
}

TEST(RouteTable, EachPathGoesToTheFirstRouteThatServesIt) {
  const RouteTable routes({{"/jobs", Named("list"), true, true},
                           {"/jobs/*", Named("one"), true, false},
                           {"/touch", Named("touch"), false, false}});
  struct Row {
    const char* document;
    const char* answeredBy;  // "": no route, the empty reply
    bool mayWait, needsToken;
  };
  // "/jobs/" finds no route because the star must stand for at least one character; "/jobsx" shows
  // that "/jobs" is no prefix match.
  const Row rows[] = {
      {"/jobs", "list", true, true},    {"/jobs/r1", "one", true, false},
      {"/jobs/", "", false, false},     {"/jobsx", "", false, false},
      {"/touch", "touch", false, false}, {"/touch/", "", false, false},
      {"/", "", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(routes.Answer(At(row.document)).body, row.answeredBy) << row.document;
    EXPECT_EQ(routes.MayWait(At(row.document)), row.mayWait) << row.document;
    EXPECT_EQ(routes.NeedsToken(At(row.document)), row.needsToken) << row.document;
  }
}

TEST(RouteTable, AStarAloneServesEveryPathAndWrappingKeepsTheRules) {
  const RouteTable all({{"*", Named("all"), true, false}});
  // The callback returns only a handler, so both flags must carry over from the old route.
  const RouteTable wrapped = all.Wrapped([](const Route& route) -> Handler {
    return [handler = route.handler](const HttpRequest& request) {
      HttpReply reply = handler(request);
      reply.body += "+";
      return reply;
    };
  });
  for (const char* document : {"/", "/print", "/a/b"}) {
    EXPECT_EQ(wrapped.Answer(At(document)).body, "all+") << document;
    EXPECT_TRUE(wrapped.MayWait(At(document))) << document;
    EXPECT_FALSE(wrapped.NeedsToken(At(document))) << document;
  }
}

}  // namespace
}  // namespace printrelay
