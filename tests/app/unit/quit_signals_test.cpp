#include "app/quit_signals.h"

#include <QApplication>
#include <QThread>
#include <csignal>

#include <gtest/gtest.h>

#include "qt_test_support.h"

namespace printrelay {
namespace {

TEST(QuitSignals, EachSignalRunsTheCallbackOnTheMainThread) {
  int calls = 0;
  bool allOnMain = true;
  InstallQuitSignals([&] {
    ++calls;
    allOnMain = allOnMain && QThread::currentThread() == qApp->thread();
  });
  int expected = 0;
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(std::raise(signalNumber), 0);
    ++expected;
    ASSERT_TRUE(printrelay::testing::PumpUntil([&] { return calls >= expected; }))
        << "signal " << signalNumber;
  }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(allOnMain);
  // The main loop answered: as the program does now, begin the shutdown, which stands the
  // last-resort exit down (it would end this test process otherwise).
  QuitStarted();
}

}  // namespace
}  // namespace printrelay
