#include "service/event_loop.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

namespace printrelay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxEvents = 256;
// What OpenSSL holds for one HTTPS client besides the request bytes: the handshake's state and
// a record being read (up to 16 KiB and its header); about 31 KB a client was measured. It is
// taken from the budget while the client is connected, so a crowd of TLS clients is held to the
// budget like plain ones.
constexpr std::size_t kTlsSessionBytes = 32 * 1024;
// One read takes at most this much from a client, so a large body cannot keep the others
// waiting: what is left is read on a later turn.
constexpr std::size_t kReceiveChunk = 64 * 1024;
// Clients accepted per turn before the ones already connected get theirs.
constexpr int kAcceptBatch = 64;
// A TLS client opens with a handshake, a signature and a key exchange that cost far more than a
// plain request: one per turn, so that a burst of new clients does not keep the connected ones
// waiting.
constexpr int kTlsAcceptBatch = 1;
// Out of descriptors with no idle client to give up, or out of kernel memory: accepting again
// at once would only spin. The clients wait in the backlog meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Out of descriptors while another loop holds the client idle longest: that loop accepts now,
// this one stands back for a moment instead of spinning on the same waiting client.
constexpr auto kStandBackPause = std::chrono::milliseconds(10);
constexpr std::int64_t kNoIdleClient = std::numeric_limits<std::int64_t>::max();
// What a client may still have queued when its reply is out; more than this is not read.
constexpr std::size_t kMaxDrainBytes = 1024 * 1024;
// The event threads' nice value where the system allows raising it (root, CAP_SYS_NICE,
// RLIMIT_NICE). They accept for every client: on a busy machine, a thread that waits for a
// time slice lets the backlog of 15 overflow, and its clients retry a second later. Without
// the right they run as they are. The price is a preemption at every wake, paid by whatever
// else runs: a load generator on the same cores loses throughput to it (scripts/bench-touch.sh
// measures both the busy station and that case).
constexpr int kEventThreadNice = -10;

[[noreturn]] void ThrowErrno() { throw std::system_error(errno, std::system_category()); }

std::int64_t Now() { return Clock::now().time_since_epoch().count(); }

}  // namespace

void EndReply(int fd, TlsSession* tls, char* scratch, std::size_t size) {
  if (tls != nullptr) tls->Shutdown();
  // Closing with unread request bytes still queued would send a reset, which can destroy the
  // reply before the client has read it.
  ::shutdown(fd, SHUT_WR);
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    const ssize_t got = ::recv(fd, scratch, size, MSG_DONTWAIT);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

struct EventLoop::Connection {
  Connection(int socket, BufferBudget& budget, const ReadPolicy* policy)
      : fd(socket), reader(policy), share(budget) {}

  int fd;                       // -1 once closed or handed off
  std::int64_t lastActive = 0;  // when the client last sent a byte, or connected (steady clock)
  bool registered = false;
  std::uint32_t watched = 0;  // the epoll events asked for while registered
  bool writing = false;
  ConnectionList* list = nullptr;
  Connection* prev = nullptr;
  Connection* next = nullptr;
  RequestReader reader;
  BudgetShare share;
  std::string reply;  // while it waits for room in the socket
  std::size_t replySent = 0;
  std::unique_ptr<TlsSession> tls;  // on the HTTPS listener
  std::size_t sessionBytes = 0;     // of the budget, for the TLS session
  // The last read left nothing queued: closing cannot reset the connection under its reply.
  bool readAll = false;
};

void EventLoop::ConnectionList::PushBack(Connection* c) {
  c->list = this;
  c->prev = tail_;
  c->next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = c;
  tail_ = c;
}

void EventLoop::ConnectionList::Remove(Connection* c) {
  (c->prev != nullptr ? c->prev->next : head_) = c->next;
  (c->next != nullptr ? c->next->prev : tail_) = c->prev;
  c->list = nullptr;
  c->prev = c->next = nullptr;
}

EventLoop::EventLoop(int listenFd, const EventLoopHooks& hooks, BufferBudget& budget)
    : listenFd_(listenFd),
      hooks_(hooks),
      budget_(budget),
      longestIdleSince_(kNoIdleClient),
      chunk_(new char[kReceiveChunk]) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) ThrowErrno();
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = &wakeFd_;
  epoll_event listener{};
  // Exclusive: a new client wakes one event thread, not all of them.
  listener.events = EPOLLIN | EPOLLEXCLUSIVE;
  listener.data.ptr = const_cast<int*>(&listenFd_);
  if (wakeFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0 ||
      ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listener) != 0) {
    const int err = errno;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    ::close(epollFd_);
    throw std::system_error(err, std::system_category());
  }
}

