// The operator's desktop: a real X server with a window manager and a notification area,
// driven with xdotool as a person at the packing station would use the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace printrelay::e2e {
namespace {

// A desktop of its own: Xvfb + openbox + trayer (scripts/x-session.sh).
class XSession {
 public:
  XSession() {
    const std::string script = (SourceDir() / "scripts" / "x-session.sh").string();
    CommandResult start = RunCommand("bash " + ShellQuote(script) + " start " +
                                     ShellQuote(dir_.path().string()) + " 2>&1");
    if (start.status != 0) {
      error_ = start.out;
      return;
    }
    display_ =
        RunCommand(". " + ShellQuote((dir_.path() / "env").string()) + "; printf %s \"$DISPLAY\"")
            .out;
  }
  ~XSession() {
    const std::string script = (SourceDir() / "scripts" / "x-session.sh").string();
    RunCommand("bash " + ShellQuote(script) + " stop " + ShellQuote(dir_.path().string()) +
               " >/dev/null 2>&1");
  }
  bool started() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // Runs an X client against this display.
  CommandResult Run(const std::string& command) const {
    return RunCommand(command, {{"DISPLAY", display_}});
  }
  std::string Out(const std::string& command) const {
    std::string out = Run(command).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

 private:
  TempDir dir_{"xsession"};
  std::string error_;
  std::string display_;
};

std::vector<unsigned long> WindowIds(const std::string& text) {
  std::vector<unsigned long> ids;
  std::istringstream in(text);
  for (std::string word; in >> word;) ids.push_back(std::stoul(word, nullptr, 0));
  return ids;
}

std::string Hex(unsigned long id) {
  std::ostringstream out;
  out << "0x" << std::hex << id;
  return out.str();
}

struct WindowInfo {
  bool exists = false;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // client area, absolute
  unsigned long parent = 0;
};

WindowInfo Info(const XSession& x, unsigned long id) {
  WindowInfo info;
  CommandResult result = x.Run("xwininfo -id " + Hex(id) + " 2>/dev/null");
  if (result.status != 0) return info;
  info.exists = true;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto number = [&](const char* key, int& value) {
      const size_t at = line.find(key);
      if (at != std::string::npos) value = std::atoi(line.c_str() + at + strlen(key));
    };
    number("Absolute upper-left X:", info.x);
    number("Absolute upper-left Y:", info.y);
    number("Width:", info.width);
    number("Height:", info.height);
    if (line.find("Map State: IsViewable") != std::string::npos) info.viewable = true;
  }
  std::string tree = x.Out("xwininfo -tree -id " + Hex(id) + " 2>/dev/null");
  const size_t at = tree.find("Parent window id: ");
  if (at != std::string::npos) info.parent = std::stoul(tree.substr(at + 18), nullptr, 0);
  return info;
}

// Whether the window has a taskbar entry: the window manager lists it as a managed client.
bool Managed(const XSession& x, unsigned long id) {
  const std::string list = x.Out("xprop -root _NET_CLIENT_LIST");
  const std::regex hexId("0x[0-9a-fA-F]+");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), hexId);
       it != std::sregex_iterator(); ++it)
    if (std::stoul(it->str(), nullptr, 16) == id) return true;
  return false;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// A copy of the program on this desktop, serving `port`, the second queue selected.
ProgramOptions OnDesktop(const XSession& x, int port) {
  ProgramOptions options;
  options.settingIni = SettingsFor(port, 1);
  options.offscreen = false;
  options.env["DISPLAY"] = x.display();
  return options;
}

// The program's window whose caption is Varnokel…, once it is shown; 0 when it is not.
unsigned long MainWindow(const XSession& x) {
  unsigned long window = 0;
  WaitUntil(
      [&] {
        auto ids = WindowIds(x.Out("xdotool search --onlyvisible --name Varnokel"));
        if (ids.size() == 1) window = ids[0];
        return window != 0;
      },
      10s);
  return window;
}

// The tray icon: one of the program's windows, docked (grandchild) in trayer's panel; 0 when
// none is within 10 s.
unsigned long DockedTrayIcon(const XSession& x, const Program& program) {
  const auto panels = WindowIds(x.Out("xdotool search --name '^panel$'"));
  unsigned long icon = 0;
  WaitUntil(
      [&] {
        for (unsigned long candidate :
             WindowIds(x.Out("xdotool search --pid " + std::to_string(program.pid())))) {
          WindowInfo info = Info(x, candidate);
          if (!info.parent) continue;
          const unsigned long grandparent = Info(x, info.parent).parent;
          if (std::find(panels.begin(), panels.end(), grandparent) != panels.end()) {
            icon = candidate;
            return true;
          }
        }
        return false;
      },
      10s);
  return icon;
}

