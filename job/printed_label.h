#pragma once
// Where CUPS took a label: its job id on a queue.
#include <string>

namespace printrelay {

struct PrintedLabel {
  int jobId = 0;
  std::string queue;
};

}  // namespace printrelay
