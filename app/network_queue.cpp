#include "app/network_queue.h"

#include <stdexcept>
#include <utility>

#include "service/job_journal.h"
#include "service/job_store.h"

namespace printrelay {
namespace {

using std::chrono::milliseconds;

// How often the printer is asked while a label is with it or waits for it to be ready: a
// label takes under a second to come out, and its caller waits for the news.
constexpr milliseconds kBusyPoll{100};
// How often an idle printer is asked: its state shows within the station's 2 s reading.
constexpr milliseconds kIdlePoll{1000};

// The IPP words for what the printer reports, for readers of /printers that know CUPS's.
std::vector<std::string> Reasons(const PrinterStatus& status) {
  std::vector<std::string> reasons;
  if (status.paperOut) reasons.push_back("media-empty-error");
  if (status.headOpen) reasons.push_back("cover-open-error");
  if (status.ribbonOut) reasons.push_back("marker-supply-empty-error");
  if (status.paused) reasons.push_back("paused");
  if (status.paperJam) reasons.push_back("media-jam-error");
  if (status.otherError) reasons.push_back("other-error");
  return reasons;
}

}  // namespace

NetworkQueue::NetworkQueue(std::string name, SocketDevice device, PrinterLanguage language,
                           milliseconds timeLimit, JobStore* store,
                           std::function<void(const std::string&)> log)
    : name_(std::move(name)),
      language_(language),
      deviceText_(SocketDeviceText(device)),
      printer_(std::move(device), language, timeLimit, &stopping_),
      store_(store),
      log_(std::move(log)) {
  state_.queue = name_;
  state_.device = deviceText_;
  state_.error = "Printer at " + deviceText_ + " not read yet";
}

NetworkQueue::~NetworkQueue() { Stop(); }

void NetworkQueue::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    woken_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void NetworkQueue::Start() {
  if (store_ != nullptr) {
    try {
      const std::size_t waiting = store_->WaitingNetworkLabels(name_).size();
      if (waiting > 0)
        log_("printer " + name_ + ": " + std::to_string(waiting) +
             " label(s) waiting from before the start; each prints once");
    } catch (const JobStoreError& error) {
      log_("printer " + name_ + ": " + error.what());
    }
  }
  worker_ = std::thread([this] { Run(); });
}

PrintedLabel NetworkQueue::Queue(const std::string& bytes) {
  if (store_ == nullptr)
    throw std::runtime_error("Printer " + name_ +
                             ": its labels cannot be queued without the job records");
  std::int64_t id = 0;
  try {
    id = store_->QueueNetworkLabel(name_, bytes, SystemTimeMs());
  } catch (const JobStoreError& error) {
    throw std::runtime_error("Printer " + name_ +
                             ": the label could not be queued: " + error.what());
  }
  {
    const std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
  return PrintedLabel{static_cast<int>(id), name_};
}

PrinterState NetworkQueue::State() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

JobState NetworkQueue::LabelState(int id) const {
  if (store_ == nullptr) return JobState{{}, {}, "The job records are not kept"};
  std::optional<std::string> state;
  try {
    state = store_->NetworkLabelState(id);
  } catch (const JobStoreError& error) {
    return JobState{{}, {}, error.what()};
  }
  if (!state) return JobState{std::string(kUnknownJobState), {}, {}};
  if (*state == "out") return JobState{"completed", {}, {}};
  if (*state == "cancelled") return JobState{"canceled", {"canceled-by-operator"}, {}};
  if (*state == "sent") return JobState{"processing", {}, {}};
  return JobState{"pending", {}, {}};
}

bool NetworkQueue::Cancel(int id) {
  if (store_ == nullptr) return false;
  return store_->CancelQueuedNetworkLabel(id, SystemTimeMs());
}

void NetworkQueue::Note(const PrinterStatus& status) {
  PrinterState state;
  state.queue = name_;
  state.device = deviceText_;
  state.accepting = true;
  state.reasons = Reasons(status);
  const std::string trouble = Trouble(status);
  const std::lock_guard lock(mutex_);
  if (!trouble.empty()) {
    state.state = "stopped";
    state.message = trouble;
  } else {
    state.state = labelWithPrinter_ || !LabelsOut(status) ? "processing" : "idle";
  }
  state_ = std::move(state);
}

void NetworkQueue::NoteOffline() {
  PrinterState state;
  state.queue = name_;
  state.device = deviceText_;
  state.accepting = true;
  state.state = "stopped";
  state.reasons = {"offline-report"};
  state.message = "offline";
  // No log line per failed poll: the trouble's change is logged.
  const std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void NetworkQueue::Run() {
  while (!stopping_) {
    const milliseconds pause = Round();
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, pause, [this] { return woken_ || stopping_.load(); });
    woken_ = false;
  }
}

milliseconds NetworkQueue::Round() {
  PrinterStatus status;
  try {
    status = printer_.ReadStatus();
  } catch (const NetworkPrinterError&) {
    if (stopping_) return kBusyPoll;
    NoteOffline();
    return kIdlePoll;
  }
  Note(status);
  if (store_ == nullptr) return kIdlePoll;

  NetworkLabel label;
  try {
    std::vector<NetworkLabel> waiting = store_->WaitingNetworkLabels(name_);
    {
      const std::lock_guard lock(mutex_);
      labelWithPrinter_ = !waiting.empty() && waiting.front().state == "sent";
    }
    if (waiting.empty()) return kIdlePoll;
    label = std::move(waiting.front());
    storeProblem_.clear();
  } catch (const JobStoreError& error) {
    if (storeProblem_ != error.what()) log_("printer " + name_ + ": " + error.what());
    storeProblem_ = error.what();
    return kIdlePoll;
  }

  const bool ready = Trouble(status).empty();
  const bool empty = LabelsOut(status);
  try {
    if (label.state == "sent") {
      // With the printer: out once it reports nothing left to print and no trouble.
      if (ready && empty) {
        store_->SetNetworkLabelState(label.id, "out", SystemTimeMs());
        const std::lock_guard lock(mutex_);
        labelWithPrinter_ = false;
        return milliseconds(0);
      }
      return kBusyPoll;
    }
    if (!ready) return kBusyPoll;  // trouble: the label waits, the caller is told
    // Cut off while it was written, and the printer still holds the part it got: sent again,
    // it would print after whatever that part becomes. It waits until the printer lets go.
    if (label.state == "sending" && status.partialFormat) return kBusyPoll;
    if (label.state == "sending" && !empty) {
      // Cut off while it was written, yet the printer holds a label: it got the whole of it.
      store_->SetNetworkLabelState(label.id, "sent", SystemTimeMs());
      return milliseconds(0);
    }
    // One label at a time: the next one goes once the printer is through with the last.
    if (!empty) return kBusyPoll;
    // The operator may have cancelled it since the list was read: then it never goes.
    if (!store_->MarkNetworkLabelSending(label.id, SystemTimeMs())) return milliseconds(0);
    try {
      printer_.Send(label.bytes);
    } catch (const NetworkPrinterError& error) {
      // Not a byte written: nothing reached the printer, the label is simply still queued.
      if (!error.Wrote()) store_->SetNetworkLabelState(label.id, "queued", SystemTimeMs());
      if (!stopping_) NoteOffline();
      return kIdlePoll;
    }
    store_->SetNetworkLabelState(label.id, "sent", SystemTimeMs());
    {
      const std::lock_guard lock(mutex_);
      labelWithPrinter_ = true;
      if (state_.state == "idle") state_.state = "processing";
    }
    return milliseconds(0);
  } catch (const JobStoreError& error) {
    if (storeProblem_ != error.what()) log_("printer " + name_ + ": " + error.what());
    storeProblem_ = error.what();
    return kIdlePoll;
  }
}

}  // namespace printrelay
