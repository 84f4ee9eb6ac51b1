/*
 * Checks two things. The first is that optionFallbackNotes gives exactly one standard-error note
 * for each option value it does not recognise. The second is that usageText names the values each
 * naming option accepts. Each case lists only options, and notesFor turns them into a CommandLine.
 */
#include "OptionFallbacks.h"

#include <gtest/gtest.h>

namespace mervane::diarizer {
namespace {

std::vector<std::string> notesFor(std::vector<std::string> arguments) {
  // Puts a program name first so the list has the shape of argv, with the options after it.
  arguments.insert(arguments.begin(), "MervaneDiarizer");
  return optionFallbackNotes(CommandLine(arguments));
}

TEST(OptionFallbacksTest, EachUnrecognisedValueGetsOneLineNamingItAndTheDefault) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> notes;
  };
  // The first three cases give no notes: no options at all, recognised values in mixed letter
  // case, and "fast32-int8". Integer and number options word their notes differently.
  // "--num-speakers" is not used at all, while "--onset" leaves its default in force.
  const Case cases[] = {
      {{}, {}},
      {{"--engine", "LSEEND", "--preset", "Fast128", "--offline-engine", "VBX", "--variant",
        "CallHome", "--step", "5", "--offline-preset", "c128-split-w8a8", "--onset", "0.3"},
       {}},
      {{"--preset", "fast32-int8"}, {}},
      {{"--engine", "foo"},
       {"[diarizer] --engine \"foo\" is not recognised; using nemotron (nemotron, lseend, "
        "sortformer)"}},
      {{"--preset", "bogus", "--offline-preset", "huge"},
       {"[diarizer] --preset \"bogus\" is not recognised; using low",
        "[diarizer] --offline-preset \"huge\" is not recognised; using fast128"}},
      {{"--offline-engine", "VBX-typo"},
       {"[diarizer] --offline-engine \"VBX-typo\" is not recognised; using vbx (nemotron, vbx)"}},
      {{"--variant", "other", "--step", "7"},
       {"[diarizer] --variant \"other\" is not recognised; using dihard3",
        "[diarizer] --step \"7\" is not recognised; using 1 (100 ms; 1 to 5)"}},
      {{"--num-speakers", "two", "--onset", "abc"},
       {"[diarizer] --num-speakers \"two\" is not recognised; not an integer, so not used",
        "[diarizer] --onset \"abc\" is not recognised; not a number, so the default applies"}},
      // An option given last has no value, so nothing falls back.
      {{"--input", "a.wav", "--engine"}, {}},
  };
  for (const auto& c : cases) {
    // Printing the arguments names the case that failed, since the table has no case names.
    EXPECT_EQ(c.notes, notesFor(c.arguments)) << testing::PrintToString(c.arguments);
  }
}

TEST(OptionFallbacksTest, UsageListsTheValuesOfNamingOptions) {
  const auto usage = usageText();
  for (const char* value :
       {"nemotron|lseend|sortformer", "ami|callhome|dihard2|dihard3", "c128-split-w8a8", "fast128",
        "nemotron|vbx", "--num-speakers", "--rttm FILE"}) {
    // Each fragment only has to appear somewhere in the text; find returns npos when it is
    // missing.
    EXPECT_NE(std::string::npos, usage.find(value)) << value;
  }
}

}  // namespace
}  // namespace mervane::diarizer
