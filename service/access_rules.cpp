#include "service/access_rules.h"

#include <stdexcept>

#include "service/request_fields.h"
#include "text/blanks.h"
#include "text/host_port.h"
#include "text/text_case.h"

namespace printrelay {
namespace {

// Calls `each` with every blank-trimmed, non-empty entry of a comma-separated list.
template <typename Each>
void ForEachEntry(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = TrimBlanks(text.substr(0, comma));
    if (!entry.empty()) each(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// An origin in the form a browser sends it, or nullopt when the text is none: scheme "://"
// host [":" port], letter case ignored, one trailing "/" allowed, a default port dropped.
// Only these few characters ever pass, so a reply naming the origin repeats nothing else.
std::optional<std::string> CanonicalOrigin(std::string_view text) {
  std::string lower = AsciiLowered(text);
  if (lower == "null") return lower;  // a sandboxed frame or a local file
  if (!lower.empty() && lower.back() == '/') lower.pop_back();
  const std::size_t separator = lower.find("://");
  if (separator == std::string::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = std::string_view(lower).substr(0, separator);
  if (scheme[0] < 'a' || scheme[0] > 'z') return std::nullopt;
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return std::nullopt;
  }
  const std::optional<HostAndPort> address =
      SplitHostPort(std::string_view(lower).substr(separator + 3));
  if (!address) return std::nullopt;
  const std::string_view host = address->host;
  std::string_view port = address->port;
  if (address->bracketed) {  // an IPv6 literal
    if (host.size() < 3) return std::nullopt;
    for (char c : host.substr(1, host.size() - 2)) {
      if (HexDigitValue(c) < 0 && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostChar(c)) return std::nullopt;
    }
  }
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port = {};
  std::string origin(scheme);
  origin += "://";
  origin += host;
  if (!port.empty()) {
    origin += ':';
    origin += port;
  }
  return origin;
}

// A dotted IPv4 address: four decimal numbers of at most 255.
std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::uint32_t PrefixMask(int prefix) {
  return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

// Equal texts take the same time however early they differ, so the token cannot be guessed a
// byte at a time from how long a refusal takes.
bool SameSecret(std::string_view given, std::string_view secret) {
  unsigned char difference = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  return difference == 0;
}

// The credentials of "Authorization: Bearer <token>", else empty.
std::string_view BearerToken(std::string_view authorization) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !EqualsIgnoringCase(authorization.substr(0, space), "Bearer"))
    return {};
  return TrimBlanks(authorization.substr(space + 1));
}

// The understood headers among those a preflight asks for, in the service's own spelling:
// nothing of the request's text goes back.
std::string AllowedRequestHeaders(std::string_view requested) {
  std::string allowed;
  for (std::string_view header : kUnderstoodRequestHeaders) {
    bool asked = false;
    ForEachEntry(requested, [&](std::string_view entry) {
      asked = asked || EqualsIgnoringCase(entry, header);
    });
    if (!asked) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += header;
  }
  return allowed;
}

HttpReply PreflightReply(const HttpRequest& request) {
  HttpReply reply;
  reply.status = 204;
  reply.reason = "No Content";
  reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
  const std::string headers = AllowedRequestHeaders(request.accessControlRequestHeaders);
  if (!headers.empty()) reply.headers.emplace_back("Access-Control-Allow-Headers", headers);
  reply.headers.emplace_back("Access-Control-Max-Age", std::to_string(kPreflightMaxAgeSeconds));
  return reply;
}

HttpReply ForbiddenReply(const HttpRequest& request) {
  HttpReply reply;
  reply.status = 403;
  reply.reason = "Forbidden";
  reply.contentType = "text/plain";
  const bool tokenGiven =
      !LookupField(request.params, "Token").empty() || !BearerToken(request.authorization).empty();
  reply.body = tokenGiven ? "Wrong token" : "This station needs a token to print";
  return reply;
}

}  // namespace

void ParseAllowOrigins(std::string_view text, AccessRules& rules) {
  rules.allowOrigins.clear();
  rules.anyOrigin = false;
  ForEachEntry(text, [&](std::string_view entry) {
    if (entry == "*") {
      rules.anyOrigin = true;
      return;
    }
    const auto origin = CanonicalOrigin(entry);
    if (!origin) throw std::invalid_argument(std::string(entry) + " is not an origin");
    rules.allowOrigins.push_back(*origin);
  });
}

std::vector<Ipv4Range> ParseAllowFrom(std::string_view text) {
  std::vector<Ipv4Range> ranges;
  ForEachEntry(text, [&](std::string_view entry) {
    const std::size_t slash = entry.find('/');
    const auto address = ParseIpv4(entry.substr(0, slash));
    int prefix = 32;
    bool good = address.has_value();
    if (good && slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      good = !bits.empty() && bits.size() <= 2 &&
             bits.find_first_not_of("0123456789") == std::string_view::npos;
      if (good) prefix = std::stoi(std::string(bits));
      good = good && prefix <= 32;
    }
    if (!good) throw std::invalid_argument(std::string(entry) + " is not an address or range");
    ranges.push_back({*address & PrefixMask(prefix), prefix});
  });
  return ranges;
}

std::optional<std::string> AllowedOrigin(const AccessRules& rules, std::string_view origin) {
  if (!rules.CorsEnabled() || origin.empty()) return std::nullopt;
  const auto canonical = CanonicalOrigin(origin);
  if (!canonical) return std::nullopt;
  if (rules.anyOrigin) return canonical;
  for (const std::string& allowed : rules.allowOrigins) {
    if (allowed == *canonical) return canonical;
  }
  return std::nullopt;
}

ReadPolicy ReaderPolicy(const AccessRules& rules) {
  ReadPolicy policy;
  if (rules.CorsEnabled()) {
    policy.readsPreflightFrom = [rules](std::string_view origin) {
      return AllowedOrigin(rules, origin).has_value();
    };
  }
  policy.readsBearer = !rules.token.empty();
  return policy;
}

bool PeerAllowed(const AccessRules& rules, std::uint32_t address) {
  if (rules.allowFrom.empty()) return true;
  for (const Ipv4Range& range : rules.allowFrom) {
    if ((address & PrefixMask(range.prefix)) == range.network) return true;
  }
  return false;
}

bool CarriesToken(const AccessRules& rules, const HttpRequest& request) {
  if (rules.token.empty()) return true;
  if (FieldHadEscapedNul(ChooseParamText(request.contentType, request.query, request.body),
                         "Token"))
    return false;
  const std::string fromParams = LookupField(request.params, "Token");
  const std::string_view given =
      fromParams.empty() ? BearerToken(request.authorization) : std::string_view(fromParams);
  return !given.empty() && SameSecret(given, rules.token);
}

HttpReply AnswerUnderRules(const AccessRules& rules, const HttpRequest& request,
                           const std::function<HttpReply(const HttpRequest&)>& handler,
                           const std::function<bool(const HttpRequest&)>& needsToken) {
  HttpReply reply;
  if (request.method == "OPTIONS") {
    // The reader lets OPTIONS through only from an allowed origin; it never reaches routing,
    // so it can never print.
    reply = PreflightReply(request);
  } else if (needsToken(request) && !CarriesToken(rules, request)) {
    reply = ForbiddenReply(request);
  } else {
    reply = handler(request);
  }
  if (const auto origin = AllowedOrigin(rules, request.origin)) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    reply.headers.emplace_back("Vary", "Origin");
  }
  return reply;
}

}  // namespace printrelay
