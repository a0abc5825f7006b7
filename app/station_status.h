#pragma once
// What the packing station is shown of its printer and its last jobs: the queue's state beside
// the printer's name, the tray's warning while labels cannot come out, one message per change,
// and a line per recent request. Plain C++; texts are code page 936 bytes like the window's.
#include <optional>
#include <string>
#include <vector>

#include "service/job_state.h"
#include "service/job_store.h"

namespace printrelay {

struct StationView {
  // Beside the printer's name ("就绪", "已停止：stopped (paused)"...); empty: no queue watched.
  std::string state;
  // "打印机 <queue>: <what keeps labels from coming out>" for the tray's tip and message;
  // empty while labels can come out.
  std::string trouble;
  // "打印机 <queue>: <state>", for the message that the trouble ended.
  std::string summary;
};

// `printer.queue` empty: no queue is selected, nothing to show.
StationView ViewPrinter(const PrinterState& printer);
// The selected printer's view, its trouble and summary followed by those of the other
// printers read (`printers`, which may hold the selected one too), one line each: the tray names
// every printer in trouble.
StationView ViewPrinters(const PrinterState& selected, const std::vector<PrinterState>& printers);
// The other printers for the line beside the selected one: "<queue>: <state>" each, joined by
// "  "; empty when there are none.
std::string OtherPrintersLine(const std::string& selected,
                              const std::vector<PrinterState>& printers);

// Tells each change once: a new trouble (or another one), and its end.
class StationNotices {
 public:
  struct Notice {
    bool recovered = false;  // a trouble ended
    std::string text;        // the trouble, or on recovery the view's summary
  };
  std::optional<Notice> Next(const StationView& view);

 private:
  std::string told_;  // the trouble last told; empty: none
};

// One line of the last-jobs list: the order number (with the count of a batch) and where its
// labels stand.
struct JobRow {
  std::string orderNo;
  std::string state;
};
JobRow RowOfRequest(const StoredRequest& request);

}  // namespace printrelay
