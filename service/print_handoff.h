#pragma once
// Carrying a print request from its connection thread to the label routine on the main
// thread, one request at a time.
#include <atomic>
#include <functional>
#include <mutex>

#include "service/print_job.h"

namespace printrelay {

// Held from a request's first label until its last label has been printed: requests print
// one after another, and nothing comes between the labels of a batch.
extern std::mutex JobLock;

// Runs a routine on the main thread and blocks until it has finished; an exception raised
// by the routine is raised again in the caller. Provided by the application.
using MainThreadCall = std::function<void(const std::function<void()>& routine)>;

// Prints one label; it is only ever run through the MainThreadCall.
using LabelRoutine = std::function<void(const PrintJobRecord& PrintJob)>;

class PrintHandOff {
 public:
  PrintHandOff(MainThreadCall mainThreadCall, LabelRoutine printJobLabel);

  // "/print": one label from the request's eight fields, as given.
  void PrintSingle(const PrintJobRecord& fields);
  // "/batchprint": SumPcs labels, the piece number as CurPcs and appended to OrderNo as "-i".
  // Throws std::runtime_error("'<SumPcs>' is not a valid integer value") when SumPcs is no
  // integer.
  void PrintBatch(const PrintJobRecord& fields);

  // For the end of the process: from now on a request that gets JobLock (and a batch before
  // its next label) fails with "The service is shutting down" without printing, so requests
  // still queued for the lock drain away instead of printing into a closing program.
  void Close();

 private:
  void PrintLabel(const PrintJobRecord& label);

  MainThreadCall mainThreadCall_;
  LabelRoutine printJobLabel_;
  std::atomic<bool> closed_{false};
};

}  // namespace printrelay
