#include <gtest/gtest.h>

#include <string>

#include "app/tray_icon.h"

namespace printrelay {
namespace {

// "标签打印服务ID:" in code page 936: 15 bytes.
const std::string kPrefix =
    "\xB1\xEA\xC7\xA9\xB4\xF2\xD3\xA1\xB7\xFE\xCE\xF1"
    "ID:";
// "端" in code page 936.
const std::string kDoubleByte = "\xB6\xCB";

struct TipCase {
  const char* name;
  std::string port;
  std::string expected;
};

TEST(TrayTip, PrefixAndPortCutAt63BytesWithoutSplittingACharacter) {
  const TipCase cases[] = {
      {"default port", "8989", kPrefix + "8989"},
      {"empty port", "", kPrefix},
      {"blanks kept", " 9000 ", kPrefix + " 9000 "},
      {"48 characters fit exactly", std::string(48, '7'), kPrefix + std::string(48, '7')},
      {"49 characters lose the last", std::string(49, '7'), kPrefix + std::string(48, '7')},
      {"double-byte char ending at byte 63", std::string(46, '1') + kDoubleByte,
       kPrefix + std::string(46, '1') + kDoubleByte},
      {"double-byte char across the cut is dropped whole", std::string(47, '1') + kDoubleByte,
       kPrefix + std::string(47, '1')},
      {"double-byte chars only", kDoubleByte + kDoubleByte, kPrefix + kDoubleByte + kDoubleByte},
  };
  for (const TipCase& c : cases) {
    const std::string tip = TrayTipText(c.port);
    EXPECT_EQ(tip, c.expected) << c.name;
    EXPECT_LE(tip.size(), kTrayTipBytes) << c.name;
  }
}

TEST(TrayTip, CutCountsAStrayLeadByteAtTheEndAsOneByte) {
  EXPECT_EQ(CutLocalText("ab\xB6", 3), "ab\xB6");
  EXPECT_EQ(CutLocalText("ab\xB6\xCB", 3), "ab");
  EXPECT_EQ(CutLocalText("\xB6\xCB"
                         "cd",
                         3),
            "\xB6\xCB"
            "c");
  EXPECT_EQ(CutLocalText("", 3), "");
}

}  // namespace
}  // namespace printrelay
