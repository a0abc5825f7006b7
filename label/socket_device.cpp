#include "label/socket_device.h"

#include "text/host_port.h"
#include "text/text_case.h"

namespace printrelay {
namespace {

constexpr std::string_view kScheme = "socket://";
constexpr int kMaxPort = 65535;

// The characters of a host name or address: letters, digits, '-', '.', '_' (and ':' inside
// brackets). Anything else (blanks, '@', '%', '/') has no place in a printer's address.
bool IsHostChar(char c, bool bracketed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || (bracketed && c == ':');
}

std::optional<int> PortNumber(std::string_view digits) {
  // Five digits at most keep the sum below 100000, so it cannot overflow; "00080" still reads as
  // 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > kMaxPort) return std::nullopt;
  return port;
}

}  // namespace

std::optional<SocketDevice> ParseSocketDevice(std::string_view text) {
  if (text.size() < kScheme.size() || !EqualsIgnoringCase(text.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  // Only one slash is dropped. A second stays in the text, where neither a host nor a port may
  // hold it.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::optional<HostAndPort> address = SplitHostPort(rest);
  if (!address) return std::nullopt;
  std::string_view host = address->host;
  // The split leaves the brackets on the host: "[::1]" becomes "::1" here.
  if (address->bracketed) host = host.substr(1, host.size() - 2);
  const std::string_view port = address->port;
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!IsHostChar(c, address->bracketed)) return std::nullopt;
  SocketDevice device;
  // Without a port the device keeps its default, kDefaultRawPort.
  if (!port.empty()) {
    const std::optional<int> number = PortNumber(port);
    if (!number) return std::nullopt;
    device.port = *number;
  }
  device.host = std::string(host);
  return device;
}

std::string SocketDeviceText(const SocketDevice& device) {
  // A parsed host holds a colon only if it came in brackets, so they are put back to keep the port
  // apart.
  const bool ipv6 = device.host.find(':') != std::string::npos;
  return std::string(kScheme) + (ipv6 ? "[" + device.host + "]" : device.host) + ":" +
         std::to_string(device.port);
}

}  // namespace printrelay
