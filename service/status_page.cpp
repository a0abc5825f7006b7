#include "service/status_page.h"

#include <cstdio>

#include "service/job_state.h"

namespace printrelay {

extern const std::string_view kStatusPageTemplate;

namespace {

constexpr std::string_view kFactsPlaceholder = "/*STATION*/null";

// The facts as a script's JSON value; "<" never appears raw, so no text can end the script.
std::string FactsJson(const StationFacts& facts) {
  std::string json = "{\"version\":";
  AppendJsonString(json, facts.version);
  char started[32];
  std::snprintf(started, sizeof started, "%.3f", facts.startedSeconds);
  json += ",\"started\":" + std::string(started) + ",\"settingsFile\":";
  AppendJsonString(json, facts.settingsFile);
  json += ",\"port\":" + std::to_string(facts.port) +
          ",\"httpsPort\":" + std::to_string(facts.httpsPort) + ",\"fingerprint\":";
  AppendJsonString(json, facts.fingerprint);
  json += std::string(",\"tokenSet\":") + (facts.tokenSet ? "true" : "false") + "}";
  std::string safe;
  for (const char c : json) {
    if (c == '<') safe += "\\u003c";
    else if (c == '>') safe += "\\u003e";
    else if (c == '&') safe += "\\u0026";
    else safe += c;
  }
  return safe;
}

}  // namespace

std::string StatusPage(const StationFacts& facts) {
  std::string page(kStatusPageTemplate);
  const std::size_t at = page.find(kFactsPlaceholder);
  if (at != std::string::npos) page.replace(at, kFactsPlaceholder.size(), FactsJson(facts));
  return page;
}

}  // namespace printrelay
