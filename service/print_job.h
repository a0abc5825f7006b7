#pragma once
// One label's texts, as a value: read from a request, numbered for a batch, handed to the
// label routine. Free-text fields are code page 936; OrderNo, SumPcs and CurPcs are the bytes
// received after the first decoding.
#include <string>

namespace printrelay {

struct PrintJobRecord {
  std::string Supplier, Code, Member, OrderNo, Addr, Area, SumPcs, CurPcs;
};

}  // namespace printrelay
