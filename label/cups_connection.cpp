#include "label/cups_connection.h"

#include <algorithm>
#include <cstdlib>

namespace printrelay {
namespace {

// A wait is cut into steps of this length, so the limit and an abandon are noticed in time;
// shorter under a caller's deadline, which must be kept within a second.
constexpr double kWaitStepSeconds = 1.0;
constexpr double kDeadlineWaitStepSeconds = 0.25;
// An exchange under a deadline that has (nearly) passed still gets this long: a CUPS that
// answers at once is heard.
constexpr auto kLeastWait = std::chrono::milliseconds(500);

thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;

std::atomic<bool> g_abandoned{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void AbandonCupsExchanges() { g_abandoned = true; }

bool CupsExchangesAbandoned() { return g_abandoned; }

namespace {

// The endpoint's host (or socket path) and port; the defaults of this thread's libcups when
// the endpoint names no server.
struct HostAndPort {
  std::string host;
  int port = 0;
};

HostAndPort Resolve(const CupsEndpoint& endpoint) {
  if (endpoint.server.empty() || endpoint.server[0] == '/')
    return {endpoint.server.empty() ? cupsServer() : endpoint.server, ippPort()};
  const std::string& text = endpoint.server;
  // "[v6]:port", "[v6]", "host:port", "host": ParseCupsServer accepted one of these.
  const std::size_t close = text[0] == '[' ? text.find(']') : std::string::npos;
  const std::size_t colon = text.find(':', close == std::string::npos ? 0 : close);
  if (colon == std::string::npos) {
    const std::string host =
        close == std::string::npos ? text : text.substr(1, close - 1);
    return {host, ippPort()};
  }
  const std::string host =
      close == std::string::npos ? text.substr(0, colon) : text.substr(1, close - 1);
  return {host, std::atoi(text.c_str() + colon + 1)};
}

}  // namespace

std::string CupsServerText(const CupsEndpoint& endpoint) {
  if (!endpoint.server.empty() && endpoint.server.find(':') != std::string::npos)
    return endpoint.server;
  std::string where = endpoint.server.empty() ? std::string(cupsServer()) : endpoint.server;
  if (where.empty() || where[0] != '/') where += ":" + std::to_string(ippPort());
  return where;
}

std::string CupsQueueUri(const CupsEndpoint& endpoint, const std::string& queue) {
  char uri[HTTP_MAX_URI];
  const HostAndPort server = Resolve(endpoint);
  const std::string host = server.host[0] == '/' ? std::string("localhost") : server.host;
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, host.c_str(),
                   server.port, "/printers/%s", queue.c_str());
  return uri;
}

CupsServerOfThisThread::CupsServerOfThisThread(const CupsEndpoint& endpoint) {
  if (endpoint.server.empty()) return;
  cupsSetServer(endpoint.server.c_str());
  set_ = true;
}

CupsServerOfThisThread::~CupsServerOfThisThread() {
  if (set_) cupsSetServer(nullptr);
}

CupsConnection::CupsConnection(const CupsEndpoint& endpoint)
    : CupsConnection(endpoint, endpoint.timeLimit) {}

CupsConnection::CupsConnection(const CupsEndpoint& endpoint, std::chrono::seconds limit)
    : endpoint_(endpoint), where_(CupsServerText(endpoint)), limit_(limit), waited_(limit) {
  Arm();
  const auto connectMs = static_cast<int>(std::min<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                            std::chrono::steady_clock::now())
          .count(),
      24LL * 3600 * 1000));
  const HostAndPort server = Resolve(endpoint);
  http_ = httpConnect2(server.host.c_str(), server.port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                       std::max(connectMs, 1), nullptr);
  if (http_ != nullptr) {
    httpSetTimeout(http_, t_deadline ? kDeadlineWaitStepSeconds : kWaitStepSeconds,
                   &CupsConnection::KeepWaiting, this);
  }
  Arm();
}

CupsConnection::~CupsConnection() {
  if (http_ != nullptr) httpClose(http_);
}

void CupsConnection::Arm() {
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + limit_;
  waited_ = limit_;
  if (t_deadline && *t_deadline < deadline_) {
    deadline_ = std::max<std::chrono::steady_clock::time_point>(*t_deadline, now + kLeastWait);
    waited_ = std::chrono::ceil<std::chrono::seconds>(deadline_ - now);
  }
}

std::string CupsConnection::TimeoutReason() const {
  return "CUPS at " + where_ + " did not answer within " + std::to_string(waited_.count()) +
         " s";
}

CupsDeadlineOfThisThread::CupsDeadlineOfThisThread(
    std::optional<std::chrono::steady_clock::time_point> deadline)
    : previous_(t_deadline) {
  if (deadline) t_deadline = deadline;
}

CupsDeadlineOfThisThread::~CupsDeadlineOfThisThread() { t_deadline = previous_; }

int CupsConnection::KeepWaiting(http_t* /*http*/, void* self) {
  auto* connection = static_cast<CupsConnection*>(self);
  if (!g_abandoned && std::chrono::steady_clock::now() < connection->deadline_) return 1;
  connection->timedOut_ = true;
  return 0;
}

}  // namespace printrelay
