#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

namespace printrelay {
namespace {

int g_wakeWrite = -1;  // written from the signal handler: async-signal-safe write() only

void OnSignal(int signalNumber) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signalNumber);
  [[maybe_unused]] ssize_t n = ::write(g_wakeWrite, &byte, 1);  // full pipe: a wake-up is pending
  errno = savedErrno;
}

}  // namespace

void InstallQuitSignals(std::function<void()> onQuit) {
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
