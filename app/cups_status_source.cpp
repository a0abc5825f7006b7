#include "app/cups_status_source.h"

#include <utility>

#include "label/cups_status.h"

namespace printrelay {

CupsStatus MakeCupsStatus(std::function<std::string()> selectedQueue) {
  CupsStatus status;
  status.job = [](const PrintedLabel& label) {
    CupsJobStatus read = ReadCupsJob(label.queue, label.jobId);
    return JobState{std::move(read.state), std::move(read.reasons), std::move(read.error)};
  };
  status.printer = [](const std::string& queue) {
    CupsQueueStatus read = ReadCupsQueue(queue);
    return PrinterState{queue,         std::move(read.state),   std::move(read.reasons),
                        std::move(read.message), read.accepting, std::move(read.error)};
  };
  status.selectedQueue = std::move(selectedQueue);
  return status;
}

}  // namespace printrelay
