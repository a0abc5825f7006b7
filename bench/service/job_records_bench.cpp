// What the job record adds to one print request: the journal with its SQLite file (one request
// row, one label row, the reply) against the same journal without a file, both around a label
// that costs nothing. The difference is the record's cost per label; the aim is under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/job_journal.h"
#include "service/job_store.h"

namespace printrelay {
namespace {

const PrintJobRecord kFields{"\xB6\xAB\xDD\xB8\xBE\xAB\xB9\xA4",
                             "A-0123",
                             "\xD5\xC5\xC8\xFD",
                             "20231217-0001",
                             "\xC9\xCF\xBA\xA3",
                             "\xBB\xAA\xB6\xAB",
                             "3",
                             "1"};

HttpReply Printed(RequestLabels& printed) {
  printed.Add(PrintedLabel{42, "Label_Printer_2"});
  HttpReply reply;
  reply.body = "{\"code\":10000}";
  return reply;
}

void RunRequests(benchmark::State& state, JobJournal& journal, bool withId) {
  long n = 0;
  for (auto _ : state) {
    const std::string id = withId ? "bench-" + std::to_string(n++) : std::string();
    benchmark::DoNotOptimize(journal.Run("/print", id, kFields, Printed));
  }
}

std::string FreshDatabase() {
  const auto dir = std::filesystem::temp_directory_path() / "printrelay-bench";
  std::filesystem::create_directories(dir);
  const auto path = dir / "printRelay.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path.string();
}

void BM_PrintWithoutRecord(benchmark::State& state) {
  JobJournal journal(nullptr, {});
  RunRequests(state, journal, state.range(0) != 0);
}
BENCHMARK(BM_PrintWithoutRecord)->Arg(0)->Arg(1);

void BM_PrintWithRecord(benchmark::State& state) {
  JobStore store(FreshDatabase());
  JobJournal journal(&store, {});
  RunRequests(state, journal, state.range(0) != 0);
}
BENCHMARK(BM_PrintWithRecord)->Arg(0)->Arg(1);

}  // namespace
}  // namespace printrelay

BENCHMARK_MAIN();
