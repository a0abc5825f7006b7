/*
 * Feeds raw HTTP text to the station's request entry point and checks the reply together with the
 * labels that came of it. Parse makes the request, IdHTTPServer1CommandGet runs it, and a
 * RecordingHandOff stands in for the printer and gives out job ids. Tests that depend on job or
 * printer states add a FakeCups; those about repeats and records add a JobJournal, with a JobStore
 * beneath it where the record is read back or has to outlast the journal. A null hand-off or
 * journal stands for a service that is not there.
 */
#include "service/request_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/http_request.h"
#include "service/job_journal.h"
#include "service/job_state.h"
#include "service/job_store.h"
#include "service/print_handoff.h"
#include "support/temp_dir.h"

namespace printrelay {
namespace {

const std::string kReachableJson =
    "{\"code\":10000,\"msg\":\"\xE8\xBF\x9E\xE6\x8E\xA5\xE6\x88\x90\xE5\x8A\x9F\"}";
const std::string kPrintedJson =
    "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\"}";

// The text must be one whole request, with the blank line after the headers and a body as long as
// Content-Length says. If it is not, the expectation marks the test as failed but does not stop
// it.
HttpRequest Parse(const std::string& bytes) {
  RequestReader reader;
  EXPECT_EQ(reader.Feed(bytes), ReadStatus::Complete) << bytes;
  return reader.request();
}

// Runs the label routine on the calling thread and records what each label would print.
struct RecordingHandOff {
  std::vector<PrintJobRecord> labels;
  // Runs before a label is recorded: a hook that throws leaves labels unchanged, and a hook that
  // reads labels.size() sees the number of labels finished before this one.
  std::function<void()> failOn = [] {};
  // The second function points back at this object, so a recorder has to stay where it was built
  // and is passed by reference.
  PrintHandOff handOff{[](const std::function<void()>& routine) { routine(); },
                       [this](const PrintJobRecord& job) {
                         failOn();
                         labels.push_back(job);
                         // The id is the label's place in the list after push_back, so the first
                         // label is job 1. Every new recorder starts again at 1, and tests that
                         // use two of them have to reckon with the same ids coming up twice.
                         return PrintedLabel{static_cast<int>(labels.size()), "Label"};
                       }};
};

TEST(IdHTTPServer1CommandGet, Routing) {
  struct Case {
    std::string target;
    std::string contentType, body;
  };
  // The path is compared after decoding (%74 is "t") and without its query, but in exact letter
  // case. A path that matches nothing still answers 200, with an empty body. /Print belongs to
  // those: taken for /print, it would have failed for want of a hand-off.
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
  // These are bytes, not characters: 23 for the JSON around the message and 12 for its four
  // characters of three UTF-8 bytes each.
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

  // Content-Length has to keep up with the form text, which is 28 bytes long; a larger number
  // would leave the reader waiting for more. SumPcs=2 makes two labels, and the batch writes its
  // own count into CurPcs, so the last label carries 2 and not the 9 that was sent.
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

// The design for the printer a request names decides which of its other parameters reach the
// label: each label of a batch carries them beside its own numbering.
TEST(IdHTTPServer1CommandGet, PrintRequestsCarryTheFieldsTheirPrintersDesignNames) {
  RecordingHandOff recorder;
  std::vector<std::string> asked;
  // Notes the printer name of each question, to show that the design is looked up once per request
  // and not once per label.
  recorder.handOff.SetDesignFieldNames([&asked](const std::string& printer) {
    asked.push_back(printer);
    return printer == "Plain" ? std::vector<std::string>()
                              : std::vector<std::string>{"Weight", "Customer"};
  });
  const std::string query = "OrderNO=A7&SumPcs=2&Weight=5&Customer=%E5%BC%A0&Secret=x";
  EXPECT_EQ(IdHTTPServer1CommandGet(Parse("GET /batchprint?" + query + " HTTP/1.1\r\n\r\n"),
                                    &recorder.handOff)
                .body,
            kPrintedJson);
  EXPECT_EQ(IdHTTPServer1CommandGet(
                Parse("GET /print?" + query + "&Printer=Plain HTTP/1.1\r\n\r\n"), &recorder.handOff)
                .body,
            kPrintedJson);
  // The batch made two labels but asked once, with an empty name because the request named no
  // printer.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "Plain"}));
  ASSERT_EQ(recorder.labels.size(), 3u);
  // Sorted by name, although the design lists Weight first. Secret was sent too but is missing,
  // since the design does not name it.
  const std::vector<ExtraField> designed = {{"Customer", "\xD5\xC5"}, {"Weight", "5"}};
  EXPECT_EQ(recorder.labels[0].Extra, designed);
  EXPECT_EQ(recorder.labels[1].Extra, designed);
  EXPECT_EQ(recorder.labels[1].OrderNo, "A7-2");
  EXPECT_TRUE(recorder.labels[2].Extra.empty());
}

TEST(IdHTTPServer1CommandGet, FailuresBecomePlainTextErrorReplies) {
  RecordingHandOff recorder;
  struct Case {
    std::string name, target;
    PrintHandOff* handOff;
    std::string body;
  };
  // The undecodable Area fails with the decoding message although there is no hand-off either, so
  // the fields are read before the hand-off is looked at. The lengths 17 and 49 are spelled out
  // because a string made from a plain literal ends at its first NUL; they have to change along
  // with the texts.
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
  // The rows share one recorder, so this covers all of them: a batch whose total is no number
  // fails before its first label.
  EXPECT_TRUE(recorder.labels.empty());
}

TEST(IdHTTPServer1CommandGet, AFailingLabelIsReportedNeverThrown) {
  RecordingHandOff recorder;
  recorder.failOn = [] { throw std::runtime_error("Printer selected is not valid"); };
  HttpReply reply =
      IdHTTPServer1CommandGet(Parse("GET /print?OrderNO=A HTTP/1.1\r\n\r\n"), &recorder.handOff);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Printer selected is not valid");

  // An int is not a std::exception and has no message to pass on, so the test asks only for some
  // text in the reply. Left uncaught, it would leave the handler.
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
  // There is no store behind this journal, so it has to recognise the repeat from what it holds in
  // memory.
  JobJournal journal(nullptr, {});
  const std::string printedWithJobs =
      "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\","
      "\"jobs\":[1,2]}";
  const std::string batch = "/batchprint?OrderNO=A7&SumPcs=2";
  HttpReply reply = IdHTTPServer1CommandGet(
      Parse("GET " + batch + "&requestid=r1 HTTP/1.1\r\n\r\n"), &recorder.handOff, &journal);
  EXPECT_EQ(reply.body, printedWithJobs);
  EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
  // The same id by the other way: the header has blanks around r1, and they must not make it a
  // different id.
  reply =
      IdHTTPServer1CommandGet(Parse("GET " + batch + " HTTP/1.1\r\nIdempotency-Key:  r1 \r\n\r\n"),
                              &recorder.handOff, &journal);
  EXPECT_EQ(reply.body, printedWithJobs);
  EXPECT_EQ(recorder.labels.size(), 2u) << "the repeat printed";

  // Without an id: today's reply, every time.
  reply = IdHTTPServer1CommandGet(Parse("GET " + batch + " HTTP/1.1\r\n\r\n"), &recorder.handOff,
                                  &journal);
  EXPECT_EQ(reply.body, kPrintedJson);
  // The same batch printed again, two labels on top of the first two, because nothing marks it as
  // a repeat. The plain reply has no job list.
  EXPECT_EQ(recorder.labels.size(), 4u);

  // One byte over the limit. The refusal comes before printing, so the label count below stays at
  // 4.
  const std::string longId(256, 'x');
  reply = IdHTTPServer1CommandGet(Parse("GET /print?RequestId=" + longId + " HTTP/1.1\r\n\r\n"),
                                  &recorder.handOff, &journal);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "RequestId is longer than 255 bytes");
  EXPECT_EQ(recorder.labels.size(), 4u);

  // An escaped NUL would vanish in decoding and make it another name for "r1".
  reply = IdHTTPServer1CommandGet(Parse("GET " + batch + "&RequestId=r1%00 HTTP/1.1\r\n\r\n"),
                                  &recorder.handOff, &journal);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "RequestId cannot hold a NUL byte (%00)");
  EXPECT_EQ(recorder.labels.size(), 4u);
}

// CUPS as the tests need it: each job goes through the states listed for it, one a question
// (the last one stays); the queue is as set.
struct FakeCups {
  std::map<int, std::deque<std::string>> jobs;
  PrinterState printer{"Label", "idle", {}, "", true, ""};
  std::string selected = "Label";
  // Goes up with each question about a job; looking up a printer leaves it alone.
  int questions = 0;
  // These functions point into the object that holds them, so a copied FakeCups would go on
  // answering from the first one. A test may replace a single function, such as status.job, to
  // change how CUPS behaves halfway through.
  CupsStatus status{[this](const PrintedLabel& label) {
                      ++questions;
                      // Looking up a job that no test listed creates an empty entry, and an empty
                      // entry answers pending for as long as it stays empty.
                      std::deque<std::string>& states = jobs[label.jobId];
                      JobState job{states.empty() ? "pending" : states.front(), {}, ""};
                      if (states.size() > 1) states.pop_front();
                      return job;
                    },
                    [this](const std::string& queue) {
                      PrinterState state = printer;
                      // The name asked about replaces the one set in printer, so tests can leave
                      // that name empty.
                      state.queue = queue;
                      return state;
                    },
                    [this] { return selected; },
                    [this] { return stationPrinters; }};
  // As the station last read them; none: not read yet.
  std::optional<std::vector<StationPrinter>> stationPrinters;
};

// Without the last argument the request runs with no journal, so nothing is recorded and no repeat
// is recognised.
HttpReply Get(const std::string& target, RecordingHandOff& recorder, FakeCups& cups,
              JobJournal* journal = nullptr) {
  return IdHTTPServer1CommandGet(Parse("GET " + target + " HTTP/1.1\r\n\r\n"), &recorder.handOff,
                                 journal, &cups.status);
}

// Wait=printed answers once CUPS reports every label completed, with the job ids; a label that
// cannot print answers 500, one still on its way after WaitSeconds 504; nothing is cancelled.
TEST(IdHTTPServer1CommandGet, WaitPrintedAnswersWhatCupsReports) {
  const std::string printedWithJobs =
      "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\","
      "\"jobs\":[1,2,3]}";
  {
    RecordingHandOff recorder;
    FakeCups cups;
    // The jobs finish after different numbers of questions: job 2 is completed only at its third,
    // job 3 at its first. A handler that judged by one label, or asked each just once, would
    // answer too early.
    cups.jobs[1] = {"processing", "completed"};
    cups.jobs[2] = {"pending", "processing", "completed"};
    cups.jobs[3] = {"completed"};
    // Both the parameter's name and its value are in a different letter case from the other tests.
    // No RequestId is sent, yet the reply lists the jobs, because the caller waited for them.
    const HttpReply reply = Get("/batchprint?OrderNO=A7&SumPcs=3&wait=Printed", recorder, cups);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, printedWithJobs);
    EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
  }
  struct Row {
    const char* name;
    std::deque<std::string> states;
    PrinterState printer;
    std::string waitSeconds;
    int status;
    std::string body;
  };
  const PrinterState idle{"Label", "idle", {}, "", true, ""};
  // A job that is merely pending gives two different answers: 500 when its queue is stopped, 504
  // when the queue is idle and the time runs out. WaitSeconds=0 brings about the timeout without
  // slowing the test.
  const Row rows[] = {
      {"aborted", {"processing", "aborted"}, idle, "", 500, "CUPS job 1 on Label was aborted"},
      {"queue stopped",
       {"pending"},
       {"Label", "stopped", {"paused"}, "Paused", true, ""},
       "",
       500,
       "Printer Label is stopped (paused): CUPS job 1 on Label waits in its queue and prints "
       "when the printer is ready again"},
      {"no outcome in time", {"pending"}, idle, "&WaitSeconds=0", 504,
       "After 0 s CUPS job 1 on Label is pending; the label was not cancelled and may still "
       "print"},
  };
  for (const Row& row : rows) {
    RecordingHandOff recorder;
    FakeCups cups;
    cups.jobs[1] = row.states;
    cups.printer = row.printer;
    const HttpReply reply =
        Get("/print?OrderNO=A7&Wait=printed" + row.waitSeconds, recorder, cups);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_EQ(reply.contentType, "text/plain") << row.name;
    EXPECT_EQ(reply.body, row.body) << row.name;
    // The label was handed over in each of these rows, so an error reply to a waiting caller does
    // not mean that nothing will print.
    EXPECT_EQ(recorder.labels.size(), 1u) << row.name;
  }
}

