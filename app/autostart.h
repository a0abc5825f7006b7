#pragma once
// The per-user autostart entry: an XDG Desktop Entry "<AutoRunName>.desktop" in
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) whose Exec runs AutoRunPath.
#include <stdexcept>
#include <string>

namespace printrelay {

class AutostartError : public std::runtime_error {  // "Failed to set data for '<name>'"
 public:
  using std::runtime_error::runtime_error;
};

// The Desktop Entry text for a program path, quoted and escaped so any folder name works.
std::string DesktopEntryText(const std::string& name, const std::string& programPath);

class AutostartEntry {
 public:
  AutostartEntry(std::string name, std::string programPath);

  // Opens the autostart folder, creating it when missing. False also when the folder
  // cannot be opened for writing or created.
  bool Exists() const;
  // Writes the entry; throws AutostartError when it cannot be written. Silent when the
  // folder itself cannot be opened or created.
  void Write() const;
  void Remove() const;  // silent when missing
  std::string FilePath() const;

 private:
  std::string name_, programPath_;
};

}  // namespace printrelay
