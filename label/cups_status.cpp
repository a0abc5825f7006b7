#include "label/cups_status.h"

#include <iterator>
#include <map>
#include <memory>
#include <string_view>

#include "label/cups_connection.h"

namespace printrelay {
namespace {

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// The outcome of one request. On failure the response is null and `error` says why;
// `notFound` tells CUPS's "no such job or queue" apart.
struct Exchange {
  IppPtr response;
  std::string error;
  bool notFound = false;
};

// A request about the queue (jobId 0) or one of its jobs, or with no queue about all of them,
// on a connection of its own.
Exchange Send(const CupsEndpoint& cupsServer, ipp_op_t operation, const std::string& queue,
              int jobId, const char* const* wanted, int count) {
  Exchange result;
  ipp_t* request = ippNewRequest(operation);
  IppPtr owned(request);
  if (!queue.empty()) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 CupsQueueUri(cupsServer, queue).c_str());
  }
  if (jobId != 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", count,
                nullptr, wanted);
  if (CupsExchangesAbandoned()) {
    result.error = "The service is shutting down";
    return result;
  }
  CupsConnection cups(cupsServer);
  if (cups.Get() == nullptr) {
    result.error = "CUPS is not reachable at " + CupsServerText(cupsServer);
    return result;
  }
  cups.Arm();
  // cupsDoRequest takes the request and frees it.
  IppPtr response(cupsDoRequest(cups.Get(), owned.release(), "/"));
  if (cups.TimedOut()) {
    result.error = cups.TimeoutReason();
    return result;
  }
  const ipp_status_t status = cupsLastError();
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    result.notFound = status == IPP_STATUS_ERROR_NOT_FOUND;
    const char* text = cupsLastErrorString();
    result.error = text != nullptr && *text != '\0' ? text : ippErrorString(status);
    return result;
  }
  result.response = std::move(response);
  return result;
}

std::string NoSuchQueue(const CupsEndpoint& cupsServer, const std::string& queue) {
  return "CUPS at " + CupsServerText(cupsServer) + " has no queue " + queue;
}

std::vector<std::string> Keywords(ipp_t* response, const char* name) {
  std::vector<std::string> words;
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_KEYWORD);
  for (int i = 0; attribute != nullptr && i < ippGetCount(attribute); ++i) {
    const char* word = ippGetString(attribute, i, nullptr);
    if (word != nullptr && std::string_view(word) != "none") words.emplace_back(word);
  }
  return words;
}

std::string EnumKeyword(ipp_t* response, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ENUM);
  return attribute == nullptr ? std::string() : ippEnumString(name, ippGetInteger(attribute, 0));
}

constexpr const char* kQueueStateAttributes[] = {"printer-name", "printer-state",
                                                 "printer-state-reasons", "printer-state-message",
                                                 "printer-is-accepting-jobs"};

// One queue's group of attributes in a CUPS-Get-Printers response, from `attribute` to the
// group's end (left on the separator, or null at the end). Returns the queue's name (empty:
// the group gave none) and fills `printer`.
std::string ReadQueueGroup(ipp_t* response, ipp_attribute_t*& attribute, PrinterState& printer) {
  std::string name;
  for (; attribute != nullptr && ippGetName(attribute) != nullptr;
       attribute = ippNextAttribute(response)) {
    const std::string_view what = ippGetName(attribute);
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (what == "printer-name" && tag == IPP_TAG_NAME) {
      if (const char* text = ippGetString(attribute, 0, nullptr)) name = text;
    } else if (what == "printer-state" && tag == IPP_TAG_ENUM) {
      printer.state = ippEnumString("printer-state", ippGetInteger(attribute, 0));
    } else if (what == "printer-state-reasons" && tag == IPP_TAG_KEYWORD) {
      for (int i = 0; i < ippGetCount(attribute); ++i) {
        const char* word = ippGetString(attribute, i, nullptr);
        if (word != nullptr && std::string_view(word) != "none") printer.reasons.emplace_back(word);
      }
    } else if (what == "printer-state-message" && tag == IPP_TAG_TEXT) {
      if (const char* text = ippGetString(attribute, 0, nullptr)) printer.message = text;
    } else if (what == "printer-is-accepting-jobs" && tag == IPP_TAG_BOOLEAN) {
      printer.accepting = ippGetBoolean(attribute, 0);
    }
  }
  return name;
}

}  // namespace

