#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  // The print dialog needs widgets, the page needs fonts; neither needs a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
