#include "text/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace printrelay {
namespace {

constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kDefaultCharacter = "?";

// One iconv descriptor in one direction. A descriptor must not be shared between threads and
// opening one per call would dominate the cost of a short text, so each thread keeps its own.
// A descriptor that cannot be opened (a system without the code page) is remembered as
// missing: the conversions then fall back to ASCII instead of failing, since they are also
// used to show an error.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (Usable()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [in, in + inLeft) as it can; returns the errno that stopped it
  // (0 when all was converted). in and inLeft are advanced past what was read.
  int Convert(const char*& in, std::size_t& inLeft, std::string& out) {
    char buffer[1024];
    while (inLeft > 0) {
      char* outPtr = buffer;
      std::size_t outLeft = sizeof buffer;
      char* inPtr = const_cast<char*>(in);
      const std::size_t rc = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
      const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
      in = inPtr;
      out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
      if (error != 0 && error != E2BIG) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        return error;
      }
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

// Length of the UTF-8 sequence that starts with lead (1 for a stray byte).
std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Converts the whole text. Where the converter stops (or is missing and the byte is not
// ASCII), the replacement goes in for the unreadable piece, skipLength bytes long, and the
// bytes after it are read afresh, so one bad piece never swallows a good character.
std::string ConvertNeverFailing(Converter& converter, std::string_view text,
                                std::string_view replacement,
                                std::size_t (*skipLength)(unsigned char lead)) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  const char* in = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    if (converter.Usable()) {
      if (converter.Convert(in, left, out) == 0) break;
    } else if (static_cast<unsigned char>(*in) < 0x80) {
      out += *in++;
      --left;
      continue;
    }
    out += replacement;
    const std::size_t skip = std::min(left, skipLength(static_cast<unsigned char>(*in)));
    in += skip;
    left -= skip;
  }
  return out;
}

}  // namespace

std::string LocalToUtf8(std::string_view local) {
  thread_local Converter converter("UTF-8", kLocalCodePage);
  // A byte that does not start a readable character stands for itself as U+FFFD.
  return ConvertNeverFailing(converter, local, kReplacementCharacterUtf8,
                             [](unsigned char) -> std::size_t { return 1; });
}

std::string Utf8ToLocal(std::string_view utf8) {
  thread_local Converter converter(kLocalCodePage, "UTF-8");
  return ConvertNeverFailing(converter, utf8, kDefaultCharacter, Utf8SequenceLength);
}

}  // namespace printrelay
