#pragma once
// A printed picture checked field by field: each cell of the label against its field drawn
// alone at the place tests/support/label_cells.h gives it, at the same resolution.
#include <string>
#include <vector>

#include "label/label_drawing.h"
#include "label/mono_picture.h"
#include "support/label_cells.h"

namespace printrelay::testing {

// Whether the picture has a black dot at (x, y); outside it is white.
bool BlackAt(const MonoPicture& picture, int x, int y);
// Whether `picture` has a dot of colour `black` at (x, y) or next to it: the rounding a
// rasteriser may do.
bool Near(const MonoPicture& picture, int x, int y, bool black);

// One line per field whose cell in `printed` is not the field drawn alone there: missing,
// shifted, another field's text, or something else in the cell. A cell passes when the dots
// that either picture has and the other lacks (within one dot, the rounding a rasteriser may
// do) are at most `tolerance` of the field's own black dots, and never more than a few for an
// empty field. Texts are code page 936 bytes, as LabelTexts hold them.
std::vector<std::string> FieldsOutOfPlace(const MonoPicture& printed, const LabelTexts& texts,
                                          LabelKind kind, int dpi, double tolerance = 0.0);

}  // namespace printrelay::testing
