/*
 * Collects the station's counts and timings in memory and renders them as one page of Prometheus
 * text. The feeding methods and the page writer take the same mutex, so a page shows the stored
 * figures as they stood at one moment; Histogram has no lock of its own and relies on that one.
 * Figures that live elsewhere arrive with the call that asks for the page and are merged into the
 * copy being written, not into the stored counts.
 */
#include "service/metrics.h"

#include <algorithm>
#include <cstdio>

namespace printrelay {

namespace {

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The help text goes out unescaped, so it must hold no line feed or backslash.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

// Works in one pass over the input, so a backslash added for a quote is not itself escaped again.
std::string MetricLabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The bounds must be in ascending order, since Observe searches them by halves. The extra slot
// takes values above the last bound; its size is read from bounds_, which is declared first and so
// already filled.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double seconds) {
  // Finds the first bound not below the value, so a bound includes its own value: with 0.05, 0.1,
  // 0.25, an observation of 0.1 lands in slot 1 and one of 0.3 in slot 3, the +Inf one.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  ++counts_[static_cast<std::size_t>(bucket)];
  sum_ += seconds;
  ++count_;
}

void Histogram::Write(std::string& out, std::string_view name) const {
  // Slots holding 2, 1, 0 and 4 are written as 2, 3, 3 and 7; the last, +Inf, equals the count
  // line.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i];
    const std::string le = i < bounds_.size() ? Number(bounds_[i]) : std::string("+Inf");
    out.append(name).append("_bucket{le=\"").append(le).append("\"} ")
        .append(std::to_string(cumulative)).append("\n");
  }
  out.append(name).append("_sum ").append(Number(sum_)).append("\n");
  out.append(name).append("_count ").append(std::to_string(count_)).append("\n");
}

// A reply comes within a second or two unless it waits for CUPS or the printer; a label is out
// within seconds on a ready printer and within minutes once someone refills it.
StationMetrics::StationMetrics()
    : printRequestSeconds_({0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}),
      printedSeconds_({0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}) {}

// Each new pair of route and status stays in the map as a series of its own, so the route should
// be a pattern, not a raw path.
void StationMetrics::CountRequest(std::string_view route, int status) {
  const std::lock_guard lock(mutex_);
  ++requests_[{std::string(route), status}];
}

// The second histogram leaves out waits that ended without the labels printed, which would distort
// its times.
void StationMetrics::ObservePrintRequest(double seconds, bool waitedForPrinted, bool printed) {
  const std::lock_guard lock(mutex_);
  printRequestSeconds_.Observe(seconds);
  if (waitedForPrinted && printed) printedSeconds_.Observe(seconds);
}

void StationMetrics::CountLabel(const std::string& printer, std::string_view outcome) {
  const std::lock_guard lock(mutex_);
  ++labels_[{printer, std::string(outcome)}];
}

void StationMetrics::SetPrinterUp(const std::string& printer, bool up) {
  const std::lock_guard lock(mutex_);
  printersUp_[printer] = up;
}

// Replaces the stored figure, so the caller passes the running total, not an increase.
void StationMetrics::SetJobRecordWriteFailures(std::uint64_t failures) {
  const std::lock_guard lock(mutex_);
  jobRecordWriteFailures_ = failures;
}

std::string StationMetrics::Exposition(const MetricsNow& now) const {
  const std::lock_guard lock(mutex_);
  std::string out;
  Header(out, "printrelay_build_info", "gauge", "The running program's version (always 1).");
  out += "printrelay_build_info{version=\"" + MetricLabelValue(now.version) + "\"} 1\n";
  Header(out, "printrelay_start_time_seconds", "gauge", "When the station started, in Unix time.");
  out += "printrelay_start_time_seconds " + Number(now.startTimeSeconds) + "\n";

  Header(out, "printrelay_http_requests_total", "counter",
         "Requests answered, by route and HTTP status.");
  // A request refused for want of the token is a reply of its route like any other.
  std::map<std::pair<std::string, int>, std::uint64_t> requests = requests_;
  // Adds to the copy because the refusals are totals: added to requests_, they would count again
  // at every scrape. A route with 2 counted 403 replies and 5 refusals gets one line with 7, not
  // two lines for the same series.
  for (const auto& [route, count] : now.tokenRefusals) requests[{route, 403}] += count;
  for (const auto& [key, count] : requests) {
    out += "printrelay_http_requests_total{route=\"" + MetricLabelValue(key.first) +
           "\",code=\"" + std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  Header(out, "printrelay_labels_total", "counter",
         "Labels handed to a printer's queue, by printer and outcome (submitted: CUPS took it).");
  for (const auto& [key, count] : labels_) {
    out += "printrelay_labels_total{printer=\"" + MetricLabelValue(key.first) + "\",outcome=\"" +
           MetricLabelValue(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  Header(out, "printrelay_print_request_duration_seconds", "histogram",
         "Time from a print request to its reply.");
  printRequestSeconds_.Write(out, "printrelay_print_request_duration_seconds");
  Header(out, "printrelay_printed_duration_seconds", "histogram",
         "Time from a Wait=printed request to the reply that its labels are out.");
  printedSeconds_.Write(out, "printrelay_printed_duration_seconds");
  Header(out, "printrelay_printer_up", "gauge",
         "1 while labels can come out of the printer, 0 while it is stopped, in error or unread.");
  // A printer keeps its line with the last value set, as entries are not removed.
  for (const auto& [printer, up] : printersUp_)
    out += "printrelay_printer_up{printer=\"" + MetricLabelValue(printer) + "\"} " + (up ? "1" : "0") + "\n";
  Header(out, "printrelay_open_connections", "gauge", "Client connections open now.");
  out += "printrelay_open_connections " + std::to_string(now.openConnections) + "\n";
  Header(out, "printrelay_buffered_request_bytes", "gauge",
         "Request bytes all connections hold now.");
  out += "printrelay_buffered_request_bytes " + std::to_string(now.bufferedRequestBytes) + "\n";
  Header(out, "printrelay_refused_connections_total", "counter",
         "Connections closed unanswered because AllowFrom does not list their address.");
  out += "printrelay_refused_connections_total " + std::to_string(now.refusedConnections) + "\n";
  Header(out, "printrelay_job_record_write_failures_total", "counter",
         "Job records that could not be written.");
  out += "printrelay_job_record_write_failures_total " + std::to_string(jobRecordWriteFailures_) + "\n";
  return out;
}

}  // namespace printrelay
