/*
 * Checks that LSEENDMetadata reads every field from its snake-case key and survives an
 * encode/decode round trip. It also checks that the derived sizes follow their formulas and that
 * each unusable config throws initializationFailed with a message naming the problem. Each test
 * starts from kConfig and changes either its JSON text or its decoded fields. The last test pins
 * LSEENDError's description and case texts.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDMetadata.h"

#include <gtest/gtest.h>

#include <string>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"

namespace voxtrel {
namespace {

// Every field a distinct value, under the keys the published models use.
const std::string kConfig = R"({
  "chunk_size": 1, "frame_duration_seconds": 0.1, "max_speakers": 7, "sample_rate": 8000,
  "max_nspks": 8, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 7,
  "subsampling": 10, "conv_delay": 9, "n_units": 256, "n_heads": 4, "enc_n_layers": 5,
  "dec_n_layers": 2, "conv_kernel_size": 15, "some_newer_key": "ignored"})";

// Every field holds a distinct value, so a field read from the wrong key shows up as a mismatch
// here. The extra key some_newer_key in kConfig also shows that unknown keys do not make decode
// fail.
TEST(LSEENDMetadataTest, DecodesEveryFieldFromItsSnakeCaseKey) {
  const auto m = LSEENDMetadata::decode(kConfig);
  EXPECT_EQ(1, m.chunkSize);
  EXPECT_FLOAT_EQ(0.1f, m.frameDurationSeconds);
  EXPECT_EQ(7, m.maxSpeakers);
  EXPECT_EQ(8000, m.sampleRate);
  EXPECT_EQ(8, m.maxNspks);
  EXPECT_EQ(80, m.hopLength);
  EXPECT_EQ(200, m.winLength);
  EXPECT_EQ(23, m.nMels);
  EXPECT_EQ(7, m.contextSize);
  EXPECT_EQ(10, m.subsampling);
  EXPECT_EQ(9, m.convDelay);
  EXPECT_EQ(256, m.nUnits);
  EXPECT_EQ(4, m.nHeads);
  EXPECT_EQ(5, m.encNLayers);
  EXPECT_EQ(2, m.decNLayers);
  EXPECT_EQ(15, m.convKernelSize);
  // The defaulted operator== compares frameDurationSeconds exactly, so encode must write the float
  // in a form that decodes back to the same value.
  EXPECT_EQ(m, LSEENDMetadata::decode(m.encode()));
}

// Worked cases: chunk 5, subsampling 10 and context 7 give (5 − 1) × 10 + 2 × 7 + 1 = 55 mel
// frames. A 256-sample window is already a power of two, so nFFT stays 256, while 257 rounds up to
// 512. 256 units over 4 heads give head dimension 64.
TEST(LSEENDMetadataTest, DerivedSizes) {
  struct Case {
    int chunk, subsampling, context, window, units, heads;
    int melFrames, nFFT, headDim;
  };
  for (const Case& c :
       {Case{1, 10, 7, 200, 256, 4, 15, 256, 64}, Case{5, 10, 7, 200, 256, 4, 55, 256, 64},
        Case{4, 4, 5, 400, 6, 3, 23, 512, 2}, Case{2, 1, 0, 256, 8, 8, 2, 256, 1},
        Case{1, 1, 0, 257, 8, 2, 1, 512, 4}}) {
    // Only the six fields the derived sizes read are overridden, and they are assigned after
    // decode, so the checks decode applies never see them.
    auto m = LSEENDMetadata::decode(kConfig);
    m.chunkSize = c.chunk;
    m.subsampling = c.subsampling;
    m.contextSize = c.context;
    m.winLength = c.window;
    m.nUnits = c.units;
    m.nHeads = c.heads;
    EXPECT_EQ(c.melFrames, m.melFrames()) << c.chunk << " " << c.subsampling << " " << c.context;
    EXPECT_EQ(c.nFFT, m.nFFT()) << c.window;
    EXPECT_EQ(c.headDim, m.headDim()) << c.units << "/" << c.heads;
  }
}

TEST(LSEENDMetadataTest, UnusableConfigsNameTheProblem) {
  const auto replaced = [](const std::string& from, const std::string& to) {
    std::string text = kConfig;
    // Each `from` must occur verbatim in kConfig, spacing included; otherwise find returns npos
    // and replace throws std::out_of_range.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string json;
    std::string description;
  } cases[] = {
      {replaced(R"("conv_delay": 9, )", ""), R"(key "conv_delay" is missing)"},
      {replaced(R"("frame_duration_seconds": 0.1)", R"("duration": 0.1)"),
       R"(key "frame_duration_seconds" is missing)"},
      {replaced(R"("n_mels": 23)", R"("n_mels": "23")"), R"(key "n_mels" is not an integer)"},
      {replaced(R"("n_mels": 23)", R"("n_mels": 23.5)"), R"(key "n_mels" is not an integer)"},
      {replaced(R"("frame_duration_seconds": 0.1)", R"("frame_duration_seconds": "0.1")"),
       R"(key "frame_duration_seconds" is not a number)"},
      {"[1, 2]", "not a JSON object"},
      {"{not json", "not a JSON object"},
      {replaced(R"("hop_length": 80)", R"("hop_length": 0)"),
       "hop_length must be at least 1, got 0"},
      {replaced(R"("context_size": 7)", R"("context_size": -1)"),
       "context_size must be at least 0, got -1"},
      {replaced(R"("frame_duration_seconds": 0.1)", R"("frame_duration_seconds": 0)"),
       "frame_duration_seconds must be positive"},
      {replaced(R"("n_heads": 4)", R"("n_heads": 3)"),
       "n_units (256) is not a multiple of n_heads (3)"},
      {replaced(R"("context_size": 7)", R"("context_size": 4)"),
       "2 × context_size + 1 must cover subsampling"},
      {replaced(R"("hop_length": 80)", R"("hop_length": 300)"),
       "hop_length and win_length must fit the FFT of the window"},
  };
  // Worked causes: with context 4, 2 × 4 + 1 = 9 mel frames fall short of subsampling 10; hop 300
  // exceeds the 256-point FFT of a 200-sample window; 256 % 3 ≠ 0. Only LSEENDError is caught, so
  // any other exception escapes and fails the test.
  for (const auto& c : cases) {
    try {
      LSEENDMetadata::decode(c.json);
      ADD_FAILURE() << "decoded: " << c.json;
    } catch (const LSEENDError& error) {
      EXPECT_EQ(LSEENDErrorCase::initializationFailed, error.code());
      // Every message carries the same prefix, and what() must match it in full.
      EXPECT_EQ("Invalid `config` in model metadata: " + c.description, error.what());
    }
  }
}

// what() returns the given description verbatim, except for notInitialized, whose text is fixed.
// caseText names the case and, for cases built with a description, quotes it in parentheses.
TEST(LSEENDErrorTest, DescriptionsAndCaseTexts) {
  EXPECT_EQ(std::string("HF download failed"),
            LSEENDError::initializationFailed("HF download failed").what());
  EXPECT_EQ(std::string("bad probs"), LSEENDError::inferenceFailed("bad probs").what());
  EXPECT_EQ(std::string("Input size mismatch: new=3 expected=4"),
            LSEENDError::invalidInputSize("Input size mismatch: new=3 expected=4").what());
  EXPECT_EQ(std::string("LS-EEND diarizer not initialized. Call initialize() first."),
            LSEENDError::notInitialized().what());
  EXPECT_EQ("inferenceFailed(\"bad probs\")", LSEENDError::inferenceFailed("bad probs").caseText());
  EXPECT_EQ("notInitialized", LSEENDError::notInitialized().caseText());
}

}  // namespace
}  // namespace voxtrel
