#pragma once
// The [Server] settings for web pages and guarded printing (AllowOrigins, AllowFrom, Token)
// and for the HTTPS listener (HttpsPort, CertFile, KeyFile).
#include <memory>
#include <optional>
#include <string>

#include "service/access_rules.h"
#include "service/tls.h"

namespace printrelay {

class IniFile;

// Throws std::runtime_error naming the file and the line when a value is not understood, so
// a mistyped list never opens the service wider than the administrator meant.
AccessRules ReadAccessRules(const IniFile& ini);

struct HttpsSetup {
  int port = 0;
  std::string certFile, keyFile;
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:…"
  bool created = false;     // the station's own certificate, made by this start
  std::shared_ptr<const TlsContext> tls;
};

// The station's own certificate and key, beside the settings file.
inline constexpr const char* kStationCertificateName = "printRelay-https.crt";
inline constexpr const char* kStationKeyName = "printRelay-https.key";

// Nothing when HttpsPort is absent or empty. With CertFile and KeyFile, those files; without
// them, the station's own self-signed certificate for its host name and addresses, made when
// it is missing or has expired and kept otherwise. Throws std::runtime_error (a port that is
// not one, only one of the two files named) or TlsError (a file that cannot be read or used).
std::optional<HttpsSetup> PrepareHttps(const IniFile& ini);

}  // namespace printrelay
