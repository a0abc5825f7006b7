#pragma once
// The tests read printer jobs back with the same decoders the simulated network printer uses.
#include "languages/label_decoders.h"

namespace printrelay::testing {

using printrelay::DecodeEpl;
using printrelay::DecodeTspl;
using printrelay::DecodeZpl;

}  // namespace printrelay::testing
