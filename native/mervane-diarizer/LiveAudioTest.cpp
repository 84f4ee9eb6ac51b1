#include "LiveAudio.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <numeric>
#include <vector>

namespace mervane::diarizer {
namespace {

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
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + offset / 4), received);
    EXPECT_EQ(offset % 4, framer.pendingBytes());
  }
}

TEST(LiveAudioTest, NonFiniteSamplesBecomeSilence) {
  LiveSampleFramer framer;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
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

}  // namespace
}  // namespace mervane::diarizer
