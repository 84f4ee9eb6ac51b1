/*
 * Checks JsonWriter output byte for byte through `encode`. It runs a building lambda on a fresh
 * writer and turns a dropped document into "<dropped>", so every outcome compares as a string. The
 * cases cover the shortest number forms at each precision, string escaping and UTF-8 repair, and
 * comma placement across nested objects and arrays. They also cover the conditions that drop a
 * document.
 */
#include "Common/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mervane {
namespace {

std::string encode(auto&& build) {
  JsonWriter writer;
  build(writer);
  return writer.finish().value_or("<dropped>");
}

TEST(JsonWriterTest, NumbersUseTheShortestFormOfTheirOwnPrecision) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  const Case cases[] = {
      {"0.1", shortestDecimal(0.1f)},
      {"0.10000000149011612", shortestDecimal(static_cast<double>(0.1f))},
      {"0.1", shortestDecimal(0.1)},
      {"0.35", shortestDecimal(0.35f)},
      {"1", shortestDecimal(1.0)},
      {"-2.5", shortestDecimal(-2.5f)},
      {"1e-07", shortestDecimal(1e-7)},
      {"16777216", shortestDecimal(16777216.0f)},
      {"", shortestDecimal(std::numeric_limits<double>::infinity())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.actual);
  }
  EXPECT_EQ("[0.1,0.1,9007199254740993,-4]", encode([](JsonWriter& w) {
              // 9007199254740993 is 2^53 + 1, which a double cannot hold, but integers go through
              // to_string, so the digits survive exactly. The int -4 goes through the int
              // overload.
              w.beginArray().value(0.1f).value(0.1).value(std::int64_t{9007199254740993}).value(-4);
              w.endArray();
            }));
}

TEST(JsonWriterTest, StringsEscapeSlashQuotesControlsAndRepairUtf8) {
  EXPECT_EQ(R"("nemotron\/low")", encode([](JsonWriter& w) { w.value("nemotron/low"); }));
  EXPECT_EQ(R"("a\"b\\c\n\t\u0001")", encode([](JsonWriter& w) { w.value("a\"b\\c\n\t\x01"); }));
  EXPECT_EQ("\"caf\xC3\xA9\"", encode([](JsonWriter& w) { w.value("caf\xC3\xA9"); }));
  EXPECT_EQ("\"x\xEF\xBF\xBDy\"", encode([](JsonWriter& w) { w.value("x\xC3y"); }));
  // Two bytes that do not form a valid sequence are each replaced, giving two replacement
  // characters.
  EXPECT_EQ("\"\xEF\xBF\xBD\xEF\xBF\xBD\"", encode([](JsonWriter& w) { w.value("\xED\xA0"); }));
}

TEST(JsonWriterTest, NestedMembersAreCommaSeparatedInWrittenOrder) {
  const std::string text = encode([](JsonWriter& w) {
    w.beginObject();
    w.key("ok").value(true);
    w.key("segments").beginArray();
    w.beginObject().key("speakerId").value("S1").key("startMs").value(0).endObject();
    // The empty object is the array's second element: it gets a comma before it and nothing
    // inside.
    w.beginObject().endObject();
    w.endArray();
    w.key("labels").beginArray().value("a").null().endArray();
    w.key("embeddings").beginObject().key("clip").value(std::vector<float>{0.5f, 1.0f});
    w.endObject();
    w.endObject();
  });
  EXPECT_EQ(R"({"ok":true,"segments":[{"speakerId":"S1","startMs":0},{}],"labels":["a",null],)"
            R"("embeddings":{"clip":[0.5,1]}})",
            text);
}

TEST(JsonWriterTest, NonFiniteNumbersOrUnbalancedNestingDropTheDocument) {
  EXPECT_EQ("<dropped>", encode([](JsonWriter& w) {
              w.beginObject().key("x").value(std::nanf("")).endObject();
            }));
  EXPECT_EQ("<dropped>", encode([](JsonWriter& w) {
              w.beginArray().value(-std::numeric_limits<double>::infinity()).endArray();
            }));
  // A key left without a value, or an array closed with none open, drops the document even though
  // every number was finite.
  EXPECT_EQ("<dropped>", encode([](JsonWriter& w) { w.beginObject().key("open"); }));
  EXPECT_EQ("<dropped>", encode([](JsonWriter& w) { w.endArray(); }));
}

}  // namespace
}  // namespace mervane
