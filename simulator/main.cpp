// network-label-printer: a network label printer on loopback for tests and for trying printRelay
// without hardware. Its raw port takes ZPL, TSPL or EPL and answers the language's status
// query; each label goes into its buffer and prints one every few hundredths of a second while
// it is ready, kept in DIR as its bytes and its picture. A control port makes it run out of
// paper, open its head, pause, jam, go silent or slow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "languages/label_decoders.h"
#include "languages/printer_status.h"
#include "simulator/raw_port.h"

namespace printrelay {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often the blocking loops look whether they should stop or go silent.
constexpr int kPollMs = 50;
constexpr int kBacklog = 15;
constexpr std::size_t kMaxControlLine = 256;

// The control port's commands that stop the printer, each until `ready`.
constexpr std::pair<std::string_view, bool PrinterStatus::*> kTroubles[] = {
    {"paper-out", &PrinterStatus::paperOut},   {"head-open", &PrinterStatus::headOpen},
    {"ribbon-out", &PrinterStatus::ribbonOut}, {"pause", &PrinterStatus::paused},
    {"jam", &PrinterStatus::paperJam},
};

struct Options {
  PrinterLanguage language = PrinterLanguage::Zpl;
  std::string listen, control;
  fs::path dir;
  double secondsPerLabel = 0.05;
  // The printer's resolution. Labels come in dots and are kept in dots, so it only names the
  // printer; it is taken so a station can start it as it would describe a real one.
  int dpi = 203;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "network-label-printer: %s\nusage: network-label-printer --language ZPL|TSPL|EPL "
               "--listen 127.0.0.1:PORT --control 127.0.0.1:CPORT --dir DIR "
               "[--seconds-per-label S] [--dpi 203]\n",
               why.c_str());
  std::exit(2);
}

double Seconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= 0) || value > 3600)
    throw std::invalid_argument("not a number of seconds: '" + text + "'");
  return value;
}

// The printer: its state and buffer, shared by the raw port, the control port and the print
// head.
class Printer {
 public:
  explicit Printer(const Options& options) : options_(options) {}

  void Buffer(std::string label) {
    std::lock_guard lock(mutex_);
    buffer_.push_back(std::move(label));
    changed_.notify_all();
  }

  PrinterStatus Status() {
    std::lock_guard lock(mutex_);
    return StatusLocked();
  }

  // EPL answers its error report in the order it reads commands: once the labels before it
  // are out, or at once when something stops them.
  PrinterStatus StatusAfterLabels() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return quit_ || silent_ || buffer_.empty() || !Trouble(StatusLocked()).empty();
    });
    return StatusLocked();
  }

  bool Silent() {
    std::lock_guard lock(mutex_);
    return silent_;
  }
  bool Quitting() {
    std::lock_guard lock(mutex_);
    return quit_;
  }

  // One control line; its reply.
  std::string Command(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::string reply = "ok\n";
    // Whoever waits on the state sees it once this command has changed it and let go of it.
    changed_.notify_all();
    for (const auto& [command, flag] : kTroubles)
      if (line == command) {
        trouble_.*flag = true;
        return reply;
      }
    if (line == "ready") {
      trouble_ = {};
    } else if (line == "partial-format") {
      trouble_.partialFormat = true;
    } else if (line == "silent") {
      silent_ = true;
    } else if (line == "answer") {
      silent_ = false;
    } else if (line.rfind("slow ", 0) == 0) {
      try {
        options_.secondsPerLabel = Seconds(line.substr(5));
      } catch (const std::exception& e) {
        reply = std::string("error: ") + e.what() + "\n";
      }
    } else if (line == "state") {
      const std::string trouble = Trouble(StatusLocked());
      reply = "printed=" + std::to_string(printed_) +
              " buffered=" + std::to_string(buffer_.size()) +
              " trouble=" + (trouble.empty() ? "-" : trouble) + "\n";
    } else if (line == "quit") {
      quit_ = true;
    } else {
      reply = "error: unknown command '" + line + "'\n";
    }
    return reply;
  }

  // The print head: one label every secondsPerLabel while the printer is ready; a label whose
  // time runs out while the printer is stopped stays first in the buffer.
  void PrintLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || (!buffer_.empty() && Ready()); });
      if (quit_) return;
      const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options_.secondsPerLabel));
      changed_.wait_until(lock, due, [&] { return quit_ || !Ready(); });
      if (quit_) return;
      if (!Ready() || buffer_.empty()) continue;
      // Kept before it counts as printed: whoever sees the count finds the files.
      Keep(printed_ + 1, buffer_.front());
      buffer_.pop_front();
      ++printed_;
      changed_.notify_all();
    }
  }

 private:
  bool Ready() const { return Trouble(trouble_).empty(); }

  PrinterStatus StatusLocked() const {
    PrinterStatus status = trouble_;
    const int waiting = static_cast<int>(buffer_.size());
    switch (options_.language) {
      case PrinterLanguage::Zpl:
        status.formatsInBuffer = waiting;
        status.labelsRemaining = waiting;
        break;
      case PrinterLanguage::Tspl:
        status.printing = waiting > 0;
        break;
      default:
        break;
    }
    return status;
  }

  // DIR/<n>.<language> with the label's bytes and DIR/<n>.pbm with its picture, each written
  // whole under another name first.
  void Keep(long n, const std::string& label) {
    const std::string base = (options_.dir / std::to_string(n)).string();
    std::string extension(PrinterLanguageName(options_.language));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    WriteWhole(base + "." + extension, label);
    try {
      const MonoPicture picture = options_.language == PrinterLanguage::Zpl    ? DecodeZpl(label)
                                  : options_.language == PrinterLanguage::Tspl ? DecodeTspl(label)
                                                                               : DecodeEpl(label);
      std::string pbm =
          "P4\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n";
      pbm.append(picture.bits.begin(), picture.bits.end());
      WriteWhole(base + ".pbm", pbm);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "network-label-printer: label %ld has no picture: %s\n", n, e.what());
    }
  }

  static void WriteWhole(const std::string& path, const std::string& bytes) {
    const std::string part = path + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out.flush()) {
        std::fprintf(stderr, "network-label-printer: cannot write %s\n", part.c_str());
        return;
      }
    }
    fs::rename(part, path);
  }

  Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> buffer_;
  PrinterStatus trouble_;
  bool silent_ = false;
  bool quit_ = false;
  long printed_ = 0;
};

