#include <gtest/gtest.h>

#include "label/codepage.h"
#include "label/local_texts.h"

namespace printrelay {
namespace {

// The fixed texts are typed as bytes; a wrong byte would print a wrong character.
TEST(LocalTexts, MatchTheirChineseSpelling) {
  const struct {
    std::string_view local;
    const char* utf8;
  } rows[] = {
      {local_texts::kCustomerCaption, "客户名"},
      {local_texts::kAreaCaption, "地区"},
      {local_texts::kAddressCaption, "地址"},
      {local_texts::kSupplierCaption, "供应商"},
      {local_texts::kPiecesPrefix, "共"},
      {local_texts::kPiecesSuffix, "件"},
      {local_texts::kNoUsablePrinter, "没有默认选择打印机，或默认打印机不可使！"},
      {local_texts::kAppTitle, "标签打印服务程序"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LocalToUnicode(row.local), QString::fromUtf8(row.utf8)) << row.utf8;
    EXPECT_EQ(UnicodeToLocal(QString::fromUtf8(row.utf8)), std::string(row.local)) << row.utf8;
  }
}

TEST(CodePage, RoundTripsWhatGbkHolds) {
  const char* rows[] = {"",        "A7-12", "共2/5件",          "广州市天河区中山大道西123号",
                        "€ 12,50", "·",     "tab\there\r\nline"};
  for (const char* utf8 : rows) {
    const QString text = QString::fromUtf8(utf8);
    EXPECT_EQ(LocalToUnicode(UnicodeToLocal(text)), text) << utf8;
  }
}

TEST(CodePage, EuroIsByte80AsOnWindows) {
  EXPECT_EQ(UnicodeToLocal(QString::fromUtf8("€")), "\x80");
  EXPECT_EQ(LocalToUnicode("\x80"), QString::fromUtf8("€"));
}

// Order numbers arrive as raw bytes: whatever they hold, decoding never fails and loses
// only the bytes it cannot read, one U+FFFD each.
TEST(CodePage, DecodingNeverFails) {
  const struct {
    const char* name;
    std::string local;
    const char* utf8;
  } rows[] = {
      {"stray lead byte at the end", "AB\xB9", "AB\xEF\xBF\xBD"},
      {"lead byte before a space", "\xB9 x", "\xEF\xBF\xBD x"},
      {"byte FF",
       "1\xFF"
       "2",
       "1\xEF\xBF\xBD"
       "2"},
      {"two bad bytes", "\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad byte between characters", "\xB9\xB2\xFF\xBC\xFE", "共\xEF\xBF\xBD件"},
      {"UTF-8 bytes read as GBK keep their length class", "\xC3", "\xEF\xBF\xBD"},
      {"NUL inside", std::string("a\0b", 3), nullptr},
  };
  for (const auto& row : rows) {
    const QString decoded = LocalToUnicode(row.local);
    if (row.utf8) {
      EXPECT_EQ(decoded, QString::fromUtf8(row.utf8)) << row.name;
    } else {
      EXPECT_EQ(decoded, QString::fromUtf8(row.local.data(), row.local.size())) << row.name;
    }
  }
}

TEST(CodePage, CharactersGbkLacksBecomeQuestionMarks) {
  EXPECT_EQ(UnicodeToLocal(QString::fromUtf8("a😀b")), "a?b");
  EXPECT_EQ(UnicodeToLocal(QString::fromUtf8("한국")), "??");
}

}  // namespace
}  // namespace printrelay
