#include "service/decoding.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/code_page.h"
#include "text/text_case.h"

namespace printrelay {

std::string DecodeParamText(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == '+') {
      result += ' ';
      continue;
    }
    if (c != '%') {
      result += c;
      continue;
    }
    // The escape is whatever one or two bytes follow; they are consumed even when they do
    // not make a byte. A "+" in an escape is no hexadecimal digit, as a space would not be.
    const std::size_t escapeLength = std::min<std::size_t>(2, text.size() - pos);
    int value = 0;
    bool valid = escapeLength > 0;
    for (std::size_t i = 0; i < escapeLength; ++i) {
      const int digit = HexDigitValue(text[pos + i]);
      if (digit < 0) valid = false;
      value = value * 16 + digit;
    }
    pos += escapeLength;
    if (valid && value >= 1 && value <= 255) result += static_cast<char>(value);
  }
  return result;
}

std::string DecodeFormText(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '+') {
      result += ' ';
      ++pos;
      continue;
    }
    if (c != '%') {
      result += c;
      ++pos;
      continue;
    }
    if (pos + 1 < text.size() && text[pos + 1] == '%') {
      result += '%';
      pos += 2;
      continue;
    }
    if (pos + 2 >= text.size()) {
      throw DecodeError("Error decoding URL style (%XX) encoded string at position " +
                        std::to_string(pos + 1));
    }
    const int high = HexDigitValue(text[pos + 1]);
    const int low = HexDigitValue(text[pos + 2]);
    if (high < 0 || low < 0) {
      throw DecodeError("Invalid URL encoded character (" + std::string(text.substr(pos, 3)) +
                        ") at position " + std::to_string(pos + 1));
    }
    result += static_cast<char>(high * 16 + low);
    pos += 3;
  }
  return result;
}

namespace {

// The service's own UTF-8 reading: two- and three-byte forms only, chosen by bits 7 and 5
// of the lead byte, with no check of over-long forms or surrogates. False when a sequence is
// cut off or a continuation byte is out of range.
bool DecodeLenientUtf8(std::string_view text, std::vector<std::uint16_t>& units) {
  units.reserve(text.size());
  std::size_t pos = 0;
  auto continuation = [&](std::size_t at, unsigned& bits) {
    if (at >= text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 || byte > 0xBF) return false;
    bits = byte & 0x3Fu;
    return true;
  };
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      units.push_back(lead);
      pos += 1;
    } else if ((lead & 0x20u) == 0) {
      unsigned second = 0;
      if (!continuation(pos + 1, second)) return false;
      units.push_back(static_cast<std::uint16_t>(((lead & 0x1Fu) << 6) | second));
      pos += 2;
    } else {
      unsigned second = 0, third = 0;
      if (!continuation(pos + 1, second) || !continuation(pos + 2, third)) return false;
      units.push_back(static_cast<std::uint16_t>(((lead & 0x0Fu) << 12) | (second << 6) | third));
      pos += 3;
    }
  }
  return true;
}

// One UTF-16 unit as proper UTF-8. A surrogate unit stands for no character of its own and
// becomes the default character "?" straight away.
void AppendUtf8(std::uint16_t unit, std::string& out) {
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xC0 | (unit >> 6));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else if (unit >= 0xD800 && unit <= 0xDFFF) {
    out += '?';
  } else {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
}

}  // namespace

std::string Utf8ToLocalText(std::string_view text) {
  std::vector<std::uint16_t> units;
  if (!DecodeLenientUtf8(text, units)) return {};
  // Read by the lenient rules, written again by the strict ones, so the code page converter
  // sees only well-formed characters; each one it lacks becomes "?".
  std::string utf8;
  utf8.reserve(text.size());
  for (std::uint16_t unit : units) AppendUtf8(unit, utf8);
  return Utf8ToLocal(utf8);
}

}  // namespace printrelay
