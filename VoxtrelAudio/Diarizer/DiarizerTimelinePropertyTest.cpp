// Chunking must not change what a timeline finalizes: the same predictions fed in chunks of
// random sizes (with look-ahead that later chunks replace) and then finalized give the same
// finalized segments as one chunk, and no segment ever ends before it starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

namespace voxtrel {
namespace {

using Key = std::tuple<int, std::int64_t, std::int64_t, bool, float>;

// Activity is compared with exact float equality, so chunking must not change a segment's computed
// activity at all, only its slot and bounds.
Key keyOf(const DiarizerSegment& segment) {
  return {segment.speakerIndex, segment.startFrame, segment.endFrame, segment.isFinalized,
          segment.activity};
}

std::vector<Key> keysOf(const std::vector<DiarizerSegment>& segments) {
  std::vector<Key> keys;
  for (const auto& segment : segments) {
    keys.push_back(keyOf(segment));
  }
  return keys;
}

// Sorted because the whole run reports everything from one update, listed slot by slot, while the
// chunked run concatenates several updates, whose order across slots differs.
std::vector<Key> sortedKeys(const std::vector<DiarizerSegment>& segments) {
  auto keys = keysOf(segments);
  std::sort(keys.begin(), keys.end());
  return keys;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Both ends are inclusive, so uniform(0, 1) returns 0 or 1 with equal chance.
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // Real draws fall in [low, high), so the overload is chosen by the argument types: float
  // literals pick this one.
  float uniform(float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(random_);
  }

  // Offset is drawn from [0.2, 0.5) and onset from [0.4, 0.7), so offset can land above onset.
  // Activity type is a coin flip, and maxStoredFrames is absent two times in three, otherwise 0 to
  // 50 frames.
  DiarizerTimelineConfig config() {
    return DiarizerTimelineConfig::make(
        uniform(1, 4), 0.08f, uniform(0.4f, 0.7f), uniform(0.2f, 0.5f), uniform(0, 4),
        uniform(0, 4), uniform(0, 8), uniform(0, 10),
        uniform(0, 1) ? DiarizerActivityType::sigmoids : DiarizerActivityType::logits,
        uniform(0, 2) ? std::nullopt : std::optional<int>(uniform(0, 50)), true);
  }

  // Turns of random lengths per slot, with noise and values exactly at the thresholds.
  std::vector<float> predictions(const DiarizerTimelineConfig& config, int frameCount) {
    // Each frame has a 12% chance of toggling the slot's speaking state. Speaking draws [0.3, 1.0)
    // and silence [0.0, 0.6), so the ranges overlap and produce flicker around the thresholds.
    const int slots = config.numSpeakers;
    std::vector<float> values(static_cast<std::size_t>(frameCount * slots));
    for (int s = 0; s < slots; ++s) {
      bool speaking = false;
      for (int f = 0; f < frameCount; ++f) {
        if (uniform(0, 99) < 12) {
          speaking = !speaking;
        }
        float p = speaking ? uniform(0.3f, 1.0f) : uniform(0.0f, 0.6f);
        // One frame in forty sits exactly on the onset threshold and another one in forty exactly
        // on the offset threshold, exercising the strict comparisons.
        const int pick = uniform(0, 39);
        if (pick == 0) {
          p = config.onsetThreshold;
        } else if (pick == 1) {
          p = config.offsetThreshold;
        }
        // Frame-major layout: all slots of frame f come before frame f + 1.
        values[static_cast<std::size_t>(f * slots + s)] = p;
      }
    }
    return values;
  }

 private:
  std::mt19937 random_;
};

// Frames [from, to) of a frame-major array; with 2 slots, from 3 to 5 copies elements 6 through 9.
std::vector<float> slice(const std::vector<float>& values, int slots, int from, int to) {
  return {values.begin() + from * slots, values.begin() + to * slots};
}

// A start equal to its end is accepted; slots must lie in [0, slots).
void expectWellFormed(const std::vector<DiarizerSegment>& segments, int slots) {
  for (const auto& segment : segments) {
    EXPECT_LE(segment.startFrame, segment.endFrame);
    EXPECT_GE(segment.speakerIndex, 0);
    EXPECT_LT(segment.speakerIndex, slots);
  }
}

TEST(DiarizerTimelinePropertyTest, ChunkingDoesNotChangeFinalizedSegments) {
  // Each seed draws its own config, frame count and data, so 300 different timelines are checked.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator generate(seed);
    const DiarizerTimelineConfig config = generate.config();
    const int slots = config.numSpeakers;
    const int frameCount = generate.uniform(0, 300);
    // The tail is capped at the frame count, so finalFrames is never negative; a count of 0 gives
    // no frames at all.
    const int tailFrames = generate.uniform(0, std::min(frameCount, 20));
    const int finalFrames = frameCount - tailFrames;
    const std::vector<float> all = generate.predictions(config, frameCount);
    const std::vector<float> tail = slice(all, slots, finalFrames, frameCount);

    DiarizerTimeline whole(config);
    // The reference feeds every finalized frame in one call, with the true tail as look-ahead.
    const auto wholeUpdate = whole.addPredictions(slice(all, slots, 0, finalFrames), tail);
    whole.finalize();

    DiarizerTimeline chunked(config);
    std::vector<DiarizerSegment> reportedFinal;
    int at = 0;
    // The do-while makes at least one call even when finalFrames is 0. Chunks of 0 frames are
    // allowed, and min stops the last chunk at finalFrames.
    do {
      const int next = std::min(finalFrames, at + generate.uniform(0, 40));
      // Look-ahead is replaced by the next chunk, so noise there must not matter.
      const bool last = next == finalFrames;
      // Only the final chunk gets the real tail, so both timelines hold the same tentative frames
      // when finalize runs. Earlier chunks get 0 to 12 frames of random look-ahead.
      const auto lookAhead = last ? tail : generate.predictions(config, generate.uniform(0, 12));
      const auto update = chunked.addPredictions(slice(all, slots, at, next), lookAhead);
      expectWellFormed(update.finalizedSegments, slots);
      expectWellFormed(update.tentativeSegments, slots);
      reportedFinal.insert(reportedFinal.end(), update.finalizedSegments.begin(),
                           update.finalizedSegments.end());
      at = next;
      if (last) {
        break;
      }
    } while (true);
    chunked.finalize();

    EXPECT_EQ(sortedKeys(wholeUpdate.finalizedSegments), sortedKeys(reportedFinal));
    EXPECT_EQ(whole.numFinalizedFrames(), chunked.numFinalizedFrames());
    EXPECT_EQ(whole.finalizedPredictions(), chunked.finalizedPredictions());
    const auto wholeSpeakers = whole.speakers();
    const auto chunkedSpeakers = chunked.speakers();
    // A slot without a speaker counts as an empty list on either side.
    for (int s = 0; s < slots; ++s) {
      const auto a = wholeSpeakers.find(s);
      const auto b = chunkedSpeakers.find(s);
      const auto listA = a == wholeSpeakers.end() ? std::vector<DiarizerSegment>{}
                                                  : a->second->finalizedSegments();
      const auto listB = b == chunkedSpeakers.end() ? std::vector<DiarizerSegment>{}
                                                    : b->second->finalizedSegments();
      EXPECT_EQ(keysOf(listA), keysOf(listB)) << "slot " << s;
      expectWellFormed(listB, slots);
      // Strictly less: consecutive finalized segments of a slot neither overlap nor touch, because
      // bridged gaps merge them.
      for (std::size_t i = 1; i < listB.size(); ++i) {
        EXPECT_LT(listB[i - 1].endFrame, listB[i].startFrame) << "slot " << s;
      }
      if (b != chunkedSpeakers.end()) {
        EXPECT_EQ(0u, b->second->tentativeSegmentCount());
      }
    }

    // Rebuilding from the whole history agrees with feeding it.
    const DiarizerTimeline rebuilt(slice(all, slots, 0, finalFrames), tail, config, true);
    const auto rebuiltSpeakers = rebuilt.speakers();
    // The rebuilt timeline must have created speakers for exactly as many slots as the fed one.
    ASSERT_EQ(wholeSpeakers.size(), rebuiltSpeakers.size());
    for (const auto& [slot, speaker] : wholeSpeakers) {
      EXPECT_EQ(keysOf(speaker->finalizedSegments()),
                keysOf(rebuiltSpeakers.at(slot)->finalizedSegments()));
    }
    EXPECT_EQ(whole.finalizedPredictions(), rebuilt.finalizedPredictions());
  }
}

}  // namespace
}  // namespace voxtrel
