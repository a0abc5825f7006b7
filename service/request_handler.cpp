#include "service/request_handler.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/decoding.h"
#include "service/print_handoff.h"
#include "service/request_fields.h"
#include "service/web_client.h"

namespace printrelay {
namespace {

constexpr std::string_view kPrintRoute = "/print";
constexpr std::string_view kBatchPrintRoute = "/batchprint";
constexpr std::string_view kWebClientRoute = "/printrelay.js";

constexpr const char* kReachableBody = "{\"code\":10000,\"msg\":\"\u8fde\u63a5\u6210\u529f\"}";
constexpr const char* kPrintedBody = "{\"code\":10000,\"msg\":\"\u6253\u5370\u6210\u529f\"}";

void SetSuccess(HttpReply& reply, const char* body) {
  reply.contentType = "text/html; charset=utf-8";
  reply.body = body;
}

// The body of an error reply can repeat text from the request (a field that failed to decode,
// a piece total), so it is declared plain text: a browser must never run it as a page.
HttpReply ErrorReply(std::string message) {
  HttpReply reply;
  reply.status = 500;
  reply.reason = "Internal Server Error";
  reply.contentType = "text/plain";
  reply.body = std::move(message);
  return reply;
}

PrintHandOff& RequireHandOff(PrintHandOff* handOff) {
  if (handOff == nullptr) throw std::runtime_error("Printing is not available");
  return *handOff;
}

}  // namespace

HttpReply IdHTTPServer1CommandGet(const HttpRequest& request, PrintHandOff* handOff) {
  try {
    HttpReply reply;
    const std::string& doc = request.document;
    if (doc == "/touch") {
      SetSuccess(reply, kReachableBody);
    } else if (doc == kPrintRoute) {
      const PrintJobRecord fields = ReadPrintFields(request.params, /*withCurPcs=*/true);
      RequireHandOff(handOff).PrintSingle(fields);
      SetSuccess(reply, kPrintedBody);
    } else if (doc == kBatchPrintRoute) {
      const PrintJobRecord fields = ReadPrintFields(request.params, /*withCurPcs=*/false);
      RequireHandOff(handOff).PrintBatch(fields);
      SetSuccess(reply, kPrintedBody);
    } else if (doc == kWebClientRoute) {
      reply.contentType = "text/javascript; charset=utf-8";
      reply.body = kWebClientScript;
    }
    return reply;
  } catch (const DecodeError& failure) {
    return ErrorReply(failure.message());
  } catch (const std::exception& failure) {
    return ErrorReply(failure.what());
  } catch (...) {
    return ErrorReply("Unknown failure");
  }
}

bool RequestMayWait(const HttpRequest& request) {
  return request.document == kPrintRoute || request.document == kBatchPrintRoute;
}

bool RequestNeedsToken(const HttpRequest& request) {
  return request.document == kPrintRoute || request.document == kBatchPrintRoute;
}

}  // namespace printrelay
