#include "service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "service/buffer_budget.h"
#include "service/event_loop.h"
#include "service/server_port.h"

namespace printrelay {

namespace {

// Stop() looks this often, this many times, for requests that are still being answered.
constexpr auto kStopPollInterval = std::chrono::milliseconds(250);
constexpr int kStopPollCount = 20;
// A thread answering a request that may wait only routes and writes; a small stack keeps many
// waiting requests cheap.
constexpr std::size_t kWorkerStackSize = 256 * 1024;
constexpr std::size_t kDrainScratch = 8192;

// One event thread per processor: together they keep every processor busy with clients.
unsigned EventThreadCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void SendAll(int fd, TlsSession* tls, std::string_view bytes) {
  while (tls != nullptr && !bytes.empty()) {
    std::size_t sent = 0;
    // The socket blocks here, so the session only ever moves bytes or fails.
    if (tls->Write(bytes.data(), bytes.size(), sent) != TlsSession::Status::Ok) return;
    bytes.remove_prefix(sent);
  }
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;  // the client has gone; its reply is dropped without a report
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

// Everything the event and worker threads touch. Workers hold it by shared_ptr, so a worker
// that outlives Stop() (or the HttpServer) never touches freed memory. The event threads are
// always joined by Stop().
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  explicit State(RouteTable r) : routes(std::move(r)) {}

  const RouteTable routes;
  // Shared with the other listener of the same program, when there is one.
  std::shared_ptr<BufferBudget> budget = std::make_shared<BufferBudget>();
  mutable std::mutex mutex;
  // Guarded by mutex. Each run's loops and workers hold the rules it started with.
  std::shared_ptr<const AccessRules> rules;
  std::shared_ptr<const TlsContext> tls;   // guarded by mutex; set: this is the HTTPS listener
  std::condition_variable workersChanged;  // Stop() waits here for workers to end
  int port = kDefaultServerPort;
  bool listening = false;
  bool stopping = false;
  int listenFd = -1;
  int boundPort = 0;
  std::vector<std::unique_ptr<EventLoop>> loops;
  int liveWorkers = 0;
  std::unordered_set<int> workerFds;  // client sockets the workers answer on, for Stop() to wake
  std::atomic<std::uint64_t> refusedPeers{0};
  mutable std::map<std::string, std::uint64_t> tokenRefusals;  // guarded by mutex

  HttpReply Answer(const HttpRequest& request, const AccessRules* access) const;
  void HandOff(WaitingClient&& client, const std::shared_ptr<const AccessRules>& access);
  bool SpawnWorker(std::unique_ptr<WaitingClient>& client,
                   const std::shared_ptr<const AccessRules>& access);
  void Work(WaitingClient& client, const AccessRules* access);
  void StopLoops(std::vector<std::unique_ptr<EventLoop>> stopped, int fd);

  struct WorkerStart {
    std::shared_ptr<State> state;
    std::shared_ptr<const AccessRules> rules;
    std::unique_ptr<WaitingClient> client;
  };
};

// The connected client's IPv4 address as text; empty when unknown.
static std::string PeerAddress(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char text[INET_ADDRSTRLEN];
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr)
    return {};
  return text;
}

HttpReply HttpServer::State::Answer(const HttpRequest& request, const AccessRules* access) const {
  bool routed = false;
  const auto answer = [this, &routed](const HttpRequest& asked) {
    routed = true;
    return routes.Answer(asked);
  };
  if (access == nullptr) return answer(request);
  HttpReply reply = AnswerUnderRules(*access, request, answer, [this](const HttpRequest& asked) {
    return routes.NeedsToken(asked);
  });
  // Neither routed nor a preflight: the token was missing or wrong.
  if (!routed && request.method != "OPTIONS") {
    if (const Route* route = routes.Find(request.document)) {
      std::lock_guard lock(mutex);
      ++tokenRefusals[route->path];
    }
  }
  return reply;
}

// Called on an event thread: a new thread answers the request, so the event thread never waits
// and no print waits for another connection.
void HttpServer::State::HandOff(WaitingClient&& client,
                                const std::shared_ptr<const AccessRules>& access) {
  auto owned = std::unique_ptr<WaitingClient>(new (std::nothrow) WaitingClient{std::move(client)});
  if (owned == nullptr) {
    ::close(client.fd);
    return;
  }
  const int fd = owned->fd;
  {
    std::lock_guard lock(mutex);
    // Switching off: nobody will answer it now.
    if (stopping) {
      ::close(fd);
      return;
    }
    workerFds.insert(fd);
    ++liveWorkers;
  }
  if (SpawnWorker(owned, access)) return;
  // Only this client is turned away; the server goes on.
  {
    std::lock_guard lock(mutex);
    workerFds.erase(fd);
    --liveWorkers;
  }
  workersChanged.notify_all();
  ::close(fd);
}

// Takes the client when the thread starts; leaves it with the caller otherwise.
bool HttpServer::State::SpawnWorker(std::unique_ptr<WaitingClient>& client,
                                    const std::shared_ptr<const AccessRules>& access) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new (std::nothrow) WorkerStart{shared_from_this(), access, std::move(client)};
  bool started = false;
  if (start != nullptr) {
    pthread_t thread;
    started = pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    std::unique_ptr<WorkerStart> s(static_cast<WorkerStart*>(arg));
                    s->state->Work(*s->client, s->rules.get());
                    return nullptr;
                  },
                  start) == 0;
    if (!started) {
      client = std::move(start->client);
      delete start;
    }
  }
  pthread_attr_destroy(&attr);
  return started;
}

