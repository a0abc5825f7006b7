// Feeds the request reader the input in pseudo-random pieces (the first byte seeds the
// splitting) and checks that it reads exactly as the same bytes fed at once; a complete
// request then goes through routing and the reply writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/request_handler.h"

using namespace printrelay;

namespace {

ReadStatus ReadAll(RequestReader& reader, std::string_view bytes, std::uint32_t seed) {
  std::uint32_t state = seed * 2654435761u + 1;
  ReadStatus status = ReadStatus::Incomplete;
  std::size_t pos = 0;
  do {
    state = state * 1103515245u + 12345u;
    // Mostly small pieces, now and then a large one.
    const std::size_t piece = (state >> 16) % 8 == 0 ? (state >> 8) % 4096 : (state >> 16) % 17;
    const std::string_view chunk = bytes.substr(pos, piece);
    pos += chunk.size();
    status = reader.Feed(chunk);
  } while (status == ReadStatus::Incomplete && pos < bytes.size());
  if (status == ReadStatus::Incomplete) status = reader.FinishAtEof();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t seed = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestReader pieces;
  const ReadStatus status = ReadAll(pieces, bytes, seed);
  RequestReader whole;
  ReadStatus wholeStatus = whole.Feed(bytes);
  if (wholeStatus == ReadStatus::Incomplete) wholeStatus = whole.FinishAtEof();

  if (status != wholeStatus) std::abort();
  if (status != ReadStatus::Complete) return 0;
  const HttpRequest& a = pieces.request();
  const HttpRequest& b = whole.request();
  if (a.method != b.method || a.target != b.target || a.document != b.document ||
      a.query != b.query || a.body != b.body || a.params != b.params ||
      a.contentType != b.contentType) {
    std::abort();
  }
  if (a.method != "GET" && a.method != "POST" && a.method != "HEAD") std::abort();

  const HttpReply reply = IdHTTPServer1CommandGet(a, nullptr);
  const std::string wire = SerializeReply(reply, a.method == "HEAD");
  if (wire.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
