#pragma once
// What GET /metrics tells a Prometheus server about the station, in the text exposition
// format (version 0.0.4). Plain C++: counters are fed from any thread, the page is written on
// demand from them and from what the caller reads at that moment.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace printrelay {

inline constexpr std::string_view kMetricsRoute = "/metrics";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Counts by upper bound, as Prometheus histograms are read: `le` buckets in seconds.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double seconds);
  // "<name>_bucket{le=…} n", "<name>_sum", "<name>_count" lines.
  void Write(std::string& out, std::string_view name) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; the last one is +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// Read at each scrape, from the parts that hold them.
struct MetricsNow {
  std::string version;
  std::int64_t openConnections = 0;
  std::int64_t bufferedRequestBytes = 0;
  double startTimeSeconds = 0;  // Unix time of the start
  // Refused before any route answered: requests without the right token, by route, and
  // connections from addresses the access rules keep out.
  std::map<std::string, std::uint64_t> tokenRefusals;
  std::uint64_t refusedConnections = 0;
};

class StationMetrics {
 public:
  StationMetrics();

  // A reply a route gave: its route ("/print", "/jobs/*"…) and status.
  void CountRequest(std::string_view route, int status);
  // A print request's time from its reading to its reply; `waitedForPrinted` for Wait=printed.
  void ObservePrintRequest(double seconds, bool waitedForPrinted, bool printed);
  // A label handed to the printer's queue: "submitted" (CUPS took it) or "failed".
  void CountLabel(const std::string& printer, std::string_view outcome);
  // The watched queue as last read: up while labels can come out.
  void SetPrinterUp(const std::string& printer, bool up);
  void SetJobRecordWriteFailures(std::uint64_t failures);

  std::string Exposition(const MetricsNow& now) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> labels_;
  std::map<std::string, bool> printersUp_;
  std::uint64_t jobRecordWriteFailures_ = 0;
  Histogram printRequestSeconds_;
  Histogram printedSeconds_;
};

// A label value with backslash, double quote and line feed escaped.
std::string MetricLabelValue(std::string_view text);

}  // namespace printrelay