void HttpServer::State::Work(WaitingClient& client, const AccessRules* access) {
  const int fd = client.fd;
  try {
    client.request.peerAddress = PeerAddress(fd);
    const HttpReply reply = Answer(client.request, access);
    // The event thread read it without blocking; from here on this thread has nothing else to
    // do but wait for the client.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SendAll(fd, client.tls.get(), SerializeReply(reply, client.request.method == "HEAD"));
    char scratch[kDrainScratch];
    EndReply(fd, client.tls.get(), scratch, sizeof scratch);
  } catch (...) {
    // One request's failure ends only its own connection.
  }
  {
    // Out of the set before close(), so Stop() never shuts down a reused descriptor number.
    std::lock_guard lock(mutex);
    workerFds.erase(fd);
  }
  ::close(fd);
  const bool large = client.share.Peak() >= kReturnMemoryAfter;
  client.request = HttpRequest();
  client.share.Settle(0);
  if (large) ReturnFreedMemory();
  std::lock_guard lock(mutex);
  --liveWorkers;
  workersChanged.notify_all();
}

// Each loop shuts down and closes its clients; the listener is closed once no loop can accept
// on it any more.
void HttpServer::State::StopLoops(std::vector<std::unique_ptr<EventLoop>> stopped, int fd) {
  for (auto& loop : stopped) loop->Stop();
  stopped.clear();
  if (fd >= 0) ::close(fd);
}

HttpServer::HttpServer(Handler handler)
    : HttpServer(RouteTable({{"*", std::move(handler), false, false}})) {}

HttpServer::HttpServer(RouteTable routes) : state_(std::make_shared<State>(std::move(routes))) {
  KeepLargeBuffersInOwnPages();
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::SetPort(int port) {
  std::lock_guard lock(state_->mutex);
  state_->port = port;
}

int HttpServer::Port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

int HttpServer::BoundPort() const {
  std::lock_guard lock(state_->mutex);
  return state_->listening ? state_->boundPort : 0;
}

void HttpServer::SetAccessRules(AccessRules rules) {
  std::lock_guard lock(state_->mutex);
  state_->rules = std::make_shared<const AccessRules>(std::move(rules));
}

void HttpServer::SetBufferBudget(std::size_t bytes) { state_->budget->SetLimit(bytes); }

void HttpServer::ShareBufferBudgetWith(const HttpServer& other) {
  std::lock_guard lock(state_->mutex);
  state_->budget = other.state_->budget;
}

void HttpServer::SetTls(std::shared_ptr<const TlsContext> tls) {
  std::lock_guard lock(state_->mutex);
  state_->tls = std::move(tls);
}

std::size_t HttpServer::BufferedBytes() const { return state_->budget->Used(); }
std::int64_t HttpServer::OpenConnections() const { return state_->budget->Holders(); }

std::map<std::string, std::uint64_t> HttpServer::TokenRefusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokenRefusals;
}

