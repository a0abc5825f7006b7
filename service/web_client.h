#pragma once
// The script web pages import to print (GET /printrelay.js): an ES module with print(),
// batchPrint() and touch(). Its source is service/web/printrelay.js.
#include <string_view>

namespace printrelay {

extern const std::string_view kWebClientScript;

}  // namespace printrelay
