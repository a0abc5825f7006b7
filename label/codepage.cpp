#include "label/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace printrelay {
namespace {

// glibc's GBK already reads 0x80 as the euro sign, as Windows code page 936 does.
constexpr const char* kLocalCharset = "GBK";

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error(std::string("No converter from ") + from + " to " + to);
    }
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts as much of [in, in + inLeft) as it can; returns the errno that stopped it
  // (0 when all was converted). in and inLeft are advanced past what was read.
  int Convert(const char*& in, size_t& inLeft, std::string& out) {
    char buffer[1024];
    while (inLeft > 0) {
      char* outPtr = buffer;
      size_t outLeft = sizeof buffer;
      char* inPtr = const_cast<char*>(in);
      const size_t rc = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
      const int error = rc == static_cast<size_t>(-1) ? errno : 0;
      in = inPtr;
      out.append(buffer, outPtr - buffer);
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
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

QString LocalToUnicode(std::string_view local) {
  Converter converter("UTF-8", kLocalCharset);
  std::string utf8;
  utf8.reserve(local.size() * 3 / 2);
  const char* in = local.data();
  size_t left = local.size();
  while (left > 0) {
    if (converter.Convert(in, left, utf8) == 0) break;
    // A byte that does not start a readable character stands for itself as U+FFFD; the
    // bytes after it are read afresh, so one bad byte never swallows a good character.
    utf8 += "\xEF\xBF\xBD";
    ++in;
    --left;
  }
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string UnicodeToLocal(const QString& text) {
  Converter converter(kLocalCharset, "UTF-8");
  const QByteArray utf8 = text.toUtf8();
  std::string local;
  local.reserve(utf8.size());
  const char* in = utf8.constData();
  size_t left = static_cast<size_t>(utf8.size());
  while (left > 0) {
    if (converter.Convert(in, left, local) == 0) break;
    local += '?';
    const size_t skip = std::min(left, Utf8SequenceLength(static_cast<unsigned char>(*in)));
    in += skip;
    left -= skip;
  }
  return local;
}

}  // namespace printrelay
