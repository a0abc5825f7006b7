#pragma once
// The machine's IPv4 address as LAN clients should use it in the service address.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace printrelay {

using Ipv4Address = std::array<std::uint8_t, 4>;  // network order, first byte first

struct InterfaceAddress {
  Ipv4Address address;
  bool up = false;
  bool loopback = false;  // the interface's own flag
};

// The address to show, from the host name's lookup (in its order) and the machine's IPv4
// interface addresses: the lookup's first address, except that a loopback one (Debian maps
// the host name to 127.0.1.1) gives way to the first non-loopback address of an interface
// that is up. No lookup result: no address.
std::optional<Ipv4Address> ChooseLocalAddress(const std::vector<Ipv4Address>& lookup,
                                              const std::vector<InterfaceAddress>& interfaces);
std::string FormatIpv4(const Ipv4Address& address);  // "%d.%d.%d.%d"

// The machine's IPv4 interface addresses, every interface; empty when they cannot be listed.
std::vector<InterfaceAddress> InterfaceAddresses();
// The machine's host name; empty when it cannot be read.
std::string HostName();

// Looks the host name up (never connects anywhere). On success sets address and returns true;
// otherwise leaves address as it was and returns false.
bool GetLocalIP(std::string& address);

}  // namespace printrelay
