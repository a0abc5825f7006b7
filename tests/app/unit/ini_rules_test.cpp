#include "app/ini_rules.h"

#include <gtest/gtest.h>

namespace printrelay {
namespace {

struct ReadCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

const ReadCase kReadCases[] = {
    {"plain", "[Printer]\nIndex=2\n", "Printer", "Index", "2"},
    {"empty file", "", "Printer", "Index", std::nullopt},
    {"missing section", "[Server]\nPort=1\n", "Printer", "Index", std::nullopt},
    {"missing key", "[Printer]\nName=x\n", "Printer", "Index", std::nullopt},
    {"key of another section", "[Server]\nIndex=3\n[Printer]\nName=x\n", "Printer", "Index",
     std::nullopt},
    {"section case", "[printer]\nIndex=2\n", "Printer", "Index", "2"},
    {"key case lower", "[Printer]\nname=GP\n", "Printer", "Name", "GP"},
    {"key case upper", "[Printer]\nNAME=GP\n", "Printer", "name", "GP"},
    {"blanks around value", "[Printer]\nIndex=  \t2 \t\n", "Printer", "Index", "2"},
    {"blanks around key and section", " [ Printer ] \n  Index  =2\n", "Printer", "Index", "2"},
    {"double quotes", "[S]\nk=\"a b \"\n", "S", "k", "a b "},
    {"single quotes", "[S]\nk=' x'\n", "S", "k", " x"},
    {"quotes inside blanks", "[S]\nk=  \"x\"  \n", "S", "k", "x"},
    {"one pair only", "[S]\nk=\"\"x\"\"\n", "S", "k", "\"x\""},
    {"mismatched quotes kept", "[S]\nk=\"x'\n", "S", "k", "\"x'"},
    {"lone quote kept", "[S]\nk=\"\n", "S", "k", "\""},
    {"empty value", "[S]\nk=\n", "S", "k", ""},
    {"value with equals", "[S]\nk=a=b\n", "S", "k", "a=b"},
    {"CRLF", "[S]\r\nk=v\r\n", "S", "k", "v"},
    {"no final line break", "[S]\nk=v", "S", "k", "v"},
    {"first of two equal keys", "[S]\nk=1\nK=2\n", "S", "k", "1"},
    {"gbk bytes", "[Printer]\nName=\xB1\xEA\xC7\xA9\n", "Printer", "Name", "\xB1\xEA\xC7\xA9"},
    {"line without equals skipped", "[S]\njunk\nk=v\n", "S", "k", "v"},
};

TEST(IniRulesRead, Table) {
  for (const ReadCase& c : kReadCases)
    EXPECT_EQ(ReadIniValue(c.file, c.section, c.key), c.expected) << c.name;
}

TEST(IniRulesRead, ValueCutTo2047Characters) {
  const std::string longValue(3000, 'a');
  auto value = ReadIniValue("[S]\nk=" + longValue + "\n", "S", "k");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), kMaxIniValueLength);
  EXPECT_EQ(*ReadIniValue("[S]\nk=" + std::string(2047, 'b') + "\n", "S", "k"),
            std::string(2047, 'b'));
}

struct WriteCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

const WriteCase kWriteCases[] = {
    {"new file", "", "Printer", "Index", "2", "[Printer]\nIndex=2\n"},
    {"replace in place", "[Printer]\nIndex=1\nName=a\n", "Printer", "Index", "5",
     "[Printer]\nIndex=5\nName=a\n"},
    {"replace keeps the file's key spelling", "[printer]\nname=old\n", "Printer", "Name", "new",
     "[printer]\nname=new\n"},
    {"replace drops blanks around the old key", "[S]\n  k = old  \n", "S", "k", "v", "[S]\nk=v\n"},
    {"value written as given", "[Server]\nPort=1\n", "Server", "Port", " 9000 ",
     "[Server]\nPort= 9000 \n"},
    {"append to section before blank lines", "[Printer]\nIndex=1\n\n[Server]\nPort=1\n", "Printer",
     "Name", "GP", "[Printer]\nIndex=1\nName=GP\n\n[Server]\nPort=1\n"},
    {"append to empty last section", "[A]\nx=1\n[Server]\n", "Server", "Port", "9",
     "[A]\nx=1\n[Server]\nPort=9\n"},
    {"append to section at end without line break", "[S]\na=1", "S", "b", "2", "[S]\na=1\nb=2"},
    {"new section at end", "[Printer]\nIndex=1\n", "Server", "Port", "9000",
     "[Printer]\nIndex=1\n[Server]\nPort=9000\n"},
    {"new section after text without line break", "; note", "S", "k", "v", "; note\n[S]\nk=v\n"},
    {"CRLF kept and used", "[Printer]\r\nIndex=1\r\n", "Server", "Port", "1",
     "[Printer]\r\nIndex=1\r\n[Server]\r\nPort=1\r\n"},
    {"CRLF replace", "[S]\r\nk=1\r\nj=2\r\n", "S", "k", "3", "[S]\r\nk=3\r\nj=2\r\n"},
    {"other lines byte for byte", "; c\n[S]  \nk=1\n  odd line\t\n[T]\nk=2\n", "S", "k", "7",
     "; c\n[S]  \nk=7\n  odd line\t\n[T]\nk=2\n"},
    {"only the first equal key replaced", "[S]\nk=1\nK=2\n", "S", "k", "3", "[S]\nk=3\nK=2\n"},
    {"section matched without case", "[SERVER]\nport=1\n", "Server", "Port", "2",
     "[SERVER]\nport=2\n"},
};

TEST(IniRulesRead, EntriesOfTheSectionsWithAPrefixKeepTheirLines) {
  const std::vector<IniEntry> entries = ReadIniEntries(
      "[Printer]\r\nLanguage=ZPL\r\n[printer:a]\r\n; note\r\n Language = \"EPL\" \r\n"
      "[Server]\r\nPort=1\r\n[Printer:b]\nx=\n",
      "Printer:");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].section, "printer:a");
  EXPECT_EQ(entries[0].key, "Language");
  EXPECT_EQ(entries[0].value, "EPL");
  EXPECT_EQ(entries[0].line, 5u);
  EXPECT_EQ(entries[1].section, "Printer:b");
  EXPECT_EQ(entries[1].key, "x");
  EXPECT_EQ(entries[1].value, "");
  EXPECT_EQ(entries[1].line, 9u);
}

TEST(IniRulesWrite, Table) {
  for (const WriteCase& c : kWriteCases)
    EXPECT_EQ(WriteIniValue(c.before, c.section, c.key, c.value), c.after) << c.name;
}

TEST(IniRulesWrite, WrittenValueReadsBack) {
  std::string file;
  file = WriteIniValue(file, "Printer", "Index", "3");
  file = WriteIniValue(file, "Printer", "Name", "\xB1\xEA\xC7\xA9 P");
  file = WriteIniValue(file, "Server", "Port", " 9000 ");
  EXPECT_EQ(ReadIniValue(file, "printer", "index"), "3");
  EXPECT_EQ(ReadIniValue(file, "Printer", "name"), "\xB1\xEA\xC7\xA9 P");
  EXPECT_EQ(ReadIniValue(file, "Server", "Port"), "9000");
}

}  // namespace
}  // namespace printrelay
