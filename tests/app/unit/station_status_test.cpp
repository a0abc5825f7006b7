// What the station shows of its queue and its last requests, from what CUPS reported.
#include "app/station_status.h"

#include <gtest/gtest.h>

#include "text/code_page.h"

namespace printrelay {
namespace {

// Code page 936 bytes of UTF-8 source text.
std::string G(const char* utf8) { return Utf8ToLocal(utf8); }

// Values are given in PrinterState's member order. The last one is the text of a failed CUPS
// reading, left empty here because the queue was read.
PrinterState Queue(std::string state, std::vector<std::string> reasons = {}, bool accepting = true) {
  return PrinterState{"Label", std::move(state), std::move(reasons), "", accepting, ""};
}

// The state carries a Chinese prefix for the window, while the trouble text names the printer and
// is empty when there is nothing to report.
TEST(StationView, StateBesideTheNameAndTroubleForTheTray) {
  struct Row {
    const char* name;
    PrinterState printer;
    const char* state;    // UTF-8
    const char* trouble;  // UTF-8
  };
  // Trouble outranks activity: a processing queue with media-empty-error shows the fault, not
  // printing. A reason ending in -warning is ignored, and so is job-printing, but media-jam and
  // door-open count even without a suffix. A queue that is idle but rejects jobs is trouble too,
  // and a failed reading is shown by its error text.
  const Row rows[] = {
      {"no queue selected", PrinterState{}, "", ""},
      {"idle", Queue("idle"), "就绪", ""},
      {"printing", Queue("processing", {"job-printing"}), "打印中", ""},
      {"toner low is no trouble", Queue("idle", {"toner-low-warning"}), "就绪", ""},
      {"cupsdisable", Queue("stopped", {"paused"}), "已停止：stopped (paused)",
       "打印机 Label: stopped (paused)"},
      {"cupsreject", Queue("idle", {}, false), "不接收任务：not accepting jobs",
       "打印机 Label: not accepting jobs"},
      {"out of labels", Queue("processing", {"media-empty-error"}), "故障：media-empty-error",
       "打印机 Label: media-empty-error"},
      {"a bare jam and an open door", Queue("idle", {"media-jam", "door-open"}),
       "故障：media-jam, door-open", "打印机 Label: media-jam, door-open"},
      {"CUPS gone", PrinterState{"Label", "", {}, "", false, "CUPS is not reachable at localhost:631"},
       "状态不明：CUPS is not reachable at localhost:631",
       "打印机 Label: CUPS is not reachable at localhost:631"},
  };
  for (const Row& row : rows) {
    const StationView view = ViewPrinter(row.printer);
    // The view holds code page 936 bytes, so the UTF-8 expectations are converted before
    // comparing.
    EXPECT_EQ(view.state, G(row.state)) << row.name;
    EXPECT_EQ(view.trouble, G(row.trouble)) << row.name;
  }
}

// Like Queue, but with a chosen name, for tests with several printers; these accept jobs and were
// read without error.
PrinterState Named(std::string queue, std::string state, std::vector<std::string> reasons = {}) {
  return PrinterState{std::move(queue), std::move(state), std::move(reasons), "", true, ""};
}

// With several printers the selected one keeps its place beside its name; the tray names every
// printer in trouble, the selected one first, and the line under the name lists the others.
TEST(StationView, EveryPrinterInTroubleIsNamedTheSelectedFirst) {
  const PrinterState selectedIdle = Named("A", "idle");
  const PrinterState selectedStopped = Named("A", "stopped", {"paused"});
  const PrinterState otherIdle = Named("B", "idle");
  const PrinterState otherEmpty = Named("B", "processing", {"media-empty-error"});
  // An unreadable queue has an empty state and an error text, which takes the place of the reasons
  // in both the window and the tray.
  const PrinterState thirdGone{"C", "", {}, "", false, "CUPS at localhost:631 has no queue C"};
  struct Row {
    const char* name;
    PrinterState selected;
    std::vector<PrinterState> printers;  // as read: the selected one first
    const char* state;                   // UTF-8, beside the selected one's name
    const char* trouble;                 // UTF-8, for the tray
    const char* others;                  // UTF-8, the line under the name
  };
  // Tray entries are separated by a line break, the others' line by two spaces. In the last row
  // the selected printer is a default PrinterState, so the state is empty, yet B is still listed
  // and still reported to the tray.
  const Row rows[] = {
      {"one printer, as before", selectedStopped, {selectedStopped}, "已停止：stopped (paused)",
       "打印机 A: stopped (paused)", ""},
      {"all fine", selectedIdle, {selectedIdle, otherIdle}, "就绪", "", "B: 就绪"},
      {"only the other in trouble", selectedIdle, {selectedIdle, otherEmpty}, "就绪",
       "打印机 B: media-empty-error", "B: 故障：media-empty-error"},
      {"all three in trouble", selectedStopped, {selectedStopped, otherEmpty, thirdGone},
       "已停止：stopped (paused)",
       "打印机 A: stopped (paused)\n打印机 B: media-empty-error\n"
       "打印机 C: CUPS at localhost:631 has no queue C",
       "B: 故障：media-empty-error  C: 状态不明：CUPS at localhost:631 has no queue C"},
      {"no queue selected, one allowed", PrinterState{}, {otherEmpty}, "",
       "打印机 B: media-empty-error", "B: 故障：media-empty-error"},
  };
  for (const Row& row : rows) {
    const StationView view = ViewPrinters(row.selected, row.printers);
    EXPECT_EQ(view.state, G(row.state)) << row.name;
    EXPECT_EQ(view.trouble, G(row.trouble)) << row.name;
    // The selected printer is left out by its queue name, so a list holding just that one gives an
    // empty line. An empty name matches none of the printers and B stays in.
    EXPECT_EQ(OtherPrintersLine(row.selected.queue, row.printers), G(row.others)) << row.name;
  }
  // A trouble on another printer alone is told, and its end is told too.
  StationNotices notices;
  // A first view without trouble produces no notice, so starting up with working printers is
  // quiet.
  EXPECT_FALSE(notices.Next(ViewPrinters(selectedIdle, {selectedIdle, otherIdle})).has_value());
  // A's own state is the same as in the call before, so the change has to be noticed from the
  // combined trouble text.
  const auto told = notices.Next(ViewPrinters(selectedIdle, {selectedIdle, otherEmpty}));
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->text, G("打印机 B: media-empty-error"));
  const auto ended = notices.Next(ViewPrinters(selectedIdle, {selectedIdle, otherIdle}));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->recovered);
  // The notice of recovery lists both printers with their present state, including A, which was
  // never in trouble.
  EXPECT_EQ(ended->text, G("打印机 A: 就绪\n打印机 B: 就绪"));
}

