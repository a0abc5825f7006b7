#pragma once
// Carrying a print request from its connection thread to the label routine on the main
// thread, one request at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "job/printed_label.h"
#include "job/print_job.h"

namespace printrelay {

// Held from a request's first label until its last label has been printed: requests print
// one after another, and nothing comes between the labels of a batch. With a printer choice
// set, each printer has a lock of its own instead, so printers print side by side.
extern std::mutex JobLock;

// A request named a printer it may not print on (not allowed, or unknown to CUPS); nothing
// printed. What() names the printers it may name.
class PrinterRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a named printer is refused, with the ones that may be named: "Printer X is not one this
// station prints on; the allowed printers are: A, B", "Printer X is not a queue of CUPS; …".
std::string PrinterNotAllowed(const std::string& named, const std::vector<std::string>& allowed);
std::string PrinterNotInCups(const std::string& named, const std::vector<std::string>& allowed);

// The queue a request's labels go to, from the printer it named (empty: none named). Throws
// PrinterRefused. Run on the request's thread before its printer's lock is taken.
using PrinterChoice = std::function<std::string(const std::string& named)>;

// The largest batch a request may ask for unless [Server] MaxBatch says otherwise.
inline constexpr std::int64_t kDefaultMaxBatch = 1000;

// How far a batch has come, told on the request's thread: before each label (labels printed
// so far, total), and once more with total 0 when the batch ends, however it ends.
using BatchProgress = std::function<void(std::int64_t printed, std::int64_t total)>;

// The merge fields the label design for a printer uses beyond the eight (the printer as a
// request names it; empty: the selected one); none for the built-in label. Any thread.
using DesignFieldNames = std::function<std::vector<std::string>(const std::string& printer)>;

// Runs a routine on the main thread and blocks until it has finished; an exception raised
// by the routine is raised again in the caller. Provided by the application.
using MainThreadCall = std::function<void(const std::function<void()>& routine)>;

// One label made ready: what the main thread runs to show and print it.
using ReadyLabel = std::function<PrintedLabel()>;
// Makes a label ready on the request's own thread (its texts, its barcodes, the check that they
// fit); throws, with the reason, for a label that cannot be printed as asked. Run for every
// label of a request before the first one prints.
using LabelPreparation = std::function<ReadyLabel(const PrintJobRecord& label)>;
// Makes and prints one label in one step; it is only ever run through the MainThreadCall.
using LabelRoutine = std::function<PrintedLabel(const PrintJobRecord& PrintJob)>;
// Told of each label the moment CUPS has taken it, on the request's thread.
using LabelTaken = std::function<void(const PrintedLabel& label)>;

// The program ended before the request printed anything: sending it again is safe.
class ShuttingDown : public std::runtime_error {
 public:
  ShuttingDown();
};

class PrintHandOff {
 public:
  // Each label is prepared on the request's thread, then shown and printed on the main thread.
  PrintHandOff(MainThreadCall mainThreadCall, LabelPreparation prepare);
  // Each label is made and printed on the main thread by the routine.
  PrintHandOff(MainThreadCall mainThreadCall, LabelRoutine printJobLabel);

  // "/print": one label from the request's eight fields, as given. Each label CUPS took is
  // told to `taken` (when given) as soon as it is, so a failure later in a batch still
  // leaves the labels that did print.
  void PrintSingle(const PrintJobRecord& fields, const LabelTaken& taken = {});
  // "/batchprint": SumPcs labels, the piece number as CurPcs and appended to OrderNo as "-i".
  // Throws std::runtime_error("'<SumPcs>' is not a valid integer value") when SumPcs is no
  // integer.
  void PrintBatch(const PrintJobRecord& fields, const LabelTaken& taken = {});

  // Set up before the server starts.
  // A batch of more labels is refused before anything prints.
  void SetMaxBatch(std::int64_t labels) { maxBatch_ = labels; }
  void SetBatchProgress(BatchProgress progress) { progress_ = std::move(progress); }
  // Labels then reach the label routine with Printer set to the queue chosen, and each queue
  // has its own lock.
  void SetPrinterChoice(PrinterChoice choice) { choice_ = std::move(choice); }
  // A request's parameters of these names reach the label routine as its Extra fields.
  void SetDesignFieldNames(DesignFieldNames names) { designFieldNames_ = std::move(names); }
  std::vector<std::string> DesignFieldNamesFor(const std::string& printer) const {
    return designFieldNames_ ? designFieldNames_(printer) : std::vector<std::string>();
  }

  // Ends the running batch once its current label is printed; its caller is told
  // "The operator stopped the batch after <k> of <n> labels". Any thread.
  void StopBatch() { stopBatch_ = true; }

  // For the end of the process: from now on a request that gets JobLock (and a batch before
  // its first label) throws ShuttingDown without printing, so requests still queued for the
  // lock drain away instead of printing into a closing program. A batch that printed part
  // fails before its next label with "The service is shutting down: it stopped the batch
  // after <k> of <n> labels (CUPS jobs <j1>, <j2>, ...)".
  void Close();
  bool Closed() const { return closed_; }

 private:
  PrintedLabel PrintLabel(const ReadyLabel& label, const LabelTaken& taken);
  // The request's fields with Printer set to its queue, and that queue's lock.
  PrintJobRecord Chosen(const PrintJobRecord& fields) const;
  std::mutex& LockOf(const std::string& queue);

  MainThreadCall mainThreadCall_;
  LabelPreparation prepare_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopBatch_{false};
  BatchProgress progress_;
  PrinterChoice choice_;
  DesignFieldNames designFieldNames_;
  std::mutex locksMutex_;
  std::map<std::string, std::mutex> printerLocks_;  // nodes stay put: a lock is never moved
  std::int64_t maxBatch_ = kDefaultMaxBatch;
};

}  // namespace printrelay