TEST(Desktop, WindowTrayIconTestPrintAndClose) {
  // xprop and xdotool read window names through the locale: under plain C they can't see the
  // Chinese captions at all. Any machine running these tests has C.UTF-8.
  setenv("LC_ALL", "C.UTF-8", 1);
  PRINTRELAY_NEED(Missing({"Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "xprop", "import",
                           "pdftoppm", "zbarimg"}));
  VirtualPrinter printer;
  ASSERT_TRUE(printer.started()) << printer.startError();
  XSession x;
  ASSERT_TRUE(x.started()) << x.error();
  const std::string queue = printer.queues()[1];
  const fs::path artifacts = ArtifactsDir();
  TempDir work("desktop");

  constexpr int kPort = 19301;
  Program program(&printer, OnDesktop(x, kPort));
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();

  // The window, by its caption.
  const unsigned long window = MainWindow(x);
  ASSERT_NE(window, 0u) << "no visible window named Varnokel…";
  EXPECT_NE(x.Out("xprop -id " + Hex(window) + " _NET_WM_NAME").find("Varnokel标签打印服务"),
            std::string::npos);

  const unsigned long icon = DockedTrayIcon(x, program);
  ASSERT_NE(icon, 0u) << "no tray icon docked in trayer's panel";
  WindowInfo iconInfo = Info(x, icon);
  EXPECT_TRUE(iconInfo.viewable);

  const WindowInfo before = Info(x, window);
  ASSERT_TRUE(before.viewable);
  std::cout << "[ note   ] client area " << before.width << "x" << before.height << " at "
            << before.x << "," << before.y << "\n";
  x.Run("import -window " + Hex(window) + " " + ShellQuote((artifacts / "window.png").string()));
  x.Run("import -window root " + ShellQuote((artifacts / "desktop.png").string()));

  // Minimise: the window goes away completely, taskbar entry included.
  x.Run("xdotool windowminimize " + Hex(window));
  EXPECT_TRUE(WaitUntil([&] { return !Info(x, window).viewable && !Managed(x, window); }, 5s))
      << "minimising must hide the window and its taskbar entry";

  // The right button does not change whether the window is shown.
  x.Run("xdotool mousemove --window " + Hex(icon) + " " + std::to_string(iconInfo.width / 2) + " " +
        std::to_string(iconInfo.height / 2) + " click 3");
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(Info(x, window).viewable) << "right button showed a hidden window";

  // The left button brings it back where it was, the same size.
  x.Run("xdotool mousemove --window " + Hex(icon) + " " + std::to_string(iconInfo.width / 2) + " " +
        std::to_string(iconInfo.height / 2) + " click 1");
  ASSERT_TRUE(WaitUntil([&] { return Info(x, window).viewable && Managed(x, window); }, 5s))
      << "left click on the icon must show the window again";
  std::this_thread::sleep_for(300ms);
  const WindowInfo after = Info(x, window);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);

  // "打印测试" with the sample lines: one job whose barcode is the sample's order number.
  const int jobsBefore = static_cast<int>(printer.JobFiles(queue).size());
  x.Run("xdotool mousemove --window " + Hex(window) + " " + std::to_string(456 + 52) + " " +
        std::to_string(48 + 16) + " click 1");
  auto jobs = printer.WaitForJobFiles(queue, static_cast<size_t>(jobsBefore + 1), 30s);
  ASSERT_EQ(jobs.size(), static_cast<size_t>(jobsBefore + 1)) << program.Stderr();
  PrintedLabel sample = ReadLabel(jobs.back(), work.path(), /*productionLayout=*/false);
  EXPECT_TRUE(std::regex_match(sample.bottomBarcode, std::regex("[0-9]+(-[0-9]+)+")))
      << "sample line 6 is an order number of digits and hyphens: '" << sample.bottomBarcode << "'";
  fs::copy_file(RenderPage(jobs.back(), work.path()), artifacts / "test-label-sample.png",
                fs::copy_options::overwrite_existing);

  // The operator types seven lines of their own and prints again: line 6 is the barcode.
  x.Run("xdotool mousemove --window " + Hex(window) + " " + std::to_string(648 + 120) + " " +
        std::to_string(104 + 90) + " click 1");
  std::this_thread::sleep_for(300ms);
  x.Run("xdotool key --clearmodifiers ctrl+a");
  const std::vector<std::string> lines = {"E2E-CODE", "Supplier",      "Customer", "Area",
                                          "Address",  "20240501-0042", "2/5"};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) x.Run("xdotool key --clearmodifiers Return");
    x.Run("xdotool type --delay 5 " + ShellQuote(lines[i]));
  }
  std::this_thread::sleep_for(300ms);
  x.Run("xdotool mousemove --window " + Hex(window) + " " + std::to_string(456 + 52) + " " +
        std::to_string(48 + 16) + " click 1");
  jobs = printer.WaitForJobFiles(queue, static_cast<size_t>(jobsBefore + 2), 30s);
  ASSERT_EQ(jobs.size(), static_cast<size_t>(jobsBefore + 2)) << program.Stderr();
  PrintedLabel typed = ReadLabel(jobs.back(), work.path(), /*productionLayout=*/false);
  EXPECT_EQ(typed.bottomBarcode, "20240501-0042");
  EXPECT_EQ(typed.pages, 1);
  EXPECT_NEAR(typed.widthMm, 180.0, 0.5);
  EXPECT_NEAR(typed.heightMm, 83.0, 0.5);
  fs::copy_file(RenderPage(jobs.back(), work.path()), artifacts / "test-label-typed.png",
                fs::copy_options::overwrite_existing);
  std::this_thread::sleep_for(300ms);
  x.Run("import -window " + Hex(window) + " " +
        ShellQuote((artifacts / "window-after-test-print.png").string()));

  // A message box of the program is open (an invalid port saved): HTTP labels still print.
  x.Run("xdotool mousemove --window " + Hex(window) + " " + std::to_string(103 + 24) + " " +
        std::to_string(324 + 10) + " click 1");
  std::this_thread::sleep_for(200ms);
  x.Run("xdotool key --clearmodifiers ctrl+a");
  x.Run("xdotool type --delay 5 90a0");
  x.Run("xdotool mousemove --window " + Hex(window) + " " + std::to_string(160 + 28) + " " +
        std::to_string(322 + 12) + " click 1");
  unsigned long box = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto ids = WindowIds(x.Out("xdotool search --onlyvisible --name '错误提示'"));
        if (!ids.empty()) box = ids[0];
        return box != 0;
      },
      5s))
      << "the invalid-port message box did not open";
  const std::string query = "/print?OrderNO=MODAL-1&SumPcs=1&CurPcs=1&Code=M";
  RawReply modal = Get(kPort, query, 30s);
  EXPECT_EQ(modal.bytes, PrintedReply()) << "a label must print while a message box is open";
  jobs = printer.WaitForJobFiles(queue, static_cast<size_t>(jobsBefore + 3), 30s);
  ASSERT_EQ(jobs.size(), static_cast<size_t>(jobsBefore + 3));
  EXPECT_EQ(ReadLabel(jobs.back(), work.path()).bottomBarcode, "MODAL-1");
  if (box) {
    EXPECT_TRUE(Info(x, box).viewable) << "the box stays open while the label prints";
    x.Run("import -window " + Hex(box) + " " + ShellQuote((artifacts / "port-box.png").string()));
    x.Run("xdotool windowactivate --sync " + Hex(box));
    x.Run("xdotool key --clearmodifiers Return");
    EXPECT_TRUE(WaitUntil([&] { return !Info(x, box).viewable; }, 5s));
  }

  // Closing the window ends the program and takes the icon with it.
  x.Run("xdotool windowactivate --sync " + Hex(window));
  const auto start = Clock::now();
  x.Run("xdotool key --clearmodifiers alt+F4");
  auto status = program.WaitExit(10s);
  std::cout << "[ timing ] window closed to process end: " << MsSince(start) << " ms\n";
  ASSERT_TRUE(status) << "closing the window must end the process";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(Info(x, icon).exists) << "tray icon still there";
  EXPECT_FALSE(PortAccepts(kPort));
}

