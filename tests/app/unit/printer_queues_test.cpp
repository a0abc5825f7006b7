#include "app/printer_queues.h"

#include <gtest/gtest.h>

namespace printrelay {
namespace {

TEST(PrinterQueues, ANewSettingsFileNamesTheDefaultOrTheOnlyQueue) {
  struct Row {
    const char* name;
    CupsQueues queues;
    std::optional<int> chosen;
  };
  const Row rows[] = {
      {"one queue, the default", {{"Label"}, 0}, 0},
      {"one queue, no default", {{"Label"}, std::nullopt}, 0},
      {"the default among several", {{"A4", "Label", "Office"}, 1}, 1},
      {"the first queue the default", {{"Label", "Office"}, 0}, 0},
      {"several and no default: the designed default", {{"A4", "Label"}, std::nullopt}, std::nullopt},
      {"no queue", {{}, std::nullopt}, std::nullopt},
      {"a default not in the list", {{"A4", "Label"}, 5}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(QueueForNewSettings(row.queues), row.chosen);
  }
}

TEST(PrinterQueues, TheStartUpLineNamesTheQueuesAndTheSetting) {
  const std::string file = "/home/op/.config/printRelay/setting.ini";
  struct Row {
    const char* name;
    CupsQueues queues;
    std::string line;
  };
  const std::string start = "no usable printer: [Printer] Index=1 in " + file +
                            " (Printer index out of range); CUPS at localhost:631 has ";
  const Row rows[] = {
      {"one queue",
       {{"Label"}, 0},
       start + "1 queue: 0 Label (default); set [Printer] Index to the number of the label "
               "printer's queue"},
      {"two queues, no default",
       {{"A4", "Label"}, std::nullopt},
       start + "2 queues: 0 A4, 1 Label; set [Printer] Index to the number of the label "
               "printer's queue"},
      {"no queue",
       {{}, std::nullopt},
       start + "no queue: add the printer to CUPS, then set [Printer] Index to its number"},
      {"CUPS not answering",
       {{}, std::nullopt, false},
       "no usable printer: [Printer] Index=1 in " + file +
           " (Printer index out of range); CUPS at localhost:631 cannot be reached: start CUPS "
           "(or set [Printer] CupsServer), then check [Printer] Index"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NoUsablePrinterLine(file, 1, "Printer index out of range", row.queues,
                                  "localhost:631"),
              row.line);
  }
}

}  // namespace
}  // namespace printrelay
