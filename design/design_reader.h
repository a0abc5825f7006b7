#pragma once
// Reading a gLabels 3 document (plain or gzip-compressed XML) into a Design. Everything the
// station cannot draw as the designer drew it is refused here, with a message naming the file
// and the object, so a label is never printed with a part left out or drawn as something else.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "design/design.h"

namespace printrelay::design {

class DesignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// fileName only names the document in messages ("shipping.glabels: …").
Design ReadDesign(std::string_view bytes, std::string_view fileName);

// A gLabels length ("12.5mm", "1in", "3pt", "2cm", "1pc", or a bare number of points) in
// points; nothing for anything else.
std::optional<double> LengthInPoints(std::string_view text);

// "${Name}" in a text becomes a field piece; everything else stays literal.
TextPieces SplitFields(std::string_view text);

// The names of the merge fields the design fills (in texts, barcode data and pictures named by
// a field), each once, in the order the design first uses them.
std::vector<std::string> MergeFieldNames(const Design& design);

// The bytes of a gzip stream inflated (at most maxBytes of them); bytes that are not gzip are
// returned as they are. Throws DesignError for a damaged or oversized stream.
std::string InflateIfGzip(std::string_view bytes, std::size_t maxBytes);

}  // namespace printrelay::design
