#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  // Widgets and fonts need an application, never a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
