#include "service/request_handler.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/decoding.h"
#include "service/job_journal.h"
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

void SetSuccess(HttpReply& reply, std::string body) {
  reply.contentType = "text/html; charset=utf-8";
  reply.body = std::move(body);
}

// A caller that gives a RequestId learns the CUPS jobs its labels became.
std::string PrintedBodyWithJobs(const std::vector<PrintedLabel>& printed) {
  std::string body(kPrintedBody);
  body.pop_back();  // the closing brace
  body += ",\"jobs\":[";
  for (std::size_t i = 0; i < printed.size(); ++i) {
    if (i > 0) body += ',';
    body += std::to_string(printed[i].jobId);
  }
  body += "]}";
  return body;
}

// The body of an error reply can repeat text from the request (a field that failed to decode,
// a piece total).
HttpReply ErrorReply(std::string message) {
  return PlainTextReply(500, "Internal Server Error", std::move(message));
}

PrintHandOff& RequireHandOff(PrintHandOff* handOff) {
  if (handOff == nullptr) throw std::runtime_error("Printing is not available");
  return *handOff;
}

// Runs `answer`; whatever escapes it becomes the 500 reply carrying its message.
template <typename Answer>
HttpReply Answering(Answer answer) {
  try {
    return answer();
  } catch (const DecodeError& failure) {
    return ErrorReply(failure.message());
  } catch (const std::exception& failure) {
    return ErrorReply(failure.what());
  } catch (...) {
    return ErrorReply("Unknown failure");
  }
}

HttpReply PrintRequest(const HttpRequest& request, bool batch, PrintHandOff* handOff,
                       JobJournal* journal) {
  const PrintJobRecord fields = ReadPrintFields(request.params, /*withCurPcs=*/!batch);
  std::string requestId = LookupField(request.params, "RequestId");
  if (requestId.empty()) requestId = request.idempotencyKey;
  if (requestId.size() > kMaxRequestIdBytes)
    return PlainTextReply(400, "Bad Request", "RequestId is longer than 255 bytes");

  const auto print = [&](std::vector<PrintedLabel>& printed) {
    return Answering([&] {
      PrintHandOff& labels = RequireHandOff(handOff);
      if (batch)
        labels.PrintBatch(fields, &printed);
      else
        labels.PrintSingle(fields, &printed);
      HttpReply reply;
      SetSuccess(reply,
                 requestId.empty() ? std::string(kPrintedBody) : PrintedBodyWithJobs(printed));
      return reply;
    });
  };
  if (journal == nullptr) {
    std::vector<PrintedLabel> printed;
    return print(printed);
  }
  return journal->Run(request.document, requestId, fields, print);
}

}  // namespace

HttpReply IdHTTPServer1CommandGet(const HttpRequest& request, PrintHandOff* handOff,
                                  JobJournal* journal) {
  return Answering([&] {
    const std::string& doc = request.document;
    if (doc == kPrintRoute || doc == kBatchPrintRoute)
      return PrintRequest(request, doc == kBatchPrintRoute, handOff, journal);
    HttpReply reply;
    if (doc == "/touch") {
      SetSuccess(reply, kReachableBody);
    } else if (doc == kWebClientRoute) {
      reply.contentType = "text/javascript; charset=utf-8";
      reply.body = kWebClientScript;
    }
    return reply;
  });
}

bool RequestMayWait(const HttpRequest& request) {
  return request.document == kPrintRoute || request.document == kBatchPrintRoute;
}

bool RequestNeedsToken(const HttpRequest& request) {
  return request.document == kPrintRoute || request.document == kBatchPrintRoute;
}

}  // namespace printrelay
