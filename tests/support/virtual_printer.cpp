#include "support/virtual_printer.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace printrelay::testing {
namespace {

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Script(const char* action, const fs::path& dir, const std::string& options = "") {
  return "NETWORK_LABEL_PRINTER=" + Quote(NETWORK_LABEL_PRINTER) + " " +
         std::string(VIRTUAL_PRINTER_SCRIPT) + " " + action + " " + Quote(dir.string()) + options +
         " >/dev/null";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Jobs of the queue that CUPS has not finished; -1 when CUPS cannot say.
int ActiveJobs(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  cupsFreeJobs(count, jobs);
  return count;
}

}  // namespace

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

VirtualPrinter::VirtualPrinter(VirtualPrinterOptions options) {
  std::string pattern = (fs::temp_directory_path() / "printrelay-vp-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  const fs::path errors = dir_.string() + ".start-errors";
  std::string extra;
  if (options.drivers) extra += " --drivers";
  if (options.raw) extra += " --raw";
  if (options.ipp4x6) extra += " --ipp-4x6";
  if (options.network) extra += " --network";
  if (std::system((Script("start", dir_, extra) + " 2>" + Quote(errors.string())).c_str()) != 0) {
    const std::string why = Capture("cat " + Quote(errors.string()));
    std::system(Script("stop", dir_).c_str());
    throw std::runtime_error("the virtual printer did not start: " + why);
  }
  fs::remove(errors);

  std::ifstream env(dir_ / "env");
  const std::regex line(R"(export (\w+)=\"?([^\"]*)\"?)");
  std::string text;
  std::smatch match;
  while (std::getline(env, text))
    if (std::regex_match(text, match, line))
      setenv(match[1].str().c_str(), match[2].str().c_str(), 1);
  // No lpoptions of the machine's user may choose a default or an instance for us.
  fs::create_directories(dir_ / "home");
  setenv("HOME", (dir_ / "home").c_str(), 1);
  unsetenv("LPDEST");
  unsetenv("PRINTER");
  cupsSetServer(nullptr);  // libcups reads CUPS_SERVER again
}

VirtualPrinter::~VirtualPrinter() {
  std::system(Script("stop", dir_).c_str());
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

int VirtualPrinter::Cups(const std::string& command) const {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void VirtualPrinter::StopCupsd() const { std::system(Script("stop-cupsd", dir_).c_str()); }
void VirtualPrinter::StartCupsd() const { std::system(Script("start-cupsd", dir_).c_str()); }

fs::path VirtualPrinter::JobsDir(const std::string& queue) const { return dir_ / "jobs" / queue; }

std::vector<fs::path> VirtualPrinter::Jobs(const std::string& queue) const {
  std::vector<std::pair<int, fs::path>> numbered;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(JobsDir(queue), error)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".pdf") continue;
    // Complete once the simulator has written the matching .prn.
    if (!fs::exists(fs::path(path).replace_extension(".prn"))) continue;
    numbered.emplace_back(std::atoi(path.filename().c_str()), path);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<fs::path> paths;
  for (auto& [number, path] : numbered) paths.push_back(path);
  return paths;
}

std::vector<fs::path> VirtualPrinter::WaitForJobs(const std::string& queue, std::size_t count,
                                                  std::chrono::seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<fs::path> jobs = Jobs(queue);
  while (jobs.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jobs = Jobs(queue);
  }
  return jobs;
}

}  // namespace printrelay::testing

namespace printrelay::testing {

std::string VirtualPrinter::WaitForDeviceOutput(const std::string& queue,
                                                std::chrono::seconds limit) const {
  const fs::path output = JobsDir(queue) / "output";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code error;
    if (fs::file_size(output, error) > 0 && !error && ActiveJobs(queue) == 0)
      return ReadAll(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::vector<std::string> VirtualPrinter::WaitForRawJobs(const std::string& queue, std::size_t count,
                                                        std::chrono::seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<fs::path> files;
  for (;;) {
    files.clear();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(JobsDir(queue), error))
      if (entry.path().extension() == ".raw") files.push_back(entry.path());
    if (files.size() >= count || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> jobs;
  for (const fs::path& file : files) jobs.push_back(ReadAll(file));
  return jobs;
}

}  // namespace printrelay::testing

namespace printrelay::testing {

std::string VirtualPrinter::NetworkAddress(const std::string& name) const {
  const std::string port = ReadAll(dir_ / "run" / (name + ".port"));
  if (port.empty()) throw std::runtime_error("no network printer " + name);
  return "127.0.0.1:" + port.substr(0, port.find('\n'));
}

std::string VirtualPrinter::NetworkCommand(const std::string& name,
                                           const std::string& command) const {
  const std::string port = ReadAll(dir_ / "run" / (name + ".control-port"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
      char c;
      while (recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    }
  }
  if (fd >= 0) close(fd);
  if (reply.empty())
    throw std::runtime_error("the network printer " + name + " did not answer '" + command + "'");
  return reply;
}

std::vector<fs::path> VirtualPrinter::WaitForNetworkLabels(const std::string& name,
                                                           std::size_t count,
                                                           std::chrono::seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::pair<long, fs::path>> numbered;
  for (;;) {
    numbered.clear();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(JobsDir(name), error))
      if (entry.path().extension() == ".pbm")
        numbered.emplace_back(std::atol(entry.path().filename().c_str()), entry.path());
    if (numbered.size() >= count || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<fs::path> paths;
  for (auto& [number, path] : numbered) paths.push_back(path);
  return paths;
}

}  // namespace printrelay::testing
