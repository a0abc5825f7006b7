/*
 * Builds a reply in memory and flattens it into one string of wire bytes, keeping no state between
 * calls.
 */
#include "service/http_reply.h"

#include <utility>

namespace printrelay {

std::string SerializeReply(const HttpReply& reply, bool headRequest) {
  std::string wire;
  // Only a size hint: longer header lines just make the string grow.
  wire.reserve(128 + reply.body.size());
  wire += "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  wire += "Connection: close\r\n";
  wire += "Content-Type: " + reply.contentType + "\r\n";
  // With an empty body no length is announced, so the closing connection marks the reply's end.
  if (!reply.body.empty()) wire += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  wire += "Server: Indy/9.00.10\r\n";
  for (const auto& [name, value] : reply.headers) wire += name + ": " + value + "\r\n";
  wire += "\r\n";
  // A reply to HEAD announces the body's length but does not carry it.
  if (!headRequest) wire += reply.body;
  return wire;
}

// `headers` stays empty and `repeat` false unless the caller sets them afterwards.
HttpReply PlainTextReply(int status, std::string reason, std::string text) {
  HttpReply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.contentType = "text/plain";
  reply.body = std::move(text);
  return reply;
}

}  // namespace printrelay
