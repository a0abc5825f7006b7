#pragma once
// The drawn page as a thermal printer's dots.
#include <QImage>

#include "label/mono_picture.h"

namespace printrelay {

// A dot is black where the page is darker than mid-grey; the same page always gives the same
// dots (no dithering), so what the preview shows is what the head burns.
MonoPicture ToMonoPicture(const QImage& page);

}  // namespace printrelay
