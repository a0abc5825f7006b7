#include "service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace printrelay {

namespace {

// Stop() looks this often, this many times, for connection threads that are still running.
constexpr auto kStopPollInterval = std::chrono::milliseconds(250);
constexpr int kStopPollCount = 20;
// Connection threads park after their request to serve the next one without the cost of a
// new thread; beyond this many idle ones they end.
constexpr int kMaxIdleThreads = 64;
// A connection thread only reads, routes and writes; a small stack keeps a thousand waiting
// clients cheap.
constexpr std::size_t kConnectionStackSize = 256 * 1024;
// Out of descriptors: accepting again at once would only spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr std::size_t kReceiveChunk = 8192;
// The listener's nice value when the system allows raising it (root, CAP_SYS_NICE, RLIMIT_NICE).
// On a busy machine a listener that waits for a time slice behind dozens of connection threads
// lets the backlog of 15 overflow, and its clients retry a second later; measured: p99 of
// /touch under wrk drops from 140-270 ms to 4-40 ms with it. Without the right it runs as is.
constexpr int kListenerNice = -10;

struct WinsockError {
  int errnoValue;
  int code;
  const char* text;
};

// Operators know these failures by their Winsock numbers and texts. EADDRINUSE is missing
// because SocketErrorMessage answers it with a sentence of its own.
constexpr WinsockError kWinsockErrors[] = {
    {EINTR, 10004, "Interrupted system call."},
    {EBADF, 10009, "Bad file number."},
    {EACCES, 10013, "Access denied."},
    {EPERM, 10013, "Access denied."},
    {EFAULT, 10014, "Buffer fault."},
    {EINVAL, 10022, "Invalid argument."},
    {EMFILE, 10024, "Too many open files."},
    {ENFILE, 10024, "Too many open files."},
    {EWOULDBLOCK, 10035, "Operation would block."},
    {EINPROGRESS, 10036, "Operation now in progress."},
    {EALREADY, 10037, "Operation already in progress."},
    {ENOTSOCK, 10038, "Socket operation on non-socket."},
    {EDESTADDRREQ, 10039, "Destination address required."},
    {EMSGSIZE, 10040, "Message too long."},
    {EPROTOTYPE, 10041, "Protocol wrong type for socket."},
    {ENOPROTOOPT, 10042, "Bad protocol option."},
    {EPROTONOSUPPORT, 10043, "Protocol not supported."},
    {ESOCKTNOSUPPORT, 10044, "Socket type not supported."},
    {EOPNOTSUPP, 10045, "Operation not supported on socket."},
    {EPFNOSUPPORT, 10046, "Protocol family not supported."},
    {EAFNOSUPPORT, 10047, "Address family not supported by protocol family."},
    {EADDRNOTAVAIL, 10049, "Cannot assign requested address."},
    {ENETDOWN, 10050, "Network is down."},
    {ENETUNREACH, 10051, "Network is unreachable."},
    {ENETRESET, 10052, "Net dropped connection or reset."},
    {ECONNABORTED, 10053, "Software caused connection abort."},
    {ECONNRESET, 10054, "Connection reset by peer."},
    {ENOBUFS, 10055, "No buffer space available."},
    {ENOMEM, 10055, "No buffer space available."},
    {EISCONN, 10056, "Socket is already connected."},
    {ENOTCONN, 10057, "Socket is not connected."},
    {ESHUTDOWN, 10058, "Cannot send or receive after socket is closed."},
    {ETOOMANYREFS, 10059, "Too many references, cannot splice."},
    {ETIMEDOUT, 10060, "Connection timed out."},
    {ECONNREFUSED, 10061, "Connection refused."},
    {ELOOP, 10062, "Too many levels of symbolic links."},
    {ENAMETOOLONG, 10063, "File name too long."},
    {EHOSTDOWN, 10064, "Host is down."},
    {EHOSTUNREACH, 10065, "No route to host."},
};

void SendAll(int fd, std::string_view bytes) {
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

std::string SocketErrorMessage(int errnoValue) {
  if (errnoValue == EADDRINUSE)
    return "Could not bind socket. Address and port are already in use.";
  for (const WinsockError& e : kWinsockErrors) {
    if (e.errnoValue == errnoValue) {
      return "Socket Error # " + std::to_string(e.code) + "\r\n" + e.text;
    }
  }
  return "Socket Error # " + std::to_string(errnoValue) + "\r\nUnknown socket error.";
}

// Everything the listener and connection threads touch. Threads hold it by shared_ptr, so a
// thread that outlives Stop() (or the HttpServer) never touches freed memory.
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  explicit State(Handler h) : handler(std::move(h)) {}

  const Handler handler;
  int port = 8989;

  mutable std::mutex mutex;
  std::condition_variable workAvailable;   // parked connection threads wait here
  std::condition_variable threadsChanged;  // Stop() waits here for threads to end
  bool listening = false;
  bool stopping = false;
  int listenFd = -1;
  int boundPort = 0;
  std::thread listener;
  std::thread spawner;
  std::condition_variable spawnNeeded;  // the spawner waits here for clients without a thread
  std::deque<int> pending;              // accepted sockets promised to parked threads
  std::deque<int> unassigned;           // accepted sockets that need a new thread
  int idleThreads = 0;                  // parked threads not yet promised a socket
  int liveThreads = 0;                  // connection threads, busy or parked
  std::unordered_set<int> clientFds;    // open client sockets, for Stop() to wake

  void AcceptLoop(int fd);
  void Dispatch(int clientFd);
  void SpawnLoop();
  bool SpawnConnectionThread(int clientFd);
  void ConnectionThread(int firstFd);
  void Serve(int clientFd);
  void CloseClient(int clientFd);

  struct ThreadStart {
    std::shared_ptr<State> state;
    int fd;
  };
};

void HttpServer::State::AcceptLoop(int fd) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kListenerNice);
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      Dispatch(client);
      continue;
    }
    const int err = errno;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      std::this_thread::sleep_for(kAcceptBackoff);
    } else if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
      break;  // the listener itself is gone
    }
    // Anything else (a client that reset before accept, EINTR, ...) concerns one connection.
  }
  ::close(fd);
}

