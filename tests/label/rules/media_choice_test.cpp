/*
 * Checks how ChooseMedia picks the media for a label from what a print queue offers. Each table
 * row pairs an offer with the expected source and size, while the label and its drawing stay the
 * same. The expected choice falls from the label's own size, listed or custom, to loaded media
 * that holds the drawing, and then to the outcomes for media that is too small or not known. A
 * second test follows the queue's margins into a custom size.
 */
#include <gtest/gtest.h>

#include "label/media_choice.h"

namespace printrelay {
namespace {

// The label, and how far its drawing reaches at 203 dpi (773 x 618 dots), in CUPS's
// hundredths of a millimetre.
constexpr int kLabelWidth = 18000, kLabelLength = 8300;
// 773 dots x 2540 / 203 rounds to 9672, and 618 dots to 7733. Loaded media is measured against
// these, not against the label's 18000 x 8300.
constexpr int kDrawnWidth = 9672, kDrawnLength = 7733;

// Custom size limits of CUPS's ZPL driver for an 8-inch and a 4-inch printer.
constexpr CustomSizes kEightInch{1270, 1270, 20320, 127000};
// The label's 18000 is within the 20320 of the 8-inch limits but beyond the 10160 here, so no row
// with these limits expects a custom size.
constexpr CustomSizes kFourInch{1270, 1270, 10160, 127000};

MediaSize Size(const char* name, int width, int length, int margin = 0) {
  // One margin serves all four sides: 4500 on a size 18000 wide leaves 9000, less than the
  // drawing's 9672.
  return {name, width, length, margin, margin, margin, margin};
}

// A listed size must match the label on both sides: 17992 x 8290 is within the 50 allowed, 18060
// is 60 off and refused. Loaded media need only hold the drawing, so 10160 x 8255 is taken
// although the label is 18000 wide, while 10160 x 7620 is shorter than the drawn 7733.
TEST(MediaChoice, TheLabelSizeWhereTheQueueHasOrTakesItElseTheLoadedMedia) {
  // What CUPS hands back when asked for 180 x 83 mm on a queue that does not list it.
  const MediaSize strip = Size("custom_209.9x25.4mm_209.9x25.4mm_borderless", 20990, 2540);
  const MediaSize fourByFive = Size("custom_4x5in_4x5in", 10160, 12700);
  struct Case {
    const char* queue;
    // In order: the size CUPS hands back, the custom size limits, the loaded media, then the
    // largest width and length of the queue.
    MediaOffer offer;
    MediaSource source;
    // For Unknown and LoadedUnknown this is the label's own size without a name; for TooSmall it
    // is the loaded media that failed.
    MediaSize media;
  };
  const Case cases[] = {
      {"IPP Everywhere, label listed",
       {Size("custom_180x83mm_180x83mm_borderless", 18000, 8300), std::nullopt,
        Size("custom_180x83mm_180x83mm", 18000, 8300)},
       MediaSource::Listed,
       Size("custom_180x83mm_180x83mm_borderless", 18000, 8300)},
      {"a listed size within half a millimetre",
       {Size("w510h235", 17992, 8290), std::nullopt, std::nullopt},
       MediaSource::Listed,
       Size("w510h235", 17992, 8290)},
      {"8-inch driver: the strip CUPS hands back is refused, the custom size taken",
       {strip, kEightInch, std::nullopt},
       MediaSource::Custom,
       Size("", 18000, 8300)},
      {"4-inch driver: too narrow for the label, its own labels",
       {strip, kFourInch, fourByFive},
       MediaSource::Loaded,
       fourByFive},
      {"EPL 4-inch driver: 4 x 13 in handed back",
       {Size("custom_4x13in_4x13in_borderless", 10160, 33020), kFourInch, fourByFive},
       MediaSource::Loaded,
       fourByFive},
      {"a size 0.6 mm off is not the label",
       {Size("near", 18060, 8300), std::nullopt, fourByFive},
       MediaSource::Loaded,
       fourByFive},
      {"the label listed with margins the drawing does not fit in",
       {Size("a", 18000, 8300, 4500), std::nullopt, fourByFive},
       MediaSource::Loaded,
       fourByFive},
      {"loaded with 4 x 3 in: the drawing runs off the bottom",
       {strip, kFourInch, Size("w288h216", 10160, 7620)},
       MediaSource::TooSmall,
       Size("w288h216", 10160, 7620)},
      {"a queue that tells nothing",
       {std::nullopt, std::nullopt, std::nullopt},
       MediaSource::Unknown,
       Size("", 18000, 8300)},
      // A size CUPS hands back that shares one side with the label is not the label.
      {"180 x 100 mm listed: the label's width, another length",
       {Size("custom_180x100mm_180x100mm", 18000, 10000), std::nullopt, fourByFive},
       MediaSource::Loaded,
       fourByFive},
      {"180 x 100 mm listed and nothing loaded: no media asked for",
       {Size("custom_180x100mm_180x100mm", 18000, 10000), std::nullopt, std::nullopt},
       MediaSource::Unknown,
       Size("", 18000, 8300)},
      {"100 x 83 mm listed: the label's length, another width",
       {Size("custom_100x83mm_100x83mm", 10000, 8300), std::nullopt, fourByFive},
       MediaSource::Loaded,
       fourByFive},
      {"4-inch driver loaded with 4 x 3.25 in that CUPS does not name",
       {strip, kFourInch, Size("", 10160, 8255)},
       MediaSource::Loaded,
       Size("", 10160, 8255)},
      {"4-inch driver loaded with 4 x 2 in",
       {strip, kFourInch, Size("w288h144", 10160, 5080)},
       MediaSource::TooSmall,
       Size("w288h144", 10160, 5080)},
      // Never a page the queue cannot hold: the driver would centre it and cut both sides.
      {"4-inch driver, loaded labels unknown: nothing sent",
       {strip, kFourInch, std::nullopt, 10160, 127000},
       MediaSource::LoadedUnknown,
       Size("", 18000, 8300)},
      {"sizes all narrower than the label, loaded labels unknown",
       {std::nullopt, std::nullopt, std::nullopt, 10160, 15240},
       MediaSource::LoadedUnknown,
       Size("", 18000, 8300)},
      {"sizes all shorter than the label, loaded labels unknown",
       {std::nullopt, std::nullopt, std::nullopt, 20320, 5080},
       MediaSource::LoadedUnknown,
       Size("", 18000, 8300)},
      {"a largest size that holds the label, loaded labels unknown",
       {std::nullopt, std::nullopt, std::nullopt, 21000, 29700},
       MediaSource::Unknown,
       Size("", 18000, 8300)},
      {"loaded media zero sized counts as unknown",
       {strip, kFourInch, Size("", 0, 0), 10160, 127000},
       MediaSource::LoadedUnknown,
       Size("", 18000, 8300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    const MediaChoice choice =
        ChooseMedia(kLabelWidth, kLabelLength, kDrawnWidth, kDrawnLength, c.offer);
    EXPECT_EQ(choice.source, c.source);
    EXPECT_EQ(choice.media.name, c.media.name);
    EXPECT_EQ(choice.media.width, c.media.width);
    EXPECT_EQ(choice.media.length, c.media.length);
  }
}

// Nothing is listed here, so the custom size is taken, and the margins set in the limits must come
// back on it.
TEST(MediaChoice, ACustomSizeKeepsTheQueuesLeastMargins) {
  CustomSizes custom = kEightInch;
  custom.left = 300;
  custom.top = 200;
  const MediaChoice choice =
      ChooseMedia(kLabelWidth, kLabelLength, kDrawnWidth, kDrawnLength, {std::nullopt, custom, {}});
  // Stops on any other source, since the margins of other media would say nothing about custom
  // sizes.
  ASSERT_EQ(choice.source, MediaSource::Custom);
  EXPECT_EQ(choice.media.left, 300);
  EXPECT_EQ(choice.media.top, 200);
  // Not set above, so it must stay 0 and not copy the 300 of the left side.
  EXPECT_EQ(choice.media.right, 0);
}

}  // namespace
}  // namespace printrelay
