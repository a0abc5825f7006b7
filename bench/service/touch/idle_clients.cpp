// Opens COUNT connections to 127.0.0.2:PORT and keeps them open until SIGINT or SIGTERM.
// 127.0.0.2 rather than the 127.0.0.1 that wrk uses: every connection to one address and port
// takes a local port of its own, and with 18 000 of the 28 000 taken, each of wrk's connects
// searches the range for a free one; wrk then measures its own connect(), not the server
// (seen: 525 req/s to 127.0.0.1, 9 190 to 127.0.0.2, the server mostly idle).
// Without BODY_BYTES each sends the start of a request line; with it, each sends a POST that
// announces a body of BODY_BYTES and all of it but the last byte, as a client that stalls before
// the end of a large upload would. Prints "ready HELD REFUSED" once every connection is up:
// HELD are still open, REFUSED were closed by the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/http_server.h"

namespace {

bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 0) > 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s COUNT PORT [BODY_BYTES]\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int port = std::atoi(argv[2]);
  const long long bodyBytes = argc == 4 ? std::atoll(argv[3]) : 0;
  printrelay::HttpServer::RaiseOpenFileLimit();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string request = "GET /tou";
  if (bodyBytes > 0) {
    request = "POST /touch HTTP/1.1\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n" +
              std::string(static_cast<std::size_t>(bodyBytes - 1), 'a');
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    if (!SendAll(fd, request)) {
      ++refused;
      close(fd);
      continue;
    }
    fds.push_back(fd);
    // Let the listener keep up with the backlog of 15 (else the kernel delays clients by 1 s).
    if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A server that refuses a body closes the connection once it has read enough of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(bodyBytes > 0 ? 500 : 0));
  int held = 0;
  for (int& fd : fds) {
    if (ClosedByServer(fd)) {
      ++refused;
      close(fd);
      fd = -1;
    } else {
      ++held;
    }
  }
  std::printf("ready %d %d\n", held, refused);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return 0;
}
