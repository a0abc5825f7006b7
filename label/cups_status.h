#pragma once
// Job and queue states read from the process's CUPS with IPP (Get-Job-Attributes,
// Get-Printer-Attributes), each exchange under the time limit of cups_connection.h. Any thread.
#include <string>
#include <vector>

namespace printrelay {

struct CupsJobStatus {
  // IPP's job-state keyword ("pending", "processing", "completed", "aborted"...); "unknown"
  // when CUPS does not know the job (any more); empty when CUPS could not be asked.
  std::string state;
  std::vector<std::string> reasons;  // job-state-reasons, "none" left out
  std::string error;                 // why CUPS could not be asked
};

struct CupsQueueStatus {
  std::string state;  // "idle", "processing", "stopped"; empty when CUPS could not be asked
  std::vector<std::string> reasons;  // printer-state-reasons, "none" left out
  std::string message;               // printer-state-message
  bool accepting = false;            // printer-is-accepting-jobs
  std::string error;                 // why CUPS could not be asked, or has no such queue
};

CupsJobStatus ReadCupsJob(const std::string& queue, int jobId);
CupsQueueStatus ReadCupsQueue(const std::string& queue);

}  // namespace printrelay
