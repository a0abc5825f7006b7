/*
 * Checks how station settings are read from an INI file and holds the README's settings table
 * equal to the one in code. ReadmeRows turns the Markdown into Row values through Cell, and the
 * first test compares them, order included, with what AllSettings returns. The tests of the file
 * readers put a small setting.ini into a temporary folder, or leave it absent, and hand it over as
 * an IniFile. Expected errors are matched as substrings of the message, so their wording and line
 * numbers are part of what is tested.
 */
#include "app/station_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ini_file.h"
#include "support/temp_dir.h"

namespace printrelay {
namespace {

using printrelay::testing::Put;
using printrelay::testing::TempDir;

// Comparable as a whole, so two vectors of rows can go straight into EXPECT_EQ; a difference in
// one field or in the order fails it.
struct Row {
  std::string section, key, defaultValue;
  friend bool operator==(const Row&, const Row&) = default;
};

// GoogleTest finds this operator through Row's namespace and uses it to print a failed comparison
// readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "[" << row.section << "] " << row.key << " = \"" << row.defaultValue << "\"";
}

// Trims spaces first, because the backticks are recognised only at the very ends of the text. The
// cell " `8989` " becomes "8989", and "(none)", with or without backticks, becomes the empty
// default.
std::string Cell(std::string text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  // A blank cell has no first character to find, and substr from npos would throw, so it is turned
  // into an empty string here.
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // Code spans: `8989`.
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`')
    text = text.substr(1, text.size() - 2);
  return text == "(none)" ? std::string() : text;
}

// The rows of the README's settings table: the table after the "## Settings" heading.
std::vector<Row> ReadmeRows() {
  // The macro has to be a string literal, since it is joined to the path by the compiler. If the
  // file cannot be opened the loop never runs and the result is empty, which then fails the
  // comparison.
  std::ifstream readme(PRINTRELAY_SOURCE_DIR "/README.md");
  std::vector<Row> rows;
  std::string line;
  bool inSection = false;
  int tableLine = 0;
  while (std::getline(readme, line)) {
    // The space in the prefix matters: a "### " heading does not match it, so a subsection leaves
    // the current section open.
    if (line.rfind("## ", 0) == 0) {
      inSection = line == "## Settings";
      continue;
    }
    if (!inSection || line.rfind("|", 0) != 0) continue;
    // The count runs on through the section and is not reset between tables, so the section is
    // expected to hold a single table.
    if (++tableLine <= 2) continue;  // the header and its rule
    std::vector<std::string> cells;
    // Dropping the leading bar makes the section name cell 0. "| Server | Port | 8989 | text |"
    // gives four cells, as getline adds no empty one after the last bar. A bar inside a cell would
    // split it.
    std::stringstream split(line.substr(1));
    for (std::string cell; std::getline(split, cell, '|');) cells.push_back(Cell(cell));
    // Cells after the third are not compared with the code.
    if (cells.size() >= 3) rows.push_back({cells[0], cells[1], cells[2]});
  }
  return rows;
}

TEST(StationSettings, TheReadmeTableListsEverySettingWithItsDefault) {
  std::vector<Row> described;
  for (const SettingDescription& setting : AllSettings()) {
    described.push_back({std::string(setting.section), std::string(setting.key),
                         std::string(setting.defaultValue)});
    // The README's wording is free, but each setting still has to carry some description in code.
    EXPECT_FALSE(setting.meaning.empty()) << setting.key;
  }
  EXPECT_EQ(ReadmeRows(), described);
}

TEST(StationSettings, AMissingFileReadsAsTheDefaults) {
  TempDir dir;
  // Nothing is written at this path: constructing an IniFile on an absent file must not throw.
  const IniFile ini(dir / "setting.ini");
  const StationSettings read = ReadStationSettings(ini);
  EXPECT_EQ(read.printerIndex, 1);
  EXPECT_EQ(read.printerName, "GP1324D");
  EXPECT_EQ(read.serverPort, "8989");
  EXPECT_EQ(read.maxBufferedMiB, 256);
  EXPECT_EQ(read.maxBatch, 1000);
  EXPECT_TRUE(read.logRequests);
  EXPECT_EQ(read.language, "Driver");
  EXPECT_EQ(read.cupsServer, "");
  EXPECT_EQ(read.cupsTimeout, "15");
  EXPECT_EQ(read.maxJobsMiB, 64);
}

TEST(StationSettings, ValuesComeFromTheFileWhateverTheLetterCaseOfTheirKeys) {
  TempDir dir;
  const std::string path = dir / "setting.ini";
  // Section and key names differ in case from the ones the code uses, and the CRLF endings show
  // that no carriage return may stay on a value, or "9100" would not match.
  Put(path,
      "[printer]\r\nindex=2\r\nNAME=Label\r\nlanguage=zpl\r\n[SERVER]\r\nport=9100\r\n"
      "maxbatch=5\r\n[log]\r\nrequests=0\r\n");
  const StationSettings read = ReadStationSettings(IniFile(path));
  EXPECT_EQ(read.printerIndex, 2);
  EXPECT_EQ(read.printerName, "Label");
  // The value keeps the letter case of the file; reading does not normalise it.
  EXPECT_EQ(read.language, "zpl");
  EXPECT_EQ(read.serverPort, "9100");
  EXPECT_EQ(read.maxBatch, 5);
  EXPECT_FALSE(read.logRequests);
}

TEST(StationSettings, OnlyTheSettingsOfTheTableCanBeRead) {
  TempDir dir;
  const IniFile ini(dir / "setting.ini");
  // A known setting absent from the file gives its default, here empty, whereas an unknown name
  // throws logic_error as a mistake in the calling code.
  EXPECT_EQ(ReadSetting(ini, "server", "token"), "");
  EXPECT_THROW(ReadSetting(ini, "Server", "Tokens"), std::logic_error);
  // Port belongs to the Server section: the pair is looked up, not the key alone.
  EXPECT_THROW(ReadIntegerSetting(ini, "Log", "Port"), std::logic_error);
}

TEST(StationSettings, AllowedPrintersAreEveryQueueOrTheOnesListed) {
  struct Case {
    const char* text;
    bool every;
    std::vector<std::string> names;
  } cases[] = {
      {"", false, {}},
      {"  ", false, {}},
      {"*", true, {}},
      {" * ", true, {}},
      {"line1", false, {"line1"}},
      {"line1, line2 ,,line3,", false, {"line1", "line2", "line3"}},
      {"*,line1", false, {"*", "line1"}},
  };
  // The star means every queue only when it stands alone; in "*,line1" it is an ordinary name.
  // Blank entries and a trailing comma are dropped, and blank text allows no additional name.
  for (const Case& c : cases) {
    const AllowedPrinters allowed = ParseAllowedPrinters(c.text);
    EXPECT_EQ(allowed.every, c.every) << c.text;
    EXPECT_EQ(allowed.names, c.names) << c.text;
  }
}

TEST(StationSettings, PrinterSectionsSetTheirQueuesLanguage) {
  TempDir dir;
  const std::string path = dir / "setting.ini";
  Put(path,
      "[Printer]\nLanguage=Driver\n[Printer:zebra]\nlanguage = ZPL\n[Server]\nPort=1\n"
      "[printer:office]\nLanguage=Driver\ndesign=office.glabels\n[Printer:zebra]\nLanguage=EPL\n");
  const std::vector<PrinterSection> sections = ReadPrinterSections(IniFile(path));
  // Stops the test here on a wrong count, since the lines below index both entries. Four printer
  // headings give two results: plain [Printer] is not one of them, and the repeated zebra section
  // is merged.
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].queue, "zebra");
  // The later section overrides the language, ZPL giving way to EPL, while the queue keeps the
  // place of its first appearance.
  EXPECT_EQ(sections[0].language, "EPL");
  EXPECT_EQ(sections[1].queue, "office");
  EXPECT_EQ(sections[1].language, "Driver");
  EXPECT_EQ(sections[0].design, "");
  EXPECT_EQ(sections[1].design, "office.glabels");
  EXPECT_TRUE(ReadPrinterSections(IniFile(dir / "missing.ini")).empty());
}

TEST(StationSettings, APrinterSectionWithADeviceIsANetworkPrinter) {
  TempDir dir;
  const std::string path = dir / "setting.ini";
  Put(path,
      "[Printer:Net_ZPL]\nLanguage=ZPL\ndevice = SOCKET://127.0.0.1:19901/\n"
      "[Printer:zebra]\nLanguage=EPL\n");
  const std::vector<PrinterSection> sections = ReadPrinterSections(IniFile(path));
  ASSERT_EQ(sections.size(), 2u);
  // The scheme is lowercased and the trailing slash removed.
  EXPECT_EQ(sections[0].device, "socket://127.0.0.1:19901");
  // The place in the file is kept beside the value, with the key spelled as written but without
  // the spaces around the equals sign.
  EXPECT_NE(sections[0].deviceLine.find("line 3: [Printer:Net_ZPL] device="), std::string::npos)
      << sections[0].deviceLine;
  EXPECT_EQ(sections[1].device, "");
}

TEST(StationSettings, AWrongPrinterSectionNamesItsLine) {
  struct Case {
    const char* text;
    const char* named;
  } cases[] = {
      {"[Printer:zebra]\nColour=red\n", "line 2: [Printer:zebra] Colour=red"},
      {"[Printer]\nIndex=1\n\n[Printer:zebra]\nLanguage=PCL\n",
       "line 5: [Printer:zebra] Language=PCL is not TSPL, ZPL, EPL or Driver"},
      {"[Printer: ]\nLanguage=ZPL\n", "line 2: [Printer:] Language=ZPL"},
      {"[Printer:Net]\nLanguage=ZPL\nDevice=ipp://host/ipp/print\n",
       "line 3: [Printer:Net] Device=ipp://host/ipp/print is not socket://HOST:PORT"},
      {"[Printer:Net]\nDevice=socket://host:99999\n",
       "line 2: [Printer:Net] Device=socket://host:99999 is not socket://HOST:PORT"},
      {"[Printer:Net]\nDevice=socket://host:9100\nLanguage=Driver\n",
       "line 2: [Printer:Net] Device=socket://host:9100: a network label printer is sent ZPL"},
      // Without a Language of its own it speaks [Printer]'s, and none at all is Driver.
      {"[Printer]\nLanguage=Driver\n[Printer:Net]\nDevice=socket://host:9100\n",
       "line 4: [Printer:Net] Device=socket://host:9100: a network label printer is sent ZPL"},
      {"[Printer:Net]\nDevice=socket://host:9100\n",
       "line 2: [Printer:Net] Device=socket://host:9100: a network label printer is sent ZPL"},
  };
  TempDir dir;
  const std::string path = dir / "setting.ini";
  for (const Case& c : cases) {
    Put(path, c.text);
    try {
      ReadPrinterSections(IniFile(path));
      // Reached only when no exception came. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace printrelay
