#include "app/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/file_write.h"
#include "app/settings_location.h"

namespace printrelay {
namespace {

// Inside a double-quoted Exec argument these four must be escaped by a backslash, and "%"
// would start a field code; the result must then survive the key file's own string escaping.
std::string QuotedExecArgument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The key file's escaping for string values; it applies on top of the Exec quoting.
std::string KeyFileString(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string AutostartFolder() {
  std::string home = UserConfigHome();
  return home.empty() ? std::string() : home + "/autostart";
}

bool WriteAtomically(const std::string& folder, const std::string& path, const std::string& text) {
  std::string temp = folder + "/.autostart-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text) && ::fchmod(fd, 0644) == 0;
  return CommitTemporary(fd, temp, path, ok);
}

}  // namespace

std::string DesktopEntryText(const std::string& name, const std::string& programPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         KeyFileString(name) +
         "\n"
         "Exec=" +
         KeyFileString(QuotedExecArgument(programPath)) +
         "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "Terminal=false\n";
}

AutostartEntry::AutostartEntry(std::string name, std::string programPath)
    : name_(std::move(name)), programPath_(std::move(programPath)) {}

std::string AutostartEntry::FilePath() const {
  std::string folder = AutostartFolder();
  return folder.empty() ? std::string() : folder + "/" + name_ + ".desktop";
}

bool AutostartEntry::Exists() const {
  // Opened for reading and writing, as an entry is only looked at in order to rewrite it;
  // a folder that cannot be opened so leaves the box as it is.
  if (!MakeFolders(AutostartFolder())) return false;
  struct stat st {};
  return ::lstat(FilePath().c_str(), &st) == 0;
}

void AutostartEntry::Write() const {
  const std::string folder = AutostartFolder();
  if (!MakeFolders(folder)) return;  // like a run list that cannot be opened: nothing to do
  if (!WriteAtomically(folder, FilePath(), DesktopEntryText(name_, programPath_)))
    throw AutostartError("Failed to set data for '" + name_ + "'");
}

void AutostartEntry::Remove() const {
  const std::string path = FilePath();
  if (!path.empty()) ::unlink(path.c_str());  // a missing entry or folder is no failure
}

}  // namespace printrelay