TEST(IdHTTPServer1CommandGet, WaitParametersNotUnderstoodPrintNothing) {
  // WaitSeconds takes plain decimal digits only. A sign, a leading blank (%20), a fraction and the
  // hexadecimal forms 0x10 and $10 are refused, even where a number parser might accept them, and
  // 3601 is the first value above the range.
  const std::pair<std::string, std::string> rows[] = {
      {"&Wait=completed", "Wait accepts only the value printed"},
      {"&Wait=printed&WaitSeconds=-1", "WaitSeconds must be a whole number from 0 to 3600"},
      {"&Wait=printed&WaitSeconds=3601", "WaitSeconds must be a whole number from 0 to 3600"},
      {"&Wait=printed&WaitSeconds=1.5", "WaitSeconds must be a whole number from 0 to 3600"},
      {"&Wait=printed&WaitSeconds=0x10", "WaitSeconds must be a whole number from 0 to 3600"},
      {"&Wait=printed&WaitSeconds=$10", "WaitSeconds must be a whole number from 0 to 3600"},
      {"&Wait=printed&WaitSeconds=+10", "WaitSeconds must be a whole number from 0 to 3600"},
      {"&Wait=printed&WaitSeconds=%2010", "WaitSeconds must be a whole number from 0 to 3600"},
  };
  RecordingHandOff recorder;
  FakeCups cups;
  for (const auto& [query, body] : rows) {
    const HttpReply reply = Get("/print?OrderNO=A7" + query, recorder, cups);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, body) << query;
  }
  // The parameters are checked before the hand-off; otherwise a caller could be told 400 for a
  // label that is already on its way.
  EXPECT_TRUE(recorder.labels.empty());
}

