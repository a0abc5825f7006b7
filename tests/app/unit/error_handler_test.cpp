#include "app/error_handler.h"

#include <QApplication>
#include <stdexcept>

#include <gtest/gtest.h>

namespace printrelay {
namespace {

// Offscreen nobody could close a modal box: the message goes to standard error and the call
// returns.
TEST(ShowDefaultError, HeadlessWritesTheMessageAsUtf8AndReturns) {
  ASSERT_EQ(QApplication::platformName(), "offscreen");
  ::testing::internal::CaptureStderr();
  ShowDefaultError(nullptr, std::string("Printer index out of range"));
  ShowDefaultError(nullptr, std::runtime_error("\xB4\xF2\xD3\xA1\xCA\xA7\xB0\xDC"));  // 打印失败
  ShowDefaultError(nullptr, std::string("Failed to set data for 'vnkprint'"));
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Printer index out of range.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\xE6\x89\x93\xE5\x8D\xB0\xE5\xA4\xB1\xE8\xB4\xA5.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Failed to set data for 'vnkprint'\n"), std::string::npos) << out;
  EXPECT_EQ(QApplication::topLevelWidgets().size(), 0);
}

}  // namespace
}  // namespace printrelay
