#pragma once
// SIGTERM, SIGINT and SIGHUP end the program the way its close button does: the signal only
// wakes the main loop, and onQuit runs there as an ordinary event.
#include <chrono>
#include <functional>

namespace printrelay {

// Call once on the main thread, after the QApplication exists. onSignal, when given, runs in
// the signal handler itself (async-signal-safe work only): it can free a main thread that
// waits for something the end of the process makes pointless.
//
// Whatever the main thread is doing, the process ends: when it has not begun its shutdown
// (QuitStarted) kLastResortExit after the first signal, the process exits at once with
// status 1.
void InstallQuitSignals(std::function<void()> onQuit, void (*onSignal)() = nullptr);
// Called on the main thread as its orderly shutdown begins; that shutdown ends by itself.
void QuitStarted();
inline constexpr std::chrono::milliseconds kLastResortExit{5000};

}  // namespace printrelay
