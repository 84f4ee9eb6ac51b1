#include "Patterns.h"

#include <gtest/gtest.h>

#include "ScreenError.h"

namespace mervane::screen {
namespace {

const Patterns patterns;

TEST(PatternsTest, SpeakerPhrasingsGiveTheName) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"Alice Smith, is speaking", "Alice Smith"},
      {"Alice Smith talking", "Alice Smith"},
      {"Active speaker: Alice Smith", "Alice Smith"},
      {"alice smith is currently SPEAKING now", "alice smith"},
      {"Bob, active speaker", "Bob"},
      {"Speaking: Zoë Ñúñez ", "Zoë Ñúñez"},
      {"Now speaking - Eve", "Now"},  // the first expression wins
      {"Speaking, Dan", "Dan"},
      {"Alice is speakingly", std::nullopt},  // whole words only
      {"Nobody here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, firstCapture(c.text, patterns.speaker)) << c.text;
  }
}

TEST(PatternsTest, NamesOfMoreThanSixtyCharactersAreIgnored) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(sixty, firstCapture(sixty + " is speaking", patterns.speaker));
  EXPECT_EQ(std::nullopt, firstCapture(sixty + "b is speaking", patterns.speaker));
  // Characters, not bytes: sixty two-byte letters are still a name.
  std::string wide;
  for (int i = 0; i < 60; ++i) {
    wide += "é";
  }
  EXPECT_EQ(wide, firstCapture("Active speaker: " + wide, patterns.speaker));
  EXPECT_EQ(std::nullopt, firstCapture("Active speaker: " + wide + "é", patterns.speaker));
  // User-perceived characters: sixty letters with combining marks are still a name.
  std::string marked;
  for (int i = 0; i < 60; ++i) {
    marked += "e\u0301";
  }
  EXPECT_EQ(marked, firstCapture(marked + " is speaking", patterns.speaker));
  EXPECT_EQ(std::nullopt, firstCapture(marked + "e\u0301 is speaking", patterns.speaker));
}

TEST(PatternsTest, RosterPhrasingsGiveTheName) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"Bob (Host), computer audio muted", "Bob"},
      {"Video of Carol", "Carol"},
      {"Dan's video", "Dan"},
      {"Eve, unmuted", "Eve"},
      {"Frank (Guest, me), telephone", "Frank"},
      // A browser's own button is nobody: "videos" is not the word "video".
      {"Control your music, videos, and more", std::nullopt},
      {"Dan's video call", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, firstCapture(c.text, patterns.roster)) << c.text;
  }
}

TEST(PatternsTest, MeetAnchorsAndTitles) {
  EXPECT_EQ("Alice Smith", firstCapture("More options for Alice Smith", patterns.meetAnchor));
  EXPECT_EQ("Bob", firstCapture("more OPTIONS for  Bob ", patterns.meetAnchor));
  EXPECT_EQ(std::nullopt, firstCapture("More options", patterns.meetAnchor));

  struct Case {
    const char* title;
    bool meet;
  };
  const Case titles[] = {
      {"abc-defg-hij", true},         {"Weekly sync (abc-defg-hij) - Chromium", true},
      {"Meet - Google Chrome", true}, {"Inbox", false},
      {"ABC-DEFG-HIJ", false},  // codes are lower case
      {"Meeting notes", false},       {"xabc-defg-hij", false},
  };
  for (const auto& c : titles) {
    EXPECT_EQ(c.meet, patterns.meetTitle.matches(c.title)) << c.title;
  }
}

TEST(PatternsTest, NamesNeverRunAcrossALineBreak) {
  for (const char* lineBreak : {"\r", "\n", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
    const std::string after = std::string(lineBreak) + "Dan";
    EXPECT_EQ(std::nullopt, firstCapture("Video of Carol" + after, patterns.roster));
    EXPECT_EQ(std::nullopt, firstCapture("Active speaker: Alice" + after, patterns.speaker));
    EXPECT_EQ(std::nullopt, firstCapture("More options for Bob" + after, patterns.meetAnchor));
  }
  // White space, line breaks included, still separates a name from its phrase.
  EXPECT_EQ("Alice", firstCapture("Alice\u2028is speaking", patterns.speaker));
}

TEST(PatternsTest, InvalidUtf8NeverMatchesAndABadPatternIsAnError) {
  EXPECT_EQ(std::nullopt, firstCapture("\xff\xfe is speaking", patterns.speaker));
  EXPECT_THROW(Regex("(unclosed"), ScreenError);
}

}  // namespace
}  // namespace mervane::screen
