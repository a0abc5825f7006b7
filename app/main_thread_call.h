#pragma once
// Running a routine on the Qt main thread from any thread and waiting for it.
#include <cstddef>
#include <functional>

namespace printrelay {

// Call once on the main thread, after the QApplication exists.
void InstallMainThreadCalls();
// Runs routine on the main thread (at once when called there) and blocks until it has
// finished; its exception is raised again here. Calls run one at a time in the order queued,
// also while a modal dialog or message box is open. Once the main loop has ended (see
// ShutDownMainThreadCalls) every pending and later call fails instead of running.
void RunOnMainThread(const std::function<void()>& routine);
// Called on the main thread when its loop has ended: fails every call still waiting.
void ShutDownMainThreadCalls();
// Calls queued and not yet started (for diagnostics and tests).
std::size_t PendingMainThreadCalls();

}  // namespace printrelay
