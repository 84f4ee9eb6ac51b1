/*
 * Checks the command-line helpers. Number parsing must accept only a whole, unpadded decimal
 * number in range. An option's value is simply the argument after its first occurrence, whatever
 * that argument looks like.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace mervane::diarizer {
namespace {

TEST(CommandLineTest, NumbersParseStrictly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> integer;
    std::optional<double> floating;
  };
  // Each case gives the expected integer and double results for one text, with nullopt meaning the
  // parse fails. Fractions and exponents parse as doubles only. Padding, sign pairs, hex, inf, nan
  // and a dangling exponent fail both. One past INT64_MAX still parses as a double but overflows
  // the integer.
  const Case cases[] = {
      {"3", 3, 3.0},
      {"+3", 3, 3.0},
      {"-12", -12, -12.0},
      {"0.25", std::nullopt, 0.25},
      {"-1.5e-2", std::nullopt, -0.015},
      {".5", std::nullopt, 0.5},
      {"7x", std::nullopt, std::nullopt},
      {"x", std::nullopt, std::nullopt},
      {" 3", std::nullopt, std::nullopt},
      {"3 ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"+-3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.integer, parseInteger(c.text)) << c.text;
    EXPECT_EQ(c.floating, parseDouble(c.text)) << c.text;
  }
  EXPECT_EQ(0.1f, parseFloat("0.1"));

  // Too small for the type rounds towards zero like any other value; too large would be infinite.
  EXPECT_EQ(0.0f, parseFloat("1e-50"));
  // 1e-400 lies below the smallest double and comes back as 0. 1e-50 still fits a double but not a
  // float.
  EXPECT_EQ(0.0, parseDouble("1e-400"));
  EXPECT_EQ(1e-50, parseDouble("1e-50"));
  // 1e39 exceeds the largest float and -1e400 the largest double, so both are refused rather than
  // made infinite.
  EXPECT_FALSE(parseFloat("1e39"));
  EXPECT_FALSE(parseDouble("-1e400"));
}

TEST(CommandLineTest, FirstOccurrenceWinsAndValuesAreNeverCheckedAgainstOptionNames) {
  // "--input" takes "--stream" as its value, yet "--stream" still counts as a flag because it
  // appears. The second "--onset 0.9" is never looked at.
  const CommandLine commandLine(
      {"MervaneDiarizer", "--input", "--stream", "--onset", "0.7", "--onset", "0.9", "--embed"});
  EXPECT_EQ("--stream", commandLine.value("--input"));
  EXPECT_TRUE(commandLine.flag("--stream"));
  EXPECT_EQ(0.7f, commandLine.floatValue("--onset"));
  EXPECT_FALSE(commandLine.value("--embed"));  // last argument: no value
  EXPECT_TRUE(commandLine.flag("--embed"));
  EXPECT_FALSE(commandLine.value("--absent"));
  // Even the program name can be looked up as an option; its value is the next argument.
  EXPECT_EQ("--input", CommandLine({"MervaneDiarizer", "--input"}).value("MervaneDiarizer"));
}

}  // namespace
}  // namespace mervane::diarizer
