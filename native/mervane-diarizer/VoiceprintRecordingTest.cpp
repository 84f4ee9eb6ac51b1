// The recording offline voiceprints read: WAV files of the expected form in place, anything else
// decoded to it first.

#include "VoiceprintRecording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"

namespace mervane::diarizer {
namespace {

std::string bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

class VoiceprintRecordingTest : public ::testing::Test {
 protected:
  VoiceprintRecordingTest() {
    // 1 s whose sample i holds (i mod 1000 − 500) ÷ 32768.
    samples.resize(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = (static_cast<float>(i % 1000) - 500.0f) / 32768.0f;
    }
    voiceprintWav = folder.path() / "r.wav";
    writeVoiceprintWav(voiceprintWav, samples);
  }

  // The written file with `replacement` over its bytes from `at`.
  std::filesystem::path patched(const std::string& name, std::size_t at,
                                const std::string& replacement) const {
    auto bytes = bytesOf(voiceprintWav);
    bytes.replace(at, replacement.size(), replacement);
    const auto file = folder.path() / name;
    writeBytes(file, bytes);
    return file;
  }

  mervane::testing::ScratchFolder folder;
  std::vector<float> samples;
  std::filesystem::path voiceprintWav;
};

TEST_F(VoiceprintRecordingTest, WrittenFilesMatchTheRecordingFormatByteForByte) {
  const auto reference = folder.path() / "reference.wav";
  voxtrel::testing::writeWav16(reference, samples);
  EXPECT_EQ(bytesOf(reference), bytesOf(voiceprintWav));
  EXPECT_TRUE(isVoiceprintWav(voiceprintWav));
}

TEST_F(VoiceprintRecordingTest, OnlyTheExpectedHeaderIsReadInPlace) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    bool expected;
  };
  const Case cases[] = {
      {"as written", voiceprintWav, true},
      // Recorders that stream often leave the sizes unset.
      {"sizes unset", patched("sizes.wav", 40, std::string(4, '\xff')), true},
      {"stereo", patched("stereo.wav", 22, std::string("\x02", 1)), false},
      {"44.1 kHz", patched("rate.wav", 24, std::string("\x44\xac\x00\x00", 4)), false},
      {"float samples", patched("float.wav", 20, std::string("\x03", 1)), false},
      {"another chunk first", patched("list.wav", 36, "LIST"), false},
      {"not RIFF", patched("rifx.wav", 0, "RIFX"), false},
      {"missing", folder.path() / "missing.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, isVoiceprintWav(c.file));
  }
  writeBytes(folder.path() / "short.wav", bytesOf(voiceprintWav).substr(0, 43));
  EXPECT_FALSE(isVoiceprintWav(folder.path() / "short.wav"));
}

TEST_F(VoiceprintRecordingTest, OtherAudioIsDecodedToSixteenKilohertzFirst) {
  // The same samples declared at 8 kHz: two seconds whose every sample is heard twice.
  const auto slow = patched("slow.wav", 24, std::string("\x40\x1f\x00\x00\x80\x3e\x00\x00", 8));
  const VoiceprintRecording decoded(slow);
  const auto read = decoded.wav().readSamples(0, 2000);
  ASSERT_EQ(32000u, read.size());
  // Away from the pattern's jumps, sample i of the source sits at 2i.
  for (const std::size_t i : {100u, 250u, 1300u, 9700u, 15200u}) {
    EXPECT_NEAR(samples[i], read[2 * i], 2e-3f) << i;
  }

  const VoiceprintRecording inPlace(voiceprintWav);
  EXPECT_EQ(samples, inPlace.wav().readSamples(0, 1000));
}

TEST_F(VoiceprintRecordingTest, AFileNothingDecodesIsRefused) {
  writeBytes(folder.path() / "notes.txt", "not audio");
  EXPECT_ANY_THROW(VoiceprintRecording(folder.path() / "notes.txt"));
}

}  // namespace
}  // namespace mervane::diarizer
