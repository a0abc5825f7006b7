#pragma once
// One label's fields, as a value: read from a request, numbered for a batch, made into a
// label. Free-text fields are code page 936; OrderNo, SumPcs and CurPcs are the bytes
// received after the first decoding.
#include <string>
#include <vector>

namespace printrelay {

// A parameter a label design names as a merge field beyond the eight, read as free text.
struct ExtraField {
  std::string name;   // as the design spells it
  std::string value;  // code page 936, never empty
  bool operator==(const ExtraField&) const = default;
};

struct PrintJobRecord {
  std::string Supplier, Code, Member, OrderNo, Addr, Area, SumPcs, CurPcs;
  // The CUPS queue the request named; empty: the selected queue.
  std::string Printer;
  // The design's other merge fields the request gave a value, ordered by name in lower case:
  // a request for the built-in label has none, so its record and digest are as they always
  // were.
  std::vector<ExtraField> Extra;
};

}  // namespace printrelay
