// printRelay's HTTP face alone: HttpServer + IdHTTPServer1CommandGet, no hand-off (print
// requests fail at once). Usage: touch_bench_server PORT. Prints the bound port, serves until
// SIGINT or SIGTERM, then switches off as the application does.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "service/http_server.h"
#include "service/request_handler.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread exists

  printrelay::HttpServer server([](const printrelay::HttpRequest& request) {
    return printrelay::IdHTTPServer1CommandGet(request, nullptr);
  });
  server.SetPort(std::atoi(argv[1]));
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%d\n", server.BoundPort());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  return server.Stop() ? 0 : 1;
}
