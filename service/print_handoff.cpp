#include "service/print_handoff.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "text/integer_text.h"

namespace printrelay {

std::mutex JobLock;

namespace {

// What a request gets when the program ends while it waits; its client is gone by then.
constexpr const char* kShuttingDownMessage = "The service is shutting down";

}  // namespace

PrintHandOff::PrintHandOff(MainThreadCall mainThreadCall, LabelRoutine printJobLabel)
    : mainThreadCall_(std::move(mainThreadCall)), printJobLabel_(std::move(printJobLabel)) {}

void PrintHandOff::Close() { closed_ = true; }

void PrintHandOff::PrintLabel(const PrintJobRecord& label, std::vector<PrintedLabel>* printed) {
  if (closed_) throw std::runtime_error(kShuttingDownMessage);
  PrintedLabel taken;
  mainThreadCall_([&] { taken = printJobLabel_(label); });
  if (printed != nullptr) printed->push_back(std::move(taken));
}

void PrintHandOff::PrintSingle(const PrintJobRecord& fields, std::vector<PrintedLabel>* printed) {
  std::unique_lock lock(JobLock);
  if (closed_) throw std::runtime_error(kShuttingDownMessage);
  if (check_) check_(fields);
  PrintLabel(fields, printed);
}

void PrintHandOff::PrintBatch(const PrintJobRecord& fields, std::vector<PrintedLabel>* printed) {
  std::unique_lock lock(JobLock);
  if (closed_) throw std::runtime_error(kShuttingDownMessage);

  const std::optional<std::int32_t> total = ParseIntegerText(fields.SumPcs);
  if (!total) throw std::runtime_error("'" + fields.SumPcs + "' is not a valid integer value");
  if (*total > maxBatch_) {
    throw std::runtime_error("A batch of " + std::to_string(*total) +
                             " labels is more than the " + std::to_string(maxBatch_) +
                             " that [Server] MaxBatch allows");
  }
  PrintJobRecord label = fields;
  // Always on the request's own text: the second label of A7 is A7-2, never A7-1-2.
  auto setPiece = [&fields, &label](std::int64_t piece) {
    const std::string number = std::to_string(piece);
    label.CurPcs = number;
    label.OrderNo = fields.OrderNo + "-" + number;
  };
  // A batch is refused whole before its first label rather than cut short at a label that
  // could have been known to fail.
  if (check_) {
    for (std::int64_t piece = 1; piece <= *total; ++piece) {
      setPiece(piece);
      check_(label);
    }
  }

  stopBatch_ = false;
  std::int64_t done = 0;
  struct BatchEnd {
    const BatchProgress& progress;
    ~BatchEnd() {
      if (progress) progress(0, 0);
    }
  } end{progress_};
  // 64-bit counter: a total of 2147483647 must not overflow the loop.
  for (std::int64_t piece = 1; piece <= *total; ++piece) {
    if (stopBatch_) {
      throw std::runtime_error("The operator stopped the batch after " + std::to_string(done) +
                               " of " + std::to_string(*total) + " labels");
    }
    if (progress_) progress_(done, *total);
    setPiece(piece);
    PrintLabel(label, printed);
    ++done;
  }
}

}  // namespace printrelay
