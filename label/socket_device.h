#pragma once
// The address of a network label printer's raw port, as the settings name it:
// socket://HOST:PORT, the form CUPS gives such a printer too. Plain C++.
#include <optional>
#include <string>
#include <string_view>

namespace printrelay {

// The raw port these printers listen on unless told otherwise.
inline constexpr int kDefaultRawPort = 9100;

struct SocketDevice {
  std::string host;  // a name or an IPv4 address; an IPv6 address without its brackets
  int port = kDefaultRawPort;
};

// "socket://HOST", "socket://HOST:PORT", "socket://[IPV6]:PORT", with an optional "/" after
// it; the scheme in any letter case. nullopt for anything else (another scheme, a path or
// query, a port that is not 1 to 65535 in decimal digits, no host, blanks).
std::optional<SocketDevice> ParseSocketDevice(std::string_view text);
// "socket://HOST:PORT", as it reads back.
std::string SocketDeviceText(const SocketDevice& device);

}  // namespace printrelay
