#pragma once
// Carrying a print request from its connection thread to the label routine on the main
// thread, one request at a time.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "service/request_fields.h"

namespace printrelay {

// The label the main thread is asked to print next. Written only by the connection thread
// that holds JobLock, read only by the label routine while that thread waits for it.
struct PrintJobRecord {
  std::string Supplier, Code, Member, OrderNo, Addr, Area, SumPcs, CurPcs;
};
extern PrintJobRecord PrintJob;

// Held from storing a request's first label until its last label has been printed.
extern std::mutex JobLock;

// Runs a routine on the main thread and blocks until it has finished; an exception raised
// by the routine is raised again in the caller. Provided by the application.
using MainThreadCall = std::function<void(const std::function<void()>& routine)>;

class PrintHandOff {
 public:
  // printJobLabel prints one label from PrintJob; it is only ever run through mainThreadCall.
  PrintHandOff(MainThreadCall mainThreadCall, std::function<void()> printJobLabel);

  // "/print": one label from the request's eight fields.
  void PrintSingle(const PrintFields& fields);
  // "/batchprint": SumPcs labels, the piece number appended to OrderNO as "-i". Throws
  // std::runtime_error("'<SumPcs>' is not a valid integer value") when SumPcs is no integer.
  void PrintBatch(const PrintFields& fields);

  // For the end of the process: from now on a request that gets JobLock (and a batch before
  // its next label) fails with "The service is shutting down" without touching PrintJob, so
  // requests still queued for the lock drain away instead of printing into a closing program.
  void Close();

 private:
  void PrintCurrentJob();

  MainThreadCall mainThreadCall_;
  std::function<void()> printJobLabel_;
  std::atomic<bool> closed_{false};
};

}  // namespace printrelay
