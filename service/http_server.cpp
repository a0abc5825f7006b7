#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
// Out of descriptors or threads: trying again at once would only spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr std::size_t kReceiveChunk = 8192;

struct WinsockError {
  int errnoValue;
  int code;
  const char* text;
};

// Operators know these failures by their Winsock numbers and texts.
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
    {EADDRINUSE, 10048, "Address already in use."},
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

// One listening socket. Threads that may still call accept() on it hold it, and it is closed
// only when the last of them lets go, so accept() never runs on a descriptor number that a
// restart (or anything else) has since reused.
struct ListenSocket {
  explicit ListenSocket(int f) : fd(f) {}
  ~ListenSocket() { ::close(fd); }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  const int fd;
};

// Everything the connection threads touch. Threads hold it by shared_ptr, so a thread that
// outlives Stop() (or the HttpServer) never touches freed memory.
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  explicit State(Handler h) : handler(std::move(h)) {}

  const Handler handler;
  int port = 8989;

  mutable std::mutex mutex;
  std::condition_variable threadsChanged;  // Stop() waits here for threads to end
  bool listening = false;
  bool stopping = false;
  std::shared_ptr<ListenSocket> listenSocket;  // while listening
  int boundPort = 0;
  std::thread spawner;
  std::condition_variable spawnNeeded;  // the spawner waits here for threads to start
  int threadsWanted = 0;                // threads to start so that someone is in accept()
  int acceptingThreads = 0;             // threads in (or on their way to) accept()
  int liveThreads = 0;                  // connection threads, busy or accepting
  std::unordered_set<int> clientFds;    // open client sockets, for Stop() to wake

  void SpawnLoop();
  bool SpawnConnectionThread();
  void ConnectionThread();
  void Serve(int clientFd);
  void CloseClient(int clientFd);
};

// Starts a thread whenever the last thread waiting in accept() has taken a client, so that a
// client whose request waits (say, for a print) never keeps the next one from being accepted.
void HttpServer::State::SpawnLoop() {
  std::unique_lock lock(mutex);
  for (;;) {
    spawnNeeded.wait(lock, [this] { return threadsWanted > 0 || stopping; });
    if (stopping) break;
    --threadsWanted;
    ++liveThreads;
    ++acceptingThreads;  // counted at once, so it is not asked for twice
    lock.unlock();
    const bool started = SpawnConnectionThread();
    lock.lock();
    if (!started) {
      --liveThreads;
      --acceptingThreads;
      threadsChanged.notify_all();
      // Out of threads for now: the clients wait in the listen queue; try again shortly.
      lock.unlock();
      std::this_thread::sleep_for(kAcceptBackoff);
      lock.lock();
      if (acceptingThreads == 0) ++threadsWanted;
    }
  }
}

bool HttpServer::State::SpawnConnectionThread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new (std::nothrow) std::shared_ptr<State>(shared_from_this());
  bool started = false;
  if (start != nullptr) {
    pthread_t thread;
    started = pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    std::unique_ptr<std::shared_ptr<State>> s(
                        static_cast<std::shared_ptr<State>*>(arg));
                    const std::shared_ptr<State> state = std::move(*s);
                    s.reset();
                    state->ConnectionThread();
                    return nullptr;
                  },
                  start) == 0;
    if (!started) delete start;
  }
  pthread_attr_destroy(&attr);
  return started;
}

// Each thread accepts its own client and serves it: no hand-off between threads per request.
// It arrives counted in acceptingThreads.
void HttpServer::State::ConnectionThread() {
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopping || !listenSocket) {
      --acceptingThreads;
      break;
    }
    std::shared_ptr<ListenSocket> listen = listenSocket;
    lock.unlock();
    const int client = ::accept4(listen->fd, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    listen.reset();
    lock.lock();
    if (client < 0) {
      const bool listenerGone = err == EBADF || err == EINVAL || err == ENOTSOCK;
      if (listenerGone && (stopping || !listenSocket)) {  // switched off
        --acceptingThreads;
        break;
      }
      // Out of descriptors (or a listener replaced by a restart): accepting again at once
      // would only spin. Anything else (a client that reset before accept, EINTR, ...)
      // concerns one connection.
      if (listenerGone || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        lock.unlock();
        std::this_thread::sleep_for(kAcceptBackoff);
        lock.lock();
      }
      continue;
    }
    --acceptingThreads;
    if (stopping) {
      lock.unlock();
      ::close(client);
      lock.lock();
      break;
    }
    clientFds.insert(client);
    if (acceptingThreads == 0) {
      ++threadsWanted;
      spawnNeeded.notify_one();
    }
    lock.unlock();

    Serve(client);
    CloseClient(client);

    lock.lock();
    if (acceptingThreads >= kMaxIdleThreads) break;  // enough are waiting already
    ++acceptingThreads;
  }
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
    // would send a reset, which can destroy the reply before the client has read it. Nearly
    // every client sends nothing after its request, so look before paying for the drain.
    int unread = 0;
    if (::ioctl(clientFd, FIONREAD, &unread) != 0 || unread > 0) {
      ::shutdown(clientFd, SHUT_WR);
      while (::recv(clientFd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
      }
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

  s.boundPort = ntohs(address.sin_port);
  s.stopping = false;
  try {
    s.listenSocket = std::make_shared<ListenSocket>(fd);
  } catch (const std::bad_alloc&) {
    fail(ENOBUFS);
  }
  s.threadsWanted = 1;  // the first thread to wait in accept()
  try {
    s.spawner = std::thread([state = state_] { state->SpawnLoop(); });
  } catch (const std::system_error& e) {
    s.listenSocket.reset();  // closes fd
    s.threadsWanted = 0;
    s.stopping = true;
    throw SocketError(SocketErrorMessage(e.code().value()));
  }
  s.listening = true;
}

bool HttpServer::Stop() {
  State& s = *state_;
  std::thread spawner;
  {
    std::lock_guard lock(s.mutex);
    // Already off: report, but do not make the caller (say, the destructor) wait once more.
    if (!s.listening) return s.liveThreads == 0;
    s.stopping = true;
    s.listening = false;
    // shutdown() wakes the threads blocked in accept(); the last of them to let go of the
    // socket closes it.
    ::shutdown(s.listenSocket->fd, SHUT_RDWR);
    s.listenSocket.reset();
    s.threadsWanted = 0;
    // close() alone would not wake a thread blocked in recv() on these.
    for (const int fd : s.clientFds) ::shutdown(fd, SHUT_RDWR);
    spawner = std::move(s.spawner);
  }
  s.spawnNeeded.notify_all();
  if (spawner.joinable()) spawner.join();

  std::unique_lock lock(s.mutex);
  for (int i = 0; i < kStopPollCount && s.liveThreads > 0; ++i) {
    s.threadsChanged.wait_for(lock, kStopPollInterval, [&s] { return s.liveThreads == 0; });
  }
  return s.liveThreads == 0;
}

}  // namespace printrelay
