/*
 * Sends systemd's notify datagrams, set up from the process environment. The constructor checks
 * the socket name, opens one datagram socket and works out the ping interval; Ready, Status and
 * Stopping build messages that leave through Send. A negative socket_ means nobody supervises, and
 * Send then returns at once, so callers need no check. Ready starts the ping timer and Stopping
 * ends it.
 */
#include "app/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "app/request_log.h"
#include "service/job_state.h"

namespace printrelay {

namespace {

std::string_view EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The end check refuses trailing text, so "30s" gives nullopt, as do an empty text, a leading
// space and a number too large for the type.
template <typename Number>
std::optional<Number> WholeNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A STATUS= line ends at its first line break: a reason CUPS sends may hold one.
std::string OneLine(std::string text) {
  const std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

std::optional<std::string> NotifySocketAddress(std::string_view value) {
  constexpr std::size_t kPathRoom = sizeof(sockaddr_un::sun_path);
  // The longest value accepted is one byte short of sun_path, so Send can copy the address without
  // a check of its own. A bare "@" or "/" names nothing and is refused.
  if (value.size() < 2 || value.size() >= kPathRoom) return std::nullopt;
  if (value.front() == '@') return std::string(1, '\0') + std::string(value.substr(1));
  if (value.front() == '/') return std::string(value);
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> WatchdogPingEvery(std::string_view watchdogUsec,
                                                           std::string_view watchdogPid,
                                                           long ownPid) {
  // A WATCHDOG_PID that is not a number parses to nullopt, which differs from ownPid, so it turns
  // the pings off like another process's id.
  if (!watchdogPid.empty() && WholeNumber<long>(watchdogPid) != ownPid) return std::nullopt;
  const std::optional<unsigned long long> usec = WholeNumber<unsigned long long>(watchdogUsec);
  if (!usec || *usec == 0) return std::nullopt;
  // Half the limit, as systemd asks; never below a millisecond so the timer cannot spin.
  const auto every = std::chrono::milliseconds(*usec / 2000);
  // A limit of 30000000 gives 15000 ms; 1500 divides down to 0 and becomes 1 ms.
  return every.count() > 0 ? every : std::chrono::milliseconds(1);
}

std::string PrinterStatusText(const PrinterState& printer) {
  if (printer.queue.empty()) return "no printer selected";
  const std::string head = "printer " + printer.queue + ": ";
  if (printer.state.empty()) return OneLine(head + "cannot be read: " + printer.error);
  const std::string trouble = PrinterTrouble(printer);
  return OneLine(head + (trouble.empty() ? printer.state : trouble));
}

ServiceManager::ServiceManager(QObject* parent) : QObject(parent) {
  const std::string_view socketName = EnvironmentValue("NOTIFY_SOCKET");
  if (socketName.empty()) return;
  const std::optional<std::string> address = NotifySocketAddress(socketName);
  if (!address) {
    WriteLogLine("NOTIFY_SOCKET is not a unix socket address; systemd is not told the state");
    return;
  }
  address_ = *address;
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  pingEvery_ = WatchdogPingEvery(EnvironmentValue("WATCHDOG_USEC"),
                                 EnvironmentValue("WATCHDOG_PID"), static_cast<long>(::getpid()));
  watchdog_.setTimerType(Qt::PreciseTimer);
  // The timeout runs in this thread's event loop, so a blocked loop stops the pings and systemd
  // can notice the hang.
  connect(&watchdog_, &QTimer::timeout, this, [this] { Send("WATCHDOG=1"); });
}

ServiceManager::~ServiceManager() {
  if (socket_ >= 0) ::close(socket_);
}

void ServiceManager::Ready(const std::string& status) {
  lastStatus_ = OneLine(status);
  Send("READY=1\nSTATUS=" + lastStatus_);
  if (pingEvery_ && Supervised()) {
    // The timer first fires after a whole interval, so the first ping goes out here.
    Send("WATCHDOG=1");
    watchdog_.start(*pingEvery_);
  }
}

void ServiceManager::Status(const std::string& status) {
  const std::string line = OneLine(status);
  // Compared after the cut: a change behind the first line break sends nothing.
  if (line == lastStatus_) return;
  lastStatus_ = line;
  Send("STATUS=" + line);
}

void ServiceManager::Stopping() {
  watchdog_.stop();
  Send("STOPPING=1\nSTATUS=stopping");
}

void ServiceManager::Send(const std::string& message) {
  if (socket_ < 0) return;
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, address_.data(), address_.size());
  // Only the bytes in use are counted, because in an abstract name trailing zeros would be part of
  // the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // A supervisor that is gone or busy must never hold the main thread: the send does not wait,
  // and a lost datagram is only a missed ping.
  ::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&target), length);
}

}  // namespace printrelay
