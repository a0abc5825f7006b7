#include "service/job_state.h"

#include <ctime>

#include "text/code_page.h"
#include "text/utf8.h"

namespace printrelay {

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> t_answerBy;
}  // namespace

CupsAnswerBy::CupsAnswerBy(std::chrono::steady_clock::time_point by) : previous_(t_answerBy) {
  if (!t_answerBy || by < *t_answerBy) t_answerBy = by;
}

CupsAnswerBy::~CupsAnswerBy() { t_answerBy = previous_; }

std::optional<std::chrono::steady_clock::time_point> CupsAnswerBy::Current() { return t_answerBy; }
namespace {

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsBareLabelStopper(std::string_view reason) {
  for (std::string_view stopper :
       {"media-empty", "media-jam", "media-needed", "offline", "door-open", "cover-open"})
    if (reason == stopper) return true;
  return false;
}

std::string JoinedReasons(const std::vector<std::string>& reasons) {
  std::string joined;
  for (const std::string& reason : reasons) {
    if (!joined.empty()) joined += ", ";
    joined += reason;
  }
  return joined;
}

std::string JobName(const PrintedLabel& label) {
  return "CUPS job " + std::to_string(label.jobId) + " on " + label.queue;
}

const PrinterState* PrinterOf(const PrintedLabel& label,
                              const std::map<std::string, PrinterState>& printers) {
  const auto found = printers.find(label.queue);
  return found != printers.end() ? &found->second : nullptr;
}

// A label of the station's own queue for a network printer is no CUPS job.
std::string JobName(const PrintedLabel& label,
                    const std::map<std::string, PrinterState>& printers) {
  const PrinterState* printer = PrinterOf(label, printers);
  if (printer != nullptr && !printer->device.empty())
    return "label " + std::to_string(label.jobId) + " for " + label.queue;
  return JobName(label);
}

// "pending", "processing (job-printing)"
std::string StateText(const JobState& job) {
  if (job.state.empty()) return "not known (" + job.error + ")";
  return job.reasons.empty() ? job.state : job.state + " (" + JoinedReasons(job.reasons) + ")";
}

// An empty text is JSON's null: "not given" or "not known".
void AppendJsonStringOrNull(std::string& out, std::string_view text) {
  if (text.empty())
    out += "null";
  else
    AppendJsonString(out, text);
}

void AppendJsonStrings(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, texts[i]);
  }
  out += ']';
}

// A network label printer says where it is; a CUPS queue's reply stays as it was.
void AppendDevice(std::string& out, const PrinterState& printer) {
  if (printer.device.empty()) return;
  out += ",\"device\":";
  AppendJsonString(out, printer.device);
}

void AppendPrinter(std::string& out, const PrinterState& printer) {
  out += "{\"queue\":";
  AppendJsonString(out, printer.queue);
  if (printer.state.empty()) {
    out += ",\"error\":";
    AppendJsonString(out, LocalToUtf8(printer.error));
    AppendDevice(out, printer);
    out += '}';
    return;
  }
  out += ",\"state\":";
  AppendJsonString(out, printer.state);
  out += ",\"reasons\":";
  AppendJsonStrings(out, printer.reasons);
  out += ",\"message\":";
  AppendJsonString(out, printer.message);
  out += ",\"accepting\":";
  out += printer.accepting ? "true" : "false";
  AppendDevice(out, printer);
  out += '}';
}

}  // namespace

// A JSON string of a text that should be UTF-8: a byte that does not start a well-formed
// sequence becomes U+FFFD, so the reply is always valid JSON.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t taken = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t length = Utf8SequenceLength(text)) {
      out.append(text.substr(0, length));
      taken = length;
    } else {
      out += "\\ufffd";
    }
    text.remove_prefix(taken);
  }
  out += '"';
}

bool IsFinalJobState(std::string_view state) {
  return state == "completed" || state == "canceled" || state == "aborted" ||
         state == kUnknownJobState;
}

