/*
 * Draws rounded rectangles and Pango text on a Cairo context using bottom-left view coordinates.
 * top converts each rectangle's upper edge into Cairo's top-left space using the canvas height.
 * The template child saves the Cairo state, translates to a frame and optionally clips it. It
 * hands a new canvas with the frame's height to the drawing callback and restores the state
 * afterwards, so translations and clips nest.
 */
#include "Canvas.h"

#include <pango/pangocairo.h>

#include <algorithm>

namespace mervane::toast {

void setColour(cairo_t* cr, Rgba c) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

Canvas::Canvas(cairo_t* cr, const Typesetter& typesetter, double height)
    : cr_(cr), typesetter_(typesetter), height_(height) {}

void Canvas::save() const {
  cairo_save(cr_);
}
void Canvas::restore() const {
  cairo_restore(cr_);
}

void Canvas::translateTo(Rect frame) const {
  // With view height 100, a frame at y 10 and height 30 has its top at Cairo y 60.
  cairo_translate(cr_, frame.x, top(frame));
}

void Canvas::pathRounded(Rect r, double radius) const {
  const double y = top(r);
  // The radius is clamped to half the shorter side, so a pill shape cannot produce arcs that cross
  // each other.
  radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
  cairo_new_sub_path(cr_);
  // The four arcs run from the top-right corner clockwise in Cairo's downward y, and close_path
  // joins the last arc to the first.
  cairo_arc(cr_, r.x + r.width - radius, y + radius, radius, -G_PI / 2, 0);
  cairo_arc(cr_, r.x + r.width - radius, y + r.height - radius, radius, 0, G_PI / 2);
  cairo_arc(cr_, r.x + radius, y + r.height - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr_, r.x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr_);
}

void Canvas::clipRounded(Rect r, double radius, double viewHeight) const {
  // After child has translated, coordinates are the child's, so the path is built with the child's
  // height rather than this canvas's.
  Canvas(cr_, typesetter_, viewHeight).pathRounded(r, radius);
  cairo_clip(cr_);
}

void Canvas::fillRounded(Rect r, double radius, Rgba colour) const {
  // A fully transparent colour draws nothing, and no path is left on the context.
  if (colour.alpha <= 0) {
    return;
  }
  pathRounded(r, radius);
  setColour(cr_, colour);
  cairo_fill(cr_);
}

void Canvas::strokeRounded(Rect r, double radius, Rgba colour) const {
  // Insetting by half a point puts the centre of the 1-point line half a point inside the outline,
  // so the whole stroke stays within the rectangle. The radius shrinks to match.
  pathRounded({r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1}, std::max(radius - 0.5, 0.0));
  setColour(cr_, colour);
  cairo_set_line_width(cr_, 1);
  cairo_stroke(cr_);
}

void Canvas::text(Rect box, std::string_view text, Font font, Rgba colour, TextBlock block,
                  TextAlign align) const {
  if (text.empty() || box.width <= 0) {
    return;
  }
  PangoLayout* layout = typesetter_.layout(text, font, box.width, block);
  pango_layout_set_alignment(layout,
                             align == TextAlign::centre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  // Pango reports extents in its own units; dividing by PANGO_SCALE gives Cairo units.
  const double textHeight = static_cast<double>(logical.height) / PANGO_SCALE;
  double y = top(box);
  // Only single-line text is centred vertically; multi-line text starts at the box's top.
  if (block.maxLines == 1) {
    y += (box.height - textHeight) / 2;
  }
  // The clip is scoped by save and restore, so text cannot spill outside the box and later drawing
  // is not clipped.
  cairo_save(cr_);
  cairo_rectangle(cr_, box.x, top(box), box.width, box.height);
  cairo_clip(cr_);
  setColour(cr_, colour);
  cairo_move_to(cr_, box.x, y);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  // The layout from the typesetter is released after drawing.
  g_object_unref(layout);
}

void Canvas::textOnBaseline(double x, double baselineY, std::string_view text, Font font,
                            Rgba colour) const {
  const double width = typesetter_.width(text, font);
  // One unit of slack over the measured width keeps the layout on a single line.
  PangoLayout* layout = typesetter_.layout(text, font, width + 1, {});
  setColour(cr_, colour);
  // The layout is drawn from its top, so the ascent is subtracted: with height 100, baseline 20
  // and ascent 12, the layout starts at Cairo y 68.
  cairo_move_to(cr_, x, height_ - baselineY - typesetter_.ascent(font));
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
}

}  // namespace mervane::toast
