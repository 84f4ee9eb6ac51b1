// Reading millisecond ranges of a recording: a 16-bit WAV file in place, or the decoded
// recording that the offline mode shares between its readers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Diarizer/Extraction/Testing/VoiceprintTestNetwork.h"
#include "VoxtrelAudio/Shared/AudioSourceFactory.h"
#include "WavRecording.h"

namespace mervane::diarizer {
namespace {

// Writes 100 ms of 16 kHz audio, 1600 samples, in which every value encodes its own index. This
// lets any read be checked sample by sample against valueAt.
class WavRecordingTest : public ::testing::Test {
 protected:
  WavRecordingTest() {
    // 100 ms: sample i holds (i − 800) ÷ 32768, so values tell their position.
    samples.resize(1600);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Every value is an integer over 32768, so a 16-bit write followed by a read can be compared
      // exactly.
      samples[i] = (static_cast<float>(i) - 800.0f) / 32768.0f;
    }
    voxtrel::testing::writeWav16(folder.path() / "r.wav", samples);
  }

  std::string bytesOf(const std::filesystem::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // r.wav with `replacement` over its bytes from `at`.
  std::filesystem::path patched(const std::string& name, std::size_t at,
                                const std::string& replacement) const {
    auto bytes = bytesOf(folder.path() / "r.wav");
    // Replacing exactly replacement.size() bytes keeps the copy the same length as r.wav.
    bytes.replace(at, replacement.size(), replacement);
    const auto file = folder.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  static float valueAt(std::int64_t index) {
    // Uses the same formula as the constructor, indexed by absolute sample position.
    return (static_cast<float>(index) - 800.0f) / 32768.0f;
  }

  mervane::testing::ScratchFolder folder;
  std::vector<float> samples;
};

TEST_F(WavRecordingTest, RangesMapToSamplesAtSixteenPerMillisecondFromEitherRecording) {
  struct Case {
    const char* name;
    std::int64_t startMs;
    std::int64_t endMs;
    std::optional<std::int64_t> limit;
    std::int64_t firstIndex;
    std::size_t count;
  };
  // Traces: "inside" reads 10 to 30 ms, which is samples 160 onward, 320 of them. "The file ends
  // early" starts at 90 × 16 = 1440 and gets only 1600 − 1440 = 160. "Capped by the limit" asks
  // for 80 × 16 = 1280 and gets 100. "Far beyond" relies on the clamp to 2^53 to avoid overflow.
  // firstIndex is not read when the count is 0.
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
  const SampleSourceRecording decoded(std::make_shared<voxtrel::ArrayAudioSampleSource>(samples));
  // The same table runs against both the in-place WAV reader and the decoded source, so the two
  // must agree.
  for (const Recording* recording :
       {static_cast<const Recording*>(&wav), static_cast<const Recording*>(&decoded)}) {
    for (const auto& c : cases) {
      const auto read = recording->readSamples(c.startMs, c.endMs, c.limit);
      ASSERT_EQ(c.count, read.size()) << c.name;
      for (std::size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(valueAt(c.firstIndex + static_cast<std::int64_t>(i)), read[i]) << c.name;
      }
    }
  }
}

TEST_F(WavRecordingTest, OnlyTheVoiceprintFormatIsTakenInPlace) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    bool expected;
  };
  // The offsets follow the 44-byte canonical WAV header. Byte 0 is the RIFF tag, 20 the format
  // code, 22 the channel count, 24 the sample rate, 34 the bits per sample, 36 the data chunk tag
  // and 40 the data size.
  const Case cases[] = {
      {"as written", folder.path() / "r.wav", true},
      // Recorders that stream often leave the sizes unset.
      {"sizes unset", patched("sizes.wav", 40, std::string(4, '\xff')), true},
      {"stereo", patched("stereo.wav", 22, std::string("\x02", 1)), false},
      {"48 kHz", patched("rate.wav", 24, std::string("\x80\xbb\x00\x00", 4)), false},
      {"float samples", patched("float.wav", 20, std::string("\x03", 1)), false},
      {"8-bit samples", patched("byte.wav", 34, std::string("\x08", 1)), false},
      {"another chunk first", patched("list.wav", 36, "LIST"), false},
      {"not RIFF", patched("rifx.wav", 0, "RIFX"), false},
      {"random bytes", patched("noise.wav", 0, std::string(44, '\x5a')), false},
      {"a directory", folder.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, WavRecording(c.file).hasVoiceprintFormat());
  }
  // Tags that recorders add between the format and the samples (an odd size is padded).
  const auto plain = bytesOf(folder.path() / "r.wav");
  const auto tagged = folder.path() / "tagged.wav";
  // Inserts a LIST chunk at byte 36 with a 5-byte body. The odd size needs one pad byte, so the
  // chunk is 8 + 5 + 1 = 14 bytes. The reader has to skip it to find the data chunk.
  std::ofstream(tagged, std::ios::binary)
      << plain.substr(0, 36) << std::string("LIST\x05\0\0\0INFOx\0", 14) << plain.substr(36);
  const WavRecording withTags(tagged);
  EXPECT_TRUE(withTags.hasVoiceprintFormat());
  // Reading 0 to 100 ms of the tagged copy must give the same 1600 samples as the plain file.
  EXPECT_EQ(WavRecording(folder.path() / "r.wav").readSamples(0, 100),
            withTags.readSamples(0, 100));
  std::ofstream(folder.path() / "short.wav", std::ios::binary)
      << bytesOf(folder.path() / "r.wav").substr(0, 43);
  EXPECT_FALSE(WavRecording(folder.path() / "short.wav").hasVoiceprintFormat());
  // A pipe cannot be read at a position, so no span of it could be.
  const auto fifo = folder.path() / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::ofstream keepOpen;
  // Opening a FIFO for reading waits until a writer opens it. The writer thread opens the other
  // end so that constructing WavRecording can return.
  std::thread writer([&] { keepOpen.open(fifo, std::ios::binary); });
  const WavRecording pipe(fifo);
  writer.join();
  EXPECT_FALSE(pipe.hasVoiceprintFormat());
}

TEST_F(WavRecordingTest, TheDecodedRecordingHoldsTheSamplesAWavFileHoldsInPlace) {
  // A 16 kHz 16-bit file decodes to exactly the values read in place.
  const SampleSourceRecording decoded(voxtrel::AudioSourceFactory(folder.path())
                                          .makeSampleSource(folder.path() / "r.wav", 16000)
                                          .source);
  EXPECT_EQ(WavRecording(folder.path() / "r.wav").readSamples(0, 100), decoded.readSamples(0, 100));

  // The same samples declared at 8 kHz: 200 ms whose every sample is heard twice.
  const auto slow = patched("slow.wav", 24, std::string("\x40\x1f\x00\x00\x80\x3e\x00\x00", 8));
  const SampleSourceRecording resampled(
      voxtrel::AudioSourceFactory(folder.path()).makeSampleSource(slow, 16000).source);
  const auto read = resampled.readSamples(0, 200);
  // The tolerance of 2 allows the resampler to give a sample or so more or fewer at the edges.
  ASSERT_NEAR(3200.0, static_cast<double>(read.size()), 2.0);
  // Sample i of the source sits at 2i.
  for (const std::size_t i : {100u, 250u, 900u, 1300u}) {
    // The 2e-3 tolerance allows for interpolation, since resampled values are not exact copies.
    EXPECT_NEAR(samples[i], read[2 * i], 2e-3f) << i;
  }
}

TEST_F(WavRecordingTest, FullScaleValuesAreDividedBy32768) {
  voxtrel::testing::writeWav16(folder.path() / "edges.wav", std::vector<float>{-1.0f, 0.5f, 2.0f});
  // Per the expected values, -1 and 0.5 read back exactly and 2.0 comes back as the largest 16-bit
  // value, 32767/32768. The 1 ms asked for is 16 samples, but the file holds only 3.
  EXPECT_EQ((std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f}),
            WavRecording(folder.path() / "edges.wav").readSamples(0, 1));
}

TEST_F(WavRecordingTest, OpeningAndReadingFailuresAreErrors) {
  // Opening a missing file throws in the constructor.
  EXPECT_THROW(WavRecording(folder.path() / "missing.wav"), std::system_error);
  const WavRecording directory(folder.path());
  // A directory can be constructed, but reading from it throws.
  EXPECT_THROW(directory.readSamples(0, 10), std::system_error);
}

}  // namespace
}  // namespace mervane::diarizer
