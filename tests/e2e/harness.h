#pragma once
// Drives the real printRelay executable from outside, as a client, an operator or a session
// manager would: a private folder with its own copy of the binary and setting.ini, a private
// CUPS with the virtual label printer, raw bytes over loopback sockets, job files read back
// with poppler and zbar.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace printrelay::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The folder of this build's test artefacts (screenshots, rasterised labels), created on demand.
fs::path ArtifactsDir();
// The source tree (scripts/ lives there).
fs::path SourceDir();
// The production executable and the one with the label-failure hook.
fs::path ProgramPath();
fs::path FaultyProgramPath();

// Whether a command can be found on PATH.
bool HaveTool(const std::string& name);
// Whether this run is CI's (CI=true), where whatever a test needs must be there.
bool InCi();
// What of the tools (on PATH) and the built program is missing, as a sentence; empty when all
// are there.
std::string Missing(std::initializer_list<const char*> tools);

// Skips the test when `missing` (a text such as Missing() gives) is not empty, but fails it
// under CI: there a skip would let a check that never ran pass for one that did.
#define PRINTRELAY_NEED(missing)                                       \
  do {                                                                 \
    const std::string missing_ = (missing);                            \
    if (missing_.empty()) break;                                       \
    if (::printrelay::e2e::InCi()) FAIL() << missing_ << " (CI=true)"; \
    GTEST_SKIP() << missing_;                                          \
  } while (false)

