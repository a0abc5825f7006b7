#include "app/request_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "service/http_request.h"
#include "service/job_journal.h"
#include "service/print_handoff.h"
#include "service/request_handler.h"

namespace printrelay {
namespace {

RequestLogEntry Printed(std::string orderNo) {
  RequestLogEntry entry;
  entry.caller = "192.0.2.7";
  entry.endpoint = "/print";
  entry.orderNo = std::move(orderNo);
  entry.labels = 1;
  entry.printed = true;
  entry.milliseconds = 153;
  return entry;
}

TEST(RequestLog, Lines) {
  RequestLogEntry batch = Printed("A7");
  batch.endpoint = "/batchprint";
  batch.labels = 3;
  batch.milliseconds = 812;

  RequestLogEntry failed = Printed("20231217-0001");
  failed.printed = false;
  failed.failure = "Printing in progress";
  failed.milliseconds = 2;

  RequestLogEntry unknownCaller = Printed("");
  unknownCaller.caller.clear();

  RequestLogEntry badTotal = Printed("A9");
  badTotal.endpoint = "/batchprint";
  badTotal.labels = 0;
  badTotal.printed = false;
  badTotal.failure = "'x' is not a valid integer value";

  RequestLogEntry socketError = Printed("B1");
  socketError.printed = false;
  socketError.failure = "Socket Error # 10054\r\nConnection reset by peer.";

  RequestLogEntry repeat = Printed("A7");
  repeat.repeatOf = "parcel-\"4711\"";
  repeat.milliseconds = 1;

  struct Case {
    const char* name;
    RequestLogEntry entry;
    std::string line;
  };
  const Case cases[] = {
      {"printed", Printed("20231217-0001"),
       "192.0.2.7 /print order=\"20231217-0001\" labels=1 printed 153 ms"},
      {"batch", batch, "192.0.2.7 /batchprint order=\"A7\" labels=3 printed 812 ms"},
      {"failed", failed,
       "192.0.2.7 /print order=\"20231217-0001\" labels=1 failed \"Printing in progress\" 2 ms"},
      {"repeat", repeat,
       "192.0.2.7 /print order=\"A7\" labels=1 repeat of \"parcel-\\\"4711\\\"\" 1 ms"},
      {"unknown caller, no order", unknownCaller, "- /print order=\"\" labels=1 printed 153 ms"},
      {"reason quoting the request", badTotal,
       "192.0.2.7 /batchprint order=\"A9\" labels=0 failed \"'x' is not a valid integer value\" "
       "153 ms"},
      {"reason over two lines", socketError,
       "192.0.2.7 /print order=\"B1\" labels=1 failed "
       "\"Socket Error # 10054\\x0d\\x0aConnection reset by peer.\" 153 ms"},
      {"a forged second line stays on the first", Printed("A1\n2024-01-01 00:00:00.000 x"),
       "192.0.2.7 /print order=\"A1\\x0a2024-01-01 00:00:00.000 x\" labels=1 printed 153 ms"},
      {"quotes and backslashes", Printed("a\"b\\c"),
       "192.0.2.7 /print order=\"a\\\"b\\\\c\" labels=1 printed 153 ms"},
      {"UTF-8 kept", Printed("订单-7"),
       "192.0.2.7 /print order=\"订单-7\" labels=1 printed 153 ms"},
      {"bytes that are not UTF-8", Printed("A\xB6\xA9\xC0\xAF\xED\xA0\x80-\x1b[31m"),
       "192.0.2.7 /print order=\"A\\xb6\\xa9\\xc0\\xaf\\xed\\xa0\\x80-\\x1b[31m\" labels=1 printed "
       "153 ms"},
      {"cut-off sequence at the end", Printed("A\xE8\xAE"),
       "192.0.2.7 /print order=\"A\\xe8\\xae\" labels=1 printed 153 ms"},
      {"NUL and DEL", Printed(std::string("a\0b\x7f", 4)),
       "192.0.2.7 /print order=\"a\\x00b\\x7f\" labels=1 printed 153 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRequestLine(c.entry), c.line) << c.name;
}

// A repeat that printed nothing says so, not "printed" with the time of a print that never was.
TEST(RequestLog, ARepeatIsLoggedAsARepeatOfItsId) {
  int labels = 0;
  PrintHandOff handOff([](const std::function<void()>& routine) { routine(); },
                       [&labels](const PrintJobRecord&) {
                         return PrintedLabel{++labels, "Label"};
                       });
  JobJournal journal(nullptr, {});
  const HttpServer::Handler handler = WithRequestLog(
      [&](const HttpRequest& request) { return IdHTTPServer1CommandGet(request, &handOff, &journal); });
  const auto logged = [&](const std::string& head) {
    RequestReader reader;
    EXPECT_EQ(reader.Feed(head + "\r\n\r\n"), ReadStatus::Complete);
    ::testing::internal::CaptureStderr();
    handler(reader.request());
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_NE(logged("GET /print?OrderNO=A7&RequestId=r-1 HTTP/1.1").find(" labels=1 printed "),
            std::string::npos);
  const std::string byQuery = logged("GET /print?OrderNO=A7&RequestId=r-1 HTTP/1.1");
  EXPECT_NE(byQuery.find(" order=\"A7\" labels=1 repeat of \"r-1\" "), std::string::npos)
      << byQuery;
  const std::string byHeader = logged("GET /print?OrderNO=A7 HTTP/1.1\r\nIdempotency-Key: r-1");
  EXPECT_NE(byHeader.find(" repeat of \"r-1\" "), std::string::npos) << byHeader;
  EXPECT_EQ(labels, 1);
}

TEST(RequestLog, LongTextsAreCut) {
  const std::string line = FormatRequestLine(Printed(std::string(5000, '7')));
  EXPECT_EQ(line, "192.0.2.7 /print order=\"" + std::string(kMaxLoggedTextBytes, '7') +
                      "\"... labels=1 printed 153 ms");
}

TEST(RequestLog, TimeHasMilliseconds) {
  const auto when =
      std::chrono::system_clock::from_time_t(1702807323) + std::chrono::milliseconds(41);
  const std::string time = LogTime(when);
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.041)"))) << time;
}

}  // namespace
}  // namespace printrelay
