#pragma once
// From a request's query or form body to the label fields.
#include <string>
#include <string_view>
#include <vector>

#include "job/print_job.h"

namespace printrelay {

// Picks the text parameters are read from: the form body (with the query appended after
// CRLF) only for a Content-Type of exactly "application/x-www-form-urlencoded", else the
// query alone.
std::string ChooseParamText(std::string_view contentType, std::string_view query,
                            std::string_view body);

// Cuts at every "&" and decodes each piece with DecodeParamText; empty text, empty list.
std::vector<std::string> BuildParamList(std::string_view paramText);

// The value after the first "=" of the first entry whose name matches without regard to
// letter case; empty when none does.
std::string LookupField(const std::vector<std::string>& params, std::string_view name);

// Whether the first entry of the parameter text (as ChooseParamText picks it, before any
// decoding) whose name matches held an escaped NUL ("%00"), which the first decoding drops:
// an id or a token with one is no other name for the text without it.
bool FieldHadEscapedNul(std::string_view paramText, std::string_view name);

// Reads the fields in the service's fixed order (Supplier, Code, Member, OrderNO, Addr, Area,
// SumPcs and, when withCurPcs, CurPcs). The first DecodeError ends the reading.
PrintJobRecord ReadPrintFields(const std::vector<std::string>& params, bool withCurPcs);

// The merge fields a label design names beyond the eight, read as the free-text fields are
// (letter case aside, through the code page), in the order of `names`; the first DecodeError
// ends the reading. Left out: the eight, a name given twice, Token (a secret is never printed
// nor kept), and every name the request gives no value. Ordered by name in lower case.
std::vector<ExtraField> ReadExtraFields(const std::vector<std::string>& params,
                                        const std::vector<std::string>& names);

}  // namespace printrelay
