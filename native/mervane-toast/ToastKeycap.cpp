/*
 * Turns a shortcut string into key chips and measures and draws them. split walks the text one
 * UTF-8 character at a time, so multi-byte modifier symbols are matched whole. chipWidth is shared
 * by rowWidth and chip, so a row measured in advance matches the chips drawn later.
 */
#include "ToastKeycap.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace mervane::toast::ToastKeycap {

namespace {
constexpr std::string_view modifiers[] = {"⌃", "⌥", "⇧", "⌘"};
}

std::vector<std::string> split(std::string_view shortcut) {
  std::vector<std::string> keys;
  std::string rest;
  const char* const end = shortcut.data() + shortcut.size();
  // Modifiers keep their order of appearance, and all other characters join the last key wherever
  // they occur: "⌘J⇧" gives ⌘, ⇧, J, and "⌘⌘" gives two ⌘ chips. An empty shortcut gives no keys.
  for (const char* p = shortcut.data(); p < end;) {
    const char* next = g_utf8_find_next_char(p, end);
    // With an end bound, GLib answers null at the end of the string, so the last character then
    // runs to the end.
    if (next == nullptr) {
      next = end;
    }
    const std::string_view character(p, static_cast<std::size_t>(next - p));
    if (std::find(std::begin(modifiers), std::end(modifiers), character) != std::end(modifiers)) {
      keys.emplace_back(character);
    } else {
      rest.append(character);
    }
    p = next;
  }
  if (!rest.empty()) {
    keys.push_back(rest);
  }
  return keys;
}

double chipWidth(const Typesetter& typesetter, std::string_view key) {
  // The text is rounded up and padded by 8, with a minimum of 16 (the chip height): a key 5.3 wide
  // gives 6 + 8 = 14, which becomes a 16 × 16 chip.
  return std::max(std::ceil(typesetter.width(key, ToastFonts::keyChip)) + 8, 16.0);
}

double rowWidth(const Typesetter& typesetter, const std::vector<std::string>& keys) {
  double width = 0;
  for (const auto& key : keys) {
    width += chipWidth(typesetter, key);
  }
  // Three 16-wide chips give 48 + 2 × 3 = 54. The empty check comes first because size() - 1 is
  // unsigned and would wrap on an empty list.
  return keys.empty() ? 0 : width + chipSpacing * static_cast<double>(keys.size() - 1);
}

void chip(const Canvas& canvas, std::string_view key, double x, double centreY) {
  const Rect box{x, centreY - chipHeight / 2, chipWidth(canvas.typesetter(), key), chipHeight};
  canvas.fillRounded(box, 4, ToastDesign::keyChipFill);
  canvas.text(box, key, ToastFonts::keyChip, ToastDesign::keyChipText, {}, TextAlign::centre);
}

}  // namespace mervane::toast::ToastKeycap
