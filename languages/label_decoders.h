#pragma once
// Printer jobs read back into the picture a printer would print: what CUPS's label drivers
// send and what printRelay sends without a driver, so both can be checked like the page, and
// so the simulated network printer can keep what it printed as a picture. Plain C++.
#include <stdexcept>
#include <string_view>

#include "label/mono_picture.h"

namespace printrelay {

// Each graphic of the job placed where the job puts it (its field origin or its x, y), on a
// white picture just large enough to hold all of them. Throws std::runtime_error when the job
// is cut off or says one thing and sends another.
//
// ZPL: ^GFA fields, and ~DG graphics recalled by ^XG; hex with ZPL's compression.
MonoPicture DecodeZpl(std::string_view job);
// EPL: GW graphics, data after a comma or on the next line; a clear bit is a black dot.
MonoPicture DecodeEpl(std::string_view job);
// TSPL: BITMAP graphics; a clear bit is a black dot.
MonoPicture DecodeTspl(std::string_view job);

}  // namespace printrelay
