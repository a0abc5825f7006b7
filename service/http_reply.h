#pragma once
// The reply a handler produces and its exact bytes on the wire.
#include <string>
#include <utility>
#include <vector>

namespace printrelay {

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/html";
  std::string body;
  // Header lines after Server, in this order; none unless a caller opted into them.
  std::vector<std::pair<std::string, std::string>> headers;
  // Never sent: the reply is an earlier request's, given again to a repeat that printed nothing.
  bool repeat = false;
};

// A reply whose body is text that may repeat what a request said, so it is declared plain
// text: a browser must never run it as a page.
HttpReply PlainTextReply(int status, std::string reason, std::string text);

// Status line, Connection, Content-Type, Content-Length (only for a non-empty body),
// Server, the reply's own headers, blank line, body (left out for HEAD). Every line ends in CRLF.
std::string SerializeReply(const HttpReply& reply, bool headRequest);

}  // namespace printrelay