std::string PrinterTrouble(const PrinterState& printer) {
  if (printer.state.empty()) return {};
  // A network label printer names its own trouble.
  if (!printer.device.empty()) return printer.state == "stopped" ? printer.message : std::string();
  std::vector<std::string> errors;
  for (const std::string& reason : printer.reasons) {
    // IPP's "-error" reasons are the ones that keep a printer from printing; "-warning" and
    // "-report" (toner low, an offline report while CUPS retries) are not. A reason without
    // a level counts as an error in IPP: taken for those that stop labels on any printer
    // (CUPS's own bare reasons, "connecting-to-device" and the like, come and go while it prints).
    if (EndsWith(reason, "-error") || IsBareLabelStopper(reason)) errors.push_back(reason);
  }
  if (printer.state == "stopped") {
    std::string text = "stopped";
    if (!printer.reasons.empty()) text += " (" + JoinedReasons(printer.reasons) + ")";
    return text;
  }
  if (!errors.empty()) return JoinedReasons(errors);
  if (!printer.accepting) return "not accepting jobs";
  return {};
}

WaitVerdict JudgeLabels(const std::vector<PrintedLabel>& labels, const std::vector<JobState>& jobs,
                        const std::map<std::string, PrinterState>& printers) {
  // A label that can never print decides, whatever the others do.
  for (std::size_t i = 0; i < labels.size() && i < jobs.size(); ++i) {
    const JobState& job = jobs[i];
    if (job.state == "aborted" || job.state == "canceled") {
      std::string text = JobName(labels[i], printers) + " was " + job.state;
      if (!job.reasons.empty()) text += " (" + JoinedReasons(job.reasons) + ")";
      return {WaitVerdict::Failed, text};
    }
    if (job.state == kUnknownJobState) {
      return {WaitVerdict::Failed, JobName(labels[i]) +
                                       " is no longer known to CUPS, so whether it printed "
                                       "cannot be told"};
    }
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const JobState* job = i < jobs.size() ? &jobs[i] : nullptr;
    if (job != nullptr && job->state == "completed") continue;
    const auto printer = printers.find(labels[i].queue);
    if (printer == printers.end()) continue;
    // Not accepting further jobs does not keep one already queued from printing.
    const std::string trouble = PrinterTrouble(printer->second);
    if (trouble.empty() || trouble == "not accepting jobs") continue;
    // The printer's own words; its labels wait in the station's queue until it is ready.
    if (!printer->second.device.empty())
      return {WaitVerdict::Failed, "Printer " + labels[i].queue + ": " + trouble};
    const char* verb = printer->second.state == "stopped" ? " is " : " reports ";
    return {WaitVerdict::Failed, "Printer " + labels[i].queue + verb + trouble + ": " +
                                     JobName(labels[i]) +
                                     " waits in its queue and prints when the printer is ready "
                                     "again"};
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i >= jobs.size())
      return {WaitVerdict::Waiting, JobName(labels[i], printers) + " is not known yet"};
    if (jobs[i].state == "completed") continue;
    std::string text = JobName(labels[i], printers) + " is " + StateText(jobs[i]);
    // CUPS says here what it waits for (a printer that does not answer, a filter at work).
    const auto printer = printers.find(labels[i].queue);
    if (printer != printers.end() && !printer->second.message.empty())
      text += "; CUPS reports: " + printer->second.message;
    return {WaitVerdict::Waiting, text};
  }
  return {WaitVerdict::Printed, {}};
}

HttpReply WaitTimedOutReply(int seconds, const std::string& waiting) {
  return PlainTextReply(504, "Gateway Timeout",
                        "After " + std::to_string(seconds) + " s " + waiting +
                            "; the label was not cancelled and may still print");
}

