#include "service/request_handler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/decoding.h"
#include "service/job_journal.h"
#include "service/job_state.h"
#include "service/job_tracker.h"
#include "service/print_handoff.h"
#include "service/request_fields.h"
#include "service/web_client.h"
#include "text/integer_text.h"
#include "text/text_case.h"

namespace printrelay {
namespace {

constexpr std::string_view kTouchRoute = "/touch";
constexpr std::string_view kPrintRoute = "/print";
constexpr std::string_view kBatchPrintRoute = "/batchprint";
constexpr std::string_view kWebClientRoute = "/printrelay.js";
constexpr std::string_view kJobsRoute = "/jobs";
constexpr std::string_view kJobRoutePrefix = "/jobs/";
constexpr std::string_view kPrinterRoute = "/printer";
constexpr std::string_view kPrintersRoute = "/printers";

// How long a caller with Wait=printed waits unless WaitSeconds says otherwise, and the most it
// may ask for: an hour covers a roll change, and no request thread is held longer.
constexpr int kDefaultWaitSeconds = 60;
constexpr int kMaxWaitSeconds = 3600;
// How often CUPS is asked while a caller waits: a label takes about a second to print.
constexpr auto kWaitPollInterval = std::chrono::milliseconds(250);
// GET /jobs lists this many requests unless limit= says otherwise, and at most kMaxJobsLimit.
constexpr std::int64_t kDefaultJobsLimit = 20;
constexpr std::int64_t kMaxJobsLimit = 1000;

constexpr const char* kJsonType = "application/json; charset=utf-8";

constexpr const char* kReachableBody = "{\"code\":10000,\"msg\":\"\u8fde\u63a5\u6210\u529f\"}";
constexpr const char* kPrintedBody = "{\"code\":10000,\"msg\":\"\u6253\u5370\u6210\u529f\"}";

void SetSuccess(HttpReply& reply, std::string body) {
  reply.contentType = "text/html; charset=utf-8";
  reply.body = std::move(body);
}

// A caller that gives a RequestId or waits learns the CUPS jobs its labels became.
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
  } catch (const RequestCutOff&) {
    throw;  // the journal's to handle
  } catch (const DecodeError& failure) {
    return ErrorReply(failure.message());
  } catch (const PrinterRefused& failure) {
    return PlainTextReply(422, "Unprocessable Content", failure.what());
  } catch (const std::exception& failure) {
    return ErrorReply(failure.what());
  } catch (...) {
    return ErrorReply("Unknown failure");
  }
}

// The states of the labels from the first one not yet completed on, up to the first that is
// still on its way (later ones print after it), and of their queues.
struct LabelStates {
  std::vector<JobState> jobs;
  std::map<std::string, PrinterState> printers;
  std::vector<std::string> noted;  // of each label, as last noted in the records
};

void ReadLabelStates(JobTracker& reading, const std::vector<PrintedLabel>& labels,
                     LabelStates& states) {
  states.noted.resize(labels.size());
  while (states.jobs.size() < labels.size()) {
    const std::size_t i = states.jobs.size();
    states.jobs.push_back(reading.Job(labels[i], states.noted[i]));
    if (!states.jobs.back().state.empty()) states.noted[i] = states.jobs.back().state;
    if (states.jobs.back().state != "completed") break;
  }
  // A label that has not been seen completed is asked about again next time.
  if (!states.jobs.empty() && states.jobs.back().state != "completed") {
    const PrintedLabel& label = labels[states.jobs.size() - 1];
    states.printers[label.queue] = reading.Printer(label.queue);
  }
}

// Waits until CUPS reports every label printed; `printed` is the reply then. Throws
// RequestCutOff when the program ends first: the labels' real end is still to come.
HttpReply WaitForLabels(const CupsStatus& cups, const PrintHandOff& handOff,
                        const std::vector<PrintedLabel>& labels, int seconds,
                        JobJournal* journal, HttpReply printed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A CUPS that does not answer must not keep the caller past its time.
  const CupsAnswerBy answerBy(deadline);
  LabelStates states;
  for (;;) {
    if (!states.jobs.empty() && states.jobs.back().state != "completed") states.jobs.pop_back();
    JobTracker reading(cups, journal);
    ReadLabelStates(reading, labels, states);
    const WaitVerdict verdict = JudgeLabels(labels, states.jobs, states.printers);
    if (verdict.kind != WaitVerdict::Waiting || std::chrono::steady_clock::now() >= deadline ||
        handOff.Closed()) {
      if (verdict.kind == WaitVerdict::Printed) return printed;
      if (verdict.kind == WaitVerdict::Failed) return ErrorReply(verdict.text);
      if (handOff.Closed())
        throw RequestCutOff{ErrorReply("The service is shutting down while " + verdict.text)};
      return WaitTimedOutReply(seconds, verdict.text);
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kWaitPollInterval, deadline - std::chrono::steady_clock::now()));
  }
}

