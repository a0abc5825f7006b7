#pragma once
// Tells a supervising systemd how the station is: ready once it serves, the printer's state,
// stopping, and a watchdog ping from the main thread's event loop, by systemd's notify
// datagrams. Without NOTIFY_SOCKET nothing is sent and nothing changes.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "job/cups_states.h"

namespace printrelay {

// NOTIFY_SOCKET as a socket address: a path, or "@name" for the abstract namespace (sent with
// a leading NUL). Nullopt for a value that is neither, or too long for a unix address.
std::optional<std::string> NotifySocketAddress(std::string_view value);
// How often to ping: half of WATCHDOG_USEC, when the watchdog is meant for this process
// (WATCHDOG_PID absent or equal to `ownPid`); nullopt when there is no watchdog.
std::optional<std::chrono::milliseconds> WatchdogPingEvery(std::string_view watchdogUsec,
                                                           std::string_view watchdogPid,
                                                           long ownPid);
// STATUS= text for the printer as the watch last read it, one line of UTF-8:
// "printer Label: idle", "printer Label: stopped (paused)", "printer Label: cannot be read: …".
std::string PrinterStatusText(const PrinterState& printer);

class ServiceManager : public QObject {
  Q_OBJECT
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of this process.
  explicit ServiceManager(QObject* parent = nullptr);
  ~ServiceManager() override;

  bool Supervised() const { return socket_ >= 0; }
  // READY=1 with a status line; starts the watchdog pings on the calling (main) thread.
  void Ready(const std::string& status);
  void Status(const std::string& status);
  void Stopping();

 private:
  void Send(const std::string& message);

  int socket_ = -1;
  std::string address_;
  QTimer watchdog_;
  std::optional<std::chrono::milliseconds> pingEvery_;
  std::string lastStatus_;
};

}  // namespace printrelay
