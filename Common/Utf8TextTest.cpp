/*
 * Table-driven test of printableLine. Each case pairs an input with the exact expected output,
 * covering kept ASCII, tabs and multibyte text, and replaced invalid bytes, truncations, overlong
 * forms, surrogates, line breaks, escapes and C1 controls.
 */
#include "Common/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace mervane {
namespace {

TEST(Utf8TextTest, PrintableLinesKeepValidTextAndReplaceEverythingElse) {
  struct Case {
    std::string text;
    std::string printable;
  };
  const std::string fffd(kReplacementCharacter);
  // Rejected sequences are replaced byte by byte. The surrogate ED A0 80 therefore gives three
  // U+FFFD: ED fails as a lead, and A0 and 80 are stray continuation bytes.
  const Case cases[] = {
      {"plain ascii\twith a tab", "plain ascii\twith a tab"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
      {"bad\xFF\xFE.wav", "bad" + fffd + fffd + ".wav"},
      {"cut \xE2\x82", "cut " + fffd + fffd},            // truncated sequence
      {"overlong \xC0\xAF", "overlong " + fffd + fffd},  // "/" in two bytes
      {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
      {"two\nlines\r", "two" + fffd + "lines" + fffd},
      {"\x1B[31mred\x7F", fffd + "[31mred" + fffd},
      {"c1 \xC2\x9B", "c1 " + fffd},
  };
  for (const auto& c : cases) {
    // Streaming the input text names the failing case.
    EXPECT_EQ(c.printable, printableLine(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace mervane
