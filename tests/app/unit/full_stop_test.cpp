#include <gtest/gtest.h>

#include "app/error_handler.h"

namespace printrelay {
namespace {

TEST(WithFullStop, Table) {
  struct Case {
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {"", ""},
      {"Printer index out of range", "Printer index out of range."},
      {"ends.", "ends."},
      {"ends ", "ends "},
      {"ends!", "ends!"},
      {"ends'", "ends'"},
      {"ends)", "ends)"},
      {"ends,", "ends,"},
      {"ends-", "ends-"},
      {"ends/", "ends/."},  // "/" is 0x2F, just above "."
      {"ends0", "ends0."},
      {"ends?", "ends?."},
      {"Unable to write to /x/setting.ini", "Unable to write to /x/setting.ini."},
      {"Failed to set data for 'vnkprint'", "Failed to set data for 'vnkprint'"},
      {"\xB4\xF2\xD3\xA1", "\xB4\xF2\xD3\xA1."},  // a double-byte character always gets one
      {"\xA3\xA1", "\xA3\xA1."},                  // even a full-width "!"
  };
  for (const Case& c : cases) EXPECT_EQ(WithFullStop(c.message), c.shown) << c.message;
}

}  // namespace
}  // namespace printrelay
