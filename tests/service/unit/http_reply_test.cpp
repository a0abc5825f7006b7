#include "service/http_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace printrelay {
namespace {

const std::string kReachableJson =
    "{\"code\":10000,\"msg\":\"\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x88\x90\xE5\x8A\x9F\"}";

TEST(SerializeReply, TheServicesRepliesByteForByte) {
  HttpReply touch;
  touch.contentType = "text/html; charset=utf-8";
  touch.body = kReachableJson;
  HttpReply failure;
  failure.status = 500;
  failure.reason = "Internal Server Error";
  failure.contentType = "text/plain";
  failure.body = "'x' is not a valid integer value";

  struct Case {
    const char* name;
    HttpReply reply;
    bool head;
    std::string wire;
  };
  const Case cases[] = {
      {"success", touch, false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 35\r\nServer: Indy/9.00.10\r\n\r\n" +
           kReachableJson},
      {"success to HEAD", touch, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 35\r\nServer: Indy/9.00.10\r\n\r\n"},
      {"unmatched document", HttpReply{}, false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Server: Indy/9.00.10\r\n\r\n"},
      {"unmatched document to HEAD", HttpReply{}, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Server: Indy/9.00.10\r\n\r\n"},
      {"failure", failure, false,
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Content-Length: 32\r\nServer: Indy/9.00.10\r\n\r\n'x' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SerializeReply(c.reply, c.head), c.wire) << c.name;
  }
}

}  // namespace
}  // namespace printrelay
