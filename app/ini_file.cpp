#include "app/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/file_write.h"
#include "app/ini_rules.h"
#include "text/integer_text.h"

namespace printrelay {
namespace {

// The whole file, or nothing when it cannot be read (a missing file reads as empty); error
// says why.
std::optional<std::string> ReadWholeFile(const std::string& path, bool& missing,
                                         int* error = nullptr) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = (errno == ENOENT);
    if (error) *error = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A settings file that is a link is written where the link points, so the link survives.
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}

// Rewrites the file where it stands; for a writable file in a folder that takes no new files.
bool OverwriteInPlace(const std::string& target, const std::string& text) {
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

// Replaces the file in one step: a new file beside it, renamed over the old one, so a full
// disk or a crash mid-write never leaves a cut-off settings file behind.
bool ReplaceFile(const std::string& path, const std::string& text) {
  const std::string target = ResolvedPath(path);
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return false;
  // A rename would replace a read-only file all the same: refuse what a plain write would.
  if (existed && ::access(target.c_str(), W_OK) != 0) return false;

  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    // An operator may grant write access to the settings file alone, in a folder that is
    // otherwise closed; that file can still be written, only not atomically.
    const int err = errno;
    return existed && (err == EACCES || err == EPERM) && OverwriteInPlace(target, text);
  }
  bool ok = WriteAll(fd, text);
  if (ok) {
    if (existed) {
      ok = ::fchmod(fd, old.st_mode & 07777) == 0;
      if (ok && ::fchown(fd, old.st_uid, old.st_gid) != 0) { /* keep our own owner */
      }
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      ok = ::fchmod(fd, 0666 & ~mask) == 0;
    }
  }
  return CommitTemporary(fd, temp, target, ok);
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::string IniFile::Problem() const {
  bool missing = false;
  int error = 0;
  const auto text = ReadWholeFile(path_, missing, &error);
  if (missing) return {};
  if (!text) {
    if (error == EISDIR) return "it is a directory";
    return std::string("it cannot be read (") + std::strerror(error) + ")";
  }
  if (!IsIniText(*text)) return "it holds binary data, not settings text";
  return {};
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
  bool missing = false;
  auto text = ReadWholeFile(path_, missing);
  if (!text || !IsIniText(*text)) return defaultValue;
  auto value = ReadIniValue(*text, section, key);
  return value ? *value : defaultValue;
}

std::int32_t IniFile::ReadInteger(const std::string& section, const std::string& key,
                                  std::int32_t defaultValue) const {
  // The integer text reads "0x1F" as hexadecimal itself: settings files written by hand use
  // it.
  return ParseIntegerText(ReadString(section, key, "")).value_or(defaultValue);
}

std::vector<IniEntry> IniFile::Entries(std::string_view sectionPrefix) const {
  bool missing = false;
  auto text = ReadWholeFile(path_, missing);
  if (!text || !IsIniText(*text)) return {};
  return ReadIniEntries(*text, sectionPrefix);
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  bool missing = false;
  auto text = ReadWholeFile(path_, missing);
  if (!text && !missing) throw IniWriteError("Unable to write to " + path_);
  std::string updated = WriteIniValue(text ? *text : std::string(), section, key, value);
  if (!ReplaceFile(path_, updated)) throw IniWriteError("Unable to write to " + path_);
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

}  // namespace printrelay