TEST(IdHTTPServer1CommandGet, PrinterAnswersTheSelectedQueuesState) {
  RecordingHandOff recorder;
  FakeCups cups;
  // The queue name is empty on purpose: the "Label" in the reply shows that the handler asked for
  // the selected queue.
  cups.printer = PrinterState{"", "stopped", {"paused", "media-empty-error"}, "Out of labels",
                              true, ""};
  HttpReply reply = Get("/printer", recorder, cups);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(reply.body,
            "{\"queue\":\"Label\",\"state\":\"stopped\",\"reasons\":[\"paused\","
            "\"media-empty-error\"],\"message\":\"Out of labels\",\"accepting\":true}");

  // A caller that asks for the station's verdict gets it as one more field.
  EXPECT_EQ(Get("/printer?trouble=1", recorder, cups).body,
            "{\"queue\":\"Label\",\"state\":\"stopped\",\"reasons\":[\"paused\","
            "\"media-empty-error\"],\"message\":\"Out of labels\",\"accepting\":true,"
            "\"trouble\":\"stopped (paused, media-empty-error)\"}");

  // A state that carries an error becomes a 500 with that error as the whole body, not a JSON
  // object.
  cups.printer = PrinterState{"", "", {}, "", false, "CUPS is not reachable at localhost:631"};
  reply = Get("/printer", recorder, cups);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "CUPS is not reachable at localhost:631");
  // The printer still holds the error from above, so getting a different text shows that the
  // missing selection is noticed before that state is used.
  cups.selected.clear();
  EXPECT_EQ(Get("/printer", recorder, cups).body, "No printer is selected");
}

