#include "label/cups_server.h"

#include <algorithm>

namespace printrelay {
namespace {

constexpr int kMaxPort = 65535;
// Longest DNS name.
constexpr std::size_t kMaxHostLength = 253;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsNameChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}

bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsDigit))
    return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= kMaxPort;
}

bool IsHostName(std::string_view host) {
  return !host.empty() && host.size() <= kMaxHostLength && host.front() != '-' &&
         host.front() != '.' && std::all_of(host.begin(), host.end(), IsNameChar);
}

bool IsBracketedIpv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inside = host.substr(1, host.size() - 2);
  return inside.find(':') != std::string_view::npos &&
         std::all_of(inside.begin(), inside.end(),
                     [](char c) { return IsHex(c) || c == ':' || c == '.'; });
}

}  // namespace

std::optional<std::string> ParseCupsServer(std::string_view text) {
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = text.substr(close + 2);
      if (!IsPort(port)) return std::nullopt;
    }
    if (!IsBracketedIpv6(host)) return std::nullopt;
  } else {
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (!IsPort(port)) return std::nullopt;
    }
    if (!IsHostName(host)) return std::nullopt;
  }
  return std::string(text);
}

}  // namespace printrelay
