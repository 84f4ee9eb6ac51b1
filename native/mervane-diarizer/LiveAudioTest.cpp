/*
 * Exercises the live audio pieces through their public calls. The framer gets float bytes cut at
 * arbitrary points and non-finite values. The ring gets blocks of various sizes against small and
 * default capacities. The format check gets int16 and float inputs fed in 3000-byte writes.
 */
#include "LiveAudio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace mervane::diarizer {
namespace {

// Encodes each float low byte first, the order the framer decodes.
std::vector<std::byte> littleEndian(const std::vector<float>& samples) {
  std::vector<std::byte> bytes;
  for (float sample : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xff));
  }
  return bytes;
}

TEST(LiveAudioTest, WritesCutAnywhereGiveEverySampleOnceInOrder) {
  const std::vector<float> samples{0.25f, -0.5f, 1.0f, -1.0f, 0.125f};
  const auto bytes = littleEndian(samples);
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::size_t> samplesAfterEach;
  };
  // Each case lists write sizes and the samples each write completes. For "3, 9, 8", the first 3
  // bytes give none, 12 bytes in total give 3 samples, and 20 give the last 2.
  const Case cases[] = {
      {"6 then 2 bytes", {6, 2}, {1, 1}},
      {"byte by byte", std::vector<std::size_t>(8, 1), {0, 0, 0, 1, 0, 0, 0, 1}},
      {"all at once", {20}, {5}},
      {"3, 9, 8", {3, 9, 8}, {0, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSampleFramer framer;
    std::vector<float> received;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const auto out = framer.push(std::span(bytes).subspan(offset, c.writes[i]));
      offset += c.writes[i];
      EXPECT_EQ(c.samplesAfterEach[i], out.size());
      received.insert(received.end(), out.begin(), out.end());
    }
    // Only the whole samples covered by the bytes written are expected, in order, with the
    // leftover bytes still pending.
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + offset / 4), received);
    EXPECT_EQ(offset % 4, framer.pendingBytes());
  }
}

TEST(LiveAudioTest, NonFiniteSamplesBecomeSilence) {
  LiveSampleFramer framer;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and both infinities all become zero, while finite neighbours pass unchanged.
  const auto out = framer.push(littleEndian({0.5f, nan, inf, -inf, -0.5f}));
  EXPECT_EQ((std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.5f}),
            std::vector<float>(out.begin(), out.end()));
}

std::vector<float> held(const LiveAudioRing& ring) {
  return std::vector<float>(ring.samples().begin(), ring.samples().end());
}

TEST(LiveAudioTest, RingKeepsTheLastThirtySecondsAndCountsTheDropped) {
  LiveAudioRing ring;
  std::vector<float> second(16000);
  for (int s = 0; s < 40; ++s) {
    std::iota(second.begin(), second.end(), static_cast<float>(s * 16000));
    ring.append(second);
  }
  // Forty one-second blocks are 640000 samples. The default 480000 are kept, so 160000 were
  // dropped, and the first held value equals its absolute index.
  EXPECT_EQ(480000, ring.size());
  EXPECT_EQ(160000, ring.droppedSamples());
  // Position plus dropped count is the absolute index.
  EXPECT_EQ(160000.0f, ring.samples().front());
  EXPECT_EQ(639999.0f, ring.samples().back());
}

TEST(LiveAudioTest, RingHoldsTheNewestSamplesWhateverTheBlockSizes) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> blocks;
    std::vector<float> held;
    std::int64_t dropped;
  };
  // With capacity 4 and nine single samples, the front is compacted when sample 8 makes start
  // reach 4. Sample 9 then drops one more, so 6 to 9 are held and 5 dropped. A 4-sample block
  // after one held sample drops just that sample.
  const Case cases[] = {
      {"under capacity", {{1, 2}, {3}}, {1, 2, 3}, 0},
      {"block larger than the ring", {{1, 2}, {3, 4, 5, 6, 7}}, {4, 5, 6, 7}, 3},
      {"single samples past the dead-front cut",
       {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}},
       {6, 7, 8, 9},
       5},
      {"block of exactly the capacity", {{1}, {2, 3, 4, 5}}, {2, 3, 4, 5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveAudioRing ring(4);
    for (const auto& block : c.blocks)
      ring.append(block);
    EXPECT_EQ(c.held, held(ring));
    EXPECT_EQ(c.dropped, ring.droppedSamples());
  }
}

// A 220 Hz tone at `level` of full scale, as 16-bit little-endian integers at 16 kHz.
std::vector<std::byte> int16Tone(double level, double seconds) {
  std::vector<std::byte> bytes;
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
    const auto value =
        static_cast<std::int16_t>(level * 32767 * std::sin(i * 2 * M_PI * 220 / 16000));
    const auto bits = static_cast<std::uint16_t>(value);
    bytes.push_back(static_cast<std::byte>(bits & 0xff));
    bytes.push_back(static_cast<std::byte>(bits >> 8));
  }
  return bytes;
}

std::vector<float> floatTone(std::size_t count, float amplitude) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = amplitude * static_cast<float>(std::sin(i * 2 * M_PI * 220 / 16000));
  return samples;
}

TEST(LiveAudioTest, SixteenBitIntegersAreToldApartFromFloatsOnceInTheFirstSecond) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    bool integers;
  };
  // Two seconds' worth of float samples in each, so that the second shows the verdict is given
  // only once (a float takes the bytes of two 16-bit samples).
  std::vector<float> quietPositive(32000);
  // These bit patterns have a zero exponent field, so every float is a positive denormal and the
  // denormal rule alone must flag them.
  for (std::size_t i = 0; i < quietPositive.size(); ++i)
    quietPositive[i] = std::bit_cast<float>(static_cast<std::uint32_t>(0x00400000 + i));
  // The 1.9-second int16 case is 60800 bytes, only 15200 floats, short of the 16000-sample window,
  // so no verdict is given. Amplitude 30 stays under the wild magnitude of 1000.
  const Case cases[] = {
      {"loud int16 tone", int16Tone(0.5, 4), true},
      {"quiet int16 tone", int16Tone(0.003, 4), true},
      {"denormal floats (quiet positive int16 pairs)", littleEndian(quietPositive), true},
      {"float tone", littleEndian(floatTone(32000, 0.5f)), false},
      {"slightly clipped float tone", littleEndian(floatTone(32000, 1.5f)), false},
      {"loud float noise of amplitude 30", littleEndian(floatTone(32000, 30.0f)), false},
      {"float silence", littleEndian(std::vector<float>(32000)), false},
      {"input shorter than the first second", int16Tone(0.5, 1.9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSampleFramer framer;
    int warnings = 0;
    // Polling after every 3000-byte push would count a verdict handed out more than once.
    for (std::size_t at = 0; at < c.bytes.size(); at += 3000) {
      framer.push(std::span(c.bytes).subspan(at, std::min<std::size_t>(3000, c.bytes.size() - at)));
      warnings += framer.takeIntegerWarning() ? 1 : 0;
    }
    EXPECT_EQ(c.integers ? 1 : 0, warnings);
  }
}

}  // namespace
}  // namespace mervane::diarizer