EventLoop::~EventLoop() {
  Stop();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::Start() {
  thread_ = std::thread([this] { Run(); });
}

void EventLoop::Stop() {
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void EventLoop::Run() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kEventThreadNice);
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    int timeout = -1;
    if (listenerPaused_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(resumeListening_ - Clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int count = ::epoll_wait(epollFd_, events, kMaxEvents, timeout);
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      void* const tag = events[i].data.ptr;
      if (tag == &wakeFd_) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &value, sizeof value);
        if (acceptAsked_.exchange(false)) AcceptClients(/*askedByPeer=*/true);
      } else if (tag == &listenFd_) {
        AcceptClients(/*askedByPeer=*/false);
      } else {
        auto* c = static_cast<Connection*>(tag);
        if (c->fd < 0) continue;  // closed earlier in this turn
        if (c->writing) {
          ContinueReply(c);
        } else {
          Receive(c);
        }
      }
    }
    if (listenerPaused_ && Clock::now() >= resumeListening_) ResumeListener();
    EndTurn();
  }
  CloseEverything();
}

void EventLoop::AcceptClients(bool askedByPeer) {
  const int batch = hooks_.tls ? kTlsAcceptBatch : kAcceptBatch;
  for (int i = 0; i < batch; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A caller not on the list learns nothing, not even that this is the service.
      if (hooks_.rules != nullptr && !PeerAllowed(*hooks_.rules, ntohl(peer.sin_addr.s_addr))) {
        // Counted first: whoever sees the connection closed may read the count at once.
        if (hooks_.refusedPeers != nullptr) hooks_.refusedPeers->fetch_add(1, std::memory_order_relaxed);
        ::close(fd);
      } else {
        Admit(fd);
      }
      continue;
    }
    switch (errno) {
      case EAGAIN:
        return;
      case EMFILE:
      case ENFILE:
        // A silent client must not keep a new one out.
        if (MakeRoom(askedByPeer)) continue;
        return;
      case ENOBUFS:
      case ENOMEM:
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
        PauseListener(kAcceptPause);
        return;
      default:
        // A client that reset before accept, EINTR, ...: it concerns one connection.
        continue;
    }
  }
}

void EventLoop::Admit(int fd) {
  auto* c = new (std::nothrow) Connection(fd, budget_, hooks_.readPolicy.get());
  if (c == nullptr) {
    ::close(fd);
    return;
  }
  if (hooks_.tls) {
    // A client the budget has no room for is closed before OpenSSL holds anything for it.
    if (!c->share.Grow(kTlsSessionBytes)) {
      ::close(fd);
      delete c;
      return;
    }
    c->sessionBytes = kTlsSessionBytes;
    try {
      c->tls = std::make_unique<TlsSession>(*hooks_.tls, fd);
    } catch (...) {
      ::close(fd);
      delete c;
      return;
    }
  }
  // The request often arrives with the connection: read it before paying for a registration.
  Receive(c);
}

// Out of descriptors: the client that has sent nothing for longest, of all the loops, is closed
// without a reply. True when this loop closed one, so that accepting again may succeed. A loop
// asked by a peer does not ask back, so two loops never pass the task to and fro.
bool EventLoop::MakeRoom(bool askedByPeer) {
  const std::int64_t own = reading_.empty() ? kNoIdleClient : reading_.front()->lastActive;
  EventLoop* older = nullptr;
  std::int64_t oldest = own;
  for (EventLoop* peer : peers_) {
    const std::int64_t since = peer->longestIdleSince_;
    if (since < oldest) {
      oldest = since;
      older = peer;
    }
  }
  if (older != nullptr && !askedByPeer) {
    older->AskToAccept();
    PauseListener(kStandBackPause);
    return false;
  }
  if (reading_.empty()) {
    PauseListener(kAcceptPause);
    return false;
  }
  Close(reading_.front());
  PublishLongestIdle();
  return true;
}

