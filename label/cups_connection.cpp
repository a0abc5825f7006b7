#include "label/cups_connection.h"

#include <algorithm>

namespace printrelay {
namespace {

// A wait is cut into steps of this length, so the limit and an abandon are noticed in time.
constexpr double kWaitStepSeconds = 1.0;

std::atomic<long long> g_limitSeconds{kDefaultCupsTimeLimit.count()};
std::atomic<bool> g_abandoned{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void SetCupsTimeLimit(std::chrono::seconds limit) { g_limitSeconds = limit.count(); }

std::chrono::seconds CupsTimeLimit() { return std::chrono::seconds(g_limitSeconds.load()); }

void AbandonCupsExchanges() { g_abandoned = true; }

bool CupsExchangesAbandoned() { return g_abandoned; }

std::string CupsServerText() {
  std::string where = cupsServer();
  if (where.empty() || where[0] != '/') where += ":" + std::to_string(ippPort());
  return where;
}

std::string CupsQueueUri(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  const std::string host = cupsServer()[0] == '/' ? std::string("localhost") : cupsServer();
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, host.c_str(), ippPort(),
                   "/printers/%s", queue.c_str());
  return uri;
}

CupsConnection::CupsConnection(std::chrono::seconds limit) : limit_(limit) {
  const auto connectMs = static_cast<int>(
      std::min<long long>(std::chrono::milliseconds(limit_).count(), 24LL * 3600 * 1000));
  http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                       connectMs, nullptr);
  if (http_ != nullptr) httpSetTimeout(http_, kWaitStepSeconds, &CupsConnection::KeepWaiting, this);
  Arm();
}

CupsConnection::~CupsConnection() {
  if (http_ != nullptr) httpClose(http_);
}

void CupsConnection::Arm() { deadline_ = std::chrono::steady_clock::now() + limit_; }

std::string CupsConnection::TimeoutReason() const {
  return "CUPS at " + CupsServerText() + " did not answer within " +
         std::to_string(limit_.count()) + " s";
}

int CupsConnection::KeepWaiting(http_t* /*http*/, void* self) {
  auto* connection = static_cast<CupsConnection*>(self);
  if (!g_abandoned && std::chrono::steady_clock::now() < connection->deadline_) return 1;
  connection->timedOut_ = true;
  return 0;
}

}  // namespace printrelay
