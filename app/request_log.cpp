/*
 * Wraps an HTTP handler so that a request for /print or /batchprint leaves a line on standard
 * error once its reply is ready; requests for other documents go straight through. The wrapper
 * fills a RequestLogEntry from the request and its reply, FormatRequestLine turns that into text,
 * and WriteLogLine puts the local time in front and writes it. Order numbers, request ids and
 * failure texts are quoted on the way, so a line break inside one cannot start a new log line.
 */
#include "app/request_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "service/request_fields.h"
#include "text/code_page.h"
#include "text/integer_text.h"
#include "text/utf8.h"

namespace printrelay {
namespace {

// The limit counts input bytes, so the escaped text can grow to four times that. Cutting comes
// before escaping, which keeps an escape from being split, and the dots follow the closing quote
// so they cannot pass for part of the text.
void AppendQuoted(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = text.size() > kMaxLoggedTextBytes;
  if (cut) text = text.substr(0, kMaxLoggedTextBytes);
  line += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t taken = 1;
    // Escaping the backslash too keeps a literal \x0a in the text distinct from an escaped byte.
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      line += static_cast<char>(c);
    } else if (const std::size_t length = c >= 0x80 ? Utf8SequenceLength(text) : 0) {
      line.append(text.substr(0, length));
      taken = length;
    } else {
      // A newline, 0x0A, has the halves 0 and 10 and comes out as \x0a.
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xF];
    }
    text.remove_prefix(taken);
  }
  line += '"';
  if (cut) line += "...";
}

}  // namespace

std::string QuotedForLog(std::string_view text) {
  std::string quoted;
  AppendQuoted(quoted, text);
  return quoted;
}

namespace {

bool IsPrintRequest(const std::string& document) {
  return document == "/print" || document == "/batchprint";
}

// How many labels the request asks for, read the way the hand-off reads it.
long long LabelsAskedFor(const HttpRequest& request) {
  if (request.document == "/print") return 1;
  // A SumPcs of 12 gives 12; text that does not parse, zero and negative numbers give 0.
  const auto total = ParseIntegerText(LookupField(request.params, "SumPcs"));
  return total && *total > 0 ? *total : 0;
}

}  // namespace

std::string FormatRequestLine(const RequestLogEntry& entry) {
  std::string line = entry.caller.empty() ? std::string("-") : entry.caller;
  line += ' ';
  line += entry.endpoint;
  line += " order=";
  AppendQuoted(line, entry.orderNo);
  line += " labels=" + std::to_string(entry.labels);
  // Tested first, so a repeat is logged as one whatever entry.printed says.
  if (entry.repeatOf) {
    line += " repeat of ";
    AppendQuoted(line, *entry.repeatOf);
  } else if (entry.printed) {
    line += " printed";
  } else {
    line += " failed ";
    AppendQuoted(line, entry.failure);
  }
  line += ' ' + std::to_string(entry.milliseconds) + " ms";
  return line;
}

std::string LogTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // A remainder of 45 ms prints as .045.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          when.time_since_epoch() % std::chrono::seconds(1))
                          .count();
  // localtime_r fills this local struct, so threads logging at once share no buffer.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  return std::string(text, length) + fraction;
}

void WriteLogLine(std::string_view text) {
  std::string line = LogTime(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  line += '\n';
  std::string_view rest = line;
  // write may take only part of the line; the loop then sends what is left.
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed standard error must not stop the service
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

HttpServer::Handler WithRequestLog(HttpServer::Handler handler) {
  return [handler = std::move(handler)](const HttpRequest& request) {
    if (!IsPrintRequest(request.document)) return handler(request);
    // The steady clock keeps the duration right when the system time is changed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    // Outside the try block: an exception from the handler goes on to the caller, and no line is
    // written.
    HttpReply reply = handler(request);
    try {
      RequestLogEntry entry;
      entry.caller = request.peerAddress;
      entry.endpoint = request.document;
      entry.orderNo = LookupField(request.params, "OrderNO");
      entry.labels = LabelsAskedFor(request);
      entry.printed = reply.status == 200;
      if (reply.repeat) {
        entry.repeatOf = LookupField(request.params, "RequestId");
        // A repeat whose RequestId is empty is logged under its idempotency key instead.
        if (entry.repeatOf->empty()) entry.repeatOf = request.idempotencyKey;
      }
      // Failure texts are code page 936, like every message of the program.
      if (!entry.printed) entry.failure = LocalToUtf8(reply.body);
      entry.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      WriteLogLine(FormatRequestLine(entry));
    } catch (const std::exception&) {
      // The reply matters more than its log line.
    }
    return reply;
  };
}

}  // namespace printrelay
