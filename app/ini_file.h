#pragma once
// IniFile: the settings file "setting.ini" beside the executable. Every read and write is a
// separate access to the file; a write that cannot be made throws IniWriteError with
// "Unable to write to <full path>".
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/ini_rules.h"

namespace printrelay {

class IniWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  explicit IniFile(std::string path);  // touches no file

  const std::string& Path() const { return path_; }
  // Why the file's values cannot be used, e.g. "it is a directory" or "it cannot be read
  // (Permission denied)"; empty for a file that reads as settings and for a missing file.
  // Every read of such a file gives the default.
  std::string Problem() const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  // "0x"/"0X" at the start of a value longer than two characters reads as "$"; a value that
  // is not integer text gives the default.
  std::int32_t ReadInteger(const std::string& section, const std::string& key,
                           std::int32_t defaultValue) const;
  // ReadIniEntries over the file; none for a file whose values cannot be used.
  std::vector<IniEntry> Entries(std::string_view sectionPrefix) const;
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, std::int32_t value);

 private:
  std::string path_;
};

}  // namespace printrelay
