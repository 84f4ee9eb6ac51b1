/*
 * Paints the alert-card mascots with Cairo onto a transparent surface of mascotWidth ×
 * mascotHeight pixels: a notepad character standing near the bottom edge, plus a clock for
 * meetingOverrun or a check badge for summaryReady at the top right. Each helper sets its own
 * colours, line widths and caps before it draws. All coordinates are absolute pixels on that
 * surface.
 */
#include "MascotArt.h"

#include <cairo.h>

#include <cmath>

namespace mervane::toast {

namespace {

void rgb(cairo_t* cr, double r, double g, double b) {
  cairo_set_source_rgb(cr, r, g, b);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
  // A new sub-path keeps the outline from being joined to the previous current point; the four
  // quarter arcs then run clockwise from the top-right corner.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A notepad with a face: the app's note-taking buddy, standing on the card's bottom edge.
void drawBuddy(cairo_t* cr, double cx, double bottom) {
  const double w = 150;
  const double h = 190;
  // With drawMascot's arguments (cx 170, bottom 280) the notepad spans x 95 to 245 and starts at y
  // 90.
  const double x = cx - w / 2;
  const double y = bottom - h;
  // Shadow on the ground.
  cairo_save(cr);
  cairo_translate(cr, cx, bottom - 4);
  // Squashing vertically turns the radius-80 circle into a flat ellipse about 160 by 29 pixels.
  cairo_scale(cr, 1, 0.18);
  cairo_arc(cr, 0, 0, 80, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, 0.18, 0.25, 0.34, 0.12);
  cairo_fill(cr);
  cairo_restore(cr);
  // Body.
  roundedRect(cr, x, y, w, h - 8, 26);
  rgb(cr, 1.0, 0.98, 0.93);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 5);
  rgb(cr, 0.18, 0.25, 0.34);
  cairo_stroke(cr);
  // Spiral binding.
  for (int i = 0; i < 5; ++i) {
    // Angles π to 2π are the upper half of the circle in Cairo's y-down space, so each ring is an
    // arch on the top edge; the ring centres run from x + 27 to x + 123 in steps of 24.
    cairo_arc(cr, x + 27 + i * 24, y + 2, 7, M_PI, 2 * M_PI);
    cairo_set_line_width(cr, 5);
    cairo_stroke(cr);
  }
  // Ruled lines.
  cairo_set_line_width(cr, 3);
  cairo_set_source_rgba(cr, 0.43, 0.67, 0.82, 0.55);
  for (int i = 0; i < 3; ++i) {
    cairo_move_to(cr, x + 28, y + 112 + i * 20);
    cairo_line_to(cr, x + w - 28, y + 112 + i * 20);
    cairo_stroke(cr);
  }
  // Eyes and smile.
  rgb(cr, 0.18, 0.25, 0.34);
  cairo_arc(cr, cx - 26, y + 62, 9, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_arc(cr, cx + 26, y + 62, 9, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_line_width(cr, 5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // In y-down space 0.2π to 0.8π sweeps the lower part of the circle, so the arc curves down into
  // a smile.
  cairo_arc(cr, cx, y + 74, 16, 0.2 * M_PI, 0.8 * M_PI);
  cairo_stroke(cr);
  // Cheeks.
  cairo_set_source_rgba(cr, 0.95, 0.55, 0.55, 0.5);
  cairo_arc(cr, cx - 44, y + 82, 9, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_arc(cr, cx + 44, y + 82, 9, 0, 2 * M_PI);
  cairo_fill(cr);
}

void drawClock(cairo_t* cr, double cx, double cy, double r) {
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  rgb(cr, 0.851, 0.541, 0.0);
  // The path is kept after the orange fill so the same circle also gets the dark outline.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 5);
  rgb(cr, 0.18, 0.25, 0.34);
  cairo_stroke(cr);
  cairo_arc(cr, cx, cy, r - 10, 0, 2 * M_PI);
  rgb(cr, 1, 0.97, 0.9);
  cairo_fill(cr);
  rgb(cr, 0.18, 0.25, 0.34);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, cx, cy);
  // Both hands are sub-paths of one stroke; with r 56 the upright hand is 36 pixels long and the
  // other ends at (cx + 32, cy + 8).
  cairo_line_to(cr, cx, cy - r + 20);
  cairo_move_to(cr, cx, cy);
  cairo_line_to(cr, cx + r - 24, cy + 8);
  cairo_stroke(cr);
}

void drawCheckBadge(cairo_t* cr, double cx, double cy, double r) {
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  rgb(cr, 0.431, 0.667, 0.824);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 5);
  rgb(cr, 0.18, 0.25, 0.34);
  cairo_stroke(cr);
  rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 9);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The tick's points scale with r; for r 50 they sit at (−21, +1), (−5, +17) and (+22.5, −15)
  // from the centre.
  cairo_move_to(cr, cx - r * 0.42, cy + r * 0.02);
  cairo_line_to(cr, cx - r * 0.1, cy + r * 0.34);
  cairo_line_to(cr, cx + r * 0.45, cy - r * 0.3);
  cairo_stroke(cr);
}

}  // namespace

void drawMascot(cairo_t* cr, AlertCardKind kind) {
  cairo_save(cr);
  // CLEAR inside save/restore erases the whole surface to transparent and then returns to the
  // default operator, so the shapes that follow are composited normally.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_restore(cr);
  // mascotHeight − 6 is 280, the ground line the notepad stands on.
  drawBuddy(cr, 170, mascotHeight - 6);
  // Only the two kinds listed get a badge; any other kind leaves only the notepad.
  switch (kind) {
    case AlertCardKind::meetingOverrun:
      drawClock(cr, 300, 80, 56);
      break;
    case AlertCardKind::summaryReady:
      drawCheckBadge(cr, 300, 84, 50);
      break;
  }
}

}  // namespace mervane::toast
