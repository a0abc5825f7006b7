#include "app/station_status.h"

#include <cstddef>
#include <string_view>

namespace printrelay {
namespace {

// 就绪, 打印中, 已停止, 不接收任务, 故障, 状态不明
constexpr std::string_view kStateReady = "\xBE\xCD\xD0\xF7";
constexpr std::string_view kStatePrinting = "\xB4\xF2\xD3\xA1\xD6\xD0";
constexpr std::string_view kStateStopped = "\xD2\xD1\xCD\xA3\xD6\xB9";
constexpr std::string_view kStateNotAccepting = "\xB2\xBB\xBD\xD3\xCA\xD5\xC8\xCE\xCE\xF1";
constexpr std::string_view kStateFault = "\xB9\xCA\xD5\xCF";
constexpr std::string_view kStateUnknown = "\xD7\xB4\xCC\xAC\xB2\xBB\xC3\xF7";
// "：" between a state and its reason
constexpr std::string_view kColon = "\xA3\xBA";
// 打印机 (followed by the queue)
constexpr std::string_view kPrinterPrefix = "\xB4\xF2\xD3\xA1\xBB\xFA ";

// 打印中, 排队中, 已打印, 已取消, 已中止, 失败, 已提交, 不明, 未完成
constexpr std::string_view kJobPrinting = "\xB4\xF2\xD3\xA1\xD6\xD0";
constexpr std::string_view kJobQueued = "\xC5\xC5\xB6\xD3\xD6\xD0";
constexpr std::string_view kJobPrinted = "\xD2\xD1\xB4\xF2\xD3\xA1";
constexpr std::string_view kJobCanceled = "\xD2\xD1\xC8\xA1\xCF\xFB";
constexpr std::string_view kJobAborted = "\xD2\xD1\xD6\xD0\xD6\xB9";
constexpr std::string_view kJobFailed = "\xCA\xA7\xB0\xDC";
constexpr std::string_view kJobSent = "\xD2\xD1\xCC\xE1\xBD\xBB";
constexpr std::string_view kJobUnknown = "\xB2\xBB\xC3\xF7";
constexpr std::string_view kJobUnfinished = "\xCE\xB4\xCD\xEA\xB3\xC9";

std::string Joined(std::string_view word, const std::string& reason) {
  return std::string(word) + std::string(kColon) + reason;
}

}  // namespace

StationView ViewPrinter(const PrinterState& printer) {
  StationView view;
  if (printer.queue.empty()) return view;
  // A queue that cannot be read cannot be trusted to print either: CUPS gone, the queue
  // deleted, a scheduler that does not answer.
  if (printer.state.empty()) {
    view.state = Joined(kStateUnknown, printer.error);
    view.trouble = std::string(kPrinterPrefix) + printer.queue + ": " + printer.error;
    view.summary = std::string(kPrinterPrefix) + printer.queue + ": " + view.state;
    return view;
  }
  const std::string trouble = PrinterTrouble(printer);
  if (trouble.empty()) {
    view.state = std::string(printer.state == "processing" ? kStatePrinting : kStateReady);
    view.summary = std::string(kPrinterPrefix) + printer.queue + ": " + view.state;
    return view;
  }
  std::string_view word = kStateFault;
  if (printer.state == "stopped")
    word = kStateStopped;
  else if (trouble == "not accepting jobs")
    word = kStateNotAccepting;
  view.state = Joined(word, trouble);
  view.trouble = std::string(kPrinterPrefix) + printer.queue + ": " + trouble;
  view.summary = std::string(kPrinterPrefix) + printer.queue + ": " + view.state;
  return view;
}

StationView ViewPrinters(const PrinterState& selected, const std::vector<PrinterState>& printers) {
  StationView view = ViewPrinter(selected);
  const auto addLine = [](std::string& lines, const std::string& line) {
    if (line.empty()) return;
    lines += (lines.empty() ? "" : "\n") + line;
  };
  for (const PrinterState& printer : printers) {
    if (printer.queue.empty() || printer.queue == selected.queue) continue;
    const StationView other = ViewPrinter(printer);
    addLine(view.trouble, other.trouble);
    addLine(view.summary, other.summary);
  }
  return view;
}

std::string OtherPrintersLine(const std::string& selected,
                              const std::vector<PrinterState>& printers) {
  std::string line;
  for (const PrinterState& printer : printers) {
    if (printer.queue.empty() || printer.queue == selected) continue;
    line += (line.empty() ? "" : "  ") + printer.queue + ": " + ViewPrinter(printer).state;
  }
  return line;
}

std::optional<StationNotices::Notice> StationNotices::Next(const StationView& view) {
  if (view.trouble == told_) return std::nullopt;
  Notice notice;
  if (view.trouble.empty()) {
    notice.recovered = true;
    notice.text = view.summary;
  } else {
    notice.text = view.trouble;
  }
  told_ = view.trouble;
  return notice;
}

JobRow RowOfRequest(const StoredRequest& request) {
  JobRow row;
  row.orderNo = request.fields.OrderNo;
  if (request.labels.size() > 1) row.orderNo += " x" + std::to_string(request.labels.size());
  if (!request.reply) {
    // Still printing, or the program ended while it printed.
    row.state = std::string(request.labels.empty() ? kJobUnfinished : kJobPrinting);
    return row;
  }
  if (request.labels.empty()) {
    row.state = std::string(request.reply->status == 200 ? kJobUnfinished : kJobFailed);
    return row;
  }
  std::size_t printed = 0, printing = 0, queued = 0;
  for (std::size_t i = 0; i < request.labels.size(); ++i) {
    const std::string state = i < request.states.size() ? request.states[i] : std::string();
    // A label that can never come out decides the row.
    if (state == "aborted") return {row.orderNo, std::string(kJobAborted)};
    if (state == "canceled") return {row.orderNo, std::string(kJobCanceled)};
    if (state == kUnknownJobState) return {row.orderNo, std::string(kJobUnknown)};
    if (state == "completed")
      ++printed;
    else if (state == "processing")
      ++printing;
    else if (!state.empty())
      ++queued;  // pending, held, processing-stopped; empty: not read from CUPS yet
  }
  const std::size_t total = request.labels.size();
  std::string_view word = kJobSent;
  if (printed == total)
    word = kJobPrinted;
  else if (printing > 0)
    word = kJobPrinting;
  else if (queued > 0)
    word = kJobQueued;
  row.state = std::string(word);
  // A batch that is partly out says how far it got.
  if (total > 1 && printed > 0 && printed < total)
    row.state += " " + std::to_string(printed) + "/" + std::to_string(total);
  // The caller was told it failed (a batch stopped part way): say so beside what came out.
  if (request.reply->status != 200) row.state = std::string(kJobFailed) + ", " + row.state;
  return row;
}

}  // namespace printrelay