// How many pixels two pictures differ in (ImageMagick's compare); -1 when they cannot be
// compared.
long DifferingPixels(const XSession& x, const fs::path& a, const fs::path& b) {
  const std::string out = x.Out("compare -metric AE " + ShellQuote(a.string()) + " " +
                                ShellQuote(b.string()) + " null: 2>&1");
  try {
    return std::stol(out);
  } catch (const std::exception&) {
    return -1;
  }
}

// The queue stops (as CUPS's error policy stops it after a failed job): the station shows it
// on the tray icon and beside the printer's name, and clears by itself when it is resumed.
TEST(Desktop, AStoppedQueueShowsOnTheTrayAndTheWindowAndClears) {
  setenv("LC_ALL", "C.UTF-8", 1);
  PRINTRELAY_NEED(Missing({"Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "xprop", "import",
                           "compare", "cupsdisable", "cupsenable"}));
  VirtualPrinter printer;
  ASSERT_TRUE(printer.started()) << printer.startError();
  XSession x;
  ASSERT_TRUE(x.started()) << x.error();
  const std::string queue = printer.queues()[1];
  const fs::path artifacts = ArtifactsDir();
  TempDir work("station");

  constexpr int kPort = 19302;
  Program program(&printer, OnDesktop(x, kPort));
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();
  const unsigned long window = MainWindow(x);
  ASSERT_NE(window, 0u) << "no visible window named Varnokel…";
  const unsigned long icon = DockedTrayIcon(x, program);
  ASSERT_NE(icon, 0u) << "no tray icon docked in trayer's panel";
  ASSERT_EQ(Get(kPort, "/print?OrderNO=ST-1&SumPcs=1&CurPcs=1").bytes, PrintedReply());
  ASSERT_EQ(printer.WaitForJobFiles(queue, 1).size(), 1u);

  // The icon and the state under the printer's name, as the operator sees them.
  auto shot = [&](unsigned long id, const std::string& name, const std::string& crop = "") {
    const fs::path file = work.path() / (name + ".png");
    x.Run("import -window " + Hex(id) + (crop.empty() ? "" : " -crop " + crop) + " " +
          ShellQuote(file.string()));
    return file;
  };
  const std::string stateArea = "265x20+576+30";
  // The icon without its outer 3 pixels: the notification area leaves stale pixels of its
  // background at the docked icon's edges.
  const WindowInfo iconInfo = Info(x, icon);
  const std::string iconArea = std::to_string(iconInfo.width - 6) + "x" +
                               std::to_string(iconInfo.height - 6) + "+3+3";
  const fs::path usualIcon = shot(icon, "icon-usual", iconArea);
  const fs::path usualState = shot(window, "state-usual", stateArea);

  const CommandResult disable = RunCommand("cupsdisable " + ShellQuote(queue), printer.env());
  ASSERT_EQ(disable.status, 0);
  ASSERT_TRUE(program.WaitStderr("printer " + queue + ": stopped (paused)\n", 15s))
      << program.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] { return DifferingPixels(x, usualIcon, shot(icon, "icon-stopped", iconArea)) > 0; }, 5s))
      << "the tray icon must look different while the queue is stopped";
  fs::path stoppedState;
  EXPECT_TRUE(WaitUntil(
      [&] {
        stoppedState = shot(window, "state-stopped", stateArea);
        return DifferingPixels(x, usualState, stoppedState) > 0;
      },
      5s))
      << "the window must show the stop beside the printer's name";
  // The tip, for whoever looks at the pictures: the mouse rests on the icon.
  x.Run("xdotool mousemove --window " + Hex(icon) + " " + std::to_string(iconInfo.width / 2) +
        " " + std::to_string(iconInfo.height / 2));
  std::this_thread::sleep_for(1500ms);
  x.Run("import -window root " + ShellQuote((artifacts / "desktop-queue-stopped.png").string()));
  x.Run("xdotool mousemove 0 0");

  const CommandResult enable = RunCommand("cupsenable " + ShellQuote(queue), printer.env());
  ASSERT_EQ(enable.status, 0);
  ASSERT_TRUE(program.WaitStderr("printer " + queue + ": labels can come out again\n", 15s))
      << program.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] { return DifferingPixels(x, usualIcon, shot(icon, "icon-again", iconArea)) == 0; }, 5s))
      << "the usual icon must come back";
  // (Before the stop the queue may have been printing the first label: compared with the
  // stop, not with that.)
  EXPECT_TRUE(WaitUntil(
      [&] { return DifferingPixels(x, stoppedState, shot(window, "state-again", stateArea)) > 0; },
      5s))
      << "the stop beside the printer's name must go";
  // The stop was told once, and its end once.
  const std::string log = program.Stderr();
  EXPECT_EQ(log.find("stopped (paused)"), log.rfind("stopped (paused)")) << log;
  ASSERT_TRUE(program.Terminate().has_value());
}

}  // namespace
}  // namespace printrelay::e2e