std::uint64_t HttpServer::RefusedConnections() const {
  return state_->refusedPeers.load(std::memory_order_relaxed);
}

bool HttpServer::Active() const {
  std::lock_guard lock(state_->mutex);
  return state_->listening;
}

void HttpServer::RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void HttpServer::Start() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.listening) return;
  if (s.port != 0) RequireServerPort(s.port);
  RaiseOpenFileLimit();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw SocketError(SocketErrorMessage(errno));
  auto fail = [fd](int err) {
    ::close(fd);
    throw SocketError(SocketErrorMessage(err));
  };
  // A restart must bind at once although the connections just served sit in TIME_WAIT.
  // (Never SO_REUSEPORT: a second copy on the same port must still be refused.)
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail(errno);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(s.port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(errno);
  if (::listen(fd, kListenBacklog) != 0) fail(errno);

  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail(errno);

  EventLoopHooks hooks;
  // Every loop and worker of this run keeps the rules it started with.
  const std::shared_ptr<const AccessRules> access = s.rules;
  hooks.answer = [&s, access](const HttpRequest& request) {
    return s.Answer(request, access.get());
  };
  // A preflight is answered at once, whatever its path: it never prints.
  hooks.mayWait = [&s](const HttpRequest& request) {
    return request.method != "OPTIONS" && s.routes.MayWait(request);
  };
  hooks.rules = access.get();
  if (access != nullptr) hooks.readPolicy = std::make_shared<const ReadPolicy>(ReaderPolicy(*access));
  hooks.tls = s.tls;
  hooks.refusedPeers = &s.refusedPeers;
  hooks.handOff = [&s, access](WaitingClient&& client) { s.HandOff(std::move(client), access); };
  std::vector<std::unique_ptr<EventLoop>> loops;
  try {
    for (unsigned i = 0; i < EventThreadCount(); ++i) {
      loops.push_back(std::make_unique<EventLoop>(fd, hooks, *s.budget));
    }
    for (auto& loop : loops) {
      std::vector<EventLoop*> peers;
      for (auto& other : loops) {
        if (other != loop) peers.push_back(other.get());
      }
      loop->SetPeers(std::move(peers));
    }
    for (auto& loop : loops) loop->Start();
  } catch (const std::system_error& e) {
    s.StopLoops(std::move(loops), -1);
    fail(e.code().value());
  } catch (const std::bad_alloc&) {
    s.StopLoops(std::move(loops), -1);
    fail(ENOMEM);
  }

  s.loops = std::move(loops);
  s.listenFd = fd;
  s.boundPort = ntohs(address.sin_port);
  s.stopping = false;
  s.listening = true;
}

bool HttpServer::Stop() {
  State& s = *state_;
  std::vector<std::unique_ptr<EventLoop>> loops;
  int fd = -1;
  {
    std::lock_guard lock(s.mutex);
    // Already off: report, but do not make the caller (say, the destructor) wait once more.
    if (!s.listening) return s.liveWorkers == 0;
    s.stopping = true;
    s.listening = false;
    loops = std::move(s.loops);
    fd = s.listenFd;
    s.listenFd = -1;
  }
  // Without the lock: an event thread handing off a request takes it.
  s.StopLoops(std::move(loops), fd);

  std::unique_lock lock(s.mutex);
  // close() alone would not wake a worker blocked in send() on these.
  for (const int clientFd : s.workerFds) ::shutdown(clientFd, SHUT_RDWR);
  for (int i = 0; i < kStopPollCount && s.liveWorkers > 0; ++i) {
    s.workersChanged.wait_for(lock, kStopPollInterval, [&s] { return s.liveWorkers == 0; });
  }
  return s.liveWorkers == 0;
}

}  // namespace printrelay