// A parameter of this service's own that the message calls a whole number: decimal digits only,
// so nothing else of the settings file's integer rule ("0x10", "$10", " -5") passes.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  constexpr std::size_t kMostDigits = 9;  // fits an int32 whatever they are
  if (text.empty() || text.size() > kMostDigits) return std::nullopt;
  std::int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// What the caller asked to wait for; `error` says what of it is not understood.
struct WaitRequest {
  bool wait = false;
  int seconds = kDefaultWaitSeconds;
  std::string error;
};

WaitRequest ReadWaitRequest(const std::vector<std::string>& params) {
  WaitRequest asked;
  if (!LookupField(params, "Wait").empty()) {
    if (!WaitsUntilPrinted(params)) {
      asked.error = "Wait accepts only the value printed";
      return asked;
    }
    asked.wait = true;
  }
  const std::string seconds = LookupField(params, "WaitSeconds");
  if (!seconds.empty()) {
    const std::optional<std::int32_t> value = ParseWholeNumber(seconds);
    if (!value || *value > kMaxWaitSeconds) {
      asked.error = "WaitSeconds must be a whole number from 0 to " + std::to_string(kMaxWaitSeconds);
      return asked;
    }
    asked.seconds = *value;
  }
  return asked;
}

HttpReply PrintRequest(const HttpRequest& request, bool batch, PrintHandOff* handOff,
                       JobJournal* journal, const CupsStatus* cups) {
  const PrintJobRecord fields = [&] {
    PrintJobRecord read = ReadPrintFields(request.params, /*withCurPcs=*/!batch);
    // Only what the design prints is kept: no caller's other parameters reach the records.
    if (handOff != nullptr)
      read.Extra = ReadExtraFields(request.params, handOff->DesignFieldNamesFor(read.Printer));
    return read;
  }();
  std::string requestId = LookupField(request.params, "RequestId");
  if (requestId.empty()) requestId = request.idempotencyKey;
  if (requestId.size() > kMaxRequestIdBytes)
    return PlainTextReply(400, "Bad Request", "RequestId is longer than 255 bytes");
  if (FieldHadEscapedNul(ChooseParamText(request.contentType, request.query, request.body),
                         "RequestId"))
    return PlainTextReply(400, "Bad Request", "RequestId cannot hold a NUL byte (%00)");
  const WaitRequest wait = ReadWaitRequest(request.params);
  if (!wait.error.empty()) return PlainTextReply(400, "Bad Request", wait.error);
  if (wait.wait && cups == nullptr) throw std::runtime_error("Job states cannot be read from CUPS");
  const bool withJobs = !requestId.empty() || wait.wait;

  // Once every label is with CUPS: the caller's reply, after the wait when one was asked for.
  const auto answer = [&](const PrintHandOff& labels, const std::vector<PrintedLabel>& printed) {
    HttpReply reply;
    SetSuccess(reply, withJobs ? PrintedBodyWithJobs(printed) : std::string(kPrintedBody));
    // The job lock is free again: other requests print while this caller waits.
    if (wait.wait)
      return WaitForLabels(*cups, labels, printed, wait.seconds, journal, std::move(reply));
    return reply;
  };
  const auto print = [&](RequestLabels& printed) {
    return Answering([&] {
      PrintHandOff& labels = RequireHandOff(handOff);
      const LabelTaken taken = [&printed](const PrintedLabel& label) { printed.Add(label); };
      try {
        if (batch)
          labels.PrintBatch(fields, taken);
        else
          labels.PrintSingle(fields, taken);
      } catch (const ShuttingDown& nothingPrinted) {
        throw RequestCutOff{ErrorReply(nothingPrinted.what())};
      }
      return answer(labels, printed.All());
    });
  };
  if (journal == nullptr) {
    RequestLabels printed;
    try {
      return print(printed);
    } catch (const RequestCutOff& cutOff) {
      return cutOff.reply;
    }
  }
  // A repeat of a request the program's end cut short: when all its labels were made, the
  // reply they earned (after the wait, when asked for), else nullopt.
  const auto resume =
      [&](const std::vector<PrintedLabel>& made) -> std::optional<HttpReply> {
    const std::optional<std::int32_t> asked =
        batch ? ParseIntegerText(fields.SumPcs) : std::optional<std::int32_t>(1);
    if (!asked || made.size() != static_cast<std::size_t>(*asked)) return std::nullopt;
    return Answering([&] { return answer(RequireHandOff(handOff), made); });
  };
  return journal->Run(request.document, requestId, fields, print, resume);
}

