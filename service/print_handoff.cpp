#include "service/print_handoff.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/integer_text.h"

namespace printrelay {

std::mutex JobLock;

namespace {

// What a request gets when the program ends while it waits; its client is gone by then.
constexpr const char* kShuttingDownMessage = "The service is shutting down";
// A batch of up to this many labels keeps them as they were made ready for the check before its
// first label (a production label's barcodes take about 170 KB); a longer one makes each
// again just before it prints, so a batch of thousands never holds them all.
constexpr std::int64_t kBatchLabelsKeptReady = 20;

}  // namespace

ShuttingDown::ShuttingDown() : std::runtime_error(kShuttingDownMessage) {}

namespace {

std::string PrinterRefusal(const std::string& named, const char* why,
                           const std::vector<std::string>& allowed) {
  std::string text = "Printer " + named + " " + why + "; the allowed printers are: ";
  for (std::size_t i = 0; i < allowed.size(); ++i) text += (i > 0 ? ", " : "") + allowed[i];
  return text;
}

}  // namespace

std::string PrinterNotAllowed(const std::string& named, const std::vector<std::string>& allowed) {
  return PrinterRefusal(named, "is not one this station prints on", allowed);
}

std::string PrinterNotInCups(const std::string& named, const std::vector<std::string>& allowed) {
  return PrinterRefusal(named, "is not a queue of CUPS", allowed);
}

PrintHandOff::PrintHandOff(MainThreadCall mainThreadCall, LabelPreparation prepare)
    : mainThreadCall_(std::move(mainThreadCall)), prepare_(std::move(prepare)) {}

PrintHandOff::PrintHandOff(MainThreadCall mainThreadCall, LabelRoutine printJobLabel)
    : PrintHandOff(std::move(mainThreadCall),
                   [routine = std::move(printJobLabel)](const PrintJobRecord& label) -> ReadyLabel {
                     return [routine, label] { return routine(label); };
                   }) {}

void PrintHandOff::Close() { closed_ = true; }

PrintedLabel PrintHandOff::PrintLabel(const ReadyLabel& label, const LabelTaken& taken) {
  PrintedLabel printed;
  mainThreadCall_([&] { printed = label(); });
  if (taken) taken(printed);
  return printed;
}

PrintJobRecord PrintHandOff::Chosen(const PrintJobRecord& fields) const {
  PrintJobRecord chosen = fields;
  if (choice_) chosen.Printer = choice_(fields.Printer);
  return chosen;
}

std::mutex& PrintHandOff::LockOf(const std::string& queue) {
  if (!choice_) return JobLock;
  std::lock_guard lock(locksMutex_);
  return printerLocks_[queue];
}

void PrintHandOff::PrintSingle(const PrintJobRecord& asked, const LabelTaken& taken) {
  const PrintJobRecord fields = Chosen(asked);
  std::unique_lock lock(LockOf(fields.Printer));
  if (closed_) throw ShuttingDown();
  PrintLabel(prepare_(fields), taken);
}

void PrintHandOff::PrintBatch(const PrintJobRecord& asked, const LabelTaken& taken) {
  const PrintJobRecord fields = Chosen(asked);
  std::unique_lock lock(LockOf(fields.Printer));
  if (closed_) throw ShuttingDown();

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
  std::vector<ReadyLabel> ready;
  const bool keepReady = *total <= kBatchLabelsKeptReady;
  for (std::int64_t piece = 1; piece <= *total; ++piece) {
    setPiece(piece);
    ReadyLabel made = prepare_(label);
    if (keepReady) ready.push_back(std::move(made));
  }

  stopBatch_ = false;
  std::int64_t done = 0;
  std::string jobs;  // "101, 102", for a batch the program's end cuts short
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
    if (closed_) {
      if (done == 0) throw ShuttingDown();
      throw std::runtime_error(std::string(kShuttingDownMessage) + ": it stopped the batch after " +
                               std::to_string(done) + " of " + std::to_string(*total) +
                               " labels (CUPS jobs " + jobs + ")");
    }
    if (progress_) progress_(done, *total);
    PrintedLabel printed;
    if (keepReady) {
      printed = PrintLabel(ready[static_cast<std::size_t>(piece - 1)], taken);
    } else {
      setPiece(piece);
      printed = PrintLabel(prepare_(label), taken);
    }
    if (!jobs.empty()) jobs += ", ";
    jobs += std::to_string(printed.jobId);
    ++done;
  }
}

}  // namespace printrelay
