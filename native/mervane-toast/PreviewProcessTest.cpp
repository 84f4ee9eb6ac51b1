// Runs MervaneToast in preview mode and checks the pictures it writes, pixel by pixel, against
// the cards' layout rules and the committed reference pictures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "Common/Testing/ChildProcess.h"
#include "MervaneAlertCardView.h"
#include "MervaneToastCardView.h"
#include "MervaneToastDropdownView.h"
#include "testing/PngImage.h"

namespace mervane::toast {
namespace {

using testing::pixelOf;
using testing::PngImage;
using Variables = std::map<std::string, std::string>;

// Each test gets its own temporary folder, removed with its contents afterwards; mkdtemp replaces
// the XXXXXX in place, which is why the pattern is a mutable string.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "toast-preview-XXXXXX");
    folder_ = ::mkdtemp(pattern.data());
  }
  ~PreviewTest() override {
    std::error_code error;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(folder_, error);
  }

  // Renders with the given variables; the picture, or nothing after a failure.
  std::optional<PngImage> render(Variables variables, const std::string& name = "card") {
    // The output path is added to the caller's variables, and the program at MERVANE_TOAST_PATH
    // runs with empty standard input; any non-zero exit or stderr text fails the test, and last_
    // keeps the result for inspection.
    const std::string path = (folder_ / (name + ".png")).string();
    variables.emplace("MERVANE_TOAST_PREVIEW", path);
    last_ = mervane::testing::runProcess({MERVANE_TOAST_PATH}, "", variables);
    EXPECT_EQ(0, last_.exitCode) << last_.err;
    EXPECT_EQ("", last_.err);
    return PngImage::read(path);
  }
  // After a failed render the committed meeting reference stands in, so the comparisons that
  // follow run on a real picture instead of dereferencing nothing.
  PngImage mustRender(Variables variables) {
    auto image = render(std::move(variables));
    EXPECT_TRUE(image);
    return image ? std::move(*image)
                 : *PngImage::read(MERVANE_TOAST_TESTDATA "/preview-meeting.png");
  }

  std::filesystem::path folder_;
  mervane::testing::ProcessResult last_;
};