HttpReply JsonReply(std::string body) {
  HttpReply reply;
  reply.contentType = kJsonType;
  reply.body = std::move(body);
  return reply;
}

// The request as JSON with its labels' states: those not final are asked of CUPS again (and
// kept) in the reply's reading, final ones are as stored. Without the CUPS side (`reading`
// null), every state is as stored.
std::string RequestWithStates(const StoredRequest& request, JobTracker* reading) {
  std::vector<JobState> jobs;
  std::vector<PrinterState> printers;
  for (std::size_t i = 0; i < request.labels.size(); ++i) {
    const std::string stored = i < request.states.size() ? request.states[i] : std::string();
    jobs.push_back(reading != nullptr ? reading->Job(request.labels[i], stored)
                                      : JobState{stored, {}, {}});
    const std::string& queue = request.labels[i].queue;
    if (reading != nullptr &&
        std::none_of(printers.begin(), printers.end(),
                     [&](const PrinterState& p) { return p.queue == queue; }))
      printers.push_back(reading->Printer(queue));
  }
  return RequestJson(request, jobs, printers);
}

HttpReply JobsRequest(const HttpRequest& request, JobJournal* journal, const CupsStatus* cups) {
  if (journal == nullptr) throw std::runtime_error("Job records are not kept");
  // One reading for the whole reply: a CUPS that does not answer costs one time limit.
  std::optional<JobTracker> reading;
  if (cups != nullptr) reading.emplace(*cups, journal);
  JobTracker* const states = reading ? &*reading : nullptr;
  if (request.document != kJobsRoute) {  // "/jobs/<key>"
    const std::string key = request.document.substr(kJobRoutePrefix.size());
    // An escaped NUL vanishes in the path's decoding; no id holds one.
    const bool nul = request.target.substr(0, request.target.find('?')).find("%00") !=
                     std::string::npos;
    const std::optional<StoredRequest> found = nul ? std::nullopt : journal->Find(key);
    if (!found)
      return PlainTextReply(404, "Not Found",
                            "No print request on record has this RequestId or CUPS job id");
    return JsonReply(RequestWithStates(*found, states));
  }
  std::int64_t limit = kDefaultJobsLimit;
  if (const std::string text = LookupField(request.params, "limit"); !text.empty()) {
    const std::optional<std::int32_t> value = ParseWholeNumber(text);
    if (!value || *value < 1 || *value > kMaxJobsLimit) {
      return PlainTextReply(400, "Bad Request", "limit must be a whole number from 1 to " +
                                                    std::to_string(kMaxJobsLimit));
    }
    limit = *value;
  }
  std::string body = "{\"requests\":[";
  bool first = true;
  for (const StoredRequest& stored : journal->Recent(limit)) {
    if (!first) body += ',';
    first = false;
    body += RequestWithStates(stored, states);
  }
  body += "]}";
  return JsonReply(std::move(body));
}

// ?trouble=1: the caller wants the station's own verdict beside CUPS's words.
bool WithTrouble(const HttpRequest& request) { return LookupField(request.params, "trouble") == "1"; }

// The station's printers as last read; never asks CUPS, so a CUPS that does not answer costs
// the caller nothing.
std::vector<StationPrinter> StationPrinters(const CupsStatus* cups) {
  if (cups == nullptr || !cups->stationPrinters)
    throw std::runtime_error("Printer states cannot be read from CUPS");
  std::optional<std::vector<StationPrinter>> printers = cups->stationPrinters();
  if (!printers) throw std::runtime_error("The printers have not been read from CUPS yet");
  return std::move(*printers);
}

