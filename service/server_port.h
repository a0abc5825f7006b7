#pragma once
// The ports the service may listen on, in one place for the server, the settings and the window.
#include <string_view>

namespace printrelay {

// The designed port; a settings file may name another.
inline constexpr int kDefaultServerPort = 8989;
// The same port as the settings file and the window show it.
inline constexpr std::string_view kDefaultServerPortText = "8989";

// A port clients can be told about: 1..65535. Port 0 would have the system pick one that the
// window, the tray and every client know nothing of.
constexpr bool IsServerPort(int port) { return port >= 1 && port <= 65535; }

// Throws SocketError("Socket Error # 10049\r\nCannot assign requested address.") for a port
// that is no server port.
void RequireServerPort(int port);

namespace detail {
constexpr int DigitsValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}
}  // namespace detail
static_assert(detail::DigitsValue(kDefaultServerPortText) == kDefaultServerPort);

}  // namespace printrelay
