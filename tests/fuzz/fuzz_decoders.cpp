// The three field decoders and the integer text rule on arbitrary bytes: none may crash, and
// the decoders never grow a text beyond what its bytes allow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/decoding.h"
#include "text/integer_text.h"

using namespace printrelay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string param = DecodeParamText(text);
  if (param.size() > text.size()) std::abort();

  try {
    const std::string form = DecodeFormText(text);
    if (form.size() > text.size()) std::abort();
  } catch (const DecodeError& e) {
    const std::string_view message = e.message();
    if (message.find(" at position ") == std::string_view::npos) std::abort();
  }

  // Each 16-bit unit takes at least one input byte and gives at most two output bytes.
  const std::string local = Utf8ToLocalText(text);
  if (local.size() > 2 * text.size()) std::abort();

  (void)ParseIntegerText(text);
  return 0;
}
