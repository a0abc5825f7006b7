/*
 * Feeds hand-built status replies in several printer languages to ReadStatusReply and checks what
 * it makes of them. Small helpers build both sides of a check: Zpl frames the bytes of a reply,
 * Ready and With put together the expected PrinterStatus. The tests tell three outcomes apart:
 * Complete with its flags and length, Incomplete while later bytes could still finish the reply,
 * and Malformed when they could not. The last test passes the status on to LabelsOut, which
 * combines flags and counts into one answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "languages/printer_status.h"

namespace printrelay {
namespace {

// ZPL ~HS as the manual prints it: STX fields ETX CR LF, three times.
std::string Zpl(const std::string& one, const std::string& two,
                const std::string& three = "1234,0") {
  // A hex escape swallows every hex digit that follows it, so STX must end its literal before
  // field text such as "030" is joined on. The tables below split their literals for the same
  // reason.
  return "\x02" + one + "\x03\r\n\x02" + two + "\x03\r\n\x02" + three + "\x03\r\n";
}
// In the first string the second field is paper out, the third pause, the fifth the formats
// waiting and the eighth a partial format. In the second string the third is head up, the fourth
// ribbon out and the ninth the labels left. All are zero here, and the cases below change them one
// or two at a time.
const std::string kZplReady = Zpl("030,0,0,1245,000,0,0,0,000,0,0,0",  //
                                  "001,0,0,0,1,2,4,0,00000000,1,000");

// The default of -1 stands for a count the reply does not carry, as in the TSPL and EPL cases.
// Zero is different: the printer reported that nothing is left.
PrinterStatus Ready(int labelsRemaining = -1, int formatsInBuffer = -1) {
  PrinterStatus status;
  status.labelsRemaining = labelsRemaining;
  status.formatsInBuffer = formatsInBuffer;
  return status;
}

// Takes the status by value and returns the changed copy, so calls can be nested to set two flags
// and a shared base such as zpl stays as it was.
PrinterStatus With(PrinterStatus status, bool PrinterStatus::*flag) {
  status.*flag = true;
  return status;
}

TEST(PrinterStatus, QueriesAreTheManualsCommands) {
  EXPECT_EQ(StatusQuery(PrinterLanguage::Zpl), "~HS");
  // The escape ends at the exclamation mark, which is no hex digit, so the query is three bytes:
  // ESC, ! and ?.
  EXPECT_EQ(StatusQuery(PrinterLanguage::Tspl), "\x1b!?");
  EXPECT_EQ(StatusQuery(PrinterLanguage::Epl), "^ee\r\n");
  EXPECT_EQ(StatusQuery(PrinterLanguage::Driver), "");
}

struct ReplyCase {
  const char* name;
  PrinterLanguage language;
  // A std::string rather than a C string, because the TSPL ready reply is a single NUL byte, which
  // a C string would take for its end.
  std::string reply;
  PrinterStatus expected;
  std::string trouble;
};

TEST(PrinterStatus, ReadsEachFlagOfEachLanguage) {
  using S = PrinterStatus;
  const PrinterStatus zpl = Ready(0, 0);
  // In "zpl busy" the fifth field 002 gives two formats and the ninth field of the second string,
  // 00000003, gives three labels, hence Ready(3, 2) with the labels first. TSPL answers with one
  // byte of bits: 0x03 is 0x01 and 0x02 together, so head open and paper jam are both set. EPL
  // lists two-digit codes separated by commas, and different codes may share a flag, as 81 and 84
  // do.
  const ReplyCase cases[] = {
      {"zpl ready", PrinterLanguage::Zpl, kZplReady, zpl, ""},
      {"zpl paper out", PrinterLanguage::Zpl,
       Zpl("030,1,0,1245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000"),
       With(zpl, &S::paperOut), "paper out"},
      {"zpl paused", PrinterLanguage::Zpl,
       Zpl("030,0,1,1245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000"),
       With(zpl, &S::paused), "paused"},
      {"zpl head up", PrinterLanguage::Zpl,
       Zpl("030,0,0,1245,000,0,0,0,000,0,0,0", "001,0,1,0,1,2,4,0,00000000,1,000"),
       With(zpl, &S::headOpen), "head open"},
      {"zpl ribbon out", PrinterLanguage::Zpl,
       Zpl("030,0,0,1245,000,0,0,0,000,0,0,0", "001,0,0,1,1,2,4,0,00000000,1,000"),
       With(zpl, &S::ribbonOut), "ribbon out"},
      {"zpl over temperature", PrinterLanguage::Zpl,
       Zpl("030,0,0,1245,000,0,0,0,000,0,0,1", "001,0,0,0,1,2,4,0,00000000,1,000"),
       With(zpl, &S::otherError), "printer error"},
      {"zpl corrupt ram", PrinterLanguage::Zpl,
       Zpl("030,0,0,1245,000,0,0,0,000,1,0,0", "001,0,0,0,1,2,4,0,00000000,1,000"),
       With(zpl, &S::otherError), "printer error"},
      // Two formats waiting and three labels of a batch left; a label waiting to be peeled
      // off and graphics stored change nothing.
      {"zpl busy", PrinterLanguage::Zpl,
       Zpl("030,0,0,1245,002,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,1,00000003,1,005"), Ready(3, 2),
       ""},
      // Part of a format received and the rest not: no label is out, yet nothing stops.
      {"zpl partial format", PrinterLanguage::Zpl,
       Zpl("030,0,0,1245,000,0,0,1,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000"),
       With(zpl, &S::partialFormat), ""},
      {"zpl paper out and head up", PrinterLanguage::Zpl,
       Zpl("030,1,0,1245,000,0,0,0,000,0,0,0", "001,0,1,0,1,2,4,0,00000000,1,000"),
       With(With(zpl, &S::paperOut), &S::headOpen), "paper out, head open"},
      // Older models send fewer fields, and some only LF after ETX.
      {"zpl short strings, lf only", PrinterLanguage::Zpl,
       "\x02"
       "030,0,0,1245,001\x03\n\x02"
       "001,0,0,0,1,2,4,0,00000001\x03\n\x02"
       "1234\x03\n",
       Ready(1, 1), ""},

      {"tspl ready", PrinterLanguage::Tspl, std::string(1, '\0'), Ready(), ""},
      {"tspl head open", PrinterLanguage::Tspl, "\x01", With(Ready(), &S::headOpen), "head open"},
      {"tspl paper jam", PrinterLanguage::Tspl, "\x02", With(Ready(), &S::paperJam), "paper jam"},
      {"tspl paper jam, head open", PrinterLanguage::Tspl, "\x03",
       With(With(Ready(), &S::paperJam), &S::headOpen), "head open, paper jam"},
      {"tspl out of paper", PrinterLanguage::Tspl, "\x04", With(Ready(), &S::paperOut),
       "paper out"},
      {"tspl out of ribbon", PrinterLanguage::Tspl, "\x08", With(Ready(), &S::ribbonOut),
       "ribbon out"},
      {"tspl pause", PrinterLanguage::Tspl, "\x10", With(Ready(), &S::paused), "paused"},
      {"tspl printing", PrinterLanguage::Tspl, "\x20", With(Ready(), &S::printing), ""},
      {"tspl cover open", PrinterLanguage::Tspl, "\x40", With(Ready(), &S::headOpen), "head open"},
      {"tspl other error", PrinterLanguage::Tspl, "\x80", With(Ready(), &S::otherError),
       "printer error"},

      {"epl no error", PrinterLanguage::Epl, "00\r\n", Ready(), ""},
      {"epl paper or ribbon empty", PrinterLanguage::Epl, "07\r\n", With(Ready(), &S::paperOut),
       "paper out"},
      {"epl head open", PrinterLanguage::Epl, "11\r\n", With(Ready(), &S::headOpen), "head open"},
      {"epl paused", PrinterLanguage::Epl, "12\r\n", With(Ready(), &S::paused), "paused"},
      {"epl cutter jammed", PrinterLanguage::Epl, "81\r\n", With(Ready(), &S::paperJam),
       "paper jam"},
      {"epl excessive feeding", PrinterLanguage::Epl, "84\r\n", With(Ready(), &S::paperJam),
       "paper jam"},
      {"epl syntax error", PrinterLanguage::Epl, "01\r\n", With(Ready(), &S::otherError),
       "printer error"},
      {"epl several, lf only", PrinterLanguage::Epl, "07,11\n",
       With(With(Ready(), &S::paperOut), &S::headOpen), "paper out, head open"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // What follows the reply on the connection is left for the next read.
    const PrinterStatusReading reading = ReadStatusReply(c.language, c.reply + "\x02more");
    // Stops the whole test, since length and status mean nothing unless the reply was read
    // completely.
    ASSERT_EQ(reading.state, StatusReplyState::Complete) << reading.error;
    // The length must cover the reply alone: for "00\r\n" it is 4, although 9 bytes were passed
    // in.
    EXPECT_EQ(reading.length, c.reply.size());
    EXPECT_EQ(reading.status, c.expected);
    // The order of the words is fixed by Trouble, not by the order in which With set the flags.
    EXPECT_EQ(Trouble(reading.status), c.trouble);
  }
}

// A reply may arrive in pieces, so a valid beginning must never be reported as an error or as a
// finished reply. For EPL even "07,11\r" is still incomplete, because the line ends only at LF.
TEST(PrinterStatus, EveryCutOffReplyIsIncomplete) {
  const std::pair<PrinterLanguage, std::string> replies[] = {
      {PrinterLanguage::Zpl, kZplReady},
      {PrinterLanguage::Epl, "07,11\r\n"},
      {PrinterLanguage::Tspl, "\x20"},
  };
  for (const auto& [language, reply] : replies) {
    // Starts at zero, so an empty buffer is covered too; for the one-byte TSPL reply that is the
    // only cut. The full length is left out because that reply is complete.
    for (std::size_t n = 0; n < reply.size(); ++n) {
      SCOPED_TRACE(std::string(PrinterLanguageName(language)) + " cut at " + std::to_string(n));
      // The cut-off reply at the very end of its buffer, so a read past it shows.
      const std::string cut = reply.substr(0, n);
      EXPECT_EQ(ReadStatusReply(language, cut).state, StatusReplyState::Incomplete);
    }
  }
}

TEST(PrinterStatus, GarbageIsMalformed) {
  // Long enough to pass the reader's limit on an unfinished reply. Without such a limit, endless
  // bytes with no terminator would stay Incomplete for good.
  const std::string longLine(200, '0');
  // The row marked "few" has correct framing but only three fields in its first string, whereas
  // the short reply accepted above has five. In EPL a code needs both digits, and a comma must be
  // followed by another code.
  const std::pair<PrinterLanguage, std::string> cases[] = {
      {PrinterLanguage::Zpl, "030,0,0\r\n"},  // no STX
      {PrinterLanguage::Zpl,
       "\x02"
       "030,A,0,1245,000\x03\r\n"},  // not a digit
      {PrinterLanguage::Zpl,
       "\x02"
       "030,0,0\x03\r\n\x02"
       "001\x03\r\n\x02"
       "1\x03\r\n"},  // few
      {PrinterLanguage::Zpl,
       "\x02"
       "030,0,0,1245,000\x03X"},                  // no CR LF after ETX
      {PrinterLanguage::Zpl, "\x02" + longLine},  // never ends
      {PrinterLanguage::Zpl,
       Zpl("030,0,0,1245,000", "001,0,0,0,1,2,4,0,99999999999999")},  // count too large
      {PrinterLanguage::Epl, "OK\r\n"},
      {PrinterLanguage::Epl, "7\r\n"},
      {PrinterLanguage::Epl, "07,\r\n"},
      {PrinterLanguage::Epl, longLine},
      {PrinterLanguage::Driver, "00\r\n"},
  };
  for (const auto& [language, bytes] : cases) {
    // These rows have no names, so the bytes themselves identify the one that failed.
    SCOPED_TRACE(bytes);
    const PrinterStatusReading reading = ReadStatusReply(language, bytes);
    EXPECT_EQ(reading.state, StatusReplyState::Malformed);
    EXPECT_FALSE(reading.error.empty());
  }
}

TEST(PrinterStatus, LabelsAreOutOnlyWhenNothingWaitsAndNothingStops) {
  // Drops the reading's state and looks at the status alone, so it suits only replies that are
  // known to be complete.
  auto read = [](PrinterLanguage language, const std::string& reply) {
    return LabelsOut(ReadStatusReply(language, reply).status);
  };
  EXPECT_TRUE(read(PrinterLanguage::Zpl, kZplReady));
  // One format still waits in the buffer, though no label of a batch is left.
  EXPECT_FALSE(read(PrinterLanguage::Zpl,
                    Zpl("030,0,0,1245,001,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000")));
  // The reverse: the buffer is empty but one label of the batch is still to come, so both counts
  // have to be checked.
  EXPECT_FALSE(read(PrinterLanguage::Zpl,
                    Zpl("030,0,0,1245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000001,1,000")));
  // Both counts are zero, yet with the paper out that does not prove the labels were printed.
  EXPECT_FALSE(read(PrinterLanguage::Zpl,
                    Zpl("030,1,0,1245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000")));
  EXPECT_FALSE(read(PrinterLanguage::Zpl,
                    Zpl("030,0,0,1245,000,0,0,1,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000")));
  // TSPL reports no counts, so they stay at -1, and an unknown count must not keep the answer from
  // being true.
  EXPECT_TRUE(read(PrinterLanguage::Tspl, std::string(1, '\0')));
  // Printing is no trouble, but a label is still on its way out.
  EXPECT_FALSE(read(PrinterLanguage::Tspl, "\x20"));
  EXPECT_FALSE(read(PrinterLanguage::Tspl, "\x10"));
  EXPECT_TRUE(read(PrinterLanguage::Epl, "00\r\n"));
  EXPECT_FALSE(read(PrinterLanguage::Epl, "07\r\n"));
}

}  // namespace
}  // namespace printrelay
