/*
 * Tests command decoding, audio decoding and trimming with table-driven cases.
 */
#include "IncomingCommand.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Common/Base64.h"

namespace {

using mervane::speech::decodeAudio;
using mervane::speech::decodeCommand;
using mervane::speech::IncomingCommand;
using mervane::speech::trimmed;

// Builds the expected command in field order, with the optional members left empty by default.
IncomingCommand command(std::string type, std::optional<std::string> audio = std::nullopt,
                        std::optional<double> sampleRate = std::nullopt) {
  return IncomingCommand{std::move(type), std::move(audio), sampleRate};
}

TEST(IncomingCommandTest, DecodesCommandsAndRejectsWrongTypes) {
  struct Case {
    std::string_view line;
    std::optional<IncomingCommand> expected;
  };
  // Key order does not matter, null and unknown keys are ignored, and an empty type is accepted. A
  // missing, null or non-string type, a wrongly typed audio or rate, a non-object, trailing text
  // and an invalid UTF-8 byte are all rejected.
  const Case cases[] = {
      {R"({"type":"start-stream"})", command("start-stream")},
      {R"({"sampleRate":16000,"type":"append-audio","audioBase64":"AAAA"})",
       command("append-audio", "AAAA", 16000.0)},
      {R"({"type":"append-audio","sampleRate":4.41e4})", command("append-audio", {}, 44100.0)},
      {R"({"type":"x","audioBase64":null,"sampleRate":null,"extra":{"a":[1]}})", command("x")},
      {R"({"type":""})", command("")},
      {R"({})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"type":["start-stream"]})", std::nullopt},
      {R"({"type":"append-audio","audioBase64":false})", std::nullopt},
      {R"({"type":"append-audio","sampleRate":"48000"})", std::nullopt},
      {R"({"type":"append-audio","sampleRate":true})", std::nullopt},
      {R"("start-stream")", std::nullopt},
      {R"({"type":"start-stream"} trailing)", std::nullopt},
      {"{\"type\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, decodeCommand(c.line)) << c.line;
  }
}

TEST(IncomingCommandTest, AudioIsWholeLittleEndianFloatSamples) {
  const float samples[] = {0.5f, -1.25f};
  // Two samples are followed by three spare bytes, the first of them 0x7f, so counts above 8
  // append a partial sample that must be ignored.
  std::uint8_t bytes[sizeof samples + 3] = {};
  std::memcpy(bytes, samples, sizeof samples);
  bytes[sizeof samples] = 0x7f;

  struct Case {
    std::size_t byteCount;
    std::optional<std::vector<float>> expected;
  };
  // 0 and 3 bytes hold no whole sample; 7 and 11 bytes end in a partial sample that is dropped.
  const Case cases[] = {
      {0, std::nullopt},
      {3, std::nullopt},
      {4, std::vector<float>{0.5f}},
      {7, std::vector<float>{0.5f}},
      {8, std::vector<float>{0.5f, -1.25f}},
      {11, std::vector<float>{0.5f, -1.25f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, decodeAudio(mervane::encodeBase64(bytes, c.byteCount))) << c.byteCount;
  }
  // 1.0f is 00 00 80 3f in little-endian order.
  EXPECT_EQ(std::vector<float>{1.0f}, decodeAudio("AACAPw=="));
  // Strict base64: missing padding is rejected.
  EXPECT_EQ(std::nullopt, decodeAudio("AACAPw"));
  // Strict base64: an embedded space is rejected.
  EXPECT_EQ(std::nullopt, decodeAudio("AACA Pw=="));
}

TEST(IncomingCommandTest, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
  // Every kind of white space in `kSpace` is stripped from both ends, while the inner space stays.
  EXPECT_EQ("a b", trimmed(" \t\r\n a b \r\n\v\f"));
  EXPECT_EQ("", trimmed(" \t\r\n"));
  EXPECT_EQ("x", trimmed("x"));
}

}  // namespace
