#include "app/web_settings.h"

#include <stdexcept>

#include "app/ini_file.h"
#include "text/blanks.h"

namespace printrelay {
namespace {

template <typename Parse>
void ParseSetting(const IniFile& ini, const char* key, Parse parse) {
  const std::string value = ini.ReadString("Server", key, "");
  try {
    parse(value);
  } catch (const std::invalid_argument& problem) {
    throw std::runtime_error(ini.Path() + ": [Server] " + key + "=" + value + ": " +
                             problem.what());
  }
}

}  // namespace

AccessRules ReadAccessRules(const IniFile& ini) {
  AccessRules rules;
  ParseSetting(ini, "AllowOrigins",
               [&](const std::string& value) { ParseAllowOrigins(value, rules); });
  ParseSetting(ini, "AllowFrom",
               [&](const std::string& value) { rules.allowFrom = ParseAllowFrom(value); });
  // The token itself is never repeated in a message.
  rules.token = std::string(TrimBlanks(ini.ReadString("Server", "Token", "")));
  return rules;
}

}  // namespace printrelay
