#pragma once
// Keeps reading the allowed queues and the last requests' jobs from CUPS, off the main thread,
// and hands each reading to the main thread: a CUPS that is slow to answer (each read waits
// at most the CUPS time limit) never holds up the window or the service.
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/job_state.h"
#include "service/job_store.h"

namespace printrelay {

// The queues the station reads: the selected one (empty: none) and every one a request may
// name, the selected one first.
struct WatchedQueues {
  std::string selected;
  std::vector<std::string> allowed;
};

struct StationReading {
  PrinterState printer;                // queue empty: none selected
  std::vector<PrinterState> printers;  // every allowed queue, the selected one first
  std::vector<StoredRequest> requests;  // newest first, their labels' states as CUPS has them now
};

class StationWatch : public QObject {
  Q_OBJECT
 public:
  // `queues` runs on the main thread and must not wait for CUPS; `read` runs on the watch's own
  // thread; `show` gets each reading on the main thread.
  StationWatch(std::function<WatchedQueues()> queues,
               std::function<StationReading(const WatchedQueues& queues)> read,
               std::function<void(const StationReading&)> show, QObject* parent = nullptr);
  // Waits for a read in progress (at most the CUPS time limit).
  ~StationWatch() override;

  void Start(std::chrono::milliseconds every);
  // Reads again now (a print ended), or right after the read in progress.
  void ReadNow();

 private:
  std::function<WatchedQueues()> queues_;
  std::function<StationReading(const WatchedQueues&)> read_;
  std::function<void(const StationReading&)> show_;
  QTimer timer_;
  std::thread reader_;
  bool reading_ = false;  // main thread
  bool again_ = false;    // main thread: a reading was asked for while one ran
};

}  // namespace printrelay