HttpReply PrintersRequest(const HttpRequest& request, const CupsStatus* cups) {
  std::string body = "[";
  for (const StationPrinter& printer : StationPrinters(cups)) {
    if (body.size() > 1) body += ',';
    body += StationPrinterJson(printer, WithTrouble(request));
  }
  body += ']';
  return JsonReply(std::move(body));
}

// /printer?name=QUEUE: one of the station's printers, refused like a print request that names
// a queue it may not print on.
HttpReply NamedPrinterRequest(const HttpRequest& request, const CupsStatus* cups,
                              const std::string& named) {
  const std::vector<StationPrinter> printers = StationPrinters(cups);
  std::vector<std::string> allowed;
  for (const StationPrinter& printer : printers) {
    if (printer.printer.queue == named) {
      if (printer.printer.state.empty()) throw std::runtime_error(printer.printer.error);
      return JsonReply(StationPrinterJson(printer, WithTrouble(request)));
    }
    allowed.push_back(printer.printer.queue);
  }
  throw PrinterRefused(PrinterNotAllowed(named, allowed));
}

HttpReply PrinterRequest(const HttpRequest& request, const CupsStatus* cups) {
  if (const std::string named = DecodeFormText(LookupField(request.params, "name"));
      !named.empty())
    return NamedPrinterRequest(request, cups, named);
  if (cups == nullptr) throw std::runtime_error("Printer states cannot be read from CUPS");
  const std::string queue = cups->selectedQueue();
  if (queue.empty()) throw std::runtime_error("No printer is selected");
  PrinterState printer = cups->printer(queue);
  printer.queue = queue;
  if (printer.state.empty()) throw std::runtime_error(printer.error);
  // The station's verdict only for a caller that asks for it: the others get the reply as
  // it always was.
  return JsonReply(PrinterJson(printer, WithTrouble(request)));
}

// A route's handler that never throws: whatever escapes `answer` becomes the 500 reply.
template <typename Answer>
Handler Guarded(Answer answer) {
  return [answer](const HttpRequest& request) { return Answering([&] { return answer(request); }); };
}

}  // namespace

RouteTable StationRoutes(PrintHandOff* handOff, JobJournal* journal, const CupsStatus* cups) {
  const auto print = [=](bool batch) {
    return Guarded([=](const HttpRequest& request) {
      return PrintRequest(request, batch, handOff, journal, cups);
    });
  };
  const Handler jobs =
      Guarded([=](const HttpRequest& request) { return JobsRequest(request, journal, cups); });
  return RouteTable({
      {std::string(kTouchRoute),
       [](const HttpRequest&) {
         HttpReply reply;
         SetSuccess(reply, kReachableBody);
         return reply;
       }},
      {std::string(kWebClientRoute),
       [](const HttpRequest&) {
         HttpReply reply;
         reply.contentType = "text/javascript; charset=utf-8";
         reply.body = kWebClientScript;
         return reply;
       }},
      // The print routes and the job records (they hold names and addresses) need the token.
      {std::string(kPrintRoute), print(false), true, true},
      {std::string(kBatchPrintRoute), print(true), true, true},
      {std::string(kJobsRoute), jobs, true, true},
      {std::string(kJobRoutePrefix) + "*", jobs, true, true},
      {std::string(kPrinterRoute),
       Guarded([=](const HttpRequest& request) { return PrinterRequest(request, cups); }), true,
       false},
      {std::string(kPrintersRoute),
       Guarded([=](const HttpRequest& request) { return PrintersRequest(request, cups); }), true,
       false},
  });
}

HttpReply IdHTTPServer1CommandGet(const HttpRequest& request, PrintHandOff* handOff,
                                  JobJournal* journal, const CupsStatus* cups) {
  return StationRoutes(handOff, journal, cups).Answer(request);
}

bool WaitsUntilPrinted(const std::vector<std::string>& params) {
  return EqualsIgnoringCase(LookupField(params, "Wait"), "printed");
}

HttpReply PrintSucceededReply() {
  HttpReply reply;
  SetSuccess(reply, kPrintedBody);
  return reply;
}

bool IsPrintRequest(const HttpRequest& request) {
  return request.document == kPrintRoute || request.document == kBatchPrintRoute;
}

}  // namespace printrelay
