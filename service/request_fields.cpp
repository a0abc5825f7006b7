/*
 * Turns the raw query or form body of a request into the texts a label is printed from. Text is
 * chosen first, then cut at "&" and decoded once into "name=value" entries, and the readers look
 * fields up in that list by name. Free-text fields are decoded a second time and converted to the
 * local code page. Nothing is kept between calls, and decoding failures are left to the caller.
 */
#include "service/request_fields.h"

#include <algorithm>

#include "service/decoding.h"
#include "text/blanks.h"
#include "text/text_case.h"

namespace printrelay {

std::string ChooseParamText(std::string_view contentType, std::string_view query,
                            std::string_view body) {
  constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
  // The whole value is compared, so a type followed by "; charset=utf-8" does not match and the
  // body is ignored.
  if (!EqualsIgnoringCase(TrimBlanks(contentType), kFormContentType)) return std::string(query);
  if (query.empty()) return std::string(body);
  if (body.empty()) return std::string(query);
  std::string text;
  text.reserve(body.size() + 2 + query.size());
  // Only "&" cuts pieces later, so body "a=1" and query "b=2" form the single piece "a=1\r\nb=2".
  text.append(body).append("\r\n").append(query);
  return text;
}

std::vector<std::string> BuildParamList(std::string_view paramText) {
  std::vector<std::string> params;
  if (paramText.empty()) return params;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = paramText.find('&', start);
    // Without a further "&", amp is npos and substr clamps the count to the end of the text.
    // "a=1&" yields a second, empty entry.
    params.push_back(DecodeParamText(paramText.substr(start, amp - start)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

bool FieldHadEscapedNul(std::string_view paramText, std::string_view name) {
  std::size_t start = 0;
  while (start <= paramText.size()) {
    // Clamping to the size makes the last piece set start to size + 1, which ends the loop.
    const std::size_t amp = std::min(paramText.find('&', start), paramText.size());
    const std::string_view raw = paramText.substr(start, amp - start);
    const std::string entry = DecodeParamText(raw);
    const std::size_t equals = entry.find('=');
    // Names are compared decoded, as LookupField does, so both settle on the same entry; the
    // search itself needs the raw piece.
    if (equals != std::string::npos &&
        EqualsIgnoringCase(std::string_view(entry).substr(0, equals), name))
      return raw.find("%00") != std::string_view::npos;
    start = amp + 1;
  }
  return false;
}

std::string LookupField(const std::vector<std::string>& params, std::string_view name) {
  for (const std::string& entry : params) {
    const std::size_t equals = entry.find('=');
    // An entry without "=" counts as absent, and the caller cannot tell absent from empty.
    if (equals == std::string::npos) continue;
    if (EqualsIgnoringCase(std::string_view(entry).substr(0, equals), name)) {
      return entry.substr(equals + 1);
    }
  }
  return {};
}

namespace {

std::string ReadFreeText(const std::vector<std::string>& params, std::string_view name) {
  return Utf8ToLocalText(DecodeFormText(LookupField(params, name)));
}

}  // namespace

PrintJobRecord ReadPrintFields(const std::vector<std::string>& params, bool withCurPcs) {
  // The order matters: the first field that fails to decode decides the error reply.
  PrintJobRecord fields;
  fields.Supplier = ReadFreeText(params, "Supplier");
  fields.Code = ReadFreeText(params, "Code");
  fields.Member = ReadFreeText(params, "Member");
  fields.OrderNo = LookupField(params, "OrderNO");
  fields.Addr = ReadFreeText(params, "Addr");
  fields.Area = ReadFreeText(params, "Area");
  fields.SumPcs = LookupField(params, "SumPcs");
  if (withCurPcs) fields.CurPcs = LookupField(params, "CurPcs");
  // Decoded twice like free text, but not converted to the code page.
  fields.Printer = DecodeFormText(LookupField(params, "Printer"));
  return fields;
}

std::vector<ExtraField> ReadExtraFields(const std::vector<std::string>& params,
                                        const std::vector<std::string>& names) {
  static constexpr std::string_view kNotExtra[] = {
      "Supplier", "Code", "Member", "OrderNO", "Addr", "Area", "SumPcs", "CurPcs", "Token"};
  std::vector<ExtraField> extra;
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    if (name.empty() ||
        std::any_of(std::begin(kNotExtra), std::end(kNotExtra),
                    [&](std::string_view own) { return EqualsIgnoringCase(own, name); }))
      continue;
    std::string folded = AsciiLowered(name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    // Noted before the value is read, so a repeated name is skipped even when its value was empty.
    seen.push_back(std::move(folded));
    std::string value = ReadFreeText(params, name);
    if (!value.empty()) extra.push_back({name, std::move(value)});
  }
  // Folded names are unique here, so no ties arise and the result does not depend on the order of
  // names.
  std::sort(extra.begin(), extra.end(), [&](const ExtraField& a, const ExtraField& b) {
    return AsciiLowered(a.name) < AsciiLowered(b.name);
  });
  return extra;
}

}  // namespace printrelay
