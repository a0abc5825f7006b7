#include "service/http_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace printrelay {
namespace {

std::string StatusName(ReadStatus status) {
  switch (status) {
    case ReadStatus::Complete:
      return "Complete";
    case ReadStatus::Incomplete:
      return "Incomplete";
    case ReadStatus::Malformed:
      return "Malformed";
  }
  return "?";
}

struct ReadResult {
  ReadStatus status;
  HttpRequest request;
};

ReadResult Read(std::string_view bytes, bool eof = false) {
  RequestReader reader;
  ReadStatus status = reader.Feed(bytes);
  if (status == ReadStatus::Incomplete && eof) status = reader.FinishAtEof();
  return {status, reader.request()};
}

// A line of exactly `length` bytes before its terminator.
std::string RequestLineOfLength(std::size_t length) {
  const std::string head = "GET /touch?";
  const std::string tail = " HTTP/1.1";
  return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

TEST(RequestReader, RequestLineAndTarget) {
  struct Case {
    std::string name, bytes;
    std::string method, target, document, query;
  };
  const Case cases[] = {
      {"plain", "GET /touch HTTP/1.1\r\n\r\n", "GET", "/touch", "/touch", ""},
      {"query", "GET /touch?x=1&y HTTP/1.1\r\n\r\n", "GET", "/touch?x=1&y", "/touch", "x=1&y"},
      {"second question mark stays in the query", "GET /a?b?c HTTP/1.1\r\n\r\n", "GET", "/a?b?c",
       "/a", "b?c"},
      {"lower-case method", "get /touch HTTP/1.0\r\n\r\n", "GET", "/touch", "/touch", ""},
      {"mixed-case head", "hEaD /touch HTTP/1.1\r\n\r\n", "HEAD", "/touch", "/touch", ""},
      {"bare line feeds", "POST /print HTTP/1.1\nContent-Length: 0\n\n", "POST", "/print", "/print",
       ""},
      {"backslash", "GET \\touch HTTP/1.1\r\n\r\n", "GET", "\\touch", "/touch", ""},
      {"escaped path", "GET /%74ouch HTTP/1.1\r\n\r\n", "GET", "/%74ouch", "/touch", ""},
      {"plus in path", "GET /a+b HTTP/1.1\r\n\r\n", "GET", "/a+b", "/a b", ""},
      {"escaped query mark is no query", "GET /a%3Fb HTTP/1.1\r\n\r\n", "GET", "/a%3Fb", "/a?b",
       ""},
      {"absolute form", "GET http://user:pw@example.test:8989/touch?x=1 HTTP/1.1\r\n\r\n", "GET",
       "http://user:pw@example.test:8989/touch?x=1", "/touch", "x=1"},
      {"absolute form without path", "GET http://example.test:8989 HTTP/1.1\r\n\r\n", "GET",
       "http://example.test:8989", "/", ""},
      {"absolute form with backslashes", "GET http:\\\\host\\touch HTTP/1.1\r\n\r\n", "GET",
       "http:\\\\host\\touch", "/touch", ""},
      {"asterisk", "GET * HTTP/1.1\r\n\r\n", "GET", "*", "*", ""},
      {"no version: the path is taken as version", "GET /touch\r\n\r\n", "GET", "", "", ""},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", "GET", "", "", ""},
      {"unknown header ignored", "GET / HTTP/1.1\r\nX-Thing: ::\r\nno colon\r\n\r\n", "GET", "/",
       "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = Read(c.bytes);
    ASSERT_EQ(StatusName(r.status), "Complete");
    EXPECT_EQ(r.request.method, c.method);
    EXPECT_EQ(r.request.target, c.target);
    EXPECT_EQ(r.request.document, c.document);
    EXPECT_EQ(r.request.query, c.query);
  }
}

TEST(RequestReader, ClosesWithoutReplyOnRefusedRequests) {
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"no space", "GET\r\n\r\n"},
      {"empty request line", "\r\n\r\n"},
      {"PUT", "PUT /print HTTP/1.1\r\n\r\n"},
      {"DELETE", "DELETE /print HTTP/1.1\r\n\r\n"},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n"},
      {"leading space: empty method", " /touch HTTP/1.1\r\n\r\n"},
      {"bearer", "GET /touch HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n"},
      {"digest", "GET /touch HTTP/1.1\r\nauthorization: Digest x=1\r\n\r\n"},
      {"empty authorization", "GET /touch HTTP/1.1\r\nAuthorization:\r\n\r\n"},
      {"scheme glued to basic", "GET /touch HTTP/1.1\r\nAuthorization: Basicabc\r\n\r\n"},
      {"body beyond the limit", "POST /print HTTP/1.1\r\nContent-Length: " +
                                    std::to_string(kMaxBodyLength + 1) + "\r\n\r\n"},
      {"huge content length", "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      // A refused method is refused at the end of the headers, not after its body.
      {"PUT with pending body", "PUT /print HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusName(Read(c.bytes).status), "Malformed") << c.name;
  }
}

TEST(RequestReader, AcceptsBasicAuthorizationInAnyCase) {
  for (const char* value : {"Basic dXNlcjpwdw==", "basic x", "BASIC", "  Basic  x  "}) {
    const std::string bytes =
        std::string("GET /touch HTTP/1.1\r\nAuthorization: ") + value + "\r\n\r\n";
    EXPECT_EQ(StatusName(Read(bytes).status), "Complete") << value;
  }
}

TEST(RequestReader, LineLengthLimitCountsTheCarriageReturn) {
  struct Case {
    std::size_t length;
    std::string terminator;
    const char* expected;
  };
  const Case cases[] = {
      {16383, "\r\n", "Complete"},
      {16384, "\r\n", "Malformed"},
      {16384, "\n", "Complete"},
      {16385, "\n", "Malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.terminator == "\n" ? " LF" : " CRLF"));
    const std::string requestLine = RequestLineOfLength(c.length);
    EXPECT_EQ(StatusName(Read(requestLine + c.terminator + "\r\n").status), c.expected);
    const std::string header = "X-Long: " + std::string(c.length - 8, 'h');
    EXPECT_EQ(StatusName(Read("GET / HTTP/1.1\r\n" + header + c.terminator + "\r\n").status),
              c.expected);
  }
}

TEST(RequestReader, OverlongLineIsRefusedBeforeItsLineFeedArrives) {
  RequestReader reader;
  EXPECT_EQ(StatusName(reader.Feed(std::string(kMaxLineLength, 'G'))), "Incomplete");
  EXPECT_EQ(StatusName(reader.Feed("G")), "Malformed");
  EXPECT_EQ(StatusName(reader.Feed("ET / HTTP/1.1\r\n\r\n")), "Malformed");
}

TEST(RequestReader, Bodies) {
  struct Case {
    std::string name, bytes;
    bool eof;
    const char* status;
    std::string body;
  };
  const Case cases[] = {
      {"content length, bytes after it ignored",
       "POST /print HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello GET / HTTP/1.1\r\n\r\n", false,
       "Complete", "hello"},
      {"GET with a content length has a body",
       "GET /print HTTP/1.1\r\ncontent-length:  3 \r\n\r\nabc", false, "Complete", "abc"},
      {"HEAD with a content length has a body",
       "HEAD /print HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", false, "Complete", "ab"},
      {"short body waits", "POST /print HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", false,
       "Incomplete", ""},
      {"short body at close is refused", "POST /print HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel",
       true, "Malformed", ""},
      {"GET without length: bytes after the headers ignored", "GET / HTTP/1.1\r\n\r\nxyz", false,
       "Complete", ""},
      {"POST without length reads until close", "POST /print HTTP/1.1\r\n\r\nCode=A", false,
       "Incomplete", ""},
      {"POST without length at close", "POST /print HTTP/1.1\r\n\r\nCode=A", true, "Complete",
       "Code=A"},
      {"POST with unusable length reads until close",
       "POST /print HTTP/1.1\r\nContent-Length: abc\r\n\r\nCode=A", true, "Complete", "Code=A"},
      {"POST with zero length has no body", "POST /print HTTP/1.1\r\nContent-Length: 0\r\n\r\nxx",
       false, "Complete", ""},
      {"POST with negative length has no body",
       "POST /print HTTP/1.1\r\nContent-Length: -4\r\n\r\nxx", false, "Complete", ""},
      {"first of two lengths counts",
       "POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\nabc", false, "Complete",
       "a"},
      {"GET unusable length: no body", "GET / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", false,
       "Complete", ""},
      {"close during headers", "GET / HTTP/1.1\r\nHost: x\r\n", true, "Malformed", ""},
      {"close during request line", "GET / HT", true, "Malformed", ""},
      {"body at the limit is accepted: waits",
       "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyLength) + "\r\n\r\n", false,
       "Incomplete", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = Read(c.bytes, c.eof);
    EXPECT_EQ(StatusName(r.status), c.status);
    if (r.status == ReadStatus::Complete) EXPECT_EQ(r.request.body, c.body);
  }
}

TEST(RequestReader, BodyReadUntilCloseStopsAtTheLimit) {
  RequestReader reader;
  ASSERT_EQ(StatusName(reader.Feed("POST /print HTTP/1.1\r\n\r\n")), "Incomplete");
  const std::string chunk(1024 * 1024, 'x');
  for (std::size_t sent = 0; sent < kMaxBodyLength; sent += chunk.size()) {
    ASSERT_EQ(StatusName(reader.Feed(chunk)), "Incomplete");
  }
  EXPECT_EQ(StatusName(reader.Feed("y")), "Malformed");
  EXPECT_EQ(StatusName(reader.FinishAtEof()), "Malformed");
}

TEST(RequestReader, BuildsParametersFromQueryOrFormBody) {
  struct Case {
    std::string name, bytes;
    std::vector<std::string> params;
    std::string contentType;
  };
  const Case cases[] = {
      {"query",
       "GET /print?Code=A+B&OrderNO=%41%2B1 HTTP/1.1\r\n\r\n",
       {"Code=A B", "OrderNO=A+1"},
       ""},
      {"form body then query",
       "POST /print?Member=B HTTP/1.1\r\nContent-Type:  application/x-www-form-urlencoded \r\n"
       "Content-Length: 6\r\n\r\nCode=A",
       {"Code=A\r\nMember=B"},
       "application/x-www-form-urlencoded"},
      {"form type with charset: query only",
       "POST /print?Member=B HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
       "charset=utf-8\r\nContent-Length: 6\r\n\r\nCode=A",
       {"Member=B"},
       "application/x-www-form-urlencoded; charset=utf-8"},
      {"no query, no body", "GET /print HTTP/1.1\r\n\r\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = Read(c.bytes);
    ASSERT_EQ(StatusName(r.status), "Complete");
    EXPECT_EQ(r.request.params, c.params);
    EXPECT_EQ(r.request.contentType, c.contentType);
  }
}

// Requests that must read the same whatever way the connection cuts them up.
const std::string kWholeRequests[] = {
    "GET /print?Supplier=%E5%BC%A0&Code=A1&OrderNO=20231217-0001&SumPcs=3&CurPcs=1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8989\r\nAccept: */*\r\n\r\n",
    "POST /print?Member=B HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 13\r\n\r\nCode=A&Area=Z",
    "get /touch\n\n",
    "HEAD http://h:1/touch HTTP/1.0\r\nAuthorization: Basic eA==\r\n\r\n",
};

TEST(RequestReader, EveryCutOffPrefixIsIncomplete) {
  for (const std::string& whole : kWholeRequests) {
    SCOPED_TRACE(whole);
    ASSERT_EQ(StatusName(Read(whole).status), "Complete");
    for (std::size_t n = 0; n < whole.size(); ++n) {
      ASSERT_EQ(StatusName(Read(std::string_view(whole).substr(0, n)).status), "Incomplete")
          << "prefix of " << n << " bytes";
    }
  }
}

TEST(RequestReader, AnySplitReadsLikeTheWhole) {
  for (const std::string& whole : kWholeRequests) {
    SCOPED_TRACE(whole);
    const HttpRequest expected = Read(whole).request;
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      RequestReader reader;
      ReadStatus status = reader.Feed(std::string_view(whole).substr(0, cut));
      if (status == ReadStatus::Incomplete)
        status = reader.Feed(std::string_view(whole).substr(cut));
      ASSERT_EQ(StatusName(status), "Complete") << "cut at " << cut;
      EXPECT_EQ(reader.request().document, expected.document);
      EXPECT_EQ(reader.request().params, expected.params);
      EXPECT_EQ(reader.request().body, expected.body);
    }
    RequestReader byteByByte;
    ReadStatus status = ReadStatus::Incomplete;
    for (char c : whole) {
      ASSERT_EQ(StatusName(status), "Incomplete");
      status = byteByByte.Feed(std::string_view(&c, 1));
    }
    EXPECT_EQ(StatusName(status), "Complete");
    EXPECT_EQ(byteByByte.request().params, expected.params);
  }
}

TEST(RequestReader, InputAtTheVeryEndOfItsBuffer) {
  // The bytes end exactly where their allocation ends, so a read past them is caught by the
  // sanitizer build.
  for (const std::string& whole : kWholeRequests) {
    for (std::size_t n = 0; n <= whole.size(); ++n) {
      auto bytes = std::make_unique<char[]>(n);
      whole.copy(bytes.get(), n);
      RequestReader reader;
      reader.Feed(std::string_view(bytes.get(), n));
      reader.FinishAtEof();
    }
  }
}

TEST(RequestReader, ManyHeaderLinesKeepBeingRead) {
  RequestReader reader;
  ASSERT_EQ(StatusName(reader.Feed("GET /touch HTTP/1.1\r\n")), "Incomplete");
  const std::string header = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(StatusName(reader.Feed(header)), "Incomplete");
  EXPECT_EQ(StatusName(reader.Feed("Content-Length: 2\r\n\r\nok")), "Complete");
  EXPECT_EQ(reader.request().body, "ok");
}

}  // namespace
}  // namespace printrelay
