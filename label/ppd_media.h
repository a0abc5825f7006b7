#pragma once
// The labels a PPD queue is loaded with, read from its PPD where CUPS itself does not name
// them: a default page size "Custom.WxH" (what `lpadmin -o PageSize=Custom.288x234` leaves)
// has no media keyword, so the queue reports its default media as "unknown". Plain text in.
#include <optional>
#include <string_view>

#include "label/media_choice.h"

namespace printrelay {

// The PPD's *DefaultPageSize as a size with its printable area's margins, in hundredths of a
// millimetre, name left empty: a size of the PPD's own list (*PaperDimension, *ImageableArea),
// or a custom size "Custom.WxH" in points or with a unit (in, ft, cm, mm, m, pt) whose margins
// are the *HWMargins. Nothing when the default is not a size the PPD describes.
std::optional<MediaSize> PpdLoadedMedia(std::string_view ppd);

}  // namespace printrelay
