#include "service/access_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace printrelay {
namespace {

AccessRules Origins(const std::string& setting) {
  AccessRules rules;
  ParseAllowOrigins(setting, rules);
  return rules;
}

TEST(AccessRules, AllowOriginsSetting) {
  struct Row {
    const char* setting;
    std::vector<std::string> origins;  // as the rules hold them
    bool any = false;
  };
  const Row rows[] = {
      {"", {}},
      {" , ,", {}},
      {"https://erp.example.com", {"https://erp.example.com"}},
      {" HTTPS://ERP.Example.COM/ ", {"https://erp.example.com"}},
      {"https://erp.example.com:443,http://a.example:80",
       {"https://erp.example.com", "http://a.example"}},
      {"http://192.0.2.7:8080", {"http://192.0.2.7:8080"}},
      {"https://erp.example.com:80", {"https://erp.example.com:80"}},
      {"http://[::1]:3000", {"http://[::1]:3000"}},
      {"*", {}, true},
      {"https://a.example, *", {"https://a.example"}, true},
  };
  for (const Row& row : rows) {
    const AccessRules rules = Origins(row.setting);
    EXPECT_EQ(rules.allowOrigins, row.origins) << row.setting;
    EXPECT_EQ(rules.anyOrigin, row.any) << row.setting;
  }
  for (const char* bad : {"erp.example.com", "https://", "https://erp.example.com/app",
                          "https://a b", "https://a.example:", "https://a.example:65536",
                          "https://a.example:x", "://a.example", "https://[zz]", "1http://a"}) {
    EXPECT_THROW(Origins(bad), std::invalid_argument) << bad;
  }
}

TEST(AccessRules, OriginOfARequest) {
  const AccessRules listed = Origins("https://erp.example.com, http://127.0.0.1:8000");
  const AccessRules any = Origins("*");
  struct Row {
    const AccessRules* rules;
    const char* origin;
    std::optional<std::string> allowed;
  };
  const AccessRules none;
  const Row rows[] = {
      {&listed, "https://erp.example.com", "https://erp.example.com"},
      {&listed, "http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {&listed, "http://erp.example.com", std::nullopt},
      {&listed, "https://erp.example.com.evil.example", std::nullopt},
      {&listed, "http://127.0.0.1:8001", std::nullopt},
      {&listed, "", std::nullopt},
      {&listed, "null", std::nullopt},
      {&any, "https://anything.example", "https://anything.example"},
      {&any, "null", "null"},
      // Only an origin's own characters are ever repeated in a reply.
      {&any, "https://a.example\rSet-Cookie: x", std::nullopt},
      {&any, "https://a.example/path", std::nullopt},
      {&none, "https://erp.example.com", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AllowedOrigin(*row.rules, row.origin), row.allowed) << row.origin;
  }
}

TEST(AccessRules, AllowFromSetting) {
  EXPECT_EQ(ParseAllowFrom(""), std::vector<Ipv4Range>{});
  EXPECT_EQ(ParseAllowFrom("192.168.1.77/24, 127.0.0.1,0.0.0.0/0"),
            (std::vector<Ipv4Range>{{0xC0A80100, 24}, {0x7F000001, 32}, {0, 0}}));
  for (const char* bad :
       {"192.168.1", "192.168.1.256", "192.168.1.0/33", "192.168.1.0/", "192.168.1.0/a",
        "host.example", "1.2.3.4 5", "1.2.3.4/24/8", "::1", "01234.1.1.1"}) {
    EXPECT_THROW(ParseAllowFrom(bad), std::invalid_argument) << bad;
  }
  AccessRules rules;
  EXPECT_TRUE(PeerAllowed(rules, 0x0A000001));  // no list: everyone
  rules.allowFrom = ParseAllowFrom("192.168.1.0/24, 127.0.0.1");
  struct Row {
    std::uint32_t address;
    bool allowed;
  };
  for (const Row& row : {Row{0xC0A80100, true}, Row{0xC0A801FF, true}, Row{0xC0A80200, false},
                         Row{0x7F000001, true}, Row{0x7F000002, false}}) {
    EXPECT_EQ(PeerAllowed(rules, row.address), row.allowed) << std::hex << row.address;
  }
}

// A reader under the rules' policy, as the server makes one; without rules, the defaults.
struct ReaderUnder {
  explicit ReaderUnder(const AccessRules* rules)
      : policy(rules != nullptr ? ReaderPolicy(*rules) : ReadPolicy{}),
        reader(rules != nullptr ? &policy : nullptr) {}
  ReadPolicy policy;
  RequestReader reader;
};

HttpRequest Request(const std::string& bytes, const AccessRules* rules = nullptr) {
  ReaderUnder under(rules);
  RequestReader& reader = under.reader;
  EXPECT_EQ(reader.Feed(bytes), ReadStatus::Complete) << bytes;
  return reader.request();
}

TEST(AccessRules, WhatTheReaderLetsThrough) {
  AccessRules rules = Origins("https://erp.example.com");
  rules.token = "t0k";
  const AccessRules defaults;
  struct Row {
    const char* name;
    const AccessRules* rules;
    std::string request;
    ReadStatus status;
  };
  const Row rows[] = {
      {"preflight from an allowed origin", &rules,
       "OPTIONS /print HTTP/1.1\r\nOrigin: https://erp.example.com\r\n\r\n", ReadStatus::Complete},
      {"OPTIONS from another origin", &rules,
       "OPTIONS /print HTTP/1.1\r\nOrigin: https://x.example\r\n\r\n", ReadStatus::Malformed},
      {"OPTIONS without rules", nullptr,
       "OPTIONS /print HTTP/1.1\r\nOrigin: https://erp.example.com\r\n\r\n", ReadStatus::Malformed},
      {"Bearer with a token set", &rules, "GET / HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n",
       ReadStatus::Complete},
      {"Bearer without a token set", &defaults, "GET / HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n",
       ReadStatus::Malformed},
      {"other schemes", &rules, "GET / HTTP/1.1\r\nAuthorization: Digest x\r\n\r\n",
       ReadStatus::Malformed},
  };
  for (const Row& row : rows) {
    ReaderUnder under(row.rules);
    EXPECT_EQ(under.reader.Feed(row.request), row.status) << row.name;
  }
}

TEST(AccessRules, AnswersUnderTheRules) {
  AccessRules rules = Origins("https://erp.example.com");
  rules.token = "t0k";
  int handled = 0;
  const auto handler = [&handled](const HttpRequest&) {
    ++handled;
    HttpReply reply;
    reply.body = "handled";
    return reply;
  };
  const auto printRoute = [](const HttpRequest& r) { return r.document == "/print"; };
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", "https://erp.example.com"}, {"Vary", "Origin"}};
  const Row rows[] = {
      {"touch", "GET /touch HTTP/1.1\r\n\r\n", 200, "handled", {}},
      {"touch from a page", "GET /touch HTTP/1.1\r\nOrigin: https://erp.example.com\r\n\r\n", 200,
       "handled", cors},
      {"print without the token",
       "GET /print HTTP/1.1\r\n\r\n",
       403,
       "This station needs a token to print",
       {}},
      {"print with another token", "GET /print?Token=t0K HTTP/1.1\r\n\r\n", 403, "Wrong token", {}},
      {"token with an escaped NUL after it", "GET /print?Token=t0k%00 HTTP/1.1\r\n\r\n", 403,
       "Wrong token", {}},
      {"print with a longer token",
       "GET /print?Token=t0kt0k HTTP/1.1\r\n\r\n",
       403,
       "Wrong token",
       {}},
      {"print with the token", "GET /print?Token=t0k HTTP/1.1\r\n\r\n", 200, "handled", {}},
      {"print with the token as Bearer",
       "GET /print HTTP/1.1\r\nAuthorization: Bearer t0k\r\n\r\n",
       200,
       "handled",
       {}},
      {"refusal to a page still names its origin",
       "GET /print HTTP/1.1\r\nOrigin: https://erp.example.com\r\n\r\n", 403,
       "This station needs a token to print", cors},
      {"preflight",
       "OPTIONS /print HTTP/1.1\r\nOrigin: https://erp.example.com\r\n"
       "Access-Control-Request-Headers: AUTHORIZATION, x-trace, idempotency-key\r\n\r\n",
       204,
       "",
       {{"Access-Control-Allow-Methods", "GET, OPTIONS"},
        {"Access-Control-Allow-Headers", "Authorization, Idempotency-Key"},
        {"Access-Control-Max-Age", "600"},
        cors[0],
        cors[1]}},
      {"preflight for a retry key alone",
       "OPTIONS /print HTTP/1.1\r\nOrigin: https://erp.example.com\r\n"
       "Access-Control-Request-Headers: Idempotency-Key\r\n\r\n",
       204,
       "",
       {{"Access-Control-Allow-Methods", "GET, OPTIONS"},
        {"Access-Control-Allow-Headers", "Idempotency-Key"},
        {"Access-Control-Max-Age", "600"},
        cors[0],
        cors[1]}},
  };
  for (const Row& row : rows) {
    const HttpReply reply =
        AnswerUnderRules(rules, Request(row.request, &rules), handler, printRoute);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_EQ(reply.body, row.body) << row.name;
    EXPECT_EQ(reply.headers, row.headers) << row.name;
  }
  EXPECT_EQ(handled, 4);  // the preflight and the refusals never reach routing
}

}  // namespace
}  // namespace printrelay
