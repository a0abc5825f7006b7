#pragma once
// One label's fields, as a value: read from a request, numbered for a batch, made into a
// label. Free-text fields are code page 936; OrderNo, SumPcs and CurPcs are the bytes
// received after the first decoding.
#include <string>

namespace printrelay {

struct PrintJobRecord {
  std::string Supplier, Code, Member, OrderNo, Addr, Area, SumPcs, CurPcs;
  // The CUPS queue the request named; empty: the selected queue.
  std::string Printer;
};

}  // namespace printrelay
