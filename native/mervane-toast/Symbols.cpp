/*
 * Draws the cards' icons as Cairo paths. drawSymbol centres a square `size` points wide in the
 * box, then translates and scales so each shape function draws in a unit square with y growing
 * downwards. Line width follows the font weight, and caps, joins and colour are set once for all
 * shapes. The filled check mark is drawn in a group so its cut-out tick clears only the disc.
 */
#include "Symbols.h"

#include <cairo.h>

#include <cmath>

namespace mervane::toast {

namespace {

// The stroke is a share of the icon size by weight, never thinner than one point: a 14-point
// medium icon gets 1.68, and a 6-point regular one gets 1.0 instead of 0.6.
double strokeWidth(double size, FontWeight weight) {
  const double perWeight = weight >= FontWeight::bold       ? 0.16
                           : weight >= FontWeight::semibold ? 0.14
                           : weight >= FontWeight::medium   ? 0.12
                                                            : 0.10;
  return std::max(size * perWeight, 1.0);
}

// Paths in a unit square (0..1, y down), scaled by the caller.
void videoFill(cairo_t* cr) {
  // A body rectangle and a lens triangle, both filled.
  cairo_rectangle(cr, 0.02, 0.22, 0.64, 0.56);
  cairo_fill(cr);
  cairo_move_to(cr, 0.70, 0.44);
  cairo_line_to(cr, 0.98, 0.26);
  cairo_line_to(cr, 0.98, 0.74);
  cairo_line_to(cr, 0.70, 0.56);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// An open square stroked around a gap at the top right, and a filled slanted pencil that crosses
// into that gap.
void squareAndPencil(cairo_t* cr) {
  cairo_move_to(cr, 0.55, 0.12);
  cairo_line_to(cr, 0.10, 0.12);
  cairo_line_to(cr, 0.10, 0.90);
  cairo_line_to(cr, 0.88, 0.90);
  cairo_line_to(cr, 0.88, 0.45);
  cairo_stroke(cr);
  cairo_move_to(cr, 0.40, 0.60);
  cairo_line_to(cr, 0.44, 0.46);
  cairo_line_to(cr, 0.84, 0.06);
  cairo_line_to(cr, 0.94, 0.16);
  cairo_line_to(cr, 0.54, 0.56);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Stroked, so its thickness follows the weight.
void chevronDown(cairo_t* cr) {
  cairo_move_to(cr, 0.12, 0.32);
  cairo_line_to(cr, 0.50, 0.70);
  cairo_line_to(cr, 0.88, 0.32);
  cairo_stroke(cr);
}

void xmark(cairo_t* cr) {
  cairo_move_to(cr, 0.15, 0.15);
  cairo_line_to(cr, 0.85, 0.85);
  cairo_move_to(cr, 0.85, 0.15);
  cairo_line_to(cr, 0.15, 0.85);
  cairo_stroke(cr);
}

void clock(cairo_t* cr) {
  // A stroked ring and two hands.
  cairo_arc(cr, 0.5, 0.5, 0.43, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 0.5, 0.22);
  cairo_line_to(cr, 0.5, 0.5);
  cairo_line_to(cr, 0.70, 0.62);
  cairo_stroke(cr);
}

// A filled disc with the tick stroked over it in the clear operator, which erases those pixels.
void checkmarkCircleFill(cairo_t* cr) {
  cairo_arc(cr, 0.5, 0.5, 0.48, 0, 2 * M_PI);
  cairo_fill(cr);
  // The tick is cut out of the disc.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_move_to(cr, 0.28, 0.52);
  cairo_line_to(cr, 0.44, 0.68);
  cairo_line_to(cr, 0.74, 0.36);
  cairo_stroke(cr);
}

}  // namespace

void drawSymbol(const Canvas& canvas, Symbol symbol, Rect box, double size, FontWeight weight,
                Rgba colour) {
  cairo_t* cr = canvas.cairo();
  cairo_save(cr);
  // Centres the square in the box; canvas.top turns the box's bottom-left y into a top-down row,
  // to match the shapes' downward y.
  const double left = box.x + (box.width - size) / 2;
  const double top = canvas.top(box) + (box.height - size) / 2;
  if (symbol == Symbol::checkmarkCircleFill) {
    // Drawn in a group so that cutting the tick out leaves what is underneath intact.
    cairo_push_group(cr);
  }
  cairo_translate(cr, left, top);
  cairo_scale(cr, size, size);
  // The scale also applies to the line width, so it is divided by size: a 14-point bold icon gets
  // 2.24 points, 0.16 of the unit square.
  cairo_set_line_width(cr, strokeWidth(size, weight) / size);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  setColour(cr, colour);
  switch (symbol) {
    case Symbol::videoFill:
      videoFill(cr);
      break;
    case Symbol::squareAndPencil:
      squareAndPencil(cr);
      break;
    case Symbol::chevronDown:
      chevronDown(cr);
      break;
    case Symbol::xmark:
      xmark(cr);
      break;
    case Symbol::clock:
      clock(cr);
      break;
    case Symbol::checkmarkCircleFill:
      checkmarkCircleFill(cr);
      break;
  }
  if (symbol == Symbol::checkmarkCircleFill) {
    // Paints the disc with its hole onto the canvas, so the background shows through the tick.
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
  }
  // Undoes the translation, scale, line settings and operator, so the caller's context is
  // unchanged.
  cairo_restore(cr);
}

}  // namespace mervane::toast
