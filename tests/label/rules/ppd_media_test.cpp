/*
 * Checks how PpdLoadedMedia reads the loaded media out of a queue's PPD text. Zebra() fills a
 * default page size and margins into a short PPD, and the table pairs each text with the expected
 * size, or with nothing where no size can be read.
 */
#include <gtest/gtest.h>

#include <string>

#include "label/ppd_media.h"

namespace printrelay {
namespace {

// The lines of CUPS's zebra.ppd that say what the printer is loaded with (sizes in points).
constexpr char kZebra[] = R"(*PPD-Adobe: "4.3"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: DEFAULT
*PageSize w288h360/4.00x5.00": "<</PageSize[288 360]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: w288h360
*ImageableArea w288h216/4.00x3.00": "0 0 288 216"
*ImageableArea w288h360/4.00x5.00": "0 0 288 360"
*ImageableArea w90h18/1.25x0.25": "4 3.5 86 18"
*DefaultPaperDimension: w288h360
*PaperDimension w288h216/4.00x3.00": "288 216"
*PaperDimension w288h360/4.00x5.00": "288 360"
*PaperDimension w90h18/1.25x0.25": "90 18"
*MaxMediaWidth: "288"
*HWMargins: 0 0 0 0
*ParamCustomPageSize Width: 1 points 36 288
)";

// The search is case sensitive, so DEFAULT finds the placeholder and not *DefaultPageSize; 7 and
// 19 are the lengths of the texts replaced. *DefaultPaperDimension stays w288h360, so the w288h216
// row shows that *DefaultPageSize decides.
std::string Zebra(const std::string& defaultSize, const std::string& margins = "0 0 0 0") {
  std::string ppd = kZebra;
  ppd.replace(ppd.find("DEFAULT"), 7, defaultSize);
  ppd.replace(ppd.find("*HWMargins: 0 0 0 0"), 19, "*HWMargins: " + margins);
  return ppd;
}

TEST(PpdLoadedMedia, TheDefaultPageSizeInEachFormLpadminLeaves) {
  struct Row {
    const char* name;
    std::string ppd;
    std::optional<MediaSize> media;  // name empty, lengths in hundredths of a millimetre
  };
  // A point is 2540/72 hundredths of a millimetre: 288 gives 10160 and 234 gives 8255. *HWMargins
  // runs left, bottom, right, top, so 9 18 4.5 0 becomes 318, 635, 159, 0. For w90h18 the
  // printable area gives the margins: 4 points left, 90 - 86 = 4 right, 3.5 bottom, 18 - 18 = 0
  // top.
  const Row rows[] = {
      {"custom size in points", Zebra("Custom.288x234"), MediaSize{"", 10160, 8255}},
      {"custom size in fractions of points", Zebra("Custom.510.24x235.28"),
       MediaSize{"", 18000, 8300}},
      {"custom size in inches", Zebra("Custom.4x3.25in"), MediaSize{"", 10160, 8255}},
      {"custom size in millimetres", Zebra("Custom.101.6x82.55mm"), MediaSize{"", 10160, 8255}},
      {"custom size in centimetres", Zebra("Custom.10.16x8.255cm"), MediaSize{"", 10160, 8255}},
      {"custom size with the printer's margins", Zebra("Custom.288x234", "9 18 4.5 0"),
       MediaSize{"", 10160, 8255, 318, 0, 159, 635}},
      {"named size of the list", Zebra("w288h216"), MediaSize{"", 10160, 7620}},
      {"named size with a printable area inside it", Zebra("w90h18"),
       MediaSize{"", 3175, 635, 141, 0, 141, 123}},
      {"CRLF lines", [] {
         std::string ppd = Zebra("Custom.288x234");
         // The insert pushes the newline to at + 1, so the search resumes at at + 2; a smaller
         // step would find the same newline without end.
         for (std::size_t at = 0; (at = ppd.find('\n', at)) != std::string::npos; at += 2)
           ppd.insert(at, "\r");
         return ppd;
       }(),
       MediaSize{"", 10160, 8255}},
      {"a name the PPD does not describe", Zebra("Bogus"), std::nullopt},
      {"custom size without a length", Zebra("Custom.288"), std::nullopt},
      {"custom size with text in a number", Zebra("Custom.288x2x4"), std::nullopt},
      {"custom size of zero", Zebra("Custom.0x234"), std::nullopt},
      {"custom size in an unknown unit", Zebra("Custom.4x3yd"), std::nullopt},
      {"no default page size", "*PPD-Adobe: \"4.3\"\n*PaperDimension w288h216: \"288 216\"\n",
       std::nullopt},
      {"no PPD at all (a raw queue)", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<MediaSize> media = PpdLoadedMedia(row.ppd);
    // Stops the test on a mismatch, so that neither optional is read below while empty.
    ASSERT_EQ(media.has_value(), row.media.has_value());
    if (!media) continue;
    // A size the PPD lists by name, such as w288h216, also comes back without its name.
    EXPECT_EQ(media->name, "");
    EXPECT_EQ(media->width, row.media->width);
    EXPECT_EQ(media->length, row.media->length);
    EXPECT_EQ(media->left, row.media->left);
    EXPECT_EQ(media->top, row.media->top);
    EXPECT_EQ(media->right, row.media->right);
    EXPECT_EQ(media->bottom, row.media->bottom);
  }
}

}  // namespace
}  // namespace printrelay
