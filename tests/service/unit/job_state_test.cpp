// What a waiting caller is told from the states CUPS reports, and the job records as JSON.
#include "service/job_state.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace printrelay {
namespace {

// Hand-built printer and job readings go through the functions that turn them into words for a
// caller: PrinterTrouble sums up a printer, JudgeLabels weighs job states against printers,
// WaitTimedOutReply wraps the text of a wait that ran out, and PrinterJson and RequestJson write
// the records. Expected texts are compared in full nearly everywhere, so a change of wording,
// field order or punctuation fails here. Printer fills in a reading for the queue "Label" with no
// message and no error; that name has to equal the queue in the labels and the map key given to
// JudgeLabels.
PrinterState Printer(std::string state, std::vector<std::string> reasons = {},
                     bool accepting = true) {
  return PrinterState{"Label", std::move(state), std::move(reasons), "", accepting, ""};
}

// An empty result means no trouble. A stopped queue is trouble by its state alone, with any
// reasons in brackets; in other states the reasons decide, and after them whether the queue
// accepts jobs.
TEST(PrinterTrouble, NamesWhatKeepsLabelsFromComingOut) {
  struct Row {
    const char* name;
    PrinterState printer;
    std::string trouble;
  };
  // The suffix settles most reasons: "-error" counts, "-warning" and "-report" do not. Bare
  // reasons go both ways, so "media-empty" is trouble while "connecting-to-device" is not. The
  // last row has accepting false as well, yet gives "" because a reading that failed says nothing
  // about the printer.
  const Row rows[] = {
      {"idle", Printer("idle"), ""},
      {"printing", Printer("processing", {"job-printing"}), ""},
      {"stopped by cupsdisable", Printer("stopped", {"paused"}), "stopped (paused)"},
      {"stopped without reasons", Printer("stopped"), "stopped"},
      {"out of labels", Printer("processing", {"media-empty-error"}), "media-empty-error"},
      {"two errors", Printer("idle", {"media-jam-error", "door-open-error"}),
       "media-jam-error, door-open-error"},
      {"a printer's bare error reasons", Printer("idle", {"media-empty", "offline"}),
       "media-empty, offline"},
      {"CUPS's bare reasons while printing", Printer("processing", {"connecting-to-device"}), ""},
      {"warnings and reports are no trouble",
       Printer("processing", {"media-low-warning", "offline-report"}), ""},
      {"refusing new jobs", Printer("idle", {}, false), "not accepting jobs"},
      {"CUPS not asked", PrinterState{"Label", "", {}, "", false, "CUPS is not reachable"}, ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const Row& row : rows) EXPECT_EQ(PrinterTrouble(row.printer), row.trouble) << row.name;
}

TEST(JudgeLabels, PrintedFailedOrStillWaiting) {
  // Job states are matched to these labels by position. A shorter list means the rest are unread:
  // {done} alone leaves job 12 "not known yet".
  const std::vector<PrintedLabel> three = {{11, "Label"}, {12, "Label"}, {13, "Label"}};
  // The members are state, reasons and the error that kept the job from being read; a job with an
  // error has an empty state.
  const JobState done{"completed", {}, ""};
  const JobState pending{"pending", {}, ""};
  struct Row {
    const char* name;
    std::vector<JobState> jobs;
    PrinterState printer;
    WaitVerdict::Kind kind;
    std::string text;
  };
  // The text names the first label that is not completed, so {done, pending} speaks of job 12. An
  // empty state with an error keeps the caller waiting, since the job may still be read, while
  // "unknown" is final and fails. Printer trouble fails a pending job but not labels that are all
  // completed. Refusing new jobs is trouble to PrinterTrouble, yet does not fail a job already
  // queued.
  const Row rows[] = {
      {"all completed", {done, done, done}, Printer("idle"), WaitVerdict::Printed, ""},
      {"third still printing",
       {done, done, {"processing", {"job-printing"}, ""}},
       Printer("processing"),
       WaitVerdict::Waiting,
       "CUPS job 13 on Label is processing (job-printing)"},
      {"second not read yet", {done}, Printer("idle"), WaitVerdict::Waiting,
       "CUPS job 12 on Label is not known yet"},
      {"CUPS not answering",
       {{"", {}, "CUPS is not reachable at localhost:631"}},
       Printer(""),
       WaitVerdict::Waiting,
       "CUPS job 11 on Label is not known (CUPS is not reachable at localhost:631)"},
      {"aborted by the printer",
       {done, {"aborted", {"job-aborted-by-system"}, ""}},
       Printer("idle"),
       WaitVerdict::Failed,
       "CUPS job 12 on Label was aborted (job-aborted-by-system)"},
      {"cancelled", {{"canceled", {}, ""}}, Printer("idle"), WaitVerdict::Failed,
       "CUPS job 11 on Label was canceled"},
      {"forgotten by CUPS", {{"unknown", {}, ""}}, Printer("idle"), WaitVerdict::Failed,
       "CUPS job 11 on Label is no longer known to CUPS, so whether it printed cannot be told"},
      {"queue stopped", {pending}, Printer("stopped", {"paused"}), WaitVerdict::Failed,
       "Printer Label is stopped (paused): CUPS job 11 on Label waits in its queue and prints "
       "when the printer is ready again"},
      {"out of labels", {done, pending}, Printer("processing", {"media-empty-error"}),
       WaitVerdict::Failed,
       "Printer Label reports media-empty-error: CUPS job 12 on Label waits in its queue and prints "
       "when the printer is ready again"},
      {"out of labels, told without a level", {pending}, Printer("idle", {"media-empty"}),
       WaitVerdict::Failed,
       "Printer Label reports media-empty: CUPS job 11 on Label waits in its queue and prints "
       "when the printer is ready again"},
      {"printer not answering",
       {{"processing", {"job-printing"}, ""}},
       PrinterState{"Label", "processing", {}, "The printer may not exist", true, ""},
       WaitVerdict::Waiting,
       "CUPS job 11 on Label is processing (job-printing); CUPS reports: The printer may not "
       "exist"},
      {"a stop after the last label does not matter", {done, done, done},
       Printer("stopped", {"paused"}), WaitVerdict::Printed, ""},
      {"a queue refusing new jobs still prints the queued one", {pending},
       Printer("idle", {}, false), WaitVerdict::Waiting, "CUPS job 11 on Label is pending"},
  };
  for (const Row& row : rows) {
    // The map key must be the queue named in the labels, as that is what ties a label to its
    // printer's reading.
    const WaitVerdict verdict = JudgeLabels(three, row.jobs, {{"Label", row.printer}});
    EXPECT_EQ(verdict.kind, row.kind) << row.name;
    EXPECT_EQ(verdict.text, row.text) << row.name;
  }
}

// A network label printer's state is its own status: its trouble in its own words, and its
// labels are the station's, not CUPS jobs.
TEST(JudgeLabels, ANetworkPrinterNamesItsOwnTrouble) {
  // The device address is the field the CUPS readings above leave unset. It is assigned afterwards
  // because the braces fill only the first six members.
  const auto network = [](std::string state, std::string message = "") {
    PrinterState printer{"Net_ZPL", std::move(state), {}, std::move(message), true, ""};
    printer.device = "socket://127.0.0.1:19901";
    return printer;
  };
  const std::vector<PrintedLabel> two = {{7, "Net_ZPL"}, {8, "Net_ZPL"}};
  const JobState done{"completed", {}, ""};
  const JobState pending{"pending", {}, ""};
  struct Row {
    const char* name;
    std::vector<JobState> jobs;
    PrinterState printer;
    WaitVerdict::Kind kind;
    std::string text;
  };
  // The printer's message follows its name unchanged, without the word "stopped" or the sentence
  // about a job waiting in the queue. Job texts say "label 8 for Net_ZPL" where a CUPS queue would
  // have "CUPS job 8 on".
  const Row rows[] = {
      {"both out", {done, done}, network("idle"), WaitVerdict::Printed, ""},
      {"second with the printer", {done, {"processing", {}, ""}}, network("processing"),
       WaitVerdict::Waiting, "label 8 for Net_ZPL is processing"},
      {"paper out before the first", {pending}, network("stopped", "paper out"),
       WaitVerdict::Failed, "Printer Net_ZPL: paper out"},
      {"head open after the first", {done, pending}, network("stopped", "head open"),
       WaitVerdict::Failed, "Printer Net_ZPL: head open"},
      {"silent", {pending}, network("stopped", "offline"), WaitVerdict::Failed,
       "Printer Net_ZPL: offline"},
      {"cancelled by the operator", {{"canceled", {"canceled-by-operator"}, ""}},
       network("idle"), WaitVerdict::Failed,
       "label 7 for Net_ZPL was canceled (canceled-by-operator)"},
  };
  for (const Row& row : rows) {
    const WaitVerdict verdict = JudgeLabels(two, row.jobs, {{"Net_ZPL", row.printer}});
    EXPECT_EQ(verdict.kind, row.kind) << row.name;
    EXPECT_EQ(verdict.text, row.text) << row.name;
  }
  EXPECT_EQ(PrinterTrouble(network("stopped", "paper out, head open")), "paper out, head open");
  EXPECT_EQ(PrinterTrouble(network("processing", "")), "");
  // With "paused" as both reason and message, the trouble is the message alone, given once; a CUPS
  // queue with this reason gives "stopped (paused)".
  PrinterState stopped = network("stopped", "paused");
  stopped.reasons = {"paused"};
  EXPECT_EQ(PrinterJson(stopped, true),
            "{\"queue\":\"Net_ZPL\",\"state\":\"stopped\",\"reasons\":[\"paused\"],"
            "\"message\":\"paused\",\"accepting\":true,\"device\":\"socket://127.0.0.1:19901\","
            "\"trouble\":\"paused\"}");
}

TEST(WaitTimedOutReply, NamesTheStateReachedAndThatNothingWasCancelled) {
  const HttpReply reply = WaitTimedOutReply(60, "CUPS job 11 on Label is pending");
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.reason, "Gateway Timeout");
  EXPECT_EQ(reply.contentType, "text/plain");
  // The text of a waiting verdict is set in mid-sentence as it stands, so such texts must read as
  // a clause and carry no closing full stop.
  EXPECT_EQ(reply.body,
            "After 60 s CUPS job 11 on Label is pending; the label was not cancelled and may "
            "still print");
}

TEST(IsoTime, UtcWithMilliseconds) {
  EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
  // The argument counts milliseconds since the epoch: 1,700,000,000 seconds give the date and
  // time, and the remaining 7 is padded to ".007".
  EXPECT_EQ(IsoTime(1'700'000'000'007), "2023-11-14T22:13:20.007Z");
}

// Fields are code page bytes and the id is whatever the caller sent: the JSON is UTF-8 and
// valid whatever they hold.
TEST(RequestJson, UnicodeFieldsEscapedTextsAndStates) {
  StoredRequest request;
  request.id = 7;
  request.receivedAt = 1'700'000'000'007;
  request.endpoint = "/batchprint";
  request.requestId = "a\"b\\\x01\xFF";
  // 张伟 in GBK; an order number with a stray byte.
  request.fields = PrintJobRecord{"S", "C1", "\xD5\xC5\xCE\xB0", "A7\x80", "Ad", "Ar", "2", ""};
  request.labels = {{41, "Label"}, {42, "Label"}};
  HttpReply reply;
  reply.status = 500;
  reply.body = "\xB4\xF2\xD3\xA1";  // 打印 in GBK: error texts are code page 936
  request.reply = reply;
  // The second job could not be read: its state is written as null with the error beside it, so
  // the entry for label 42 keeps its place.
  const std::vector<JobState> jobs = {{"completed", {}, ""}, {"", {}, "CUPS is not reachable"}};
  const std::vector<PrinterState> printers = {
      Printer("stopped", {"paused"}),
  };
  EXPECT_EQ(RequestJson(request, jobs, printers),
            "{\"id\":7,\"requestId\":\"a\\\"b\\\\\\u0001\\ufffd\",\"endpoint\":\"/batchprint\","
            "\"received\":\"2023-11-14T22:13:20.007Z\",\"fields\":{\"Code\":\"C1\","
            "\"Supplier\":\"S\",\"Member\":\"\xE5\xBC\xA0\xE4\xBC\x9F\",\"Area\":\"Ar\","
            "\"Addr\":\"Ad\",\"OrderNO\":\"A7\\ufffd\",\"SumPcs\":\"2\",\"CurPcs\":\"\"},"
            "\"reply\":{\"status\":500,\"body\":\"\xE6\x89\x93\xE5\x8D\xB0\"},"
            "\"jobs\":[{\"job\":41,\"queue\":\"Label\",\"state\":\"completed\",\"reasons\":[]},"
            "{\"job\":42,\"queue\":\"Label\",\"state\":null,\"reasons\":[],"
            "\"error\":\"CUPS is not reachable\"}],"
            "\"printers\":[{\"queue\":\"Label\",\"state\":\"stopped\",\"reasons\":[\"paused\"],"
            "\"message\":\"\",\"accepting\":true}]}");

  // The same request is emptied to show how absence is written: an empty id and a missing reply
  // become null, while jobs and printers stay as empty arrays.
  request.requestId.clear();
  request.reply.reset();
  request.labels.clear();
  // A design's other fields follow the eight, by the design's names.
  request.fields.Extra = {{"Customer", "\xD5\xC5"}, {"Weight", "5"}};
  const std::string json = RequestJson(request, {}, {});
  // The closing brace in the searched text proves that the extra fields sit inside "fields" and
  // end it. Their values are decoded like the eight: the two GBK bytes come out as three UTF-8
  // bytes.
  EXPECT_NE(json.find("\"CurPcs\":\"\",\"Customer\":\"\xE5\xBC\xA0\",\"Weight\":\"5\"},"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"requestId\":null,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"reply\":null,\"jobs\":[],\"printers\":[]}"), std::string::npos) << json;
}

TEST(PrinterJson, StateOrTheReasonItCouldNotBeRead) {
  EXPECT_EQ(PrinterJson(Printer("idle", {}, false)),
            "{\"queue\":\"Label\",\"state\":\"idle\",\"reasons\":[],\"message\":\"\","
            "\"accepting\":false}");
  // A reading that failed is cut down to queue and error, so its accepting value of false is not
  // reported as if the printer had said it.
  EXPECT_EQ(PrinterJson(PrinterState{"Label", "", {}, "", false, "CUPS is not reachable"}),
            "{\"queue\":\"Label\",\"error\":\"CUPS is not reachable\"}");
}

// The verdict a status page shows is the station's own, reasons a page might not know of
// (media-needed, cover-open) included; a reading without it is unchanged.
TEST(PrinterJson, WithTheStationsVerdictWhenAsked) {
  struct Row {
    const char* name;
    PrinterState printer;
    std::string trouble;  // the field's value; "-": no field at all
  };
  // When asked for, the verdict is present even if there is no trouble, as an empty string; a page
  // can tell "no trouble" from a printer that could not be read.
  const Row rows[] = {
      {"idle", Printer("idle", {}, true), ""},
      {"printing with a warning", Printer("processing", {"toner-low-warning"}, true), ""},
      {"media-needed", Printer("idle", {"media-needed"}, true), "media-needed"},
      {"cover-open", Printer("processing", {"cover-open"}, true), "cover-open"},
      {"stopped", Printer("stopped", {"paused"}, true), "stopped (paused)"},
      {"not accepting", Printer("idle", {}, false), "not accepting jobs"},
      {"unreadable", PrinterState{"Label", "", {}, "", false, "CUPS is not reachable"}, "-"},
  };
  for (const Row& row : rows) {
    const std::string plain = PrinterJson(row.printer);
    const std::string json = PrinterJson(row.printer, true);
    // An unreadable printer gets no verdict even when one is asked for, so both calls must give
    // the same text.
    if (row.trouble == "-") {
      EXPECT_EQ(json, plain) << row.name;
      continue;
    }
    // The expected text drops the closing brace of the plain JSON and appends the field, which
    // proves that the verdict comes last and changes nothing before it. The trouble is pasted in
    // unescaped, so a row's text must hold no quote or backslash.
    EXPECT_EQ(json, plain.substr(0, plain.size() - 1) + ",\"trouble\":\"" + row.trouble + "\"}")
        << row.name;
  }
}

}  // namespace
}  // namespace printrelay
