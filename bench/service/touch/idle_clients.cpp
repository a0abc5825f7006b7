// Opens COUNT connections to 127.0.0.1:PORT, sends each the start of a request and keeps them
// all open until SIGINT or SIGTERM. Prints "ready" once every connection is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "service/http_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT PORT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const int port = std::atoi(argv[2]);
  printrelay::HttpServer::RaiseOpenFileLimit();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    send(fd, "GET /tou", 8, MSG_NOSIGNAL);
    fds.push_back(fd);
    // Let the listener keep up with the backlog of 15 (else the kernel delays clients by 1 s).
    if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  for (int fd : fds) close(fd);
  return 0;
}
