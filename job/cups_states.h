#pragma once
// What CUPS says of a label's job and of a queue, as read over IPP; a network label printer's
// own status and its labels are told in the same terms.
#include <string>
#include <string_view>
#include <vector>

namespace printrelay {

// A job as CUPS reports it. `state` is IPP's job-state keyword ("pending", "pending-held",
// "processing", "processing-stopped", "canceled", "aborted", "completed"), "unknown" when
// CUPS no longer knows the job, and empty when CUPS could not be asked (`error` says why).
struct JobState {
  std::string state;
  std::vector<std::string> reasons;  // job-state-reasons without "none"
  std::string error;
};
inline constexpr std::string_view kUnknownJobState = "unknown";

// A queue as CUPS reports it. `state` is "idle", "processing" or "stopped"; empty when CUPS
// could not be asked (`error` says why).
struct PrinterState {
  std::string queue;
  std::string state;
  std::vector<std::string> reasons;  // printer-state-reasons without "none"
  std::string message;               // printer-state-message
  bool accepting = false;            // printer-is-accepting-jobs
  std::string error;
  // A network label printer the station sends to itself ("socket://HOST:PORT"); empty: a CUPS
  // queue. Its state is what the printer reports of itself: "stopped" while it cannot print,
  // with its own words for why as `message` ("paper out", "offline").
  std::string device;
};

}  // namespace printrelay
