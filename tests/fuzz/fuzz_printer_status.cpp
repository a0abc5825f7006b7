// A printer's status reply read from arbitrary bytes in each language: no crash, a complete
// reply never claims more bytes than it was given, and a malformed one always says why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "languages/printer_status.h"

using namespace printrelay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (PrinterLanguage language :
       {PrinterLanguage::Zpl, PrinterLanguage::Tspl, PrinterLanguage::Epl}) {
    const PrinterStatusReading reading = ReadStatusReply(language, bytes);
    switch (reading.state) {
      case StatusReplyState::Complete:
        if (reading.length == 0 || reading.length > bytes.size()) std::abort();
        (void)Trouble(reading.status);
        (void)LabelsOut(reading.status);
        break;
      case StatusReplyState::Malformed:
        if (reading.error.empty()) std::abort();
        break;
      case StatusReplyState::Incomplete:
        break;
    }
  }
  return 0;
}
