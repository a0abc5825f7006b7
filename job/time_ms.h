#pragma once
#include <cstdint>

namespace printrelay {

// Milliseconds since the Unix epoch.
using TimeMs = std::int64_t;

}  // namespace printrelay
