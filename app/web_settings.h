#pragma once
// The [Server] settings for web pages and guarded printing: AllowOrigins, AllowFrom, Token.
#include "service/access_rules.h"

namespace printrelay {

class IniFile;

// Throws std::runtime_error naming the file and the line when a value is not understood, so
// a mistyped list never opens the service wider than the administrator meant.
AccessRules ReadAccessRules(const IniFile& ini);

}  // namespace printrelay
