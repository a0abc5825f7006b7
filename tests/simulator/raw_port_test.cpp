#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/raw_port.h"

namespace printrelay {
namespace {

using Kind = RawPortItem::Kind;

struct Expected {
  Kind kind;
  std::string bytes;
};

struct StreamCase {
  const char* name;
  PrinterLanguage language;
  std::vector<Expected> items;  // the stream is their bytes one after the other
};

std::string Stream(const StreamCase& c) {
  std::string out;
  for (const Expected& item : c.items)
    out += item.kind == Kind::StatusQuery ? StatusQuery(c.language) : item.bytes;
  return out;
}

// Graphic data holds the bytes that end a command or start a query elsewhere: only its
// announced size ends it.
const std::string kTrickyData = std::string("\n\x1b!?^XZP1\r\n", 11) + '\0';

const StreamCase kStreams[] = {
    {"zpl",
     PrinterLanguage::Zpl,
     {{Kind::Label, "~DGR:A.GRF,2,1,FF00\n^XA^FO0,0^XGR:A.GRF,1,1^FS^XZ"},
      {Kind::StatusQuery, ""},
      // A format that prints nothing goes with the next label.
      {Kind::Label, "^XA^IDR:A.GRF^FS^XZ\n^XA\n^FO0,0^GFA,2,2,1,FF00\n^FS\n^PQ1\n^XZ"},
      {Kind::StatusQuery, ""}}},
    {"tspl",
     PrinterLanguage::Tspl,
     {{Kind::StatusQuery, ""},
      {Kind::Label,
       "SIZE 50 mm,30 mm\r\nCLS\r\nBITMAP 0,0,3,4,0," + kTrickyData + "\r\nPRINT 1,1\r\n"},
      {Kind::StatusQuery, ""},
      {Kind::Label, "CLS\r\nPRINT 1,1\r\n"}}},
    {"epl",
     PrinterLanguage::Epl,
     {{Kind::Label, "\nN\nq400\nGW0,0,3,4," + kTrickyData + "\nP1\n"},
      {Kind::StatusQuery, ""},
      {Kind::Label, "N\nGW5,6,2,6\n" + kTrickyData + "\nP1\n"},
      {Kind::StatusQuery, ""}}},
};

// Every stream read whole, and again a byte at a time: the same items in the same order, each
// label with exactly its bytes.
TEST(RawPort, CutsTheStreamIntoLabelsAndQueriesHoweverItArrives) {
  for (const StreamCase& c : kStreams) {
    const std::string stream = Stream(c);
    for (std::size_t chunk : {stream.size(), std::size_t(1), std::size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(chunk));
      RawPortReader reader(c.language);
      std::vector<RawPortItem> items;
      for (std::size_t at = 0; at < stream.size(); at += chunk) {
        reader.Feed(std::string_view(stream).substr(at, chunk));
        RawPortItem item;
        while (reader.Next(item)) items.push_back(item);
      }
      ASSERT_EQ(items.size(), c.items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].kind, c.items[i].kind) << "item " << i;
        if (c.items[i].kind == Kind::Label) EXPECT_EQ(items[i].bytes, c.items[i].bytes);
      }
      EXPECT_EQ(reader.Held(), 0u);
    }
  }
}

// The printer's replies read back as the station reads them, with the state they came from.
TEST(RawPort, RepliesReadBackAsTheStationReadsThem) {
  PrinterStatus busy;
  busy.formatsInBuffer = 2;
  busy.labelsRemaining = 2;
  busy.partialFormat = true;
  PrinterStatus stopped;
  stopped.paperOut = stopped.headOpen = stopped.paused = true;
  stopped.formatsInBuffer = stopped.labelsRemaining = 0;
  for (const PrinterStatus& status : {busy, stopped}) {
    const std::string zpl = StatusReply(PrinterLanguage::Zpl, status);
    const PrinterStatusReading reading = ReadStatusReply(PrinterLanguage::Zpl, zpl);
    ASSERT_EQ(reading.state, StatusReplyState::Complete) << reading.error;
    EXPECT_EQ(reading.length, zpl.size());
    EXPECT_EQ(reading.status, status);
  }
  PrinterStatus printing;
  printing.printing = true;
  EXPECT_EQ(StatusReply(PrinterLanguage::Tspl, printing), "\x20");
  EXPECT_EQ(StatusReply(PrinterLanguage::Tspl, PrinterStatus{}), std::string(1, '\0'));
  EXPECT_EQ(StatusReply(PrinterLanguage::Epl, PrinterStatus{}), "00\r\n");
  EXPECT_EQ(StatusReply(PrinterLanguage::Epl, stopped), "07,11,12\r\n");
}

}  // namespace
}  // namespace printrelay
