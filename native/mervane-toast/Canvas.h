#pragma once
// Drawing in the cards' bottom-left coordinates on a Cairo context. A canvas stands for one
// view: rectangles are given in that view's coordinates and flipped to Cairo's top-left origin.

#include <string_view>

#include "Geometry.h"
#include "ToastDesign.h"
#include "Typesetter.h"

typedef struct _cairo cairo_t;

namespace mervane::toast {

enum class TextAlign { left, centre };

class Canvas {
 public:
  // `cr` is positioned at the view's top-left corner.
  Canvas(cairo_t* cr, const Typesetter& typesetter, double height);

  // Runs `draw` with a canvas for the child view at `frame`, optionally clipped to its rounded
  // outline.
  template <typename Draw>
  void child(Rect frame, double clipRadius, bool clip, Draw&& draw) const {
    save();
    translateTo(frame);
    if (clip) {
      clipRounded({0, 0, frame.width, frame.height}, clipRadius, frame.height);
    }
    draw(Canvas(cr_, typesetter_, frame.height));
    restore();
  }

  void fillRounded(Rect r, double radius, Rgba colour) const;
  // A 1-point line along the inside of the outline.
  void strokeRounded(Rect r, double radius, Rgba colour) const;
  // Text in a box: vertically centred on one line, or from the top for several lines.
  void text(Rect box, std::string_view text, Font font, Rgba colour, TextBlock block = {},
            TextAlign align = TextAlign::left) const;
  // Text with its baseline at `baselineY` (bottom-up), starting at `x`.
  void textOnBaseline(double x, double baselineY, std::string_view text, Font font,
                      Rgba colour) const;

  cairo_t* cairo() const { return cr_; }
  const Typesetter& typesetter() const { return typesetter_; }
  double height() const { return height_; }
  // Top of `r` in Cairo coordinates.
  double top(const Rect& r) const { return height_ - r.maxY(); }

 private:
  void save() const;
  void restore() const;
  void translateTo(Rect frame) const;
  void clipRounded(Rect r, double radius, double viewHeight) const;
  void pathRounded(Rect r, double radius) const;

  cairo_t* cr_;
  const Typesetter& typesetter_;
  double height_;
};

void setColour(cairo_t* cr, Rgba colour);

}  // namespace mervane::toast
