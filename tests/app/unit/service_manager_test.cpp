// What systemd is told: where its notify socket is, how often the watchdog wants a ping, and
// the printer's state as one status line.
#include "app/service_manager.h"

#include <gtest/gtest.h>

namespace printrelay {
namespace {

using std::chrono::milliseconds;

TEST(ServiceManager, NotifySocketAddress) {
  struct Row {
    const char* value;
    std::optional<std::string> address;
  };
  const Row rows[] = {
      {"/run/user/1000/systemd/notify", std::string("/run/user/1000/systemd/notify")},
      {"@/org/freedesktop/systemd1/notify", std::string("\0/org/freedesktop/systemd1/notify", 33)},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"relative/path", std::nullopt},
      {"vsock:2:1234", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(NotifySocketAddress(row.value), row.address) << row.value;
  EXPECT_EQ(NotifySocketAddress("/" + std::string(200, 'a')), std::nullopt) << "longer than sun_path";
}

TEST(ServiceManager, WatchdogPingEvery) {
  struct Row {
    const char* usec;
    const char* pid;
    std::optional<milliseconds> every;
  };
  const Row rows[] = {
      {"30000000", "", milliseconds(15000)},
      {"30000000", "4242", milliseconds(15000)},  // meant for this process
      {"30000000", "4243", std::nullopt},         // meant for another one (a parent's)
      {"1500", "", milliseconds(1)},              // never a spinning timer
      {"0", "", std::nullopt},
      {"", "", std::nullopt},
      {"30s", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"30000000", "x", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(WatchdogPingEvery(row.usec, row.pid, 4242), row.every) << row.usec << " " << row.pid;
}

TEST(ServiceManager, PrinterStatusText) {
  struct Row {
    PrinterState printer;
    const char* text;
  };
  const Row rows[] = {
      {PrinterState{}, "no printer selected"},
      {PrinterState{"Label", "idle", {}, "", true, ""}, "printer Label: idle"},
      {PrinterState{"Label", "stopped", {"paused"}, "", true, ""}, "printer Label: stopped (paused)"},
      {PrinterState{"Label", "idle", {}, "", false, ""}, "printer Label: not accepting jobs"},
      {PrinterState{"Label", "", {}, "", false, "CUPS is not reachable\nat localhost:631"},
       "printer Label: cannot be read: CUPS is not reachable"},
  };
  for (const Row& row : rows) EXPECT_EQ(PrinterStatusText(row.printer), row.text);
}

}  // namespace
}  // namespace printrelay
