#pragma once
// The CUPS queues a station has, as the settings file numbers them ([Printer] Index is a
// position in the list sorted by name): which one a new settings file names, and what the log
// says when the configured one is not usable.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "label/cups_connection.h"

namespace printrelay {

struct CupsQueues {
  std::vector<std::string> names;       // sorted as the program lists them
  std::optional<int> defaultPosition;   // CUPS's default destination among them
  bool reachable = true;                // false: no queues because CUPS did not answer
};

// Asks the CUPS server (each exchange under its time limit); a CUPS that cannot be reached has
// no queues.
CupsQueues ReadCupsQueues(const CupsEndpoint& server = {});

// The queue a settings file that printRelay writes itself starts with: CUPS's default
// destination, or the only queue when there is one; nothing when CUPS names neither.
std::optional<int> QueueForNewSettings(const CupsQueues& queues);

// The start-up log line when [Printer] Index=`index` of `settingsPath` selects no usable queue
// (`reason` is the printer's own message): the queues CUPS at `server` has, by their numbers,
// and the setting to change.
std::string NoUsablePrinterLine(const std::string& settingsPath, int index, std::string_view reason,
                                const CupsQueues& queues, const std::string& server);

}  // namespace printrelay
