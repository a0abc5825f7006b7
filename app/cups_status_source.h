#pragma once
// The service's view of CUPS (job and queue states) wired to the label part's IPP reads.
#include <functional>
#include <string>

#include "service/job_state.h"

namespace printrelay {

// `selectedQueue` names the queue labels go to now (empty: none).
CupsStatus MakeCupsStatus(std::function<std::string()> selectedQueue);

}  // namespace printrelay
