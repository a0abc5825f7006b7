// One QApplication for every test of this executable, on the offscreen platform.
#include <QApplication>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/main_thread_call.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  printrelay::InstallMainThreadCalls();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
