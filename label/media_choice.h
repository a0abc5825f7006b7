#pragma once
// Which media a label job asks a driver queue for, from what the queue says it has. Plain
// numbers: the CUPS adapter asks the queue, this decides.
#include <optional>
#include <string>

namespace printrelay {

// Lengths in hundredths of a millimetre, as CUPS gives them.
struct MediaSize {
  std::string name;  // CUPS's media name; empty for a custom size not named yet
  int width = 0, length = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // the margins around the printable area
};

// A queue's custom sizes: any width and length between these, with the least margins it has.
struct CustomSizes {
  int minWidth = 0, minLength = 0, maxWidth = 0, maxLength = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct MediaOffer {
  std::optional<MediaSize> forLabel;  // what CUPS handed back when asked for the label's size
  std::optional<CustomSizes> custom;
  std::optional<MediaSize> loaded;  // the media the queue is loaded with (its default)
  // The widest and the longest media the queue lists or takes; 0 where it does not say.
  int maxWidth = 0, maxLength = 0;
};

enum class MediaSource {
  Listed,   // a size of the queue's own list that is the label's size
  Custom,   // the label's size as a custom size (name left empty)
  Loaded,   // the label's size is not to be had: the loaded media, label at its top-left
  Unknown,  // the queue says nothing usable: the label's size, no media asked for
  TooSmall,  // only the loaded media, and the drawing does not fit on it
  // The label is larger than anything the queue takes and the queue does not say what it is
  // loaded with: any page sent would be a guess that the driver centres and cuts.
  LoadedUnknown
};

struct MediaChoice {
  MediaSource source = MediaSource::Unknown;
  MediaSize media;
};

// A size CUPS hands back counts as the size asked for when it is within this of it: PPD sizes
// are whole points and PWG names round to hundredths of an inch.
inline constexpr int kSameSizeTolerance = 50;

// The media for a label of labelWidth x labelLength whose drawing reaches drawnWidth x
// drawnLength from the printable area's top-left (all in hundredths of a millimetre).
MediaChoice ChooseMedia(int labelWidth, int labelLength, int drawnWidth, int drawnLength,
                        const MediaOffer& offer);

}  // namespace printrelay
