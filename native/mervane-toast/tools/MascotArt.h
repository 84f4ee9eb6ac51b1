#pragma once
// The mascot pictures of the alert cards, drawn with Cairo when the program is built.

#include "BridgeModels.h"

typedef struct _cairo cairo_t;

namespace mervane::toast {

// Size of the pictures in pixels: twice the 190 × 143 points they fill, for sharp scaling.
inline constexpr int mascotWidth = 380;
inline constexpr int mascotHeight = 286;

void drawMascot(cairo_t* cr, AlertCardKind kind);

}  // namespace mervane::toast
