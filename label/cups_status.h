#pragma once
// Job and queue states read from a CUPS with IPP (Get-Job-Attributes, Get-Printer-Attributes, CUPS-Get-Printers),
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
// The states of the queues, in their order, from one exchange (CUPS-Get-Printers) under one
// time limit however many there are. A queue CUPS does not have, or every queue when CUPS could
// not be asked, has an empty state and the reason in `error`.
std::vector<PrinterState> ReadCupsQueueStates(const CupsEndpoint& cupsServer,
                                              const std::vector<std::string>& queues);

struct CupsQueueDriver {
  std::string makeAndModel;  // printer-make-and-model; "Local Raw Printer" without a driver
  std::string deviceUri;     // where CUPS sends the queue's jobs
  std::string error;         // why CUPS could not be asked, or has no such queue
};
CupsQueueDriver ReadCupsQueueDriver(const CupsEndpoint& cupsServer, const std::string& queue);

}  // namespace printrelay
