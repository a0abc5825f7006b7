#pragma once
// A private CUPS with the virtual label printers (scripts/virtual-printer.sh) for one test:
// its environment is this process's for the test's life, so LabelPrinter talks to it only.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace printrelay::testing {

// Queues beside the two virtual printers (scripts/virtual-printer.sh --drivers, --raw,
// --ipp-4x6), and network label printers without a queue (--network).
struct VirtualPrinterOptions {
  bool drivers = false;  // Driver_ZPL_8in, Driver_ZPL_4in, Driver_EPL_4in on CUPS's own drivers
  bool raw = false;      // Raw_Label, a raw queue with a listener keeping what it receives
  bool ipp4x6 = false;   // IPP_4x6in, an IPP Everywhere printer with 4 x 6 in labels only
  // Net_ZPL, Net_TSPL, Net_EPL: simulated network label printers (network-label-printer)
  bool network = false;
};

class VirtualPrinter {
 public:
  // Starts it; throws std::runtime_error when it does not come up.
  explicit VirtualPrinter(VirtualPrinterOptions options = {});
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // Runs a CUPS client command (lpadmin, cupsreject, ...) against this CUPS; its exit code.
  int Cups(const std::string& command) const;
  void StopCupsd() const;
  void StartCupsd() const;

  std::filesystem::path JobsDir(const std::string& queue) const;
  // The PDF of every job that the queue's printer has received, oldest first.
  std::vector<std::filesystem::path> Jobs(const std::string& queue) const;
  // Waits until the queue's printer has received `count` complete jobs; their PDFs.
  std::vector<std::filesystem::path> WaitForJobs(
      const std::string& queue, std::size_t count,
      std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // The bytes a driver queue's printer was sent for its last job, once the queue has finished
  // every job; empty when none came within the limit.
  std::string WaitForDeviceOutput(const std::string& queue,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // The bytes of every job the raw queue's printer has received, oldest first, once there are
  // `count` of them (fewer when the limit passed).
  std::vector<std::string> WaitForRawJobs(
      const std::string& queue, std::size_t count,
      std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // A network printer's raw port, "127.0.0.1:PORT" (name: Net_ZPL, Net_TSPL or Net_EPL).
  std::string NetworkAddress(const std::string& name) const;
  // Sends one line to the network printer's control port (paper-out, head-open, ribbon-out,
  // pause, jam, ready, silent, answer, slow S, state, quit); its reply without the line feed.
  // Throws std::runtime_error when the printer does not answer.
  std::string NetworkCommand(const std::string& name, const std::string& command) const;
  // Waits until the network printer has printed `count` labels; their pictures (.pbm, beside
  // each the label's bytes as .zpl, .tspl or .epl), oldest first, fewer when the limit passed.
  std::vector<std::filesystem::path> WaitForNetworkLabels(
      const std::string& name, std::size_t count,
      std::chrono::seconds limit = std::chrono::seconds(30)) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Runs a shell command; its standard output.
std::string Capture(const std::string& command);

}  // namespace printrelay::testing
