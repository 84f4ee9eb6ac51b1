/*
 * Colour helpers for the cards: toastColor turns a six-digit hex string into an opaque colour or
 * nothing, and hoverTint derives a lighter or darker variant of a fill.
 */
#include "ToastDesign.h"

#include <algorithm>
#include <cctype>

namespace mervane::toast {

// Removes spaces and tabs at both ends and one leading '#'; what remains must be exactly six hex
// digits, so "D9400", "#D9400A0" and "red" give nothing.
std::optional<Rgba> toastColor(std::string_view hex) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!hex.empty() && isBlank(hex.front())) {
    hex.remove_prefix(1);
  }
  while (!hex.empty() && isBlank(hex.back())) {
    hex.remove_suffix(1);
  }
  if (!hex.empty() && hex.front() == '#') {
    hex.remove_prefix(1);
  }
  if (hex.size() != 6 ||
      !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : hex) {
    // The isxdigit check above guarantees each character is a decimal digit or a letter a to f in
    // either case.
    const int digit = std::isdigit(c) != 0 ? c - '0' : std::tolower(c) - 'a' + 10;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  // The first two digits are red, the next two green and the last two blue, each scaled to 0..1.
  return Rgba{((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0,
              1};
}

// A dark fill, with its brightest channel below 0.5, moves 14% towards white and any other fill
// 14% towards black: grey 0.165 becomes 0.165 + 0.835 × 0.14 ≈ 0.282. Alpha also moves 14% towards
// opaque.
Rgba hoverTint(Rgba fill) {
  const double brightness = std::max({fill.red, fill.green, fill.blue});
  const double target = brightness < 0.5 ? 1.0 : 0.0;
  constexpr double fraction = 0.14;
  const auto blend = [&](double from, double to) { return from + (to - from) * fraction; };
  return {blend(fill.red, target), blend(fill.green, target), blend(fill.blue, target),
          blend(fill.alpha, 1.0)};
}

}  // namespace mervane::toast
