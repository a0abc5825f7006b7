// Parameter text choice, list building and the reading of the print fields. The input is cut
// at its first two NUL bytes into content type, query and body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/decoding.h"
#include "service/request_fields.h"

using namespace printrelay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const std::size_t cut = rest.find('\0');
    parts[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  parts[2] = rest;

  const std::vector<std::string> params =
      BuildParamList(ChooseParamText(parts[0], parts[1], parts[2]));
  for (const char* name :
       {"Supplier", "Code", "Member", "OrderNO", "Addr", "Area", "SumPcs", "CurPcs"}) {
    (void)LookupField(params, name);
  }
  for (bool withCurPcs : {true, false}) {
    try {
      (void)ReadPrintFields(params, withCurPcs);
    } catch (const DecodeError&) {
    }
  }
  return 0;
}
