/*
 * Checks which texts ParseCupsServer takes as a CUPS server, and that an accepted text comes back
 * unchanged, with one table of inputs.
 */
#include <gtest/gtest.h>

#include "label/cups_server.h"

namespace printrelay {
namespace {

TEST(CupsServer, AHostWithOrWithoutAPort) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // A port is plain digits from 1 to 65535, so 0, 65536 and +631 are refused. An IPv6 address
  // needs brackets, since its colons could otherwise be taken for the one before a port.
  const Case cases[] = {
      {"printserver", true},
      {"printserver:631", true},
      {"print-server.warehouse.example", true},
      {"192.168.10.5", true},
      {"192.168.10.5:8631", true},
      {"[fe80::1]", true},
      {"[2001:db8::5]:631", true},
      {"localhost:1", true},
      {"localhost:65535", true},
      {"", false},
      {":631", false},
      {"printserver:", false},
      {"printserver:0", false},
      {"printserver:65536", false},
      {"printserver:+631", false},
      {"printserver:63a", false},
      {"printserver:631:632", false},
      {"print server", false},
      {"/run/cups/cups.sock", false},
      {"ipp://printserver:631", false},
      {"user@printserver", false},
      {"-printserver", false},
      {"[fe80::1", false},
      {"[fe80::1]631", false},
      {"[printserver]", false},
      {"fe80::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto server = ParseCupsServer(c.text);
    EXPECT_EQ(server.has_value(), c.accepted);
    // A refused text gives an empty optional, which must not be dereferenced.
    if (server) EXPECT_EQ(*server, c.text);
  }
}

}  // namespace
}  // namespace printrelay
