// The design reader over any bytes, plain or gzip: a Design or a DesignError, never a crash,
// a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "design/design_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)printrelay::design::ReadDesign(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.glabels");
  } catch (const printrelay::design::DesignError&) {
  }
  return 0;
}
