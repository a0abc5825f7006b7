#pragma once
// A connection to a CUPS server on which no exchange waits for ever: a CUPS that stops
// answering (a hung scheduler, a stuck print server) must not hold the label routine, and with
// it every print request, for as long as it stays stuck.
#include <cups/cups.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace printrelay {

inline constexpr std::chrono::seconds kDefaultCupsTimeLimit{15};

// Which CUPS a printer talks to, and how long one exchange with it may wait for its answer.
struct CupsEndpoint {
  // "host", "host:port" or a socket path (a value ParseCupsServer accepted); empty: the CUPS
  // the environment and client.conf name, as for any CUPS client.
  std::string server;
  std::chrono::seconds timeLimit = kDefaultCupsTimeLimit;
};

// From now on every exchange still waiting gives up within about a second: the process is
// ending and nobody waits for the answer. Async-signal-safe.
void AbandonCupsExchanges();
// Whether that happened: a new exchange is then pointless too.
bool CupsExchangesAbandoned();

class CupsConnection {
 public:
  // Connects to the endpoint's server; Get() is null when that fails (the reason is then
  // CUPS's last error). The connect and each exchange wait at most the endpoint's time limit,
  // or `limit` when given.
  explicit CupsConnection(const CupsEndpoint& endpoint);
  CupsConnection(const CupsEndpoint& endpoint, std::chrono::seconds limit);
  ~CupsConnection();
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;

  http_t* Get() const { return http_; }
  const CupsEndpoint& Endpoint() const { return endpoint_; }
  // Starts the time limit for the next exchange; call before each libcups call on Get().
  void Arm();
  // Whether an exchange gave up waiting. The connection is of no use after that: what CUPS
  // still sends belongs to the exchange that gave up.
  bool TimedOut() const { return timedOut_; }
  // "CUPS at <server> did not answer within <n> s".
  std::string TimeoutReason() const;

 private:
  static int KeepWaiting(http_t* http, void* self);

  CupsEndpoint endpoint_;
  std::string where_;  // for messages
  http_t* http_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds limit_;
  std::chrono::seconds waited_;  // what the armed exchange may wait, for the reason
  bool timedOut_ = false;
};

// While one lives, the exchanges of the connections made on this thread end by `deadline`
// when that comes before their own time limit (never sooner than about half a second after
// they start): the answer is for a caller who waits no longer. Without a deadline, nothing
// changes.
class CupsDeadlineOfThisThread {
 public:
  explicit CupsDeadlineOfThisThread(std::optional<std::chrono::steady_clock::time_point> deadline);
  ~CupsDeadlineOfThisThread();
  CupsDeadlineOfThisThread(const CupsDeadlineOfThisThread&) = delete;
  CupsDeadlineOfThisThread& operator=(const CupsDeadlineOfThisThread&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Where the endpoint's CUPS is, for messages: "host:port", or the socket's path.
std::string CupsServerText(const CupsEndpoint& endpoint);

// The queue's address on the endpoint's CUPS ("ipp://host:port/printers/<queue>").
std::string CupsQueueUri(const CupsEndpoint& endpoint, const std::string& queue);

// For libcups calls that take no connection (Qt's print dialog makes its own): this thread's
// CUPS is the endpoint's while the object lives, the default one again afterwards.
class CupsServerOfThisThread {
 public:
  explicit CupsServerOfThisThread(const CupsEndpoint& endpoint);
  ~CupsServerOfThisThread();
  CupsServerOfThisThread(const CupsServerOfThisThread&) = delete;
  CupsServerOfThisThread& operator=(const CupsServerOfThisThread&) = delete;

 private:
  bool set_ = false;
};

}  // namespace printrelay
