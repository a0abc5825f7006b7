#pragma once
// The station's own queue for one network label printer: labels kept in the job records from
// before they are sent until the printer reports them out, and one worker thread that sends
// them in order, one at a time, reading the printer's status before each label and until it
// is out. The printer's status is its state for everyone who asks.
//
// Exactly once, also across a restart (a kill included): a label is sent only while the
// printer reports it can print and holds nothing; "sending" is on record before its first
// byte goes out and "sent" once its last one has. A label found "sent" is never sent again: it
// counts as out once the printer reports nothing left to print. A label found "sending" (the
// program ended while writing it) is sent again only when the printer, ready, reports
// nothing in its buffer: a label the printer got only in part is dropped by it unprinted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "job/cups_states.h"
#include "job/printed_label.h"
#include "label/network_printer.h"

namespace printrelay {

class JobStore;

class NetworkQueue {
 public:
  // Without a store no label can be kept, and every label is refused. `log` gets a line for
  // what the operator should know (labels found waiting at start); any thread.
  NetworkQueue(std::string name, SocketDevice device, PrinterLanguage language,
               std::chrono::milliseconds timeLimit, JobStore* store,
               std::function<void(const std::string&)> log);
  // Stops the worker.
  ~NetworkQueue();
  NetworkQueue(const NetworkQueue&) = delete;
  NetworkQueue& operator=(const NetworkQueue&) = delete;

  // The worker starts with the labels left waiting from before.
  void Start();
  // Stops the worker, and returns once it is gone: an exchange in progress gives up within
  // about 0.1 s, except a label partly written, which is finished first (within the time
  // limit). Labels queued after this wait in the records for the next start.
  void Stop();

  const std::string& Name() const { return name_; }
  PrinterLanguage Language() const { return language_; }
  // Keeps the label's bytes in the records and wakes the worker; the label's id is its job.
  // Throws std::runtime_error when it cannot be kept (nothing is sent then).
  PrintedLabel Queue(const std::string& bytes);
  // The printer as last read: "idle" or "processing", or "stopped" with its trouble as the
  // message ("paper out", "offline"); no state (an error) before the first reading.
  PrinterState State() const;
  // pending (waiting to be sent), processing (with the printer), completed (out), canceled,
  // unknown (not in the queue); no state (an error) when the records cannot be read.
  JobState LabelState(int id) const;
  // Drops a label not yet sent; false when it was sent already (or is not in the queue).
  bool Cancel(int id);

 private:
  void Run();
  // One look at the printer and the front label; the time until the next.
  std::chrono::milliseconds Round();
  void Note(const PrinterStatus& status);
  void NoteOffline();

  std::string name_;
  PrinterLanguage language_;
  std::string deviceText_;
  std::atomic<bool> stopping_{false};
  NetworkPrinter printer_;
  JobStore* store_;
  std::function<void(const std::string&)> log_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;             // guarded by mutex_
  PrinterState state_;             // guarded by mutex_
  bool labelWithPrinter_ = false;  // guarded by mutex_: a label is sent and not yet out
  std::string storeProblem_;       // worker only: the last records failure logged
  std::thread worker_;
};

}  // namespace printrelay
