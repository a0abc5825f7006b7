#pragma once
// SIGTERM, SIGINT and SIGHUP end the program the way its close button does: the signal only
// wakes the main loop, and onQuit runs there as an ordinary event.
#include <functional>

namespace printrelay {

// Call once on the main thread, after the QApplication exists.
void InstallQuitSignals(std::function<void()> onQuit);

}  // namespace printrelay
