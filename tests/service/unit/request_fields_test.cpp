/*
 * Checks the way from request text to the fields of a label. ChooseParamText picks the query, the
 * form body or both, BuildParamList cuts that text and decodes each piece once, and LookupField,
 * ReadPrintFields and ReadExtraFields find values in the list by name. Free texts are decoded a
 * second time and converted from UTF-8 to a code page, which is why some inputs carry doubled
 * escapes such as %2525. A failure in that second decoding surfaces as a DecodeError.
 */
#include "service/request_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/decoding.h"

namespace printrelay {
namespace {

std::vector<std::string> Params(std::string_view query) { return BuildParamList(query); }

TEST(ChooseParamText, FormBodyOnlyForTheBareFormContentType) {
  struct Case {
    std::string contentType, query, body, expected;
  };
  // With both texts present the body comes first, and the two are joined by CRLF, not by an
  // ampersand. A charset suffix on the content type leaves the body out, while letter case and
  // surrounding blanks make no difference.
  const Case cases[] = {
      {"", "a=1", "b=2", "a=1"},
      {"text/plain", "a=1", "b=2", "a=1"},
      {"application/x-www-form-urlencoded", "", "b=2", "b=2"},
      {"application/x-www-form-urlencoded", "a=1", "", "a=1"},
      {"application/x-www-form-urlencoded", "a=1", "b=2", "b=2\r\na=1"},
      {"  Application/X-WWW-Form-URLEncoded ", "a=1", "b=2", "b=2\r\na=1"},
      {"application/x-www-form-urlencoded; charset=utf-8", "a=1", "b=2", "a=1"},
      {"application/x-www-form-urlencoded", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseParamText(c.contentType, c.query, c.body), c.expected)
        << "content type: " << c.contentType;
  }
}

TEST(BuildParamList, CutsAtEveryAmpersandAndDecodesEachPiece) {
  EXPECT_TRUE(BuildParamList("").empty());
  // The cut comes before the decoding, so %26 cannot split a piece: b%3D2%263 stays one entry,
  // b=2&3. Empty pieces are kept, and CRLF does not separate entries.
  EXPECT_EQ(BuildParamList("a=1&&b%3D2%263&c+d\r\ne"),
            (std::vector<std::string>{"a=1", "", "b=2&3", "c d\r\ne"}));
  EXPECT_EQ(BuildParamList("&"), (std::vector<std::string>{"", ""}));
}

TEST(LookupField, FirstEntryWhoseNameMatchesInAnyCase) {
  struct Case {
    std::string query, name, expected;
  };
  // Names are compared after decoding, so Sup%70lier matches, and a name ends at the first "=",
  // which leaves a=b whole as a value. The last rows fix how lenient the first decoding is: %G1
  // disappears, a lone % disappears, and %4 becomes the byte 04.
  const Case cases[] = {
      {"supplier=X", "Supplier", "X"},
      {"SUPPLIER=X", "Supplier", "X"},
      {"Sup%70lier=X", "Supplier", "X"},
      {"Code=A&Code=B", "Code", "A"},
      {"Code&Code=B", "Code", "B"},  // no "=": never matches
      {"Addr=1%3D2%262", "Addr", "1=2&2"},
      {"Addr=a=b", "Addr", "a=b"},
      {"Codes=A", "Code", ""},
      {"", "Code", ""},
      {"OrderNO=A+1", "OrderNO", "A 1"},
      {"OrderNO=A%2B1", "OrderNO", "A+1"},
      {"x=%G1y", "x", "y"},
      {"x=%", "x", ""},
      {"x=%4", "x", "\x04"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupField(Params(c.query), c.name), c.expected) << "query: " << c.query;
  }
}

TEST(ReadPrintFields, DecodesFreeTextsAndKeepsTheOthersAsReceived) {
  // Code goes from A%252BB to A%2BB in the first decoding and to A+B in the second. Member needs
  // both passes to become UTF-8 bytes, Supplier only the first; both end as the same two code page
  // bytes.
  const PrintJobRecord f = ReadPrintFields(
      Params("Supplier=%E5%BC%A0&Code=A%252BB&Member=%25E5%25BC%25A0&OrderNO=%E5%BC%A0-1"
             "&Addr=%D5%C5&Area=50%2525&SumPcs=%243&CurPcs=x+y"),
      /*withCurPcs=*/true);
  EXPECT_EQ(f.Supplier, "\xD5\xC5");
  EXPECT_EQ(f.Code, "A+B");
  EXPECT_EQ(f.Member, "\xD5\xC5");
  EXPECT_EQ(f.OrderNo, "\xE5\xBC\xA0-1");  // no conversion: bytes as received
  EXPECT_EQ(f.Addr, "");                   // not UTF-8: the field is emptied, no failure
  EXPECT_EQ(f.Area, "50%");
  EXPECT_EQ(f.SumPcs, "$3");
  EXPECT_EQ(f.CurPcs, "x y");
}

TEST(ReadPrintFields, BatchLeavesCurPcsUnread) {
  const PrintJobRecord f = ReadPrintFields(Params("CurPcs=5&SumPcs=3"), /*withCurPcs=*/false);
  EXPECT_EQ(f.SumPcs, "3");
  EXPECT_EQ(f.CurPcs, "");
}

TEST(ReadPrintFields, CodeAPlusB) {
  // A+B is already "A B" after the first decoding; A%2BB is A+B then, and the second pass turns
  // that plus into a blank. A plus has to be escaped twice, as %252B, to survive.
  for (const char* query : {"Code=A+B", "Code=A%2BB"}) {
    EXPECT_EQ(ReadPrintFields(Params(query), true).Code, "A B") << query;
  }
}

TEST(ReadPrintFields, FirstFieldThatFailsToDecodeDecidesTheMessage) {
  struct Case {
    std::string query, message;
  };
  // Positions count from 1 within the value as the first decoding left it: 50%25 has become 50%,
  // whose percent sign is the third character. In the last row Member's lone % decides the message
  // although Area stands first in the query.
  const Case cases[] = {
      {"Area=50%25", "Error decoding URL style (%XX) encoded string at position 3"},
      {"Area=50%25off", "Invalid URL encoded character (%of) at position 3"},
      // Area comes after Member in the reading order.
      {"Area=%25zz&Member=%25", "Error decoding URL style (%XX) encoded string at position 1"},
  };
  for (const Case& c : cases) {
    try {
      ReadPrintFields(Params(c.query), true);
      ADD_FAILURE() << "no failure for " << c.query;
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.query;
    }
  }
}

TEST(ReadPrintFields, FormPostBodyAndQuery) {
  // The form body swallows the query after CRLF into its last entry.
  const std::string formType = "application/x-www-form-urlencoded";
  // The joined text has no ampersand between Code=A and Member=B, so it is a single entry and
  // Member is not found. With the charset suffix only the query counts, and the result is
  // reversed.
  PrintJobRecord f =
      ReadPrintFields(BuildParamList(ChooseParamText(formType, "Member=B", "Code=A")), true);
  EXPECT_EQ(f.Code, "A\r\nMember=B");
  EXPECT_EQ(f.Member, "");
  f = ReadPrintFields(
      BuildParamList(ChooseParamText(formType + "; charset=utf-8", "Member=B", "Code=A")), true);
  EXPECT_EQ(f.Code, "");
  EXPECT_EQ(f.Member, "B");
}

// A design's other fields are read as the free texts are; the request's own fields, the token
// and anything the design does not name never are.
TEST(ReadExtraFields, TheDesignsNamesReadAsFreeText) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> names;
    std::vector<ExtraField> expected;
  };
  // Results carry the design's spelling of a name, not the caller's: wEIGHT=5 comes back as
  // Weight. Where the design gives a name in two cases the first one stays, and the exclusion of
  // the request's own fields ignores letter case too.
  const Case cases[] = {
      {"no names", "Weight=5", {}, {}},
      {"named",
       "Weight=5+kg&Customer=ACME",
       {"Weight", "Customer"},
       {{"Customer", "ACME"}, {"Weight", "5 kg"}}},
      {"letter case aside", "wEIGHT=5", {"Weight"}, {{"Weight", "5"}}},
      {"the first of two", "Weight=5&Weight=6", {"Weight"}, {{"Weight", "5"}}},
      {"through the code page", "Customer=%E5%BC%A0", {"Customer"}, {{"Customer", "\xD5\xC5"}}},
      {"decoded twice as free text", "Customer=50%2525", {"Customer"}, {{"Customer", "50%"}}},
      {"not UTF-8: emptied, so left out", "Customer=%D5%C5", {"Customer"}, {}},
      {"absent or empty: left out", "Weight=&Other=1", {"Weight", "Customer"}, {}},
      {"a parameter the design does not name", "Weight=5&Secret=1", {"Weight"}, {{"Weight", "5"}}},
      {"the eight are not extra", "Code=A&code=B&OrderNO=7", {"code", "OrderNO", "CurPcs"}, {}},
      {"the token is never printed nor kept", "Token=s3cret", {"Token", "token"}, {}},
      {"a name given twice in two cases", "Lot=9", {"Lot", "LOT"}, {{"Lot", "9"}}},
      {"ordered by name in lower case",
       "b=2&A=1&c=3",
       {"c", "b", "A"},
       {{"A", "1"}, {"b", "2"}, {"c", "3"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadExtraFields(Params(c.query), c.names), c.expected) << c.name;
  }
}

TEST(ReadExtraFields, ADecodingFailureIsTheFirstNamesInTheDesignsOrder) {
  try {
    // After the first decoding B holds %zz and A a lone %. The message quotes %zz, so B was
    // decoded first, as the names list has it, even though results are sorted by name.
    ReadExtraFields(Params("B=%25zz&A=%25"), {"B", "A"});
    ADD_FAILURE() << "no failure";
  } catch (const DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid URL encoded character (%zz) at position 1");
  }
}

}  // namespace
}  // namespace printrelay
