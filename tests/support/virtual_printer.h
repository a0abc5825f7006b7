#pragma once
// A private CUPS with the virtual label printers (scripts/virtual-printer.sh) for one test:
// its environment is this process's for the test's life, so LabelPrinter talks to it only.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace printrelay::testing {

class VirtualPrinter {
 public:
  VirtualPrinter();  // starts it; throws std::runtime_error when it does not come up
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
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Runs a shell command; its standard output.
std::string Capture(const std::string& command);

}  // namespace printrelay::testing
