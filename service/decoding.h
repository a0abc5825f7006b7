#pragma once
// The three decoders a request field passes through. All work on 8-bit texts.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace printrelay {

// First-stage decoding, applied by the server to the request path and to every parameter:
// "+" becomes a space, "%" with one or two hexadecimal digits of value 1..255 becomes that
// byte; any other escape vanishes together with the bytes it consumed. Never fails.
std::string DecodeParamText(std::string_view text);

// A malformed escape met by DecodeFormText; what() is the text sent back to the client.
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(std::string message)
      : std::runtime_error(message), message_(std::move(message)) {}
  // The whole message. It quotes request bytes, which may include a NUL, where what() ends.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Second-stage decoding of the free-text fields: "+" -> space, "%%" -> "%", "%XX" -> byte
// (including 0). Throws DecodeError with
//   "Error decoding URL style (%XX) encoded string at position N"  (cut-off escape), or
//   "Invalid URL encoded character (%ab) at position N"            (non-hex escape),
// N being the 1-based byte position of the offending "%".
std::string DecodeFormText(std::string_view text);

// UTF-8 (by the service's own lenient rules: two- and three-byte forms only, over-long forms
// accepted) to code page 936. A cut-off or broken sequence empties the whole text; a
// character code page 936 lacks becomes "?". Never fails.
std::string Utf8ToLocalText(std::string_view text);

}  // namespace printrelay