// The dropdown's expected width comes from the same layout with the program's two default items,
// so only the height is a fixed number.
TEST_F(PreviewTest, EachKindHasItsSize) {
  const Typesetter typesetter;
  MervaneToastDropdownView dropdown(typesetter);
  dropdown.setItems({"Change Notification Settings", "Turn off notifications for Google Calendar"});
  const struct {
    std::string kind;
    int width;
    int height;
  } cases[] = {
      {"meeting", 400, 64},
      {"meetingOverrun", 540, 300},
      {"summaryReady", 460, 230},
      {"dropdown", static_cast<int>(dropdown.preferredWidth()), 76},
  };
  for (const auto& c : cases) {
    const auto image = render({{"MERVANE_TOAST_PREVIEW_KIND", c.kind}});
    ASSERT_TRUE(image) << c.kind;
    EXPECT_EQ(c.width, image->width()) << c.kind;
    EXPECT_EQ(c.height, image->height()) << c.kind;
  }
  // "|Mute||" leaves one row after the empty pieces are dropped, so the menu is one row high.
  const auto one = render(
      {{"MERVANE_TOAST_PREVIEW_KIND", "dropdown"}, {"MERVANE_TOAST_PREVIEW_ITEMS", "|Mute||"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(220, one->width());
  EXPECT_EQ(42, one->height()) << "empty pieces are dropped";
}

// Default text and the same text spelled out, with primary "Take Notes", must give identical
// pixels.
TEST_F(PreviewTest, MeetingDefaultsAndStatusLineComposition) {
  const PngImage defaults = mustRender({});
  const PngImage spelledOut = mustRender({{"MERVANE_TOAST_PREVIEW_TITLE", "weekly update"},
                                          {"MERVANE_TOAST_PREVIEW_SUBTITLE", "In 2 min"},
                                          {"MERVANE_TOAST_PREVIEW_DETAIL", "11:00 – 11:15 AM"},
                                          {"MERVANE_TOAST_PREVIEW_PRIMARY", "Take Notes"}});
  EXPECT_EQ(0, defaults.shareDifferent(spelledOut, 0));
  // An empty detail with subtitle and detail joined by " | " draws the same as the two given
  // apart, so the card composes its status line in that form.
  const PngImage joined =
      mustRender({{"MERVANE_TOAST_PREVIEW_SUBTITLE", "In 2 min | 11:00 – 11:15 AM"},
                  {"MERVANE_TOAST_PREVIEW_DETAIL", ""}});
  EXPECT_EQ(0, defaults.shareDifferent(joined, 0));
  // With an empty subtitle the detail alone forms the status line, and that line differs from the
  // default one.
  const PngImage detailOnly = mustRender({{"MERVANE_TOAST_PREVIEW_SUBTITLE", ""}});
  const PngImage detailAsSubtitle =
      mustRender({{"MERVANE_TOAST_PREVIEW_SUBTITLE", "11:00 – 11:15 AM"},
                  {"MERVANE_TOAST_PREVIEW_DETAIL", ""}});
  EXPECT_EQ(0, detailOnly.shareDifferent(detailAsSubtitle, 0));
  EXPECT_LT(0, detailOnly.shareDifferent(defaults, 0)) << "the status line is drawn";
}

// The expected bar colour comes from the accent, and anything that is not exactly six hex digits,
// after blanks and one '#' are removed, falls back to the default blue.
TEST_F(PreviewTest, AccentBarColour) {
  const auto fallback = pixelOf(0.431, 0.667, 0.824);
  const std::pair<std::string, testing::Pixel> cases[] = {
      {"#D9400A", {217, 64, 10, 255}},
      {"d9400a", {217, 64, 10, 255}},
      {" #d9400A\t", {217, 64, 10, 255}},
      {"", fallback},
      {"D9400", fallback},
      {"#D9400A0", fallback},
      {"red", fallback},
  };
  for (const auto& [accent, expected] : cases) {
    const PngImage card = mustRender({{"MERVANE_TOAST_PREVIEW_ACCENT", accent}});
    // The accent bar spans x 14–18 and y 13–51 from the top.
    EXPECT_LE(card.at(16, 32).distance(expected), 1) << accent;
    EXPECT_LE(card.at(16, 15).distance(expected), 1) << accent;
    EXPECT_GT(card.at(20, 32).distance(expected), 20) << accent;
  }
}

// The card is 400 points wide, so 70% ends at x 280; x 278 lies inside the bar and x 282 outside
// it. Image rows count from the top, so rows 1 and 2 lie inside the three-point bar and row 4
// below it.
TEST_F(PreviewTest, ProgressBarCoversSeventyPercentOfTheTopEdge) {
  const PngImage card = mustRender({});
  const auto progress = pixelOf(0.431, 0.667, 0.824);
  const auto background = pixelOf(0.941, 0.933, 0.914);
  for (const int y : {1, 2}) {
    EXPECT_LE(card.at(200, y).distance(progress), 2);
    EXPECT_LE(card.at(278, y).distance(progress), 2);
    EXPECT_LE(card.at(282, y).distance(background), 2);
  }
  EXPECT_LE(card.at(200, 4).distance(background), 2) << "three points high";
}

TEST_F(PreviewTest, ShortcutShowsOneChipPerKey) {
  const Typesetter typesetter;
  for (const auto& [shortcut, count] :
       std::vector<std::pair<std::string, int>>{{"⌘⇧J", 3}, {"⌘K⇧L", 3}, {"⌥F", 2}, {"", 0}}) {
    // The expected chip count comes from laying out the same card here, and the rendered picture
    // must show as many lighter runs.
    MervaneToastCardView layout(typesetter);
    layout.setFrame({0, 0, 400, 64});
    layout.apply("weekly update", "In 2 min", "11:00 – 11:15 AM", "reminder", shortcut, "", "");
    const auto chips = layout.chipFrames();
    ASSERT_EQ(static_cast<std::size_t>(count), chips.size()) << shortcut;
    const PngImage card = mustRender({{"MERVANE_TOAST_PREVIEW_SHORTCUT", shortcut}});
    const auto pill = layout.layout().ctaPill;
    // Along a row just inside the chips' top edge, above their glyphs, chips are the only
    // lighter runs on the dark button.
    const int y = chips.empty() ? 20 : static_cast<int>(64 - chips[0].maxY() + 2);
    const auto fill =
        pixelOf(0.165 + (1 - 0.165) * 0.16, 0.165 + (1 - 0.165) * 0.16, 0.165 + (1 - 0.165) * 0.16);
    int runs = 0;
    bool inRun = false;
    for (int x = static_cast<int>(pill.x) + 44;
         x < static_cast<int>(pill.x + layout.primaryButtonWidth()); ++x) {
      const bool chipPixel = card.at(x, y).distance(fill) <= 6;
      // A run starts at each chip pixel that follows a non-chip pixel.
      runs += chipPixel && !inRun ? 1 : 0;
      inRun = chipPixel;
    }
    EXPECT_EQ(count, runs) << shortcut;
  }
}

TEST_F(PreviewTest, AlertCardsShowBadgeAndMascot) {
  const auto background = pixelOf(0.992, 0.973, 0.945);
  const std::pair<std::string, testing::Pixel> cases[] = {
      {"meetingOverrun", pixelOf(0.851, 0.541, 0.0)},
      {"summaryReady", pixelOf(0.431, 0.667, 0.824)},
  };
  for (const auto& [kind, badge] : cases) {
    const PngImage card = mustRender({{"MERVANE_TOAST_PREVIEW_KIND", kind}});
    // Badge: a capsule at (24, H - 50) of height 28; its left end lies before the icon.
    EXPECT_LE(card.at(30, 36).distance(badge), 2) << kind;
    int drawn = 0;
    // Samples every fourth pixel in a region 190 wide and 143 high at the card's bottom-right,
    // about 1,700 samples; more than 100 clearly off the background means a picture was drawn
    // there.
    for (int y = card.height() - 147; y < card.height() - 4; y += 4) {
      for (int x = card.width() - 196; x < card.width() - 6; x += 4) {
        drawn += card.at(x, y).distance(background) > 30 ? 1 : 0;
      }
    }
    EXPECT_GT(drawn, 100) << kind << ": the mascot picture is drawn";
  }
}

TEST_F(PreviewTest, TheDefaultSummarySubtitleIsDrawnWhole) {
  const std::string whole = "Your meeting notes are ready to review.";
  const Typesetter typesetter;
  MervaneAlertCardView layout(typesetter);
  layout.setFrame({0, 0, 460, 230});
  layout.apply(AlertCardKind::summaryReady, "Recording stopped", whole, "", nullptr);
  // The subtitle box is in bottom-left coordinates; rows 230 - maxY up to 230 - y are the same box
  // in image rows.
  const Rect box = layout.layout().subtitle;
  // Text pixels inside the subtitle's box: whatever differs clearly from the card background.
  const auto ink = [&](const PngImage& card) {
    const auto background = pixelOf(0.992, 0.973, 0.945);
    int count = 0;
    for (int y = static_cast<int>(230 - box.maxY()); y < static_cast<int>(230 - box.y); ++y) {
      for (int x = static_cast<int>(box.x); x < static_cast<int>(box.maxX()); ++x) {
        count += card.at(x, y).distance(background) > 40 ? 1 : 0;
      }
    }
    return count;
  };
  const auto summary = [&](std::optional<std::string> subtitle) {
    Variables variables{{"MERVANE_TOAST_PREVIEW_KIND", "summaryReady"}};
    if (subtitle) {
      variables.emplace("MERVANE_TOAST_PREVIEW_SUBTITLE", *subtitle);
    }
    return ink(mustRender(variables));
  };
  // The default subtitle holds as much ink as its two halves drawn each on their own, which fit
  // the column; a subtitle cut short with an ellipsis holds about a quarter less.
  const int drawn = summary(std::nullopt);
  const int halves = summary("Your meeting notes are ready to") + summary("review.");
  // A 3% tolerance absorbs differences in glyph edges between the three renders.
  EXPECT_NEAR(drawn, halves, halves * 0.03);
}

// With MERVANE_TOAST_UPDATE_REFERENCES set, each rendered picture overwrites its reference and the
// test is skipped instead of compared.
TEST_F(PreviewTest, MatchesTheReferencePictures) {
  const bool update = std::getenv("MERVANE_TOAST_UPDATE_REFERENCES") != nullptr;
  for (const std::string kind : {"meeting", "dropdown", "meetingOverrun", "summaryReady"}) {
    Variables variables{{"MERVANE_TOAST_PREVIEW_KIND", kind}};
    if (kind == "meeting") {
      variables.emplace("MERVANE_TOAST_PREVIEW_SHORTCUT", "⌘⇧J");
      variables.emplace("MERVANE_TOAST_PREVIEW_PRIMARY", "Join & Take Notes");
    } else if (kind == "meetingOverrun") {
      variables.emplace("MERVANE_TOAST_PREVIEW_DETAIL", "Ran 12 min over");
    }
    const auto image = render(variables, kind);
    ASSERT_TRUE(image) << kind;
    const std::string reference = MERVANE_TOAST_TESTDATA "/preview-" + kind + ".png";
    if (update) {
      std::filesystem::copy_file(folder_ / (kind + ".png"), reference,
                                 std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    const auto expected = PngImage::read(reference);
    ASSERT_TRUE(expected) << "missing reference " << reference;
    // Font rasterisation may differ slightly between library versions; layout changes do not
    // stay within this.
    EXPECT_LE(image->shareDifferent(*expected, 48), 0.01) << kind;
  }
  if (update) {
    GTEST_SKIP() << "reference pictures written";
  }
}

// Three failure paths each exit with 1: a path in a folder that does not exist, a dropdown of
// 1,000 rows too tall for a bitmap, and an unknown kind, which must also leave no file behind.
TEST_F(PreviewTest, FailuresExitWithOne) {
  const auto unwritable = mervane::testing::runProcess(
      {MERVANE_TOAST_PATH}, "", {{"MERVANE_TOAST_PREVIEW", "/no/such/folder/card.png"}});
  EXPECT_EQ(1, unwritable.exitCode);
  EXPECT_EQ("cannot write /no/such/folder/card.png\n", unwritable.err);

  std::string manyRows;
  for (int i = 0; i < 1000; ++i) {
    manyRows += "row|";
  }
  const auto tooTall =
      mervane::testing::runProcess({MERVANE_TOAST_PATH}, "",
                                   {{"MERVANE_TOAST_PREVIEW", (folder_ / "tall.png").string()},
                                    {"MERVANE_TOAST_PREVIEW_KIND", "dropdown"},
                                    {"MERVANE_TOAST_PREVIEW_ITEMS", manyRows}});
  EXPECT_EQ(1, tooTall.exitCode);
  EXPECT_EQ("no bitmap rep\n", tooTall.err);

  const auto unknown =
      mervane::testing::runProcess({MERVANE_TOAST_PATH}, "",
                                   {{"MERVANE_TOAST_PREVIEW", (folder_ / "x.png").string()},
                                    {"MERVANE_TOAST_PREVIEW_KIND", "banner"}});
  EXPECT_EQ(1, unknown.exitCode);
  EXPECT_NE(std::string::npos, unknown.err.find("banner"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "x.png"));
}

}  // namespace
}  // namespace mervane::toast