// A listening socket on HOST:PORT (port 0: any); the port it got.
int Listen(const std::string& address, int& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) Usage("not HOST:PORT: " + address);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr) != 1)
    Usage("not an IPv4 address: " + address);
  char* end = nullptr;
  const long wanted = std::strtol(address.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || wanted < 0 || wanted > 65535) Usage("not a port: " + address);
  in.sin_port = htons(static_cast<std::uint16_t>(wanted));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      listen(fd, kBacklog) != 0) {
    std::fprintf(stderr, "network-label-printer: cannot listen on %s: %s\n", address.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  socklen_t length = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  port = ntohs(in.sin_port);
  return fd;
}

// Waits up to kPollMs for fd to become readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kPollMs) > 0;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The next connection, one at a time; -1 once the printer quits.
int NextClient(int listener, Printer& printer) {
  while (!printer.Quitting()) {
    if (!Readable(listener)) continue;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
  }
  return -1;
}

// The raw port: one connection at a time, as a port-9100 printer serves them.
void ServeRawPort(int listener, Printer& printer, PrinterLanguage language) {
  for (int client; (client = NextClient(listener, printer)) >= 0;) {
    RawPortReader reader(language);
    char chunk[65536];
    while (!printer.Quitting()) {
      // A silent printer reads nothing: what the station sends waits in the socket.
      if (printer.Silent()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        continue;
      }
      if (!Readable(client)) continue;
      const ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      reader.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      RawPortItem item;
      bool open = true;
      while (open && reader.Next(item)) {
        if (item.kind == RawPortItem::Kind::Label) {
          printer.Buffer(std::move(item.bytes));
          continue;
        }
        const PrinterStatus status =
            language == PrinterLanguage::Epl ? printer.StatusAfterLabels() : printer.Status();
        if (printer.Silent()) continue;  // went silent while the query waited: no answer
        open = SendAll(client, StatusReply(language, status));
      }
      if (!open) break;
    }
    // Cut off inside a format: a ZPL printer holds the part it got until it is cleared.
    if (language == PrinterLanguage::Zpl && reader.Held() > 0) printer.Command("partial-format");
    close(client);
  }
}

// The control port: a line in, a line out, as long as the connection stays.
void ServeControlPort(int listener, Printer& printer) {
  for (int client; (client = NextClient(listener, printer)) >= 0;) {
    std::string line;
    char c;
    while (!printer.Quitting()) {
      if (!Readable(client)) continue;
      if (recv(client, &c, 1, 0) != 1) break;
      if (c == '\r') continue;
      if (c != '\n') {
        if (line.size() < kMaxControlLine) line += c;
        continue;
      }
      if (!SendAll(client, printer.Command(line))) break;
      line.clear();
    }
    close(client);
  }
}

int Run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) Usage(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--language") {
      const auto language = ParsePrinterLanguage(value);
      if (!language || *language == PrinterLanguage::Driver)
        Usage("not ZPL, TSPL or EPL: " + value);
      options.language = *language;
    } else if (option == "--listen") {
      options.listen = value;
    } else if (option == "--control") {
      options.control = value;
    } else if (option == "--dir") {
      options.dir = value;
    } else if (option == "--seconds-per-label") {
      try {
        options.secondsPerLabel = Seconds(value);
      } catch (const std::exception& e) {
        Usage(e.what());
      }
    } else if (option == "--dpi") {
      options.dpi = std::atoi(value.c_str());
      if (options.dpi <= 0) Usage("not a resolution: " + value);
    } else {
      Usage("unknown option " + option);
    }
  }
  if (options.listen.empty() || options.control.empty() || options.dir.empty())
    Usage("--listen, --control and --dir are needed");
  std::error_code error;
  fs::create_directories(options.dir, error);
  if (!fs::is_directory(options.dir)) Usage("cannot make the folder " + options.dir.string());

  int rawPort = 0, controlPort = 0;
  const int raw = Listen(options.listen, rawPort);
  const int control = Listen(options.control, controlPort);
  // Whoever started it with port 0 reads the ports here.
  std::printf("%s listening raw=%d control=%d\n",
              std::string(PrinterLanguageName(options.language)).c_str(), rawPort, controlPort);
  std::fflush(stdout);

  Printer printer(options);
  std::thread head([&] { printer.PrintLoop(); });
  std::thread rawThread([&] { ServeRawPort(raw, printer, options.language); });
  ServeControlPort(control, printer);
  rawThread.join();
  head.join();
  return 0;
}

}  // namespace
}  // namespace printrelay

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return printrelay::Run(argc, argv);
}
