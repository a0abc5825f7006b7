#pragma once
// The settings file's rules over its text, with no file access: section and key names match
// without regard to letter case, values lose surrounding blanks and one pair of quotes and
// are cut to 2047 characters; a write replaces the key in place or adds it (and its section
// at the end), leaving every other line as it was.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printrelay {

inline constexpr std::size_t kMaxIniValueLength = 2047;

// Whether the text can be a settings file at all: a NUL byte never occurs in one (it marks
// binary data, or text in a wide encoding the rules do not read).
bool IsIniText(std::string_view fileText);

std::optional<std::string> ReadIniValue(std::string_view fileText, std::string_view section,
                                        std::string_view key);
// Every "key=value" line of the sections whose name starts with `prefix` (letter case aside),
// in file order, with its value read as ReadIniValue reads it and its line number (from 1),
// so a setting that is wrong can be named by its line.
struct IniEntry {
  std::string section;  // as written, without brackets
  std::string key;
  std::string value;
  std::size_t line = 0;
};
std::vector<IniEntry> ReadIniEntries(std::string_view fileText, std::string_view sectionPrefix);

std::string WriteIniValue(std::string_view fileText, std::string_view section,
                          std::string_view key, std::string_view value);

}  // namespace printrelay
