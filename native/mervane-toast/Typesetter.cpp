/*
 * Measures text and prepares Pango layouts for the cards, all through one Pango context with fixed
 * font options. Grey antialiasing, no hinting and 72 per inch keep widths unrounded and one point
 * equal to one device unit, so measurements do not depend on the screen. Each query builds a
 * throwaway layout with plainLayout, reads one extent and unrefs it. layout is the exception and
 * hands its layout to the caller, who must unref it. shownText is used before measuring to cap
 * very long texts at kMaxShownBytes.
 */
#include "Typesetter.h"

#include <pango/pangocairo.h>

#include <cmath>

namespace mervane::toast {

namespace {

// The system font of the cards: the desktop's sans-serif family at an exact pixel size.
PangoFontDescription* describe(Font font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, "Sans");
  // The cast relies on FontWeight holding Pango's numeric weights, such as 600 for semibold.
  pango_font_description_set_weight(d, static_cast<PangoWeight>(font.weight));
  // Absolute size is in device units scaled by PANGO_SCALE, so 13 becomes 13 device units whatever
  // the resolution.
  pango_font_description_set_absolute_size(d, font.size * PANGO_SCALE);
  return d;
}

PangoLayout* plainLayout(PangoContext* context, std::string_view text, Font font) {
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* d = describe(font);
  pango_layout_set_font_description(layout, d);
  // The layout no longer needs the description after it is set, so it is freed right away.
  pango_font_description_free(d);
  // The length is passed explicitly because a string_view need not end in a NUL.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

std::string shownText(std::string_view text) {
  // A text of exactly kMaxShownBytes is kept whole.
  if (text.size() <= kMaxShownBytes) {
    return std::string(text);
  }
  std::size_t end = kMaxShownBytes;
  // Step back over continuation bytes so that no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end));
}

Typesetter::Typesetter()
    : context_(pango_font_map_create_context(pango_cairo_font_map_get_default())) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context_, options);
  cairo_font_options_destroy(options);
  // At 72 per inch one point equals one device unit, so sizes set in points and absolute sizes
  // agree.
  pango_cairo_context_set_resolution(context_, 72);
}

Typesetter::~Typesetter() {
  g_object_unref(context_);
}

double Typesetter::width(std::string_view text, Font font) const {
  PangoLayout* layout = plainLayout(context_, text, font);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  // The logical width includes the side bearings Pango reserves, so it gives the spacing text
  // occupies, not its inked width.
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

double Typesetter::lineHeight(Font font) const {
  // A sample with both an ascender and a descender gives a full line height for the font.
  PangoLayout* layout = plainLayout(context_, "Hg", font);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return static_cast<double>(logical.height) / PANGO_SCALE;
}

double Typesetter::ascent(Font font) const {
  PangoLayout* layout = plainLayout(context_, "Hg", font);
  // The baseline measured from the layout's top is the font's ascent.
  const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  g_object_unref(layout);
  return baseline;
}

double Typesetter::capHeight(Font font) const {
  PangoLayout* layout = plainLayout(context_, "H", font);
  PangoRectangle ink;
  // Ink extents give the capital's drawn height only, without the line spacing in logical extents.
  pango_layout_get_extents(layout, &ink, nullptr);
  g_object_unref(layout);
  return static_cast<double>(ink.height) / PANGO_SCALE;
}

int Typesetter::lineCount(std::string_view text, Font font, double maxWidth) const {
  PangoLayout* layout = plainLayout(context_, text, font);
  // Pango widths are integers in PANGO_SCALE units, so the width is rounded to the nearest unit.
  pango_layout_set_width(layout, static_cast<int>(std::lround(maxWidth * PANGO_SCALE)));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  const int count = pango_layout_get_line_count(layout);
  g_object_unref(layout);
  return count;
}

PangoLayout* Typesetter::layout(std::string_view text, Font font, double width,
                                TextBlock block) const {
  PangoLayout* layout = plainLayout(context_, text, font);
  pango_layout_set_width(layout, static_cast<int>(std::lround(width * PANGO_SCALE)));
  pango_layout_set_wrap(layout, block.wrapWords ? PANGO_WRAP_WORD : PANGO_WRAP_CHAR);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  // A negative height caps the lines per paragraph, so the text ends in an ellipsis after
  // maxLines; a maxLines of 0 or less still shows one line.
  pango_layout_set_height(layout, -std::max(block.maxLines, 1));
  if (!block.wrapWords) {
    // In single-paragraph mode newlines do not start new lines, so a one-line block stays on one
    // line.
    pango_layout_set_single_paragraph_mode(layout, block.maxLines == 1);
  }
  return layout;
}

}  // namespace mervane::toast
