/*
 * Tries the offer's sources in order of preference: the size CUPS named, a custom size, the loaded
 * media, and last the bare label size. The first two are taken only when they match the label and
 * hold the whole drawing. Loaded media is returned even when the drawing does not fit, and the
 * source then says so.
 */
#include "label/media_choice.h"

#include <cstdlib>

namespace printrelay {
namespace {

bool Near(int a, int b) { return std::abs(a - b) <= kSameSizeTolerance; }

// The drawing starts at the printable area's corner, so both margins come off: 10000 wide with
// margins of 300 each holds 9400.
bool Holds(const MediaSize& media, int width, int length) {
  return media.width - media.left - media.right >= width &&
         media.length - media.top - media.bottom >= length;
}

}  // namespace

MediaChoice ChooseMedia(int labelWidth, int labelLength, int drawnWidth, int drawnLength,
                        const MediaOffer& offer) {
  // CUPS answers a size it does not have with the nearest it has, however far that is.
  if (offer.forLabel && Near(offer.forLabel->width, labelWidth) &&
      Near(offer.forLabel->length, labelLength) && Holds(*offer.forLabel, drawnWidth, drawnLength))
    return {MediaSource::Listed, *offer.forLabel};

  if (const auto& c = offer.custom; c && labelWidth >= c->minWidth && labelWidth <= c->maxWidth &&
                                    labelLength >= c->minLength && labelLength <= c->maxLength) {
    const MediaSize custom{"", labelWidth, labelLength, c->left, c->top, c->right, c->bottom};
    if (Holds(custom, drawnWidth, drawnLength)) return {MediaSource::Custom, custom};
  }

  if (offer.loaded && offer.loaded->width > 0 && offer.loaded->length > 0) {
    const bool fits = Holds(*offer.loaded, drawnWidth, drawnLength);
    return {fits ? MediaSource::Loaded : MediaSource::TooSmall, *offer.loaded};
  }
  // A maximum of 0 means unstated and decides nothing.
  if ((offer.maxWidth > 0 && labelWidth > offer.maxWidth + kSameSizeTolerance) ||
      (offer.maxLength > 0 && labelLength > offer.maxLength + kSameSizeTolerance))
    return {MediaSource::LoadedUnknown, {"", labelWidth, labelLength}};
  return {MediaSource::Unknown, {"", labelWidth, labelLength}};
}

}  // namespace printrelay
