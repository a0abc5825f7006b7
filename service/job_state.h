#pragma once
// What CUPS says of a label's job and of a queue, what a caller who waits for its labels is
// told, and how the records read as JSON. Plain C++: the CUPS exchanges are the caller's.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/cups_states.h"
#include "job/printed_label.h"
#include "job/time_ms.h"
#include "service/http_reply.h"
#include "service/job_store.h"

namespace printrelay {

// A queue a request may name, as the station last read it.
struct StationPrinter {
  PrinterState printer;
  std::string language;  // what the queue is sent: "Driver", "ZPL", ...
  bool selected = false;  // the queue of a request that names none
};

// The CUPS side, given by the application. Each may be called from any thread and takes as
// long as an exchange with CUPS may.
struct CupsStatus {
  std::function<JobState(const PrintedLabel& label)> job;
  std::function<PrinterState(const std::string& queue)> printer;
  // The queue labels go to now; empty when none is selected.
  std::function<std::string()> selectedQueue;
  // The queues a request may name, the selected one first, as the station last read them; asks
  // CUPS nothing. None before the station's first reading.
  std::function<std::optional<std::vector<StationPrinter>>()> stationPrinters;
};

// Appends a JSON string of a text that should be UTF-8: a byte that does not start a
// well-formed sequence becomes U+FFFD, so the result is always valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

// While one lives on a thread, what the CUPS side is asked on that thread is to be answered by
// `by`: a caller's wait ends on time whatever CUPS does. The CUPS side reads Current().
class CupsAnswerBy {
 public:
  explicit CupsAnswerBy(std::chrono::steady_clock::time_point by);
  ~CupsAnswerBy();
  CupsAnswerBy(const CupsAnswerBy&) = delete;
  CupsAnswerBy& operator=(const CupsAnswerBy&) = delete;
  // The earliest of the deadlines set on this thread; none when none is.
  static std::optional<std::chrono::steady_clock::time_point> Current();

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Whether the job's state can no longer change (completed, canceled, aborted, or unknown).
bool IsFinalJobState(std::string_view state);

// What keeps the queue's labels from coming out, for the operator and for a waiting caller:
// "stopped (paused)", "not accepting jobs", "media-empty-error"...; empty when nothing does
// (or the state could not be read).
std::string PrinterTrouble(const PrinterState& printer);

// Where the labels of a request that waits for them stand.
struct WaitVerdict {
  enum Kind { Printed, Failed, Waiting } kind = Waiting;
  // Failed: the reason; Waiting: the state reached so far.
  std::string text;
};
// `jobs[i]` is the state of `labels[i]`; `printers` the queues of the labels by name.
WaitVerdict JudgeLabels(const std::vector<PrintedLabel>& labels, const std::vector<JobState>& jobs,
                        const std::map<std::string, PrinterState>& printers);
// The 504 reply when the caller's time ran out with the labels in `waiting` (a Waiting text).
HttpReply WaitTimedOutReply(int seconds, const std::string& waiting);

// JSON (UTF-8) of one stored request with the current states of its labels (`jobs[i]` for
// its i-th label) and its queues:
//   {"id":7,"requestId":"parcel-1"|null,"endpoint":"/print","received":"2026-...Z",
//    "fields":{"Code":…,"OrderNO":…,…},"reply":{"status":200,"body":…}|null,
//    "jobs":[{"job":183,"queue":"Label","state":"completed","reasons":[…]}],
//    "printers":[{"queue":"Label","state":"idle","reasons":[],"accepting":true}]}
std::string RequestJson(const StoredRequest& request, const std::vector<JobState>& jobs,
                        const std::vector<PrinterState>& printers);
// {"queue":"Label","state":"stopped","reasons":["paused"],"message":"…","accepting":true};
// `withTrouble` adds ,"trouble":"stopped (paused)" (PrinterTrouble, empty while labels can
// come out) for a reader that shows the station's own verdict.
std::string PrinterJson(const PrinterState& printer, bool withTrouble = false);
// The same with "language":"ZPL","selected":false added.
std::string StationPrinterJson(const StationPrinter& printer, bool withTrouble = false);

// "2026-12-17T17:01:53.123Z"
std::string IsoTime(TimeMs when);

}  // namespace printrelay
