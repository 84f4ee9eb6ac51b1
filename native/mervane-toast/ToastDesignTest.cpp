/*
 * Checks toastColor against accepted spellings of one colour and a set of rejected inputs. Checks
 * hoverTint with a dark fill and a light fill taken from the design constants.
 */
#include "ToastDesign.h"

#include <gtest/gtest.h>

namespace mervane::toast {
namespace {

TEST(ToastDesignTest, AccentColourFromHex) {
  const Rgba expected{0xd9 / 255.0, 0x40 / 255.0, 0x0a / 255.0, 1};
  for (const char* text : {"D9400A", "#D9400A", "d9400a", "#d9400A", "  #D9400A\t", "\t d9400a "}) {
    EXPECT_EQ(expected, toastColor(text)) << text;
  }
  // Wrong lengths, a doubled prefix, inner spaces, a 0x or + prefix, a non-hex digit and raw
  // multi-byte strings must all give nothing.
  for (const char* text :
       {"", "#", "D9400", "#D9400AB", "##D9400A", "red", "D9 40 0A", "0xD940", "D9400G", "+D9400",
        "\xc3\xa9\xc3\xa9\xc3\xa9", "\xff\xfe\xfd\xfc\xfb\xfa"}) {
    EXPECT_FALSE(toastColor(text)) << text;
  }
}

TEST(ToastDesignTest, HoverTintBlendsTowardTheOppositeBrightness) {
  const Rgba dark = hoverTint(ToastDesign::ctaBackground);
  // 0.165 is dark, so it moves 14 % of the way toward white: 0.165 + 0.835 × 0.14 = 0.2819.
  EXPECT_NEAR(0.165 + (1 - 0.165) * 0.14, dark.red, 1e-9);
  const Rgba light = hoverTint(AlertCardDesign::secondaryButton);
  // 0.93 is light, so it is scaled toward black: 0.93 × 0.86 = 0.7998, and alpha stays opaque.
  EXPECT_NEAR(0.93 * 0.86, light.green, 1e-9);
  EXPECT_EQ(1, light.alpha);
}

}  // namespace
}  // namespace mervane::toast