std::string IsoTime(TimeMs when) {
  const std::time_t seconds = static_cast<std::time_t>(when / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  const int millis = static_cast<int>(when % 1000);
  std::string result(text, length);
  result += '.';
  result += static_cast<char>('0' + millis / 100);
  result += static_cast<char>('0' + millis / 10 % 10);
  result += static_cast<char>('0' + millis % 10);
  result += 'Z';
  return result;
}

std::string RequestJson(const StoredRequest& request, const std::vector<JobState>& jobs,
                        const std::vector<PrinterState>& printers) {
  std::string out = "{\"id\":" + std::to_string(request.id) + ",\"requestId\":";
  AppendJsonStringOrNull(out, request.requestId);
  out += ",\"endpoint\":";
  AppendJsonString(out, request.endpoint);
  out += ",\"received\":";
  AppendJsonString(out, IsoTime(request.receivedAt));

  // Free texts are code page 936; the numbers and the order number are the bytes received.
  const PrintJobRecord& f = request.fields;
  const std::pair<const char*, std::string> fields[] = {
      {"Code", LocalToUtf8(f.Code)},         {"Supplier", LocalToUtf8(f.Supplier)},
      {"Member", LocalToUtf8(f.Member)},     {"Area", LocalToUtf8(f.Area)},
      {"Addr", LocalToUtf8(f.Addr)},         {"OrderNO", f.OrderNo},
      {"SumPcs", f.SumPcs},                  {"CurPcs", f.CurPcs},
  };
  out += ",\"fields\":{";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, fields[i].first);
    out += ':';
    AppendJsonString(out, fields[i].second);
  }
  // A design's other fields, by the names the design gives them (UTF-8).
  for (const ExtraField& field : f.Extra) {
    out += ',';
    AppendJsonString(out, field.name);
    out += ':';
    AppendJsonString(out, LocalToUtf8(field.value));
  }
  out += "},\"reply\":";
  if (!request.reply) {
    out += "null";
  } else {
    out += "{\"status\":" + std::to_string(request.reply->status) + ",\"body\":";
    // Success bodies are UTF-8 already; error texts are the program's code page.
    AppendJsonString(out, request.reply->status == 200 ? request.reply->body
                                                       : LocalToUtf8(request.reply->body));
    out += '}';
  }

  out += ",\"jobs\":[";
  for (std::size_t i = 0; i < request.labels.size(); ++i) {
    if (i > 0) out += ',';
    const PrintedLabel& label = request.labels[i];
    out += "{\"job\":" + std::to_string(label.jobId) + ",\"queue\":";
    AppendJsonString(out, label.queue);
    // A label of the station's own queue names the printer's address beside its name.
    for (const PrinterState& printer : printers) {
      if (printer.queue == label.queue && !printer.device.empty()) {
        out += ",\"device\":";
        AppendJsonString(out, printer.device);
        break;
      }
    }
    const JobState none;
    const JobState& job = i < jobs.size() ? jobs[i] : none;
    out += ",\"state\":";
    AppendJsonStringOrNull(out, job.state);
    out += ",\"reasons\":";
    AppendJsonStrings(out, job.reasons);
    if (!job.error.empty()) {
      out += ",\"error\":";
      AppendJsonString(out, LocalToUtf8(job.error));
    }
    out += '}';
  }
  out += "],\"printers\":[";
  for (std::size_t i = 0; i < printers.size(); ++i) {
    if (i > 0) out += ',';
    AppendPrinter(out, printers[i]);
  }
  out += "]}";
  return out;
}

std::string PrinterJson(const PrinterState& printer, bool withTrouble) {
  std::string out;
  AppendPrinter(out, printer);
  if (withTrouble && !printer.state.empty()) {
    out.pop_back();  // the closing brace
    out += ",\"trouble\":";
    AppendJsonString(out, PrinterTrouble(printer));
    out += '}';
  }
  return out;
}

std::string StationPrinterJson(const StationPrinter& printer, bool withTrouble) {
  std::string out = PrinterJson(printer.printer, withTrouble);
  out.pop_back();  // the closing brace
  out += ",\"language\":";
  AppendJsonString(out, printer.language);
  out += ",\"selected\":";
  out += printer.selected ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace printrelay
