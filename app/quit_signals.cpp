#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <stdexcept>

#include "app/request_log.h"

namespace printrelay {
namespace {

// Written from the signal handler: async-signal-safe write() only.
int g_wakeWrite = -1;      // wakes the main loop
int g_watchdogWrite = -1;  // starts the last-resort clock
void (*g_onSignal)() = nullptr;
std::atomic<bool> g_quitStarted{false};

void OnSignal(int signalNumber) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signalNumber);
  // A full pipe means a wake-up is pending already.
  [[maybe_unused]] ssize_t n = ::write(g_wakeWrite, &byte, 1);
  n = ::write(g_watchdogWrite, &byte, 1);
  if (g_onSignal != nullptr) g_onSignal();
  errno = savedErrno;
}

// Waits for the first signal, then gives the main thread kLastResortExit to begin its
// shutdown. A main thread held inside a call that does not return would otherwise keep the
// process alive for as long as that call lasts, and a supervisor's stop would hang.
void Watchdog(int readEnd) {
  char byte;
  while (::read(readEnd, &byte, 1) < 0 && errno == EINTR) {
  }
  constexpr auto kStep = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0); waited < kLastResortExit; waited += kStep) {
    if (g_quitStarted) return;
    std::this_thread::sleep_for(kStep);
  }
  if (g_quitStarted) return;
  WriteLogLine("stopping: the main thread did not respond within " +
               std::to_string(kLastResortExit.count()) + " ms; ending at once");
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void QuitStarted() { g_quitStarted = true; }

void InstallQuitSignals(std::function<void()> onQuit, void (*onSignal)()) {
  int watchdogFds[2];
  if (::pipe2(watchdogFds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create the signal pipe");
  ::fcntl(watchdogFds[1], F_SETFL, O_NONBLOCK);
  g_watchdogWrite = watchdogFds[1];
  g_onSignal = onSignal;
  std::thread(Watchdog, watchdogFds[0]).detach();

  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error("Cannot create the signal pipe");
  g_wakeWrite = fds[1];
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readEnd = fds[0], onQuit] {
    char buffer[64];
    while (::read(readEnd, buffer, sizeof buffer) > 0) {
    }
    if (onQuit) onQuit();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace printrelay
