#include "app/local_ip.h"

#include <gtest/gtest.h>

namespace printrelay {
namespace {

struct Case {
  const char* name;
  std::vector<Ipv4Address> lookup;
  std::vector<InterfaceAddress> interfaces;
  std::optional<std::string> expected;
};

const InterfaceAddress kLo{{127, 0, 0, 1}, true, true};
const InterfaceAddress kEthUp{{192, 168, 1, 20}, true, false};
const InterfaceAddress kEthDown{{10, 0, 0, 5}, false, false};
const InterfaceAddress kWlanUp{{172, 16, 3, 4}, true, false};

TEST(ChooseLocalAddress, Table) {
  const Case cases[] = {
      {"no lookup result", {}, {kLo, kEthUp}, std::nullopt},
      {"first lookup address", {{192, 168, 1, 20}, {10, 1, 1, 1}}, {kLo}, "192.168.1.20"},
      {"lookup wins over interfaces", {{10, 9, 8, 7}}, {kEthUp}, "10.9.8.7"},
      {"debian loopback replaced", {{127, 0, 1, 1}}, {kLo, kEthUp}, "192.168.1.20"},
      {"interface that is down skipped", {{127, 0, 1, 1}}, {kLo, kEthDown, kWlanUp}, "172.16.3.4"},
      {"only loopback interfaces: keep lookup", {{127, 0, 1, 1}}, {kLo}, "127.0.1.1"},
      {"no interfaces: keep lookup", {{127, 0, 0, 1}}, {}, "127.0.0.1"},
      {"loopback address on a non-loopback interface skipped",
       {{127, 0, 1, 1}},
       {{{127, 0, 0, 2}, true, false}, kEthUp},
       "192.168.1.20"},
      {"bytes print unsigned", {{255, 254, 0, 1}}, {}, "255.254.0.1"},
  };
  for (const Case& c : cases) {
    auto chosen = ChooseLocalAddress(c.lookup, c.interfaces);
    std::optional<std::string> text;
    if (chosen) text = FormatIpv4(*chosen);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(GetLocalIP, LeavesTheTextAloneOrSetsADottedQuad) {
  std::string address = "unchanged";
  if (GetLocalIP(address)) {
    int a, b, c, d;
    char rest;
    EXPECT_EQ(std::sscanf(address.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &rest), 4) << address;
  } else {
    EXPECT_EQ(address, "unchanged");
  }
}

}  // namespace
}  // namespace printrelay