// /printers and /printer?name= answer from the station's last reading and never ask CUPS;
// a name that is not allowed is refused as Printer= is.
TEST(IdHTTPServer1CommandGet, PrintersAnswerTheLastReadingOfTheAllowedQueues) {
  RecordingHandOff recorder;
  FakeCups cups;
  const std::string selectedJson =
      "{\"queue\":\"Label\",\"state\":\"idle\",\"reasons\":[],\"message\":\"\","
      "\"accepting\":true,\"language\":\"Driver\",\"selected\":true}";
  const std::string zplJson =
      "{\"queue\":\"Line 2\",\"state\":\"stopped\",\"reasons\":[\"paused\"],"
      "\"message\":\"Paused\",\"accepting\":true,\"language\":\"ZPL\",\"selected\":false}";
  // Gone is on the station's list but could not be read. The list shows it with an error in place
  // of its state, while asking for it by name gives a 500.
  cups.stationPrinters = std::vector<StationPrinter>{
      {PrinterState{"Label", "idle", {}, "", true, ""}, "Driver", true},
      {PrinterState{"Line 2", "stopped", {"paused"}, "Paused", true, ""}, "ZPL", false},
      {PrinterState{"Gone", "", {}, "", false, "CUPS at localhost:631 has no queue Gone"}, "Driver",
       false}};
  struct Row {
    const char* target;
    int status;
    std::string body;
  };
  // Names are matched in exact letter case, so "label" is refused with 422 and the allowed names,
  // Gone among them. An empty name counts as no name: the reply is the one for the selected queue,
  // without language and selected. When trouble is asked for, it stands before those two fields.
  const Row rows[] = {
      {"/printers", 200,
       "[" + selectedJson + "," + zplJson +
           ",{\"queue\":\"Gone\",\"error\":\"CUPS at localhost:631 has no queue Gone\","
           "\"language\":\"Driver\",\"selected\":false}]"},
      {"/printer?name=Label", 200, selectedJson},
      {"/printer?name=Line%202", 200, zplJson},
      {"/printer?name=Line+2", 200, zplJson},
      {"/printer?name=Line+2&trouble=1", 200,
       "{\"queue\":\"Line 2\",\"state\":\"stopped\",\"reasons\":[\"paused\"],"
       "\"message\":\"Paused\",\"accepting\":true,\"trouble\":\"stopped (paused)\","
       "\"language\":\"ZPL\",\"selected\":false}"},
      {"/printer?name=Gone", 500, "CUPS at localhost:631 has no queue Gone"},
      {"/printer?name=label", 422,
       "Printer label is not one this station prints on; the allowed printers are: Label, Line 2, "
       "Gone"},
      {"/printer?name=", 200,
       "{\"queue\":\"Label\",\"state\":\"idle\",\"reasons\":[],\"message\":\"\","
       "\"accepting\":true}"},
  };
  for (const Row& row : rows) {
    const HttpReply reply = Get(row.target, recorder, cups);
    EXPECT_EQ(reply.status, row.status) << row.target;
    EXPECT_EQ(reply.body, row.body) << row.target;
  }
  EXPECT_EQ(cups.questions, 0);

  // No reading at all is kept apart from a reading that lacks the name: 500 here, 422 above.
  cups.stationPrinters.reset();
  for (const char* target : {"/printers", "/printer?name=Label"}) {
    const HttpReply reply = Get(target, recorder, cups);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.body, "The printers have not been read from CUPS yet") << target;
  }
  EXPECT_TRUE(recorder.labels.empty());
}

