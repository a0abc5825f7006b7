#pragma once
// Strict UTF-8, for texts that leave the program as UTF-8 (log lines, JSON replies) and must
// not pass on bytes that are not.
#include <cstddef>
#include <string_view>

namespace printrelay {

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of text
// (no over-long forms, no surrogates, nothing above U+10FFFF); 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text);

}  // namespace printrelay