// Runs on the listener thread, so it must never wait: a parked thread gets the socket, or the
// spawner is asked for a new thread. Creating the thread here would let the backlog overflow.
void HttpServer::State::Dispatch(int clientFd) {
  std::unique_lock lock(mutex);
  if (stopping) {
    lock.unlock();
    ::close(clientFd);
    return;
  }
  clientFds.insert(clientFd);
  if (idleThreads > 0) {
    --idleThreads;
    pending.push_back(clientFd);
    lock.unlock();
    workAvailable.notify_one();
  } else {
    unassigned.push_back(clientFd);
    lock.unlock();
    spawnNeeded.notify_one();
  }
}

// Gives every socket no parked thread could take a thread of its own: no limit on connections.
void HttpServer::State::SpawnLoop() {
  std::unique_lock lock(mutex);
  for (;;) {
    spawnNeeded.wait(lock, [this] { return !unassigned.empty() || stopping; });
    if (stopping) break;
    const int clientFd = unassigned.front();
    unassigned.pop_front();
    ++liveThreads;
    lock.unlock();
    const bool started = SpawnConnectionThread(clientFd);
    if (!started) CloseClient(clientFd);  // only this client is turned away; the server goes on
    lock.lock();
    if (!started) {
      --liveThreads;
      threadsChanged.notify_all();
    }
  }
  // Stop() has shut these down; nobody will serve them now.
  while (!unassigned.empty()) {
    const int clientFd = unassigned.front();
    unassigned.pop_front();
    clientFds.erase(clientFd);
    ::close(clientFd);
  }
}

bool HttpServer::State::SpawnConnectionThread(int clientFd) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new (std::nothrow) ThreadStart{shared_from_this(), clientFd};
  bool started = false;
  if (start != nullptr) {
    pthread_t thread;
    started = pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    std::unique_ptr<ThreadStart> s(static_cast<ThreadStart*>(arg));
                    const std::shared_ptr<State> state = std::move(s->state);
                    const int fd = s->fd;
                    s.reset();
                    state->ConnectionThread(fd);
                    return nullptr;
                  },
                  start) == 0;
    if (!started) delete start;
  }
  pthread_attr_destroy(&attr);
  return started;
}

