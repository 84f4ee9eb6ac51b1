/*
 * Holds the fixed look of the toast cards: colours as Rgba values, fonts as a size and a weight,
 * and the standard card and content sizes. Colour components and alpha run from 0 to 1, and grey
 * builds every neutral tone from one white level plus an alpha. ToastDesign colours the standard
 * toast, AlertCardDesign the alert card, and ToastFonts names each text style. Only toastColor,
 * which parses a hex string, and hoverTint, which derives a button's hover fill, compute colours
 * at run time.
 */
#pragma once
// Colours, fonts and sizes of the toast cards.

#include <optional>
#include <string_view>

#include "Geometry.h"

namespace mervane::toast {

// The defaulted == compares the doubles exactly, so a parsed colour equals a constant only if
// every component matches bit for bit. A default Rgba is opaque black, because alpha starts at 1.
struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const Rgba&) const = default;
};

// For example, grey(1, 0.65) gives {1, 1, 1, 0.65}, and grey(0.165) gives an opaque dark grey.
constexpr Rgba grey(double white, double alpha = 1) {
  return {white, white, white, alpha};
}

namespace ToastDesign {
inline constexpr Rgba azureSky{0.431, 0.667, 0.824, 1};
// Both aliases follow azureSky, but AlertCardDesign::ctaBackground writes the same components as
// its own literal, so changing azureSky leaves the alert card's button as it is.
inline constexpr Rgba progressFillColor = azureSky;
inline constexpr Rgba defaultAccent = azureSky;
inline constexpr Rgba cardBackground{0.941, 0.933, 0.914, 1};
inline constexpr Rgba hairline = grey(0, 0.08);
inline constexpr Rgba ctaBackground = grey(0.165);
inline constexpr Rgba menuSegmentBackground = grey(0.231);
inline constexpr Rgba ctaText = grey(1);
inline constexpr Rgba ctaSubtext = grey(1, 0.65);
inline constexpr Rgba ctaDivider = grey(1, 0.18);
inline constexpr Rgba iconTile = grey(1, 0.14);
inline constexpr Rgba textPrimary = grey(0.173);
inline constexpr Rgba textSecondary = grey(0.42);
inline constexpr Rgba closeBackground = grey(1);
inline constexpr Rgba menuHoverFill = grey(0, 0.06);
inline constexpr Rgba keyChipFill = grey(1, 0.16);
inline constexpr Rgba keyChipText = grey(1, 0.92);
inline constexpr Rgba clear = grey(0, 0);
}  // namespace ToastDesign

namespace AlertCardDesign {
inline constexpr Rgba cardBackground{0.992, 0.973, 0.945, 1};
inline constexpr Rgba cardBorder{0.871, 0.816, 0.769, 1};
inline constexpr Rgba navy{0.184, 0.255, 0.341, 1};
inline constexpr Rgba textSecondary{0.369, 0.408, 0.451, 1};
inline constexpr Rgba ctaBackground{0.431, 0.667, 0.824, 1};
inline constexpr Rgba chipBackground{0.918, 0.910, 0.898, 1};
inline constexpr Rgba warningAmber{0.851, 0.541, 0.0, 1};
inline constexpr Rgba alertRed{0.839, 0.271, 0.271, 1};
inline constexpr Rgba secondaryButton = grey(0.93);
inline constexpr Rgba closeButton = grey(0.89);
}  // namespace AlertCardDesign

// The typesetter casts these numbers straight to a Pango weight, so they must stay on Pango's
// numeric weight scale.
enum class FontWeight { regular = 400, medium = 500, semibold = 600, bold = 700 };

// The typesetter sets the size as an absolute size in device units, not in points.
struct Font {
  double size = 13;
  FontWeight weight = FontWeight::regular;
};

namespace ToastFonts {
inline constexpr Font title{14, FontWeight::medium};
inline constexpr Font status{12, FontWeight::regular};
inline constexpr Font pillMain{12, FontWeight::medium};
inline constexpr Font pillSub{10.5, FontWeight::regular};
inline constexpr Font keyChip{10, FontWeight::medium};
inline constexpr Font menuRow{13, FontWeight::regular};
inline constexpr Font alertTitle{18, FontWeight::bold};
inline constexpr Font alertSubtitle{15, FontWeight::regular};
inline constexpr Font badgeLabel{13, FontWeight::semibold};
inline constexpr Font chipLabel{13, FontWeight::medium};
inline constexpr Font alertButton{13, FontWeight::semibold};
}  // namespace ToastFonts

// The content size is the card size plus 10 in each direction; the screen test finds the card in
// the lower-right 400 × 64 of the 410 × 74 panel.
inline constexpr Size standardCardSize{400, 64};
inline constexpr Size standardContentSize{410, 74};

// Six hexadecimal digits (red, green, blue), optionally after one "#", white space around them
// allowed; anything else gives nothing.
std::optional<Rgba> toastColor(std::string_view hex);

// The hover tint of a button fill: 14 % toward white on a dark fill, toward black on a light one.
Rgba hoverTint(Rgba fill);

}  // namespace mervane::toast