// The record read back: newest first, by RequestId or by CUPS job id, with the job states
// CUPS reports now (and kept for the next time).
TEST(IdHTTPServer1CommandGet, JobsAnswerTheRecordWithCurrentStates) {
  // The order of these lines matters at the end of the test too: the journal goes first, then the
  // store it points to, then the directory holding the store's file.
  testing::TempDir dir;
  JobStore store(dir / "printRelay.db");
  JobJournal journal(&store, {});
  RecordingHandOff recorder;
  FakeCups cups;
  cups.jobs[1] = {"completed"};
  cups.jobs[2] = {"processing"};
  // Each request makes one label, so request 1 is job 1 and request 2 is job 2. Only the first has
  // a RequestId; the second shows null for it below.
  ASSERT_EQ(Get("/print?OrderNO=A1&RequestId=r1", recorder, cups, &journal).status, 200);
  ASSERT_EQ(Get("/print?OrderNO=A2", recorder, cups, &journal).status, 200);

  HttpReply reply = Get("/jobs?limit=1", recorder, cups, &journal);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
  // Searching backwards from position 0 can match only at the very start, so this compares a
  // prefix and leaves out the rest of the record, which the test does not fix.
  EXPECT_EQ(reply.body.rfind("{\"requests\":[{\"id\":2,\"requestId\":null,", 0), 0u) << reply.body;
  EXPECT_NE(reply.body.find("\"jobs\":[{\"job\":2,\"queue\":\"Label\",\"state\":\"processing\""),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find("\"id\":1,"), std::string::npos) << "limit=1";

  // The same record by its two keys: r1 is the RequestId, 1 the CUPS job id.
  for (const std::string target : {"/jobs/r1", "/jobs/1"}) {
    reply = Get(target, recorder, cups, &journal);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body.rfind("{\"id\":1,\"requestId\":\"r1\",", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find("\"state\":\"completed\""), std::string::npos) << reply.body;
  }
  // The state learnt for the reply has been written to the store. That is what lets the next
  // reading skip job 1.
  EXPECT_EQ(store.FindByRequestId("r1", 0)->states, std::vector<std::string>{"completed"});
  const int questions = cups.questions;
  Get("/jobs/r1", recorder, cups, &journal);
  EXPECT_EQ(cups.questions, questions) << "a completed job is not asked about again";

  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  // r1%00 must not find r1, just as an id with a NUL is refused when printing. The limit follows
  // the same digits-only rule as WaitSeconds; the long row is 1000000 behind leading zeros and so
  // above 1000.
  const Row rows[] = {
      {"/jobs/r2", 404, "No print request on record has this RequestId or CUPS job id"},
      {"/jobs/r1%00", 404, "No print request on record has this RequestId or CUPS job id"},
      {"/jobs/3", 404, "No print request on record has this RequestId or CUPS job id"},
      {"/jobs?limit=0", 400, "limit must be a whole number from 1 to 1000"},
      {"/jobs?limit=x", 400, "limit must be a whole number from 1 to 1000"},
      {"/jobs?limit=0x10", 400, "limit must be a whole number from 1 to 1000"},
      {"/jobs?limit=$10", 400, "limit must be a whole number from 1 to 1000"},
      {"/jobs?limit=-0", 400, "limit must be a whole number from 1 to 1000"},
      {"/jobs?limit=0000000001000000", 400, "limit must be a whole number from 1 to 1000"},
  };
  for (const Row& row : rows) {
    reply = Get(row.target, recorder, cups, &journal);
    EXPECT_EQ(reply.status, row.status) << row.target;
    EXPECT_EQ(reply.body, row.body) << row.target;
  }
  EXPECT_EQ(Get("/jobs", recorder, cups).body, "Job records are not kept");
}

