#pragma once
// A connection to the CUPS server of the process on which no exchange waits for ever: a
// CUPS that stops answering (a hung scheduler, a stuck print server) must not hold the label
// routine, and with it every print request, for as long as it stays stuck.
#include <cups/cups.h>

#include <atomic>
#include <chrono>
#include <string>

namespace printrelay {

// How long one exchange with CUPS may wait for its answer; for every later connection.
void SetCupsTimeLimit(std::chrono::seconds limit);
std::chrono::seconds CupsTimeLimit();
inline constexpr std::chrono::seconds kDefaultCupsTimeLimit{15};

// From now on every exchange still waiting gives up within about a second: the process is
// ending and nobody waits for the answer. Async-signal-safe.
void AbandonCupsExchanges();
// Whether that happened: a new exchange is then pointless too.
bool CupsExchangesAbandoned();

class CupsConnection {
 public:
  // Connects to cupsServer():ippPort(); Get() is null when that fails (the reason is then
  // CUPS's last error). The connect and each exchange wait at most `limit`.
  explicit CupsConnection(std::chrono::seconds limit = CupsTimeLimit());
  ~CupsConnection();
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;

  http_t* Get() const { return http_; }
  // Starts the time limit for the next exchange; call before each libcups call on Get().
  void Arm();
  // Whether an exchange gave up waiting. The connection is of no use after that: what CUPS
  // still sends belongs to the exchange that gave up.
  bool TimedOut() const { return timedOut_; }
  // "CUPS at <server> did not answer within <n> s".
  std::string TimeoutReason() const;

 private:
  static int KeepWaiting(http_t* http, void* self);

  http_t* http_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds limit_;
  bool timedOut_ = false;
};

// Where the process's CUPS is, for messages: "host:port", or the socket's path.
std::string CupsServerText();

// The queue's address on the process's CUPS ("ipp://host:port/printers/<queue>").
std::string CupsQueueUri(const std::string& queue);

}  // namespace printrelay
