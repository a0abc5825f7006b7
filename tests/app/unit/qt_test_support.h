#pragma once
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace printrelay::testing {

// Handles events on this (the main) thread until done() holds; the limit only proves that
// the test ends, it is no speed target.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace printrelay::testing
