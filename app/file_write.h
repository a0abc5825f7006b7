#pragma once
// Writing a file so that a full disk or a crash never leaves it cut off: the text goes into a
// temporary file beside the target, which then takes the target's place in one rename.
#include <string>
#include <string_view>

namespace printrelay {

// Writes all of text, going on after interrupted and short writes; false on any failure.
bool WriteAll(int fd, std::string_view text);

// Finishes a temporary file opened as fd at path temp: when ok, flushes it to disk, closes it
// and renames it over target; fd is closed in any case, and on failure temp is removed.
// Returns whether target now holds the new file.
bool CommitTemporary(int fd, const std::string& temp, const std::string& target, bool ok);

// mkdir -p, each missing folder created private to the user (0700); true when the folder
// exists afterwards and can be written.
bool MakeFolders(const std::string& folder);

}  // namespace printrelay