// What a repeat gets after printRelay ended under its first request: one that printed nothing
// prints now; a batch cut short answers how far it came; a caller cut off while it waited for
// its labels learns their real end from CUPS.
TEST(IdHTTPServer1CommandGet, RequestsCutShortByTheEndAreRepeatedTruthfully) {
  testing::TempDir dir;
  const std::string printedJob1 =
      "{\"code\":10000,\"msg\":\"\xE6\x89\x93\xE5\x8D\xB0\xE6\x88\x90\xE5\x8A\x9F\","
      "\"jobs\":[1]}";
  const std::string cutBatch =
      "The service is shutting down: it stopped the batch after 3 of 5 labels (CUPS jobs 1, 2, "
      "3)";
  const std::string batch = "/batchprint?OrderNO=B&SumPcs=5&RequestId=term-1";
  const std::string single = "/print?OrderNO=S&RequestId=term-2";
  const std::string waiting = "/print?OrderNO=W&RequestId=term-3&Wait=printed";
  {
    // This block is the life of the first program. Leaving it destroys the journal and the store,
    // so what the second pair knows further down can come only from the file.
    JobStore store(dir / "printRelay.db");
    JobJournal journal(&store, {});
    FakeCups cups;
    RecordingHandOff recorder;
    // With two labels recorded, the hook is running for the third. Closing the hand-off at that
    // point lets this label finish and stops the batch before the fourth, hence 3 of 5.
    recorder.failOn = [&] {
      if (recorder.labels.size() == 2) recorder.handOff.Close();  // SIGTERM at the third label
    };
    HttpReply reply = Get(batch, recorder, cups, &journal);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, cutBatch);
    // The hand-off is still closed, so this request fails before its label is made and the count
    // stays at 3. Having printed nothing, it may be printed later.
    reply = Get(single, recorder, cups, &journal);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "The service is shutting down");
    EXPECT_EQ(recorder.labels.size(), 3u);

    // The first hand-off cannot be used again once closed. This one starts its ids over, so the
    // waiting caller's label is job 1 as well.
    RecordingHandOff waiter;
    cups.jobs[1] = {"processing"};
    // CUPS is asked only after the label was handed over, so closing here ends the wait and not
    // the printing.
    cups.status.job = [&](const PrintedLabel&) {
      waiter.handOff.Close();  // SIGTERM while the caller waits
      return JobState{"processing", {}, ""};
    };
    reply = Get(waiting, waiter, cups, &journal);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body.rfind("The service is shutting down while ", 0), 0u) << reply.body;
  }
  // After the restart.
  JobStore store(dir / "printRelay.db");
  JobJournal journal(&store, {});
  FakeCups cups;
  RecordingHandOff recorder;
  // Labels of this batch are already out, so the repeat gets the recorded reply word for word
  // instead of a second batch.
  EXPECT_EQ(Get(batch, recorder, cups, &journal).body, cutBatch);
  EXPECT_TRUE(recorder.labels.empty()) << "the batch's first labels printed twice";
  // Nothing was printed for term-2, so its repeat is carried out like a first request. It is the
  // new recorder's first label, hence job 1.
  HttpReply reply = Get(single, recorder, cups, &journal);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, printedJob1);
  EXPECT_EQ(recorder.labels.size(), 1u) << "a request that printed nothing was not printed";

  // For the waiting request, job 1 is the label that the first program made. The repeat asks CUPS
  // about that job and prints nothing, which is why the count stays at 1.
  cups.jobs[1] = {"completed"};
  reply = Get(waiting, recorder, cups, &journal);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, printedJob1);
  EXPECT_EQ(recorder.labels.size(), 1u) << "the waiting caller's label printed twice";
  // The reply about the interrupted wait has been replaced on record by the real outcome, so a
  // further repeat can be answered from it.
  EXPECT_EQ(store.FindByRequestId("term-3", 0)->reply->body, printedJob1);
}

