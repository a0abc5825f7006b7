#pragma once
// The operator's log on standard error, which the journal keeps for the service: a line at
// start and stop, and one per print request with its time, caller, endpoint, order number,
// number of labels, outcome and milliseconds. Nothing else of a request is written: no body,
// no other field, no header.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/http_server.h"

namespace printrelay {

struct RequestLogEntry {
  std::string caller;    // the caller's address; empty when unknown
  std::string endpoint;  // "/print" or "/batchprint"
  std::string orderNo;   // as received
  long long labels = 0;  // asked for
  bool printed = false;
  std::string failure;  // the reason, UTF-8, when not printed
  // The RequestId when the reply was the earlier request's and nothing printed now.
  std::optional<std::string> repeatOf;
  long long milliseconds = 0;
};

// The line after its time, e.g.
//   192.0.2.7 /batchprint order="A7" labels=3 printed 812 ms
//   192.0.2.7 /print order="A8" labels=1 failed "Printing in progress" 2 ms
//   192.0.2.7 /print order="A7" labels=1 repeat of "parcel-4711" 1 ms
// Quoted texts escape quotes, backslashes, control characters and bytes that are not UTF-8
// as \" \\ \xNN, and are cut to kMaxLoggedTextBytes, so no request can forge or flood a line.
std::string FormatRequestLine(const RequestLogEntry& entry);
inline constexpr std::size_t kMaxLoggedTextBytes = 200;

// A text from outside (a request, the settings file) for a log line: quoted and escaped the
// same way.
std::string QuotedForLog(std::string_view text);

// "2024-12-17 10:02:03.412", local time.
std::string LogTime(std::chrono::system_clock::time_point when);

// Writes the time, the text and a line feed to standard error in one write, so the lines of
// simultaneous requests never run into each other.
void WriteLogLine(std::string_view text);

// The handler with a log line after each print request; every other request passes as it was.
HttpServer::Handler WithRequestLog(HttpServer::Handler handler);

}  // namespace printrelay
