// Reading millisecond ranges of a 16-bit WAV recording.

#include "WavRecording.h"

#include <gtest/gtest.h>

#include <system_error>

#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"

namespace mervane::diarizer {
namespace {

class WavRecordingTest : public ::testing::Test {
 protected:
  WavRecordingTest() {
    // 100 ms: sample i holds (i − 800) ÷ 32768, so values tell their position.
    std::vector<float> samples(1600);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = (static_cast<float>(i) - 800.0f) / 32768.0f;
    }
    voxtrel::testing::writeWav16(folder.path() / "r.wav", samples);
  }

  // Uses the same formula as the constructor, so a read sample can be compared with the value
  // written at its index.
  static float valueAt(std::int64_t index) {
    return (static_cast<float>(index) - 800.0f) / 32768.0f;
  }

  mervane::testing::ScratchFolder folder;
};

TEST_F(WavRecordingTest, RangesMapToSamplesAtSixteenPerMillisecond) {
  struct Case {
    const char* name;
    std::int64_t startMs;
    std::int64_t endMs;
    std::optional<std::int64_t> limit;
    std::int64_t firstIndex;
    std::size_t count;
  };
  // At 16 samples per millisecond, 10–30 ms starts at index 160 and spans 320 samples. The file
  // ends at sample 1600, so 90–500 ms yields indices 1440–1599, which is 160 samples. The limit
  // caps the count, so 10–90 ms with a limit of 100 gives 100 samples instead of 1280. firstIndex
  // is unused when count is 0.
  const Case cases[] = {
      {"the first millisecond", 0, 1, std::nullopt, 0, 16},
      {"inside", 10, 30, std::nullopt, 160, 320},
      {"a negative start counts from 0", -50, 10, std::nullopt, 0, 160},
      {"capped by the limit", 10, 90, 100, 160, 100},
      {"the file ends early", 90, 500, std::nullopt, 1440, 160},
      {"past the end", 200, 300, std::nullopt, 0, 0},
      {"an empty range", 40, 40, std::nullopt, 0, 0},
      {"ends before it starts", 40, 20, std::nullopt, 0, 0},
      {"a limit of 0", 10, 90, 0, 0, 0},
      {"far beyond any file", std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max(),
       std::nullopt, 0, 0},
  };
  const WavRecording wav(folder.path() / "r.wav");
  for (const auto& c : cases) {
    const auto samples = wav.readSamples(c.startMs, c.endMs, c.limit);
    ASSERT_EQ(c.count, samples.size()) << c.name;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(valueAt(c.firstIndex + static_cast<std::int64_t>(i)), samples[i]) << c.name;
    }
  }
}

TEST_F(WavRecordingTest, FullScaleValuesAreDividedBy32768) {
  voxtrel::testing::writeWav16(folder.path() / "edges.wav", std::vector<float>{-1.0f, 0.5f, 2.0f});
  // One millisecond asks for 16 samples, but the file holds only 3, so the read stops at its end.
  const auto samples = WavRecording(folder.path() / "edges.wav").readSamples(0, 1);
  // The expected 32767 ÷ 32768 shows that the out-of-range 2.0 comes back as the largest 16-bit
  // value.
  EXPECT_EQ((std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f}), samples);
}

TEST_F(WavRecordingTest, OpeningAndReadingFailuresAreErrors) {
  EXPECT_THROW(WavRecording(folder.path() / "missing.wav"), std::system_error);
  // A directory opens read-only without error but cannot be read, so this failure comes from the
  // read, not from the constructor.
  const WavRecording directory(folder.path());
  EXPECT_THROW(directory.readSamples(0, 10), std::system_error);
}

}  // namespace
}  // namespace mervane::diarizer
