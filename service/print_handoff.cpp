#include "service/print_handoff.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "text/integer_text.h"

namespace printrelay {

PrintJobRecord PrintJob;
std::mutex JobLock;

namespace {

// What a request gets when the program ends while it waits; its client is gone by then.
constexpr const char* kShuttingDownMessage = "The service is shutting down";

}  // namespace

PrintHandOff::PrintHandOff(MainThreadCall mainThreadCall, std::function<void()> printJobLabel)
    : mainThreadCall_(std::move(mainThreadCall)), printJobLabel_(std::move(printJobLabel)) {}

void PrintHandOff::Close() { closed_ = true; }

void PrintHandOff::PrintCurrentJob() {
  if (closed_) throw std::runtime_error(kShuttingDownMessage);
  mainThreadCall_(printJobLabel_);
}

// Both hand-offs store the request's fields in this order; only a single label takes its
// CurPcs from the request.
static void StoreFieldsButCurPcs(const PrintFields& fields) {
  PrintJob.Supplier = fields.Supplier;
  PrintJob.Code = fields.Code;
  PrintJob.Member = fields.Member;
  PrintJob.OrderNo = fields.OrderNO;
  PrintJob.Addr = fields.Addr;
  PrintJob.Area = fields.Area;
  PrintJob.SumPcs = fields.SumPcs;
}

void PrintHandOff::PrintSingle(const PrintFields& fields) {
  std::unique_lock lock(JobLock);
  if (closed_) throw std::runtime_error(kShuttingDownMessage);
  StoreFieldsButCurPcs(fields);
  PrintJob.CurPcs = fields.CurPcs;
  PrintCurrentJob();
}

void PrintHandOff::PrintBatch(const PrintFields& fields) {
  std::unique_lock lock(JobLock);
  if (closed_) throw std::runtime_error(kShuttingDownMessage);
  StoreFieldsButCurPcs(fields);

  const std::optional<std::int32_t> total = ParseIntegerText(PrintJob.SumPcs);
  if (!total) throw std::runtime_error("'" + PrintJob.SumPcs + "' is not a valid integer value");
  // 64-bit counter: a total of 2147483647 must not overflow the loop.
  for (std::int64_t piece = 1; piece <= *total; ++piece) {
    const std::string number = std::to_string(piece);
    PrintJob.CurPcs = number;
    // Always on the request's own text: the second label of A7 is A7-2, never A7-1-2.
    PrintJob.OrderNo = fields.OrderNO + "-" + number;
    PrintCurrentJob();
  }
}

}  // namespace printrelay
