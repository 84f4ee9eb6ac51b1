#pragma once
// The small line icons of the cards, drawn as vector paths.

#include "Canvas.h"

namespace mervane::toast {

enum class Symbol { videoFill, squareAndPencil, chevronDown, xmark, clock, checkmarkCircleFill };

// Draws the icon `size` points high, centred in `box`; heavier weights draw thicker lines.
void drawSymbol(const Canvas& canvas, Symbol symbol, Rect box, double size, FontWeight weight,
                Rgba colour);

}  // namespace mervane::toast
