/*
 * Builds the surroundings of the end-to-end tests: a simulated CUPS server started by a shell
 * script, the program under test as a child process in a directory of its own, and the means to
 * question both. A test starts the printer first, because the child's environment is assembled
 * from the printer's variables at launch, and then waits until the program answers HTTP. Requests
 * go out as raw bytes over loopback and replies are compared byte for byte with the texts built
 * here. Finished jobs are picked up as PDFs from the simulator's directory and read back through
 * poppler and zbar command-line tools. Nearly all outside tools run through one shell helper, so
 * quoting and exit status are handled in one place.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace printrelay::e2e {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? std::string(value) : fallback;
}

// A file that cannot be opened reads as empty text, so callers may poll for one that does not
// exist yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open also leaves the stream in a failed state, so this one check covers it too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Trailing newlines, carriage returns and spaces go, but at the front only spaces: " A-1\r\n"
// becomes "A-1".
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

// Job files are named "<job id>-<job name>.<ext>" by the simulator.
long JobNumber(const fs::path& file) {
  const std::string name = file.filename().string();
  // strtol stops at the hyphen, so "12-label.pdf" gives 12; a name without leading digits gives 0.
  return std::strtol(name.c_str(), nullptr, 10);
}

}  // namespace

fs::path ArtifactsDir() {
  fs::path dir = EnvOr("PRINTRELAY_E2E_ARTIFACTS", PRINTRELAY_E2E_ARTIFACTS_DIR);
  fs::create_directories(dir);
  return dir;
}

// For these paths the environment variable wins over the value compiled in, so a built test can be
// pointed at another tree or binary.
fs::path SourceDir() { return EnvOr("PRINTRELAY_E2E_SOURCE", PRINTRELAY_E2E_SOURCE_DIR); }
fs::path ProgramPath() { return EnvOr("PRINTRELAY_E2E_BIN", PRINTRELAY_E2E_BIN); }
fs::path FaultyProgramPath() {
  return EnvOr("PRINTRELAY_E2E_FAULTY_BIN", PRINTRELAY_E2E_FAULTY_BIN);
}

bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + ShellQuote(name) + " >/dev/null 2>&1").status == 0;
}

// Only the exact value "true" counts; "1" or "TRUE" does not.
bool InCi() {
  const char* ci = getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// An empty result means everything needed is there. Otherwise it reads as one sentence, such as
// "trayer, xprop not installed; printRelay not built: <path>", with the semicolon only when both
// halves are present.
std::string Missing(std::initializer_list<const char*> tools) {
  std::string missing;
  for (const char* tool : tools)
    if (!HaveTool(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  if (!missing.empty()) missing += " not installed";
  if (!fs::exists(ProgramPath()))
    missing += (missing.empty() ? "" : "; ") + ("printRelay not built: " + ProgramPath().string());
  return missing;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
TempDir::TempDir(const std::string& prefix, bool inSystemTemp) {
  // With inSystemTemp the PRINTRELAY_E2E_TMP override is ignored and the system's own temporary
  // directory is used.
  fs::path base = inSystemTemp
                      ? fs::temp_directory_path()
                      : fs::path(EnvOr("PRINTRELAY_E2E_TMP", fs::temp_directory_path().string()));
  fs::create_directories(base);
  std::string pattern = (base / ("printrelay-" + prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // Any value keeps the directory for a later look, even an empty one, since only the variable's
  // presence is tested.
  if (getenv("PRINTRELAY_E2E_KEEP")) return;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: close,
// escaped quote, reopen. "it's" becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// The variables become export statements ahead of the command, so they hold for every part of a
// compound command. Values are quoted but names are not: a name must be a valid shell identifier.
// Standard error is captured only if the command redirects it itself.
CommandResult RunCommand(const std::string& command,
                         const std::map<std::string, std::string>& env) {
  std::string script;
  for (const auto& [name, value] : env) script += "export " + name + "=" + ShellQuote(value) + "; ";
  script += command;
  CommandResult result;
  // popen already hands its text to a shell, so the script is quoted once more to reach the inner
  // sh unchanged.
  FILE* pipe = popen(("/bin/sh -c " + ShellQuote(script)).c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = pclose(pipe);
  // The output is read to its end before pclose, so a talkative command cannot block on a full
  // pipe. A shell ended by a signal has no exit code and reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// ---------------------------------------------------------------------------------------------
VirtualPrinter::VirtualPrinter(const std::string& options) {
  const fs::path script = SourceDir() / "scripts" / "virtual-printer.sh";
  if (!fs::exists(script)) {
    startError_ = "missing " + script.string();
    return;
  }
  const std::string dir = ShellQuote(dir_.path().string());
  // Starting beside another test's printer can lose a port race; a second try picks new ports.
  CommandResult start;
  // The attempts share one directory, so a failed start is stopped before the next one. After the
  // third failure the last output goes into startError_.
  for (int attempt = 0; attempt < 3; ++attempt) {
    start = RunCommand("bash " + ShellQuote(script.string()) + " start " + dir + " " + options +
                       " 2>&1");
    if (start.status == 0) break;
    RunCommand("bash " + ShellQuote(script.string()) + " stop " + dir + " >/dev/null 2>&1");
  }
  if (start.status != 0) {
    startError_ = "virtual-printer.sh start failed: " + start.out;
    return;
  }
  // The script leaves its settings as a shell file, so a shell sources it and prints four values,
  // one per line. The getline calls below rely on exactly this order.
  CommandResult vars =
      RunCommand("set -a; . " + ShellQuote((dir_.path() / "env").string()) +
                 "; printf '%s\\n' \"$CUPS_SERVER\" \"$CUPS_SERVERROOT\" \"$PRINTRELAY_JOBS_DIR\" "
                 "\"$PRINTRELAY_QUEUES\"");
  std::istringstream lines(vars.out);
  std::string server, root, jobs, queues;
  std::getline(lines, server);
  std::getline(lines, root);
  std::getline(lines, jobs);
  std::getline(lines, queues);
  env_ = {{"CUPS_SERVER", server},
          {"CUPS_SERVERROOT", root},
          {"PRINTRELAY_JOBS_DIR", jobs},
          {"PRINTRELAY_QUEUES", queues}};
  // Commas, colons and semicolons all become blanks, so "a,b;c" splits into three names below.
  for (char& c : queues)
    if (c == ',' || c == ':' || c == ';') c = ' ';
  std::istringstream names(queues);
  for (std::string name; names >> name;) queues_.push_back(name);
  // Sorting makes queues()[1] the same queue whatever order the script lists them in.
  std::sort(queues_.begin(), queues_.end());
  // Tests address the second queue by index, so fewer than two counts as a failed start.
  started_ = !server.empty() && queues_.size() >= 2;
  if (!started_) startError_ = "virtual printer env incomplete: " + vars.out;
}

// Stop runs even after a failed start, to clear what it may have left. dir_ is a member and is
// removed only after this body, so the script still finds its files.
VirtualPrinter::~VirtualPrinter() {
  const fs::path script = SourceDir() / "scripts" / "virtual-printer.sh";
  RunCommand("bash " + ShellQuote(script.string()) + " stop " + ShellQuote(dir_.path().string()) +
             " >/dev/null 2>&1");
}

FrozenCups::FrozenCups(pid_t cupsd) : cupsd_(cupsd) {
  // kill treats 0 and negative numbers as process groups or every reachable process, and 1 is
  // init. The check keeps the -1 that CupsdPid returns for "unknown" from stopping anything.
  frozen_ = cupsd_ > 1 && ::kill(cupsd_, SIGSTOP) == 0;
}

// Clearing the flag makes a second call do nothing, so a process id reused later is not signalled.
void FrozenCups::Thaw() {
  if (frozen_) ::kill(cupsd_, SIGCONT);
  frozen_ = false;
}

// A missing or unreadable pid file parses as 0 and comes back as -1.
pid_t VirtualPrinter::CupsdPid() const {
  const std::string text = ReadFile(dir_.path() / "run" / "cupsd.pid");
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

fs::path VirtualPrinter::jobsDir(const std::string& queue) const {
  // at() throws if the variable was never read, which is why started() has to be checked first.
  return fs::path(env_.at("PRINTRELAY_JOBS_DIR")) / queue;
}

int VirtualPrinter::PendingJobCount(const std::string& queue) const {
  CommandResult result = RunCommand("lpstat -o " + ShellQuote(queue) + " 2>&1", env_);
  // A CUPS that does not answer must not read as one without jobs.
  if (result.status != 0) throw std::runtime_error("lpstat -o failed: " + result.out);
  // lpstat starts each line with "<queue>-<id>". Matching with the hyphen keeps "label2-7" out of
  // the count for "label".
  int count = 0;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(queue + "-", 0) == 0) ++count;
  return count;
}

// Pending jobs are counted before files: the other way round, a job finishing in between would be
// missed by both. A PDF counts here without its .prn, unlike in JobFiles, because acceptance is
// the question and not completion.
int VirtualPrinter::AcceptedJobCount(const std::string& queue) const {
  const int pending = PendingJobCount(queue);
  int files = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(jobsDir(queue), error))
    if (entry.path().extension() == ".pdf") ++files;
  return pending + files;
}

std::vector<fs::path> VirtualPrinter::JobFiles(const std::string& queue) const {
  std::vector<fs::path> files;
  std::error_code error;
  // A directory that does not exist yet sets the error code and yields no entries, so the result
  // is simply empty.
  for (const auto& entry : fs::directory_iterator(jobsDir(queue), error)) {
    const fs::path& file = entry.path();
    if (file.extension() != ".pdf") continue;
    // A job is complete once the simulator has run its command on it and written the .prn.
    fs::path prn = file;
    prn.replace_extension(".prn");
    if (fs::exists(prn)) files.push_back(file);
  }
  // By number, job 9 comes before job 10, which sorting by name would reverse. Tests rely on this
  // when they take back() as the newest job.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return JobNumber(a) < JobNumber(b); });
  return files;
}

// On timeout it returns what is there instead of failing, and it may also return more than n
// files, so the caller must check the size. The directory is looked at least once, however short
// the timeout.
std::vector<fs::path> VirtualPrinter::WaitForJobFiles(const std::string& queue, size_t n,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::vector<fs::path> files;
  while (true) {
    files = JobFiles(queue);
    if (files.size() >= n || Clock::now() > deadline) return files;
    std::this_thread::sleep_for(50ms);
  }
}

// ---------------------------------------------------------------------------------------------
namespace {
// Page 1 of the PDF at the printer's 203 dpi into <workDir>/<pdf stem><suffix>.png, cropped by
// cropArgs (pdftoppm -x/-y/-W/-H) when given; returns the PNG's path.
std::string RenderPng(const fs::path& pdf, const fs::path& workDir, const std::string& cropArgs,
                      const std::string& suffix) {
  // pdftoppm adds ".png" itself, so the name is passed without it and completed only in the return
  // value.
  const std::string out = (workDir / pdf.stem()).string() + suffix;
  RunCommand("pdftoppm -r 203 -png -singlefile -f 1 -l 1 " + cropArgs + " " +
             ShellQuote(pdf.string()) + " " + ShellQuote(out) + " 2>/dev/null");
  return out + ".png";
}
}  // namespace

fs::path RenderPage(const fs::path& pdf, const fs::path& workDir) {
  fs::create_directories(workDir);
  return RenderPng(pdf, workDir, "", "");
}

// Tool failures do not throw: a PDF that cannot be read leaves the fields as they were or empty,
// and the test's own expectations then fail.
PrintedLabel ReadLabel(const fs::path& pdf, const fs::path& workDir, bool productionLayout) {
  PrintedLabel label;
  label.pdf = pdf;
  fs::create_directories(workDir);
  const std::string quoted = ShellQuote(pdf.string());

  std::istringstream info(RunCommand("pdfinfo " + quoted + " 2>/dev/null").out);
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("Pages:", 0) == 0) label.pages = std::atoi(line.c_str() + 6);
    if (line.rfind("Page size:", 0) == 0) {
      double w = 0, h = 0;
      if (sscanf(line.c_str() + 10, "%lf x %lf", &w, &h) == 2) {
        // PDF sizes are in points, 72 to the inch: 510.24 points * 25.4 / 72 is about 180.0 mm.
        label.widthMm = w * 25.4 / 72.0;
        label.heightMm = h * 25.4 / 72.0;
      }
    }
  }
  label.text = RunCommand("pdftotext -layout " + quoted + " - 2>/dev/null").out;
  // This form carries the coordinates of each word, where the layout text above only keeps the
  // rough arrangement.
  label.words = RunCommand("pdftotext -bbox " + quoted + " - 2>/dev/null").out;

  // Regions in printer dots from the page's top-left: each holds one barcode with its quiet
  // zones and stays clear of the 5-dot grid lines around it, so zbar sees one symbol.
  auto decode = [&](int x, int y, int w, int h, const std::string& suffix) {
    // The suffix gives each crop its own file, so the two barcodes overwrite neither each other
    // nor the full page from RenderPage. When zbar finds no symbol the result is an empty string.
    const std::string crop = RenderPng(pdf, workDir,
                                       "-x " + std::to_string(x) + " -y " + std::to_string(y) +
                                           " -W " + std::to_string(w) + " -H " + std::to_string(h),
                                       suffix);
    return Trim(RunCommand("zbarimg -q --raw " + ShellQuote(crop) + " 2>/dev/null").out);
  };
  if (productionLayout) {
    // At 203 dots per inch the bottom region starts 143 / 203 * 25.4, about 17.9 mm, from the left
    // edge and is about 77.6 mm wide.
    label.bottomBarcode = decode(143, 440, 620, 170, "-bottom");
    label.sideBarcode = decode(23, 20, 94, 410, "-side");
  } else {
    // The test label is read for its bottom barcode only; sideBarcode is not filled in.
    label.bottomBarcode = decode(50, 440, 700, 170, "-bottom");
  }
  return label;
}

// ---------------------------------------------------------------------------------------------
int ConnectLoopback(int port, const std::string& from) {
  // Close-on-exec keeps a program launched by Start from inheriting this socket, which would hold
  // the connection open after the test has closed its end.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    // The source port stays 0, so the kernel picks a free one; only the source address is fixed.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the request unaltered, well-formed or not, and gathers bytes until the peer closes or time
// runs out. In the result, connected tells a refused connection from a silent server, and closed
// tells a finished reply from a timeout.
RawReply Exchange(int port, const std::string& request, std::chrono::milliseconds timeout,
                  const std::string& from) {
  RawReply reply;
  const auto start = Clock::now();
  int fd = ConnectLoopback(port, from);
  if (fd < 0) return reply;
  reply.connected = true;
  size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
    // SIGPIPE and end the whole test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the server may have closed early (a dropped request): read what it left
    }
    sent += static_cast<size_t>(n);
  }
  // Counted from before the connect, so time spent connecting and sending is taken off the time
  // left for reading.
  const auto deadline = start + timeout;
  char buffer[65536];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits at most one second at a time; an empty or interrupted wait goes back to the top, where
    // the remaining time is worked out afresh.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      reply.closed = true;
      break;
    }
    if (errno == EINTR) continue;
    // A reset also counts as closed, and the bytes that arrived before it are kept.
    reply.closed = true;
    break;
  }
  close(fd);
  reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return reply;
}

// The target goes into the request line as given, so values with spaces or non-ASCII text must
// pass through UrlEncode first.
RawReply Get(int port, const std::string& target, std::chrono::milliseconds timeout) {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeout);
}

// Shows only that something listens: the kernel completes the handshake even if the program never
// gets round to accepting. WaitServing is the check for a program that answers.
bool PortAccepts(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Without the blank line that ends the headers, the response comes back with its default values.
HttpResponse ParseResponse(const std::string& bytes) {
  HttpResponse response;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return response;
  std::istringstream head(bytes.substr(0, end));
  std::string line;
  std::getline(head, line);
  // getline splits at the line feed and leaves the carriage return on the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  response.statusLine = line;
  // The prefix is 9 characters long and atoi stops at the next blank, so "HTTP/1.1 500 Internal
  // Server Error" gives 500.
  if (line.rfind("HTTP/1.1 ", 0) == 0) response.status = std::atoi(line.c_str() + 9);
  return response;
}

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 character becomes several escapes: 标 turns into %E6%A0%87. The
  // unsigned type matters, as a negative char would be invalid for isalnum and index outside the
  // hex table.
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
// {"code":10000,"msg":"连接成功"} and {"code":10000,"msg":"打印成功"}
const std::string kTouchBody =
    "{\"code\":10000,\"msg\":\"\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x88\x90\xE5\x8A\x9F\"}";
const std::string kPrintedBody =
    "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\"}";

// Content-Length counts bytes, not characters: the four Chinese characters of kPrintedBody take 12
// bytes, which makes 35 for the whole body. Tests compare complete replies, so header order and
// spelling count as well.
std::string JsonReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nServer: Indy/9.00.10\r\n\r\n" + body;
}
}  // namespace

std::string TouchReply() { return JsonReply(kTouchBody); }
std::string PrintedReply() { return JsonReply(kPrintedBody); }
// This reply has no Content-Length and no charset; the closing connection marks its end.
std::string UnmatchedReply() {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
         "Server: Indy/9.00.10\r\n\r\n";
}
std::string ErrorReply(const std::string& message) {
  return "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
         "Content-Length: " +
         std::to_string(message.size()) + "\r\nServer: Indy/9.00.10\r\n\r\n" + message;
}

// Index counts from zero, so SettingsFor(19301, 1) selects the second queue on port 19301.
std::string SettingsFor(int port, int index) {
  return "[Printer]\nIndex=" + std::to_string(index) + "\n[Server]\nPort=" + std::to_string(port) +
         "\n";
}

// ---------------------------------------------------------------------------------------------
Program::Program(const VirtualPrinter* printer, ProgramOptions options)
    : printer_(printer), options_(std::move(options)) {
  if (options_.binary.empty()) options_.binary = ProgramPath();
}

Program::~Program() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. Otherwise the waitpid after the kill keeps a zombie from staying
  // behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

// A hard link is tried first because it costs no copying and, unlike a symbolic link, still has
// its real path in this directory. Where linking fails, as across file systems, the binary is
// copied. The printer is consulted here and not in the constructor, so it must still exist when
// this is called.
void Program::Start() {
  const fs::path dir = dir_.path();
  // Its own copy beside its own setting.ini: the program finds both through its real path.
  const fs::path binary = dir / options_.binary.filename();
  // A restart of the same copy finds it there already.
  if (!fs::exists(binary) && link(options_.binary.c_str(), binary.c_str()) != 0)
    fs::copy_file(options_.binary, binary, fs::copy_options::overwrite_existing);
  fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // Without settingIni an existing file is left alone, so a restart sees what the program saved;
  // with it, each start writes the file anew.
  if (options_.settingIni) WriteFile(settingsPath(), *options_.settingIni);
  fs::create_directories(homeDir());
  fs::create_directories(configDir());
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime);
  // The XDG rules demand a runtime directory that only its owner can access.
  fs::permissions(runtime, fs::perms::owner_all);

  // Later layers win: the tests' own environment, then the private directories and display choice,
  // then the printer's variables, and last the options of the single test.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // Only the first equals sign separates, so values may contain more of them.
    size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // Dropped from the inherited environment only; a test that wants them sets them through
  // options_.env, which is applied later.
  env.erase("PRINTRELAY_FAIL_LABEL");
  env.erase("PRINTRELAY_HOLD_LABEL");
  env["HOME"] = homeDir().string();
  env["XDG_CONFIG_HOME"] = configDir().string();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  if (options_.offscreen) {
    env["QT_QPA_PLATFORM"] = "offscreen";
    // Without these variables an offscreen run has no route to the desktop of whoever runs the
    // tests.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
  } else {
    env["QT_QPA_PLATFORM"] = "xcb";
  }
  if (printer_)
    for (const auto& [name, value] : printer_->env()) env[name] = value;
  for (const auto& [name, value] : options_.env) env[name] = value;

  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after envText is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling. All of this is prepared before the fork, so the
  // child needs no memory allocation.
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = binary.string();
  std::vector<char*> argv{program.data(), nullptr};
  const std::string out = (dir / "stdout.txt").string();
  const std::string err = (dir / "stderr.txt").string();
  const std::string cwd = dir.string();

  status_.reset();  // a copy started again runs anew
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    // Truncating means Stderr() shows the latest run only, not what an earlier start of the same
    // copy wrote.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // _exit leaves out the exit handlers and buffered output copied from the test process. The
    // codes tell the cases apart: 126 for a failed chdir, 127 for a failed execve.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

bool Program::Running() {
  if (status_) return false;
  if (pid_ <= 0) return false;
  int status;
  // This call also reaps the child, and the kernel hands out the status only once, so it is kept
  // in status_ for WaitExit, Terminate and the destructor.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::string Program::Stderr() const { return ReadFile(dir_.path() / "stderr.txt"); }

// Gives up at once when the process has ended, instead of waiting out the timeout. The whole reply
// is compared, so another server on the same port does not pass for the program.
bool Program::WaitServing(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Running()) return false;
    RawReply reply = Exchange(port, "GET /touch HTTP/1.1\r\n\r\n", 3s);
    if (reply.connected && reply.bytes == TouchReply()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Program::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (Stderr().find(text) != std::string::npos) return true;
    // The text may have been written between the look above and the end of the process, so the
    // file is read once more before giving the answer.
    if (!Running() || Clock::now() > deadline) return Stderr().find(text) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
}

// The value is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. It is empty
// on timeout, and also when the program was never started.
std::optional<int> Program::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

// A value means the program ended by itself or on SIGTERM. If it had to be killed the result is
// empty, although status_ is still recorded so that the destructor leaves the pid alone.
std::optional<int> Program::Terminate(std::chrono::milliseconds timeout) {
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  std::optional<int> status = WaitExit(timeout);
  if (!status) {
    kill(pid_, SIGKILL);
    int ignored;
    waitpid(pid_, &ignored, 0);
    status_ = ignored;
  }
  return status;
}

}  // namespace printrelay::e2e
