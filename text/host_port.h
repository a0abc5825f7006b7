#pragma once
// The host and port of an address as URLs write it: "host", "host:port", "[v6]" or
// "[v6]:port". Plain C++; what a host or port may hold is each caller's rule.
#include <optional>
#include <string_view>

namespace printrelay {

struct HostAndPort {
  std::string_view host;  // a bracketed IPv6 address with its brackets
  std::string_view port;  // empty: none given
  bool bracketed = false;
};

// nullopt for an unclosed "[", text after "]" other than ":port", and a ":" with no port
// after it. Nothing else is checked.
inline std::optional<HostAndPort> SplitHostPort(std::string_view authority) {
  HostAndPort split;
  std::size_t hostEnd = authority.find(':');
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostEnd = close + 1;
    split.bracketed = true;
    if (hostEnd < authority.size() && authority[hostEnd] != ':') return std::nullopt;
  }
  split.host = authority.substr(0, hostEnd);
  if (hostEnd < authority.size()) {
    split.port = authority.substr(hostEnd + 1);
    if (split.port.empty()) return std::nullopt;
  }
  return split;
}

}  // namespace printrelay
