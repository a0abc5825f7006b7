#pragma once
// Who may use the service beyond what every caller is allowed: web pages of the listed origins
// may read the replies (CORS), the listed addresses may connect, and a token guards printing. Everything is off until the settings turn it on. Plain C++, no I/O.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_reply.h"
#include "service/http_request.h"

namespace printrelay {

// The request headers a page may send that the service reads: a preflight allows these and no
// others. A header the service starts to read is added here, and only here.
inline constexpr std::array<std::string_view, 2> kUnderstoodRequestHeaders = {"Authorization",
                                                                              "Idempotency-Key"};

// How long a browser may keep a preflight's answer (seconds). Settings change only at a
// restart; ten minutes lets pages pick a change up soon after without a preflight per call.
inline constexpr int kPreflightMaxAgeSeconds = 600;

// IPv4 addresses whose first `prefix` bits equal those of `network` (host byte order).
struct Ipv4Range {
  std::uint32_t network = 0;
  int prefix = 32;
  friend bool operator==(const Ipv4Range&, const Ipv4Range&) = default;
};

struct AccessRules {
  // Origins whose pages may read replies, as a browser sends them ("https://erp.example.com",
  // "http://192.0.2.7:8080"): lower-case scheme and host, a port only when not the default.
  std::vector<std::string> allowOrigins;
  bool anyOrigin = false;  // "*": every page may read the replies
  // Empty: every address may connect.
  std::vector<Ipv4Range> allowFrom;
  // Empty: printing needs no token.
  std::string token;

  bool CorsEnabled() const { return anyOrigin || !allowOrigins.empty(); }
};

// "[Server] AllowOrigins=": origins separated by commas, or "*". Blank text: none. Throws
// std::invalid_argument naming the first entry that is not an origin.
void ParseAllowOrigins(std::string_view text, AccessRules& rules);
// "[Server] AllowFrom=": dotted IPv4 addresses and CIDR ranges separated by commas. Blank
// text: none. Throws std::invalid_argument naming the first entry that is neither.
std::vector<Ipv4Range> ParseAllowFrom(std::string_view text);

// The origin to name in Access-Control-Allow-Origin, when the request's Origin is allowed.
std::optional<std::string> AllowedOrigin(const AccessRules& rules, std::string_view origin);
// Whether a client at this address (host byte order) may connect.
bool PeerAllowed(const AccessRules& rules, std::uint32_t address);
// Whether the request carries the token, as "Token=" among its parameters or as
// "Authorization: Bearer …". Compared in constant time. True when no token is set.
bool CarriesToken(const AccessRules& rules, const HttpRequest& request);

// What the request reader must let through for these rules: preflights from allowed
// origins, and a Bearer Authorization when a token is set.
ReadPolicy ReaderPolicy(const AccessRules& rules);

// Answers a request under the rules: an OPTIONS request is a preflight and is answered here,
// a print request without the token gets status 403, everything else goes to `handler`. A
// reply to an allowed origin carries Access-Control-Allow-Origin and Vary; every other reply
// is the handler's, unchanged. `needsToken` says which requests print.
HttpReply AnswerUnderRules(const AccessRules& rules, const HttpRequest& request,
                           const std::function<HttpReply(const HttpRequest&)>& handler,
                           const std::function<bool(const HttpRequest&)>& needsToken);

}  // namespace printrelay
