#include "Text.h"

#include <gtest/gtest.h>

#include "ScreenTree.h"

namespace mervane::screen {
namespace {

TEST(TextTest, TrimsUnicodeSpaceAndCountsCharacters) {
  EXPECT_EQ("Alice", trimmed(" \t\u00A0Alice\u2009\n"));
  EXPECT_EQ("", trimmed("\u3000 \r\n"));
  EXPECT_EQ("a b", trimmed("a b"));
  EXPECT_EQ(3u, characterCount("Zoë"));
  EXPECT_EQ("Zo", leadingCharacters("Zoë", 2));
  EXPECT_EQ("Zoë", leadingCharacters("Zoë", 60));
  // A letter with a combining mark, a joined emoji and a syllable with its vowel sign are one
  // character each, and are never cut apart.
  EXPECT_EQ(3u, characterCount("Zoe\u0308"));
  EXPECT_EQ("Zoe\u0308", leadingCharacters("Zoe\u0308 Li", 3));
  EXPECT_EQ(2u, characterCount("a\U0001F469\u200D\U0001F4BB"));
  EXPECT_EQ(2u, characterCount("\u0915\u093F\u0936"));  // "कि" + "श"
  EXPECT_EQ(0u, characterCount(""));
  EXPECT_EQ("", leadingCharacters("abc", 0));
}

TEST(TextTest, ClassTestsCompareWholeNames) {
  EXPECT_EQ("DYfzY.gjg47c", joinClasses(splitClassAttribute("  DYfzY \t gjg47c ")));
  EXPECT_TRUE(hasClass("DYfzY.gjg47c", "gjg47c"));
  EXPECT_TRUE(hasClass("DYfzY", "DYfzY"));
  EXPECT_FALSE(hasClass("DYfzYx.gjg47c", "DYfzY"));
  EXPECT_FALSE(hasClass("", "DYfzY"));
}

TEST(TextTest, NodeKeepsEachTextOnceInDescriptionTitleValueOrder) {
  const auto node = makeNode("bus:/1", "push button", " Alice ", "Alice", "Alice\uFFFC", "a  b");
  EXPECT_EQ(std::vector<std::string>{"Alice"}, node.texts);
  EXPECT_EQ("a.b", node.classes);

  const auto ordered = makeNode("bus:/2", "", "desc", "title", "\uFFFC value \uFFFC", "");
  EXPECT_EQ((std::vector<std::string>{"desc", "title", "value"}), ordered.texts);
  EXPECT_EQ("?", ordered.role);
  EXPECT_EQ("", ordered.classes);
  EXPECT_TRUE(makeNode("bus:/3", "panel", "", " ", "\uFFFC", "").texts.empty());
}

}  // namespace
}  // namespace mervane::screen
