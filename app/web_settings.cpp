#include "app/web_settings.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "app/ini_file.h"
#include "app/local_ip.h"
#include "app/station_settings.h"
#include "service/server_port.h"
#include "text/blanks.h"
#include "text/integer_text.h"

namespace printrelay {
namespace {

template <typename Parse>
void ParseSetting(const IniFile& ini, const char* key, Parse parse) {
  const std::string value = ReadSetting(ini, "Server", key);
  try {
    parse(value);
  } catch (const std::invalid_argument& problem) {
    throw std::runtime_error(ini.Path() + ": [Server] " + key + "=" + value + ": " +
                             problem.what());
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The certificate names every address a caller on the LAN may use for the station.
std::vector<std::string> StationAddresses() {
  std::vector<std::string> addresses;
  for (const InterfaceAddress& entry : InterfaceAddresses()) {
    if (!entry.up) continue;
    const std::string text = FormatIpv4(entry.address);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.push_back(text);
  }
  return addresses;
}

}  // namespace

AccessRules ReadAccessRules(const IniFile& ini) {
  AccessRules rules;
  ParseSetting(ini, "AllowOrigins",
               [&](const std::string& value) { ParseAllowOrigins(value, rules); });
  ParseSetting(ini, "AllowFrom",
               [&](const std::string& value) { rules.allowFrom = ParseAllowFrom(value); });
  // The token itself is never repeated in a message.
  rules.token = std::string(TrimBlanks(ReadSetting(ini, "Server", "Token")));
  return rules;
}

std::optional<HttpsSetup> PrepareHttps(const IniFile& ini) {
  const std::string portText = ReadSetting(ini, "Server", "HttpsPort");
  if (TrimBlanks(portText).empty()) return std::nullopt;
  const auto port = ParseIntegerText(portText);
  if (!port || !IsServerPort(*port))
    throw std::runtime_error(ini.Path() + ": [Server] HttpsPort=" + portText + " is not a port");
  HttpsSetup setup;
  setup.port = *port;
  setup.certFile = ReadSetting(ini, "Server", "CertFile");
  setup.keyFile = ReadSetting(ini, "Server", "KeyFile");
  if (setup.certFile.empty() != setup.keyFile.empty())
    throw std::runtime_error(ini.Path() + ": [Server] CertFile and KeyFile go together");
  if (setup.certFile.empty()) {
    const std::string folder = FolderOf(ini.Path());
    setup.certFile = folder + "/" + kStationCertificateName;
    setup.keyFile = folder + "/" + kStationKeyName;
    // Made once; a new one only when there is none or it has run out, since every browser
    // that trusts the station would have to be told again.
    if (!CertificateStillValid(setup.certFile)) {
      ::unlink(setup.certFile.c_str());
      ::unlink(setup.keyFile.c_str());
      CreateSelfSignedCertificate(setup.certFile, setup.keyFile, HostName(), StationAddresses());
      setup.created = true;
    }
  }
  setup.tls = TlsContext::FromFiles(setup.certFile, setup.keyFile);
  setup.fingerprint = CertificateFingerprint(setup.certFile);
  return setup;
}

}  // namespace printrelay
