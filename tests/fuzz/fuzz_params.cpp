// Parameter text choice, list building and the reading of the print fields and a design's
// other fields. The input is cut
// at its first two NUL bytes into content type, query and body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "service/decoding.h"
#include "service/request_fields.h"

using namespace printrelay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::SplitRequestInput(data, size);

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
  // A design's other fields, named by the parameters' own names as a design could name them.
  std::vector<std::string> names;
  for (const std::string& entry : params) names.push_back(entry.substr(0, entry.find('=')));
  try {
    (void)ReadExtraFields(params, names);
  } catch (const DecodeError&) {
  }
  return 0;
}