JobState ReadCupsJob(const CupsEndpoint& cupsServer, const PrintedLabel& label) {
  static const char* const kWanted[] = {"job-state", "job-state-reasons"};
  Exchange exchange = Send(cupsServer, IPP_OP_GET_JOB_ATTRIBUTES, label.queue, label.jobId, kWanted, 2);
  JobState job;
  if (exchange.notFound) {
    job.state = kUnknownJobState;
  } else if (!exchange.response) {
    job.error = exchange.error;
  } else {
    job.state = EnumKeyword(exchange.response.get(), "job-state");
    if (job.state.empty()) job.state = kUnknownJobState;
    job.reasons = Keywords(exchange.response.get(), "job-state-reasons");
  }
  return job;
}

CupsQueueDriver ReadCupsQueueDriver(const CupsEndpoint& cupsServer, const std::string& queue) {
  static const char* const kWanted[] = {"printer-make-and-model", "device-uri"};
  Exchange exchange = Send(cupsServer, IPP_OP_GET_PRINTER_ATTRIBUTES, queue, 0, kWanted, 2);
  CupsQueueDriver driver;
  if (!exchange.response) {
    driver.error = exchange.error;
    return driver;
  }
  const auto text = [&](const char* name, ipp_tag_t tag) {
    ipp_attribute_t* attribute = ippFindAttribute(exchange.response.get(), name, tag);
    const char* value = attribute != nullptr ? ippGetString(attribute, 0, nullptr) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
  };
  driver.makeAndModel = text("printer-make-and-model", IPP_TAG_TEXT);
  driver.deviceUri = text("device-uri", IPP_TAG_URI);
  return driver;
}

PrinterState ReadCupsQueue(const CupsEndpoint& cupsServer, const std::string& queue) {
  static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                        "printer-state-message", "printer-is-accepting-jobs"};
  Exchange exchange = Send(cupsServer, IPP_OP_GET_PRINTER_ATTRIBUTES, queue, 0, kWanted, 4);
  PrinterState printer;
  printer.queue = queue;
  if (exchange.notFound) {
    printer.error = NoSuchQueue(cupsServer, queue);
  } else if (!exchange.response) {
    printer.error = exchange.error;
  } else {
    ipp_t* response = exchange.response.get();
    printer.state = EnumKeyword(response, "printer-state");
    printer.reasons = Keywords(response, "printer-state-reasons");
    ipp_attribute_t* message = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
    if (message != nullptr && ippGetString(message, 0, nullptr) != nullptr)
      printer.message = ippGetString(message, 0, nullptr);
    ipp_attribute_t* accepting =
        ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    printer.accepting = accepting != nullptr && ippGetBoolean(accepting, 0);
    if (printer.state.empty()) printer.error = "CUPS did not report the state of " + queue;
  }
  return printer;
}

std::vector<PrinterState> ReadCupsQueueStates(const CupsEndpoint& cupsServer,
                                              const std::vector<std::string>& queues) {
  std::vector<PrinterState> printers(queues.size());
  for (std::size_t i = 0; i < queues.size(); ++i) printers[i].queue = queues[i];
  if (queues.empty()) return printers;
  Exchange exchange = Send(cupsServer, IPP_OP_CUPS_GET_PRINTERS, {}, 0, kQueueStateAttributes,
                           static_cast<int>(std::size(kQueueStateAttributes)));
  if (!exchange.response) {
    for (PrinterState& printer : printers) printer.error = exchange.error;
    return printers;
  }
  ipp_t* response = exchange.response.get();
  std::map<std::string, PrinterState> read;
  for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
       attribute = ippNextAttribute(response)) {
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) continue;
    PrinterState printer;
    const std::string name = ReadQueueGroup(response, attribute, printer);
    if (!name.empty()) read.emplace(name, std::move(printer));
    if (attribute == nullptr) break;  // the last group ended the response
  }
  for (PrinterState& printer : printers) {
    const auto found = read.find(printer.queue);
    if (found == read.end()) {
      printer.error = NoSuchQueue(cupsServer, printer.queue);
      continue;
    }
    const std::string queue = printer.queue;
    printer = found->second;
    printer.queue = queue;
    if (printer.state.empty()) printer.error = "CUPS did not report the state of " + queue;
  }
  return printers;
}

}  // namespace printrelay
