#include "service/request_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/http_request.h"
#include "service/job_journal.h"
#include "service/print_handoff.h"

namespace printrelay {
namespace {

const std::string kReachableJson =
    "{\"code\":10000,\"msg\":\"\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x88\x90\xE5\x8A\x9F\"}";
const std::string kPrintedJson =
    "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\"}";

HttpRequest Parse(const std::string& bytes) {
  RequestReader reader;
  EXPECT_EQ(reader.Feed(bytes), ReadStatus::Complete) << bytes;
  return reader.request();
}

// Runs the label routine on the calling thread and records what each label would print.
struct RecordingHandOff {
  std::vector<PrintJobRecord> labels;
  std::function<void()> failOn = [] {};
  PrintHandOff handOff{[](const std::function<void()>& routine) { routine(); },
                       [this](const PrintJobRecord& job) {
                         failOn();
                         labels.push_back(job);
                         return PrintedLabel{static_cast<int>(labels.size()), "Label"};
                       }};
};

TEST(IdHTTPServer1CommandGet, Routing) {
  struct Case {
    std::string target;
    std::string contentType, body;
  };
  const Case cases[] = {
      {"/touch", "text/html; charset=utf-8", kReachableJson},
      {"/touch?x=1", "text/html; charset=utf-8", kReachableJson},
      {"/%74ouch", "text/html; charset=utf-8", kReachableJson},
      {"/", "text/html", ""},
      {"/index.php", "text/html", ""},
      {"/touch/", "text/html", ""},
      {"/Touch", "text/html", ""},
      {"/touch.html", "text/html", ""},
      {"/Print", "text/html", ""},
  };
  for (const Case& c : cases) {
    const HttpReply reply =
        IdHTTPServer1CommandGet(Parse("GET " + c.target + " HTTP/1.1\r\n\r\n"), nullptr);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.reason, "OK") << c.target;
    EXPECT_EQ(reply.contentType, c.contentType) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  EXPECT_EQ(kReachableJson.size(), 35u);
  EXPECT_EQ(kPrintedJson.size(), 35u);
}

TEST(IdHTTPServer1CommandGet, PrintRequestsReachTheHandOff) {
  RecordingHandOff recorder;
  HttpReply reply = IdHTTPServer1CommandGet(
      Parse("GET /print?Supplier=%E5%BC%A0&Code=C1&Member=M&OrderNO=A7&Addr=Ad&Area=Ar&SumPcs=2"
            "&CurPcs=1 HTTP/1.1\r\n\r\n"),
      &recorder.handOff);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(reply.body, kPrintedJson);
  ASSERT_EQ(recorder.labels.size(), 1u);
  EXPECT_EQ(recorder.labels[0].Supplier, "\xD5\xC5");
  EXPECT_EQ(recorder.labels[0].OrderNo, "A7");
  EXPECT_EQ(recorder.labels[0].CurPcs, "1");

  reply = IdHTTPServer1CommandGet(
      Parse("POST /batchprint HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 28\r\n\r\nOrderNO=A7&SumPcs=2&CurPcs=9"),
      &recorder.handOff);
  EXPECT_EQ(reply.body, kPrintedJson);
  ASSERT_EQ(recorder.labels.size(), 3u);
  EXPECT_EQ(recorder.labels[1].OrderNo, "A7-1");
  EXPECT_EQ(recorder.labels[2].OrderNo, "A7-2");
  EXPECT_EQ(recorder.labels[2].CurPcs, "2");
}

TEST(IdHTTPServer1CommandGet, FailuresBecomePlainTextErrorReplies) {
  RecordingHandOff recorder;
  struct Case {
    std::string name, target;
    PrintHandOff* handOff;
    std::string body;
  };
  const Case cases[] = {
      {"printing not available", "/print?Code=A", nullptr, "Printing is not available"},
      {"batch not available", "/batchprint?SumPcs=1", nullptr, "Printing is not available"},
      {"field fails to decode", "/print?Area=50%25", nullptr,
       "Error decoding URL style (%XX) encoded string at position 3"},
      {"field with a bad escape", "/batchprint?Code=%25%3Cb%3E", &recorder.handOff,
       "Invalid URL encoded character (%<b) at position 1"},
      {"raw NUL byte quoted whole", std::string("/print?Code=%25\0z", 17), nullptr,
       std::string("Invalid URL encoded character (%\0z) at position 1", 49)},
      {"piece total no integer", "/batchprint?SumPcs=3a", &recorder.handOff,
       "'3a' is not a valid integer value"},
      {"piece total missing", "/batchprint?OrderNO=A", &recorder.handOff,
       "'' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    const HttpReply reply =
        IdHTTPServer1CommandGet(Parse("GET " + c.target + " HTTP/1.1\r\n\r\n"), c.handOff);
    EXPECT_EQ(reply.status, 500) << c.name;
    EXPECT_EQ(reply.reason, "Internal Server Error") << c.name;
    EXPECT_EQ(reply.contentType, "text/plain") << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  EXPECT_TRUE(recorder.labels.empty());
}

TEST(IdHTTPServer1CommandGet, AFailingLabelIsReportedNeverThrown) {
  RecordingHandOff recorder;
  recorder.failOn = [] { throw std::runtime_error("Printer selected is not valid"); };
  HttpReply reply =
      IdHTTPServer1CommandGet(Parse("GET /print?OrderNO=A HTTP/1.1\r\n\r\n"), &recorder.handOff);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Printer selected is not valid");

  recorder.failOn = [] { throw 42; };
  reply =
      IdHTTPServer1CommandGet(Parse("GET /print?OrderNO=A HTTP/1.1\r\n\r\n"), &recorder.handOff);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.contentType, "text/plain");
  EXPECT_FALSE(reply.body.empty());
}

// A caller that names its request gets the job ids and prints it at most once; the id comes
// from the query (any letter case) or the Idempotency-Key header.
TEST(IdHTTPServer1CommandGet, RequestIdPrintsOnceAndAnswersWithTheJobs) {
  RecordingHandOff recorder;
  JobJournal journal(nullptr, {});
  const std::string printedWithJobs =
      "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\","
      "\"jobs\":[1,2]}";
  const std::string batch = "/batchprint?OrderNO=A7&SumPcs=2";
  HttpReply reply = IdHTTPServer1CommandGet(
      Parse("GET " + batch + "&requestid=r1 HTTP/1.1\r\n\r\n"), &recorder.handOff, &journal);
  EXPECT_EQ(reply.body, printedWithJobs);
  EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
  reply =
      IdHTTPServer1CommandGet(Parse("GET " + batch + " HTTP/1.1\r\nIdempotency-Key:  r1 \r\n\r\n"),
                              &recorder.handOff, &journal);
  EXPECT_EQ(reply.body, printedWithJobs);
  EXPECT_EQ(recorder.labels.size(), 2u) << "the repeat printed";

  // Without an id: today's reply, every time.
  reply = IdHTTPServer1CommandGet(Parse("GET " + batch + " HTTP/1.1\r\n\r\n"), &recorder.handOff,
                                  &journal);
  EXPECT_EQ(reply.body, kPrintedJson);
  EXPECT_EQ(recorder.labels.size(), 4u);

  const std::string longId(256, 'x');
  reply = IdHTTPServer1CommandGet(Parse("GET /print?RequestId=" + longId + " HTTP/1.1\r\n\r\n"),
                                  &recorder.handOff, &journal);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "RequestId is longer than 255 bytes");
  EXPECT_EQ(recorder.labels.size(), 4u);
}

}  // namespace
}  // namespace printrelay
