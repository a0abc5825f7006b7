#pragma once
// GET /status: one self-contained page (no outside scripts, fonts or styles) that shows a
// station nobody sits at: its printers, its last requests and what it is. The page reads
// /printers (or /printer) and /jobs every 2 s itself; it prints nothing.
#include <string>
#include <string_view>

namespace printrelay {

inline constexpr std::string_view kStatusRoute = "/status";

// What the page says of the station itself, written into it when it is served.
struct StationFacts {
  std::string version;
  double startedSeconds = 0;  // Unix time
  std::string settingsFile;
  int port = 0;
  int httpsPort = 0;  // 0: none
  std::string fingerprint;  // of the HTTPS certificate; empty: none
  bool tokenSet = false;    // the page then asks for the token once
};

std::string StatusPage(const StationFacts& facts);

}  // namespace printrelay