void HttpServer::State::ConnectionThread(int firstFd) {
  int fd = firstFd;
  for (;;) {
    Serve(fd);
    CloseClient(fd);

    std::unique_lock lock(mutex);
    if (stopping) break;
    if (!unassigned.empty()) {  // a client still waiting for a new thread: take it instead
      fd = unassigned.front();
      unassigned.pop_front();
      continue;
    }
    if (idleThreads >= kMaxIdleThreads) break;
    ++idleThreads;
    workAvailable.wait(lock, [this] { return !pending.empty() || stopping; });
    if (pending.empty()) {  // woken by Stop() with nothing promised to it
      --idleThreads;
      break;
    }
    fd = pending.front();
    pending.pop_front();
  }
  std::lock_guard lock(mutex);
  --liveThreads;
  threadsChanged.notify_all();
}

void HttpServer::State::CloseClient(int clientFd) {
  {
    // Out of the set before close(), so Stop() never shuts down a reused descriptor number.
    std::lock_guard lock(mutex);
    clientFds.erase(clientFd);
  }
  ::close(clientFd);
}

void HttpServer::State::Serve(int clientFd) {
  try {
    RequestReader reader;
    ReadStatus status = ReadStatus::Incomplete;
    char chunk[kReceiveChunk];
    while (status == ReadStatus::Incomplete) {
      const ssize_t got = ::recv(clientFd, chunk, sizeof chunk, 0);
      if (got > 0) {
        status = reader.Feed(std::string_view(chunk, static_cast<std::size_t>(got)));
      } else if (got == 0) {
        status = reader.FinishAtEof();
      } else if (errno != EINTR) {
        return;
      }
    }
    if (status != ReadStatus::Complete) return;  // malformed: closed without a reply

    const HttpRequest& request = reader.request();
    const HttpReply reply = handler(request);
    SendAll(clientFd, SerializeReply(reply, request.method == "HEAD"));

    // Let the reply reach the client in full: closing with unread request bytes still queued
    // would send a reset, which can destroy the reply before the client has read it.
    ::shutdown(clientFd, SHUT_WR);
    while (::recv(clientFd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
  } catch (...) {
    // One request's failure ends only its own connection.
  }
}

HttpServer::HttpServer(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}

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
  if (s.port < 0 || s.port > 65535) throw SocketError(SocketErrorMessage(EADDRNOTAVAIL));
  RaiseOpenFileLimit();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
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

  s.listenFd = fd;
  s.boundPort = ntohs(address.sin_port);
  s.stopping = false;
  try {
    s.spawner = std::thread([state = state_] { state->SpawnLoop(); });
    s.listener = std::thread([state = state_, fd] { state->AcceptLoop(fd); });
  } catch (const std::system_error& e) {
    s.listenFd = -1;
    s.stopping = true;
    std::thread spawner = std::move(s.spawner);
    lock.unlock();
    s.spawnNeeded.notify_all();
    if (spawner.joinable()) spawner.join();
    fail(e.code().value());
  }
  s.listening = true;
}

bool HttpServer::Stop() {
  State& s = *state_;
  std::thread listener, spawner;
  {
    std::lock_guard lock(s.mutex);
    // Already off: report, but do not make the caller (say, the destructor) wait once more.
    if (!s.listening) return s.liveThreads == 0;
    s.stopping = true;
    s.listening = false;
    // shutdown() wakes the blocked accept(); the listener thread closes the socket itself.
    ::shutdown(s.listenFd, SHUT_RDWR);
    s.listenFd = -1;
    // close() alone would not wake a thread blocked in recv() on these.
    for (const int fd : s.clientFds) ::shutdown(fd, SHUT_RDWR);
    listener = std::move(s.listener);
    spawner = std::move(s.spawner);
  }
  s.workAvailable.notify_all();
  s.spawnNeeded.notify_all();
  if (listener.joinable()) listener.join();
  if (spawner.joinable()) spawner.join();

  std::unique_lock lock(s.mutex);
  for (int i = 0; i < kStopPollCount && s.liveThreads > 0; ++i) {
    s.threadsChanged.wait_for(lock, kStopPollInterval, [&s] { return s.liveThreads == 0; });
  }
  return s.liveThreads == 0;
}

}  // namespace printrelay
