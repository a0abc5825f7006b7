#include "app/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace printrelay {
namespace {

bool IsLoopback(const Ipv4Address& a) { return a[0] == 127; }

Ipv4Address FromInAddr(const in_addr& in) {
  Ipv4Address a;
  std::memcpy(a.data(), &in.s_addr, 4);
  return a;
}

std::vector<Ipv4Address> LookUpHostName() {
  char name[64] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0) return {};
  std::vector<Ipv4Address> addresses;
  for (addrinfo* ai = result; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET)
      addresses.push_back(FromInAddr(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
  ::freeaddrinfo(result);
  return addresses;
}

}  // namespace

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> list;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return list;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    entry.address = FromInAddr(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    entry.up = (i->ifa_flags & IFF_UP) != 0;
    entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    list.push_back(entry);
  }
  ::freeifaddrs(all);
  return list;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<Ipv4Address> ChooseLocalAddress(const std::vector<Ipv4Address>& lookup,
                                              const std::vector<InterfaceAddress>& interfaces) {
  if (lookup.empty()) return std::nullopt;
  if (!IsLoopback(lookup.front())) return lookup.front();
  for (const InterfaceAddress& i : interfaces)
    if (i.up && !i.loopback && !IsLoopback(i.address)) return i.address;
  return lookup.front();
}

std::string FormatIpv4(const Ipv4Address& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return text;
}

bool GetLocalIP(std::string& address) {
  const std::vector<Ipv4Address> lookup = LookUpHostName();
  if (lookup.empty()) return false;
  auto chosen = ChooseLocalAddress(
      lookup, IsLoopback(lookup.front()) ? InterfaceAddresses() : std::vector<InterfaceAddress>{});
  if (!chosen) return false;
  address = FormatIpv4(*chosen);
  return true;
}

}  // namespace printrelay