TEST(StationNotices, EachChangeIsToldOnce) {
  // The strings are the state, the trouble and the text told on recovery. An empty trouble marks a
  // working printer: "Label: ok" appears in the notice after a stop, while "Label: s" is not
  // expected in one.
  const StationView fine{"ok", "", "Label: ok"}, stopped{"s", "Label: stopped", "Label: s"},
      empty{"e", "Label: empty", "Label: e"};
  // With told false, the last two members are not looked at.
  struct Step {
    StationView view;
    bool told;
    bool recovered;
    std::string text;
  };
  // From start: fine, a stop (told), the same stop again (quiet), another reason (told),
  // working again (told as recovered), fine again (quiet).
  const Step steps[] = {
      {fine, false, false, ""},          {stopped, true, false, "Label: stopped"},
      {stopped, false, false, ""},       {empty, true, false, "Label: empty"},
      {fine, true, true, "Label: ok"}, {fine, false, false, ""},
  };
  // One object has to see the steps in sequence, because each answer depends on the views before
  // it.
  StationNotices notices;
  int i = 0;
  for (const Step& step : steps) {
    const auto notice = notices.Next(step.view);
    // Fatal on purpose of the sequence: once one step differs, the results of the following ones
    // mean little.
    ASSERT_EQ(notice.has_value(), step.told) << "step " << i;
    if (notice) {
      EXPECT_EQ(notice->recovered, step.recovered) << "step " << i;
      EXPECT_EQ(notice->text, step.text) << "step " << i;
    }
    ++i;
  }
  // A program that starts with the queue already stopped tells it at once.
  StationNotices fromStart;
  // A fresh object behaves as if the printer had been working before, so an existing stop counts
  // as a change.
  EXPECT_TRUE(fromStart.Next(stopped).has_value());
}

TEST(JobRow, OrderNumberAndWhereItsLabelsStand) {
  // Builds a stored request with one label for each state given. The status defaults to a 200
  // reply; 500 stands for a failed request, and nullopt leaves the reply unset, as for one still
  // running.
  auto request = [](std::vector<std::string> states, std::optional<int> status = 200) {
    StoredRequest stored;
    stored.fields.OrderNo = "A7";
    // Has to run before the states are moved into the request below, since it takes their count.
    // Job numbers start at 10, so three states give jobs 10, 11 and 12.
    for (std::size_t i = 0; i < states.size(); ++i)
      stored.labels.push_back({static_cast<int>(10 + i), "Label"});
    stored.states = std::move(states);
    if (status) stored.reply = HttpReply{*status, "OK", "text/plain", ""};
    return stored;
  };
  struct Row {
    const char* name;
    StoredRequest request;
    const char* orderNo;  // UTF-8
    const char* state;    // UTF-8
  };
  // The order number gains a count from two labels on, as in "A7 x3". With completed, processing
  // and pending, one of three is done, hence "打印中 1/3". One aborted label decides the text for its
  // batch even beside a completed one. After a 500 reply the failure comes first, followed by the
  // state of the labels that were made, if there are any.
  const Row rows[] = {
      {"printed", request({"completed"}), "A7", "已打印"},
      {"not read from CUPS yet", request({""}), "A7", "已提交"},
      {"waiting in a stopped queue", request({"pending"}), "A7", "排队中"},
      {"on the printer", request({"processing"}), "A7", "打印中"},
      {"batch part way", request({"completed", "processing", "pending"}), "A7 x3", "打印中 1/3"},
      {"batch with one aborted", request({"completed", "aborted"}), "A7 x2", "已中止"},
      {"canceled", request({"canceled"}), "A7", "已取消"},
      {"CUPS forgot it", request({"unknown"}), "A7", "不明"},
      {"refused before any label", request({}, 500), "A7", "失败"},
      {"batch stopped after one label", request({"completed"}, 500), "A7", "失败, 已打印"},
      {"still printing", request({}, std::nullopt), "A7", "未完成"},
  };
  for (const Row& row : rows) {
    // The row is worked out from the stored request alone, so these cases need no running CUPS.
    const JobRow shown = RowOfRequest(row.request);
    EXPECT_EQ(shown.orderNo, G(row.orderNo)) << row.name;
    EXPECT_EQ(shown.state, G(row.state)) << row.name;
  }
}

}  // namespace
}  // namespace printrelay
