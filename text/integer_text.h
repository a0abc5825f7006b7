#pragma once
// The one rule by which printRelay turns a text into a 32-bit integer: the settings file's
// "Index", the listening port, the port typed into the window and a batch's piece total
// all go through it, so they accept exactly the same texts.
//
// Accepted: leading spaces (code 32 only), one optional "+" or "-", then decimal digits or
// a hexadecimal prefix ("$", "x", "X", "0x", "0X") followed by hexadecimal digits. Nothing
// may follow the digits. Decimal values must fit in int32; hexadecimal values may have up
// to eight significant digits and are read as a 32-bit two's-complement pattern, negated
// when "-" precedes them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace printrelay {

std::optional<std::int32_t> ParseIntegerText(std::string_view text);

inline bool IsIntegerText(std::string_view text) { return ParseIntegerText(text).has_value(); }

}  // namespace printrelay