void EventLoop::AskToAccept() {
  acceptAsked_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::PublishLongestIdle() {
  longestIdleSince_ = reading_.empty() ? kNoIdleClient : reading_.front()->lastActive;
}

void EventLoop::PauseListener(std::chrono::milliseconds pause) {
  if (!listenerPaused_) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
  listenerPaused_ = true;
  resumeListening_ = Clock::now() + pause;
}

void EventLoop::ResumeListener() {
  epoll_event listener{};
  listener.events = EPOLLIN | EPOLLEXCLUSIVE;
  listener.data.ptr = const_cast<int*>(&listenFd_);
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listener) == 0) {
    listenerPaused_ = false;
  } else {
    resumeListening_ = Clock::now() + kAcceptPause;
  }
}

EventLoop::Io EventLoop::FromTls(TlsSession::Status status) {
  switch (status) {
    case TlsSession::Status::Ok:
      return Io::Moved;
    case TlsSession::Status::WantRead:
      return Io::WaitReadable;
    case TlsSession::Status::WantWrite:
      return Io::WaitWritable;
    case TlsSession::Status::Closed:
      return Io::End;
    case TlsSession::Status::Failed:
      break;
  }
  return Io::Broken;
}

EventLoop::Io EventLoop::ReceiveBytes(Connection* c, std::size_t& got) {
  if (c->tls) return FromTls(c->tls->Read(chunk_.get(), kReceiveChunk, got));
  const ssize_t received = ::recv(c->fd, chunk_.get(), kReceiveChunk, 0);
  if (received > 0) {
    got = static_cast<std::size_t>(received);
    c->readAll = got < kReceiveChunk;
    return Io::Moved;
  }
  if (received == 0) {
    c->readAll = true;
    return Io::End;
  }
  return errno == EAGAIN || errno == EINTR ? Io::WaitReadable : Io::Broken;
}

EventLoop::Io EventLoop::SendBytes(Connection* c, std::size_t& sent) {
  const char* bytes = c->reply.data() + c->replySent;
  const std::size_t size = c->reply.size() - c->replySent;
  if (c->tls) return FromTls(c->tls->Write(bytes, size, sent));
  while (true) {
    const ssize_t done = ::send(c->fd, bytes, size, MSG_NOSIGNAL);
    if (done > 0) {
      sent = static_cast<std::size_t>(done);
      return Io::Moved;
    }
    if (errno == EAGAIN) return Io::WaitWritable;
    if (errno != EINTR) return Io::Broken;  // the client has gone
  }
}

void EventLoop::Receive(Connection* c) {
  ReadStatus status = ReadStatus::Incomplete;
  // A TLS session may hold decrypted bytes that the socket will not announce again.
  do {
    std::size_t got = 0;
    switch (ReceiveBytes(c, got)) {
      case Io::Moved:
        // Over the budget: closed without a reply, as an over-long body is.
        if (!c->share.Grow(got)) return Close(c);
        status = c->reader.Feed(std::string_view(chunk_.get(), got));
        c->share.Settle(c->sessionBytes + c->reader.BufferedBytes());
        break;
      case Io::End:
        status = c->reader.FinishAtEof();
        break;
      case Io::WaitReadable:
        if (c->watched != EPOLLIN) WaitForMore(c);
        return;
      case Io::WaitWritable:
        // A TLS handshake waiting for room to answer: the client still counts as reading.
        if (!Watch(c, EPOLLOUT)) return Close(c);
        if (c->list == nullptr) {
          c->lastActive = Now();
          reading_.PushBack(c);
        }
        return;
      case Io::Broken:
        return Close(c);
    }
  } while (status == ReadStatus::Incomplete && c->tls && c->tls->HasPending());
  switch (status) {
    case ReadStatus::Complete:
      return Respond(c);
    case ReadStatus::Incomplete:
      return WaitForMore(c);
    case ReadStatus::Malformed:
      return Close(c);  // without a reply
  }
}

