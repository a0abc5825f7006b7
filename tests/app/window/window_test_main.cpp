#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "app/main_thread_call.h"
#include "label/fonts.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // No CUPS server is reachable: the tests never see the machine's own printers.
  setenv("CUPS_SERVER", "/nonexistent/printrelay-tests/cups.sock", 1);
  setenv("CUPS_SERVERROOT", "/nonexistent/printrelay-tests", 1);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  printrelay::InstallFontSubstitutions();
  printrelay::InstallMainThreadCalls();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
