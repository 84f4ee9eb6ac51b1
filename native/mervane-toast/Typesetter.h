#pragma once
// Text measuring and drawing with Pango, with fixed font options so that a text measures the
// same on screen and in a preview picture. Main thread only.

#include <memory>
#include <string>
#include <string_view>

#include "ToastDesign.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace mervane::toast {

struct TextBlock {
  int maxLines = 1;        // lines shown at most; the last one is truncated at the end
  bool wrapWords = false;  // wrap at word boundaries within the given width
};

// The part of a text that a card lays out: no box of any card shows more than a few hundred
// characters, so a longer text is cut (at a character boundary) before it is measured, and a
// huge text costs no more than a full card.
inline constexpr std::size_t kMaxShownBytes = 1024;
std::string shownText(std::string_view text);

class Typesetter {
 public:
  Typesetter();
  ~Typesetter();
  Typesetter(const Typesetter&) = delete;
  Typesetter& operator=(const Typesetter&) = delete;

  // Natural width of one line of text.
  double width(std::string_view text, Font font) const;
  // Natural height of one line (ascent plus descent).
  double lineHeight(Font font) const;
  double ascent(Font font) const;
  double capHeight(Font font) const;
  // Lines the text takes when wrapped at word boundaries within `maxWidth`.
  int lineCount(std::string_view text, Font font, double maxWidth) const;

  // A layout for drawing `text` into a box `width` wide; the caller unrefs it.
  PangoLayout* layout(std::string_view text, Font font, double width, TextBlock block) const;

 private:
  PangoContext* context_;
};

}  // namespace mervane::toast