// A long batch shows the jobs its labels became so far, and a program killed under it leaves
// them on record.
// A record file of its own with the hand-off and CUPS the tests need.
struct RecordedStation {
  // The order of the members is part of the design: the store opens a file in dir and the journal
  // takes the store's address, so each has to be built after the one it uses and destroyed before
  // it.
  testing::TempDir dir;
  JobStore store{dir / "printRelay.db"};
  JobJournal journal{&store, {}};
  RecordingHandOff recorder;
  FakeCups cups;
};

TEST(IdHTTPServer1CommandGet, EachLabelsJobIsOnRecordWhenItIsMade) {
  RecordedStation station;
  // Binding by reference gives the members short names without copying them; recorder and cups
  // hold functions that point back into themselves.
  auto& [dir, store, journal, recorder, cups] = station;
  std::string seenDuringBatch;
  // The record is read from inside the third label, on the thread that runs the batch. Jobs 1 and
  // 2 are on record by then, job 3 is not made yet, and the reply is still null. An ordinary lock
  // held across a label and needed by /jobs as well would block here.
  recorder.failOn = [&] {
    if (recorder.labels.size() == 2)
      seenDuringBatch = Get("/jobs/long-1", recorder, cups, &journal).body;
  };
  ASSERT_EQ(Get("/batchprint?OrderNO=L&SumPcs=3&RequestId=long-1", recorder, cups, &journal).status,
            200);
  EXPECT_NE(seenDuringBatch.find("\"reply\":null"), std::string::npos) << seenDuringBatch;
  EXPECT_NE(seenDuringBatch.find("\"jobs\":[{\"job\":1,"), std::string::npos) << seenDuringBatch;
  EXPECT_NE(seenDuringBatch.find("{\"job\":2,"), std::string::npos) << seenDuringBatch;
  EXPECT_EQ(seenDuringBatch.find("{\"job\":3,"), std::string::npos) << seenDuringBatch;
  EXPECT_EQ(Get("/jobs/2", recorder, cups, &journal).status, 200);
}

