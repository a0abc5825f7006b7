#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "label/socket_device.h"

namespace printrelay {
namespace {

TEST(SocketDevice, ReadsTheAddressOfARawPort) {
  struct Case {
    const char* text;
    // Empty means the text must be refused. A missing port gives the default, but a colon with
    // nothing after it is an error, as are 0, 65536 and a signed number.
    std::optional<SocketDevice> device;
  } cases[] = {
      {"socket://127.0.0.1:19901", SocketDevice{"127.0.0.1", 19901}},
      {"SOCKET://printer-2.lan:9100/", SocketDevice{"printer-2.lan", 9100}},
      {"socket://label_2", SocketDevice{"label_2", kDefaultRawPort}},
      {"socket://[::1]:9101", SocketDevice{"::1", 9101}},
      {"socket://[::1]", SocketDevice{"::1", kDefaultRawPort}},
      {"socket://host:65535", SocketDevice{"host", 65535}},
      {"ipp://host:631/ipp/print", std::nullopt},
      {"socket://", std::nullopt},
      {"socket://:9100", std::nullopt},
      {"socket://host:", std::nullopt},
      {"socket://host:0", std::nullopt},
      {"socket://host:65536", std::nullopt},
      {"socket://host:+91", std::nullopt},
      {"socket://host:9100/path", std::nullopt},
      {"socket://host:9100?x=1", std::nullopt},
      {"socket://ho st:9100", std::nullopt},
      {"socket://user@host:9100", std::nullopt},
      {"socket://::1:9100", std::nullopt},
      {"socket://[::1:9100", std::nullopt},
      {" socket://host:9100", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SocketDevice> read = ParseSocketDevice(c.text);
    ASSERT_EQ(read.has_value(), c.device.has_value()) << c.text;
    // A refused address has nothing further to compare.
    if (!read) continue;
    EXPECT_EQ(read->host, c.device->host) << c.text;
    EXPECT_EQ(read->port, c.device->port) << c.text;
    EXPECT_EQ(ParseSocketDevice(SocketDeviceText(*read))->host, read->host) << c.text;
  }
  EXPECT_EQ(SocketDeviceText({"::1", 9101}), "socket://[::1]:9101");
  EXPECT_EQ(SocketDeviceText({"127.0.0.1", 9100}), "socket://127.0.0.1:9100");
}

}  // namespace
}  // namespace printrelay
