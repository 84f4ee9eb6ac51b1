#pragma once
// Keyboard shortcuts as key chips: "⌘⇧J" becomes the chips ⌘, ⇧ and J.

#include <string>
#include <string_view>
#include <vector>

#include "Canvas.h"

namespace mervane::toast::ToastKeycap {

inline constexpr double chipHeight = 16;
inline constexpr double chipSpacing = 3;

// Each modifier symbol is its own key; all other characters, in order, form the last key.
std::vector<std::string> split(std::string_view shortcut);
double chipWidth(const Typesetter& typesetter, std::string_view key);
// Width of the chips in a row with their spacers.
double rowWidth(const Typesetter& typesetter, const std::vector<std::string>& keys);
// Draws one chip with its left edge at `x` and its vertical centre at `centreY`.
void chip(const Canvas& canvas, std::string_view key, double x, double centreY);

}  // namespace mervane::toast::ToastKeycap