// A CUPS that does not answer costs one question per reading of the records, not two per
// unfinished label; what was not asked is shown as stored, the printers with CUPS's silence.
TEST(IdHTTPServer1CommandGet, ASilentCupsIsAskedOncePerReading) {
  RecordedStation station;
  auto& [dir, store, journal, recorder, cups] = station;
  // The five records are made while CUPS still answers. Its functions are swapped for silent ones
  // only afterwards, so just the readings meet the silence.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Get("/print?OrderNO=S" + std::to_string(i), recorder, cups, &journal).status, 200);
  int questions = 0;
  const std::string silence = "CUPS at localhost:631 did not answer within 15 s";
  // Both replacements add to the same counter, so a question about the printer weighs as much as
  // one about a job.
  cups.status.job = [&](const PrintedLabel&) {
    ++questions;
    return JobState{"", {}, silence};
  };
  cups.status.printer = [&](const std::string& queue) {
    ++questions;
    return PrinterState{queue, "", {}, "", false, silence};
  };
  const HttpReply list = Get("/jobs?limit=5", recorder, cups, &journal);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(questions, 1) << list.body;
  EXPECT_NE(list.body.find("\"error\":\"" + silence), std::string::npos) << list.body;
  // The silence is not carried over to the next request: this reading asks once again and then
  // gives up in its turn.
  questions = 0;
  EXPECT_EQ(Get("/jobs/3", recorder, cups, &journal).status, 200);
  EXPECT_EQ(questions, 1);
}

// A waiting caller's time bounds every question to CUPS: the CUPS side is told when the
// answer must have come.
TEST(IdHTTPServer1CommandGet, WaitSecondsBoundsEveryQuestionToCups) {
  RecordingHandOff recorder;
  FakeCups cups;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> asked;
  // The deadline is not an argument but is looked up through CupsAnswerBy at the moment of the
  // question, so it has to be noted inside this function.
  cups.status.job = [&](const PrintedLabel&) {
    asked.push_back(CupsAnswerBy::Current());
    return JobState{"", {}, "CUPS at localhost:631 did not answer within 1 s"};
  };
  // The wait begins somewhere between these two readings of the clock, so its end must lie between
  // start plus 1 s and end plus 1 s, however slow the machine is.
  const auto start = std::chrono::steady_clock::now();
  const HttpReply reply = Get("/print?OrderNO=A7&Wait=printed&WaitSeconds=1", recorder, cups);
  const auto end = std::chrono::steady_clock::now();
  // An unanswered question does not count as a failed label: the wait runs to its end and gives
  // 504, not 500.
  EXPECT_EQ(reply.status, 504) << reply.body;
  ASSERT_FALSE(asked.empty());
  for (const auto& by : asked) {
    ASSERT_TRUE(by.has_value());
    // The wait's own end: one second after it began.
    EXPECT_GE(*by, start + std::chrono::seconds(1));
    EXPECT_LE(*by, end + std::chrono::seconds(1));
  }
  // The time limit has to be lifted when the wait is over, or later questions on this thread would
  // inherit a deadline that has already passed.
  EXPECT_FALSE(CupsAnswerBy::Current().has_value()) << "left behind on the thread";
}

TEST(IdHTTPServer1CommandGet, JobRoutesWaitAndJobRecordsNeedTheToken) {
  struct Row {
    std::string target;
    bool mayWait, needsToken;
  };
  // The printer routes may wait but ask for no token, and /touch does neither. /jobs/ without an
  // id and /jobsx are not job routes, so a bare comparison with the start "/jobs" would be too
  // wide.
  const Row rows[] = {
      {"/print", true, true},   {"/batchprint", true, true}, {"/jobs", true, true},
      {"/jobs/r1", true, true}, {"/printer", true, false},   {"/printers", true, false},
      {"/touch", false, false},
      {"/jobs/", false, false}, {"/jobsx", false, false},
  };
  // A null argument is enough, since the test only consults the table and runs no route.
  const RouteTable routes = StationRoutes(nullptr);
  for (const Row& row : rows) {
    const HttpRequest request = Parse("GET " + row.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(routes.MayWait(request), row.mayWait) << row.target;
    EXPECT_EQ(routes.NeedsToken(request), row.needsToken) << row.target;
  }
}

}  // namespace
}  // namespace printrelay
