#include "label/network_printer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace printrelay {
namespace {

using Clock = std::chrono::steady_clock;

// A status reply is a few dozen bytes; anything longer without being whole is no reply.
constexpr std::size_t kMaxStatusReplyBytes = 4096;
// How soon an exchange notices that it is abandoned.
constexpr int kAbandonCheckMs = 100;

class Connection {
 public:
  Connection(const SocketDevice& device, Clock::time_point deadline,
             const std::atomic<bool>* abandon)
      : where_("Printer at " + SocketDeviceText(device)), deadline_(deadline), abandon_(abandon) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(device.port);
    if (const int rc = getaddrinfo(device.host.c_str(), port.c_str(), &hints, &found); rc != 0)
      throw NetworkPrinterError(where_ + ": " + gai_strerror(rc), false);
    std::string reason = "no address";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
      fd_ = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) continue;
      if (connect(fd_, address->ai_addr, address->ai_addrlen) == 0 || Connected(reason)) break;
      close(fd_);
      fd_ = -1;
    }
    freeaddrinfo(found);
    if (fd_ < 0) throw NetworkPrinterError(where_ + ": " + reason, false);
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes every byte; true when some were written before a failure (the message says).
  void WriteAll(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        throw NetworkPrinterError(where_ + ": " + std::strerror(errno), written > 0);
      // Once a byte is out the rest follows: a label cut off halfway is worse than a late stop,
      // and the time limit still bounds it.
      if (!Wait(POLLOUT, written == 0)) throw NetworkPrinterError(TimedOut(), written > 0);
    }
  }
  // Tells the printer nothing more comes: what it was sent is whole.
  void EndWriting() { shutdown(fd_, SHUT_WR); }
  // Reads what there is, waiting until the deadline; empty at the printer's end of the stream.
  std::string ReadSome() {
    for (;;) {
      char buffer[512];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        throw NetworkPrinterError(where_ + ": " + std::strerror(errno), false);
      if (!Wait(POLLIN)) throw NetworkPrinterError(TimedOut(), false);
    }
  }
  std::string TimedOut() const { return where_ + " did not answer within " + limitText_; }
  void SetLimitText(std::string text) { limitText_ = std::move(text); }
  const std::string& Where() const { return where_; }

 private:
  // A connect in progress, waited for; false with the reason when it failed.
  bool Connected(std::string& reason) {
    if (errno != EINPROGRESS) {
      reason = std::strerror(errno);
      return false;
    }
    if (!Wait(POLLOUT)) {
      reason = "no connection within the time limit";
      return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) reason = std::strerror(error);
    return error == 0;
  }
  bool Wait(short events, bool mayAbandon = true) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      if (mayAbandon && abandon_ != nullptr && abandon_->load()) return false;
      pollfd one{fd_, events, 0};
      const int rc =
          poll(&one, 1, static_cast<int>(std::min<long long>(left.count(), kAbandonCheckMs)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  std::string where_;
  std::string limitText_;
  Clock::time_point deadline_;
  const std::atomic<bool>* abandon_;
  int fd_ = -1;
};

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

NetworkPrinter::NetworkPrinter(SocketDevice device, PrinterLanguage language,
                               std::chrono::milliseconds timeLimit,
                               const std::atomic<bool>* abandon)
    : device_(std::move(device)), language_(language), timeLimit_(timeLimit), abandon_(abandon) {}

PrinterStatus NetworkPrinter::ReadStatus() const {
  Connection printer(device_, Clock::now() + timeLimit_, abandon_);
  printer.SetLimitText(LimitText(timeLimit_));
  printer.WriteAll(StatusQuery(language_));
  std::string reply;
  for (;;) {
    const std::string more = printer.ReadSome();
    reply += more;
    const PrinterStatusReading read = ReadStatusReply(language_, reply);
    if (read.state == StatusReplyState::Complete) return read.status;
    if (read.state == StatusReplyState::Malformed)
      throw NetworkPrinterError(printer.Where() + " answered no status: " + read.error, false);
    if (more.empty() || reply.size() > kMaxStatusReplyBytes)
      throw NetworkPrinterError(printer.Where() + " answered no status", false);
  }
}

void NetworkPrinter::Send(std::string_view bytes) const {
  Connection printer(device_, Clock::now() + timeLimit_, abandon_);
  printer.SetLimitText(LimitText(timeLimit_));
  printer.WriteAll(bytes);
  printer.EndWriting();
}

}  // namespace printrelay
