#pragma once
// Job and queue states read from a CUPS with IPP (Get-Job-Attributes, Get-Printer-Attributes),
// each exchange under the endpoint's time limit. Any thread.
#include <string>
#include <vector>

#include "job/cups_states.h"
#include "job/printed_label.h"
#include "label/cups_connection.h"

namespace printrelay {

// The job's state; "unknown" when CUPS does not know it (any more), empty with the reason in
// `error` when CUPS could not be asked.
JobState ReadCupsJob(const CupsEndpoint& cupsServer, const PrintedLabel& label);
// The queue's state, `queue` named; empty with the reason in `error` when CUPS could not be
// asked or has no such queue.
PrinterState ReadCupsQueue(const CupsEndpoint& cupsServer, const std::string& queue);

struct CupsQueueDriver {
  std::string makeAndModel;  // printer-make-and-model; "Local Raw Printer" without a driver
  std::string deviceUri;     // where CUPS sends the queue's jobs
  std::string error;         // why CUPS could not be asked, or has no such queue
};
CupsQueueDriver ReadCupsQueueDriver(const CupsEndpoint& cupsServer, const std::string& queue);

}  // namespace printrelay
