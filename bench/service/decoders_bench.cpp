// Cost of reading one typical print request: the reader, the field reading and each decoder.
// BM_CopyRequestBytes is the floor the reader is compared with: copying the same bytes once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "service/decoding.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/request_fields.h"
#include "service/request_handler.h"
#include "text/integer_text.h"

namespace printrelay {
namespace {

// What a warehouse system sends: eight fields, the free texts as percent-encoded UTF-8.
const std::string kSupplierUtf8 = "\xE5\xBC\xA0\xE4\xB8\x89\xE7\x89\xA9\xE6\xB5\x81";  // 张三物流
const std::string kAddrEncoded =
    "%E5%8C%97%E4%BA%AC%E5%B8%82%E6%9C%9D%E9%98%B3%E5%8C%BA%E5%BB%BA%E5%9B%BD%E8%B7%AF88%E5%8F%B7";
const std::string kQuery =
    "Supplier=%E5%BC%A0%E4%B8%89%E7%89%A9%E6%B5%81&Code=A-12&Member=%E6%9D%8E%E5%9B%9B"
    "&OrderNO=20231217-0001&Addr=" +
    kAddrEncoded + "&Area=%E5%8D%8E%E5%8C%97&SumPcs=3&CurPcs=1";
const std::string kRequest = "GET /print?" + kQuery +
                             " HTTP/1.1\r\nHost: 127.0.0.1:8989\r\nUser-Agent: wms/2.1\r\n"
                             "Accept: */*\r\nConnection: close\r\n\r\n";

void BM_CopyRequestBytes(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kRequest);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyRequestBytes);

void BM_ReaderFeedTypicalPrint(benchmark::State& state) {
  for (auto _ : state) {
    RequestReader reader;
    benchmark::DoNotOptimize(reader.Feed(kRequest));
    benchmark::DoNotOptimize(&reader.request());
  }
}
BENCHMARK(BM_ReaderFeedTypicalPrint);

void BM_ReaderFeedIn64ByteChunks(benchmark::State& state) {
  for (auto _ : state) {
    RequestReader reader;
    for (std::size_t pos = 0; pos < kRequest.size(); pos += 64) {
      benchmark::DoNotOptimize(reader.Feed(std::string_view(kRequest).substr(pos, 64)));
    }
  }
}
BENCHMARK(BM_ReaderFeedIn64ByteChunks);

void BM_ReadPrintFields(benchmark::State& state) {
  const std::vector<std::string> params = BuildParamList(kQuery);
  for (auto _ : state) {
    PrintJobRecord fields = ReadPrintFields(params, true);
    benchmark::DoNotOptimize(fields.Addr.data());
  }
}
BENCHMARK(BM_ReadPrintFields);

void BM_TouchRequestToReplyBytes(benchmark::State& state) {
  const std::string touch = "GET /touch HTTP/1.1\r\nHost: 127.0.0.1:8989\r\n\r\n";
  const RouteTable routes = StationRoutes(nullptr);
  for (auto _ : state) {
    RequestReader reader;
    reader.Feed(touch);
    const std::string wire = SerializeReply(routes.Answer(reader.request()), false);
    benchmark::DoNotOptimize(wire.data());
  }
}
BENCHMARK(BM_TouchRequestToReplyBytes);

void BM_DecodeParamText(benchmark::State& state) {
  const std::string piece = "Addr=" + kAddrEncoded;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeParamText(piece));
}
BENCHMARK(BM_DecodeParamText);

void BM_DecodeFormText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeFormText(kAddrEncoded));
}
BENCHMARK(BM_DecodeFormText);

void BM_Utf8ToLocalText(benchmark::State& state) {
  const std::string addr = DecodeFormText(kAddrEncoded);
  for (auto _ : state) benchmark::DoNotOptimize(Utf8ToLocalText(addr));
}
BENCHMARK(BM_Utf8ToLocalText);

void BM_Utf8ToLocalTextShort(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Utf8ToLocalText(kSupplierUtf8));
}
BENCHMARK(BM_Utf8ToLocalTextShort);

void BM_ParseIntegerText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseIntegerText("  -$7FFFFFFF"));
}
BENCHMARK(BM_ParseIntegerText);

}  // namespace
}  // namespace printrelay

BENCHMARK_MAIN();