// Keeps `reading_` in order of the last bytes received: its front is the longest idle.
void EventLoop::WaitForMore(Connection* c) {
  c->lastActive = Now();
  if (c->list != nullptr) c->list->Remove(c);
  if (c->watched != EPOLLIN && !Watch(c, EPOLLIN)) return Close(c);
  reading_.PushBack(c);
}

void EventLoop::Respond(Connection* c) {
  try {
    const HttpRequest& request = c->reader.request();
    if (hooks_.mayWait(request)) return HandOff(c);
    c->reply = SerializeReply(hooks_.answer(request), request.method == "HEAD");
  } catch (...) {
    return Close(c);  // one request's failure ends only its own connection
  }
  c->reader = RequestReader(hooks_.readPolicy.get());  // answered: its bytes go back
  c->share.Settle(c->sessionBytes);
  if (c->list != nullptr) c->list->Remove(c);
  c->writing = true;
  ContinueReply(c);
}

void EventLoop::HandOff(Connection* c) {
  if (c->registered) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c->fd, nullptr);
  if (c->list != nullptr) c->list->Remove(c);
  WaitingClient client{c->fd, c->reader.TakeRequest(), std::move(c->share), std::move(c->tls)};
  c->fd = -1;
  closed_.push_back(c);
  hooks_.handOff(std::move(client));
}

void EventLoop::ContinueReply(Connection* c) {
  while (c->replySent < c->reply.size()) {
    std::size_t sent = 0;
    const Io io = SendBytes(c, sent);
    if (io == Io::Moved) {
      c->replySent += sent;
      continue;
    }
    if (io != Io::WaitReadable && io != Io::WaitWritable) {
      return Close(c);  // the client has gone; its reply is dropped without a report
    }
    const std::uint32_t events = io == Io::WaitReadable ? EPOLLIN : EPOLLOUT;
    if (c->watched != events && !Watch(c, events)) return Close(c);
    if (c->list != &writing_) writing_.PushBack(c);
    return;
  }
  // Most clients send their request and nothing more: with nothing left unread, a plain close
  // ends the connection in order, and the lingering end is kept for the others.
  if (c->tls || !c->readAll) EndReply(c->fd, c->tls.get(), chunk_.get(), kReceiveChunk);
  Close(c);
}

bool EventLoop::Watch(Connection* c, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = c;
  const int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epollFd_, op, c->fd, &event) != 0) return false;
  c->registered = true;
  c->watched = events;
  return true;
}

void EventLoop::Close(Connection* c) {
  if (c->list != nullptr) c->list->Remove(c);
  ::close(c->fd);  // also leaves the epoll set
  c->fd = -1;
  // Its bytes go back to the budget at once, before the next client asks for them.
  c->reader = RequestReader(hooks_.readPolicy.get());
  c->share.Settle(0);
  closed_.push_back(c);
}

void EventLoop::EndTurn() {
  PublishLongestIdle();
  bool returnMemory = false;
  for (Connection* c : closed_) {
    returnMemory = returnMemory || c->share.Peak() >= kReturnMemoryAfter;
    // TLS sessions are small each, but a crowd of them leaves as much behind as a large body.
    if (c->sessionBytes != 0) tlsFreed_ += c->share.Peak();
    delete c;
  }
  if (tlsFreed_ >= kReturnMemoryAfter) {
    returnMemory = true;
    tlsFreed_ = 0;
  }
  closed_.clear();
  if (returnMemory) ReturnFreedMemory();
}

void EventLoop::CloseEverything() {
  for (ConnectionList* list : {&reading_, &writing_}) {
    while (!list->empty()) {
      Connection* c = list->front();
      ::shutdown(c->fd, SHUT_RDWR);
      Close(c);
    }
  }
  EndTurn();
}

}  // namespace printrelay
