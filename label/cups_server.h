#pragma once
// The CUPS server the printer setting names. Plain text rules; label_printer.h applies it.
#include <optional>
#include <string>
#include <string_view>

namespace printrelay {

// The [Printer] CupsServer setting: "host" or "host:port", the host a name, an IPv4 address
// or an IPv6 address in brackets, the port 1..65535. The server as CUPS clients take it, or
// nullopt for anything else.
std::optional<std::string> ParseCupsServer(std::string_view text);

}  // namespace printrelay