// A temporary folder, removed with everything in it unless PRINTRELAY_E2E_KEEP is set.
class TempDir {
 public:
  // Under $PRINTRELAY_E2E_TMP (the build folder) unless inSystemTemp: a private CUPS runs its
  // filters as lp, which may not enter a checkout below a closed home folder.
  explicit TempDir(const std::string& prefix = "e2e", bool inSystemTemp = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a shell command with extra environment, returns its exit status and captured stdout.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult RunCommand(const std::string& command,
                         const std::map<std::string, std::string>& env = {});
std::string ShellQuote(const std::string& text);

// A private CUPS with two 203-dpi label queues (scripts/virtual-printer.sh).
class VirtualPrinter {
 public:
  // `options`: more queues, as the script takes them ("--drivers").
  explicit VirtualPrinter(const std::string& options = "");
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  // CUPS_SERVER, CUPS_SERVERROOT, PRINTRELAY_JOBS_DIR, PRINTRELAY_QUEUES.
  const std::map<std::string, std::string>& env() const { return env_; }
  // Queue names sorted as the program lists them (by name).
  const std::vector<std::string>& queues() const { return queues_; }
  fs::path jobsDir(const std::string& queue) const;

  // This printer's own cupsd, for tests that freeze it (SIGSTOP) the way a hung scheduler
  // behaves; -1 when unknown. Never signal any other cupsd.
  pid_t CupsdPid() const;
  // Jobs that CUPS still holds for the queue (it keeps no history of finished ones). Throws
  // std::runtime_error when CUPS does not answer.
  int PendingJobCount(const std::string& queue) const;
  // Labels the printer side has accepted so far: jobs still in CUPS plus job files already at
  // the printer. Counted in that order, a job moving on in between is seen twice, never missed,
  // so "at least n" is safe to assert the moment a reply arrives.
  int AcceptedJobCount(const std::string& queue) const;
  // Complete job files of the queue, in job order (N-name.pdf, oldest first).
  std::vector<fs::path> JobFiles(const std::string& queue) const;
  // Waits until the queue has at least n complete job files; returns them.
  std::vector<fs::path> WaitForJobFiles(const std::string& queue, size_t n,
                                        std::chrono::milliseconds timeout = 30s) const;

 private:
  TempDir dir_{"vprinter", true};
  bool started_ = false;
  std::string startError_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> queues_;
};

// Freezes a test's own cupsd (SIGSTOP) as a hung scheduler or a stuck print server behaves,
// and wakes it again however the test ends. `cupsd` -1: freezes nothing.
class FrozenCups {
 public:
  explicit FrozenCups(pid_t cupsd);
  ~FrozenCups() { Thaw(); }
  FrozenCups(const FrozenCups&) = delete;
  FrozenCups& operator=(const FrozenCups&) = delete;
  bool frozen() const { return frozen_; }
  void Thaw();

 private:
  pid_t cupsd_;
  bool frozen_ = false;
};

// What one job file holds, read back as a person at the printer would.
struct PrintedLabel {
  fs::path pdf;
  int pages = 0;
  double widthMm = 0, heightMm = 0;
  std::string bottomBarcode;  // decoded from the band under the grid
  std::string sideBarcode;    // decoded from the narrow left column
  std::string text;           // pdftotext output; empty when the page holds no text layer
  std::string words;          // pdftotext -bbox output: each word with its box, in points
};
// Decodes both barcode regions of the page rasterised at 203 dpi. productionLayout=false for the
// test label, which has a single barcode further left.
PrintedLabel ReadLabel(const fs::path& pdf, const fs::path& workDir, bool productionLayout = true);
// The whole first page at 203 dpi as workDir/<pdf stem>.png; returns that path.
fs::path RenderPage(const fs::path& pdf, const fs::path& workDir);

// A reply read from a raw connection until the server closed it.
struct RawReply {
  std::string bytes;
  bool connected = false;
  bool closed = false;  // EOF or reset seen (as opposed to our time-out)
  std::chrono::milliseconds elapsed{0};
};
// A socket connected to 127.0.0.1:port, or -1. `from`: another loopback address (127.0.0.2…)
// to connect from; empty: the system's choice.
int ConnectLoopback(int port, const std::string& from = {});
// Connects to 127.0.0.1:port, sends the bytes, reads until the server closes.
RawReply Exchange(int port, const std::string& request, std::chrono::milliseconds timeout = 60s,
                  const std::string& from = {});
RawReply Get(int port, const std::string& target, std::chrono::milliseconds timeout = 60s);
// Whether anything accepts connections on 127.0.0.1:port.
bool PortAccepts(int port);

struct HttpResponse {
  int status = 0;
  std::string statusLine;
};
HttpResponse ParseResponse(const std::string& bytes);

// Percent-encodes every byte that is not unreserved (for query values).
std::string UrlEncode(const std::string& text);

// The exact bytes the service sends.
std::string TouchReply();
std::string PrintedReply();
std::string UnmatchedReply();
std::string ErrorReply(const std::string& message);

// One running copy of the program in a folder of its own.
struct ProgramOptions {
  fs::path binary;                         // default ProgramPath()
  std::optional<std::string> settingIni;   // contents of setting.ini; nullopt = no file
  std::map<std::string, std::string> env;  // added to (and overriding) the environment
  bool offscreen = true;                   // QT_QPA_PLATFORM=offscreen, no DISPLAY
};

class Program {
 public:
  Program(const VirtualPrinter* printer, ProgramOptions options);
  ~Program();  // SIGKILLs a copy that is still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // May be called again after the copy ended: the same folder, settings and job records.
  void Start();
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_.path(); }
  fs::path settingsPath() const { return dir_.path() / "setting.ini"; }
  fs::path homeDir() const { return dir_.path() / "home"; }
  fs::path configDir() const { return dir_.path() / "config"; }

  // Waits until GET /touch on the port is answered; false when the process ended first or
  // the time ran out.
  bool WaitServing(int port, std::chrono::milliseconds timeout = 20s);
  // Waits until standard error contains the text; false when it ended without it or timed out.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout = 20s);
  std::string Stderr() const;
  bool Running();
  // Sends SIGTERM and waits; returns the wait status, or nullopt when it did not end in time
  // (it is then killed).
  std::optional<int> Terminate(std::chrono::milliseconds timeout = 10s);
  // Waits for the process to end by itself.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  const VirtualPrinter* printer_;
  ProgramOptions options_;
  TempDir dir_{"app"};
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "[Printer]\nIndex=<index>\n[Server]\nPort=<port>\n"
std::string SettingsFor(int port, int index = 1);

// Milliseconds since an instant, for the timings the tests report.
long long MsSince(Clock::time_point start);

}  // namespace printrelay::e2e
