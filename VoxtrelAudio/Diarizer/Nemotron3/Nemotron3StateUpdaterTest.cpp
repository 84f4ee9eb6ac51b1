/*
 * Tests Nemotron3StateUpdater on a small configuration with fabricated inputs. Embedding frames
 * carry numeric tags and the network's outputs encode their own row numbers, so each test can
 * trace every stored row back to where it came from. The tests cover how new frames join the FIFO
 * and push old ones into the cache, how an overflowing cache is compressed with the shared
 * selection routine, and how short input arrays are rejected without touching the state.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StateUpdater.h"

#include <gtest/gtest.h>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Error.h"

namespace voxtrel {
namespace {

// Widths as the tests use them: kS floats per probability row, kD floats per embedding frame and
// kU high-resolution rows per encoder frame. They must match the small configuration's sizes for
// the row arithmetic below to hold.
constexpr int kS = 8;
constexpr int kD = 512;
constexpr int kU = 8;

// Chunk of 5 encoder frames (left 1, core 3, right 1), FIFO 4, cache 16 (2 per speaker, one of
// them silence), period 2.
Nemotron3Config smallConfig() {
  return Nemotron3Config::make(3, 1, 1, 4, 16, 2, "small");
}

std::vector<float> silence() {
  std::vector<float> v(kD);
  for (int i = 0; i < kD; ++i) {
    // Every value is negative and differs per dimension, so a silence row can never equal a tagged
    // frame, whose tags are all 100 or more.
    v[i] = -0.5f - static_cast<float>(i) / 1000.0f;
  }
  return v;
}

// An embedding frame recognisable by its tag.
std::vector<float> frame(float tag) {
  std::vector<float> v(kD, tag);
  // Bumping one element keeps the frame from being constant, so a row that is shifted or wrongly
  // filled cannot match by accident.
  v[1] = tag + 0.5f;
  return v;
}

std::vector<float> probs(float base, int speakerHigh = -1) {
  std::vector<float> p(kS);
  for (int s = 0; s < kS; ++s) {
    // For example, probs(0.3f) gives 0.30, 0.31, ..., 0.37, and probs(0.0f, 3) puts 0.95 at
    // speaker 3 and 0.00 to 0.07 elsewhere.
    p[s] = s == speakerHigh ? 0.95f : base + 0.01f * static_cast<float>(s);
  }
  return p;
}

struct Step {
  std::vector<float> embeddings;  // chunk frames × D
  std::vector<float> predictions;
  std::vector<float> highRes;
};

// Network outputs for a state with c cache and q FIFO frames and a 5-frame chunk whose frame f
// is tagged chunkTag + f. Cache rows predict cacheSpeaker, FIFO rows 0.3-ish, chunk rows
// speaker (f % 8) strongly; high-res row (r, u) holds r + u / 10 for speaker 0.
Step networkStep(int c, int q, float chunkTag, int cacheSpeaker = 3) {
  Step step;
  const int chunkFrames = smallConfig().chunkEncFrames();
  for (int f = 0; f < chunkFrames; ++f) {
    const auto e = frame(chunkTag + static_cast<float>(f));
    step.embeddings.insert(step.embeddings.end(), e.begin(), e.end());
  }
  // Rows follow the packed order: cache rows, then FIFO rows, then every chunk frame, including
  // the context frames.
  const int rows = c + q + chunkFrames;
  for (int r = 0; r < rows; ++r) {
    const auto p = r < c       ? probs(0.0f, cacheSpeaker)
                   : r < c + q ? probs(0.3f)
                               : probs(0.0f, (r - c - q) % kS);
    step.predictions.insert(step.predictions.end(), p.begin(), p.end());
    for (int u = 0; u < kU; ++u) {
      for (int s = 0; s < kS; ++s) {
        // Only speaker 0 carries data, and it encodes the packed row and sub-row. Row 9, sub-row 3
        // reads 9.3, so a returned probability shows which row the updater took it from.
        step.highRes.push_back(s == 0 ? static_cast<float>(r) + static_cast<float>(u) / 10.0f
                                      : 0.0f);
      }
    }
  }
  return step;
}

// A state with c cache frames tagged 100 + i and q FIFO frames tagged 200 + i; stored
// probabilities that the network's fresh ones must replace.
Nemotron3StreamingState filledState(int c, int q) {
  const auto config = smallConfig();
  Nemotron3StreamingState state(config);
  for (int i = 0; i < c; ++i) {
    const auto e = frame(100.0f + static_cast<float>(i));
    std::copy(e.begin(), e.end(), state.spkcache.begin() + i * kD);
    const auto p = probs(0.7f, 0);
    std::copy(p.begin(), p.end(), state.spkcachePreds.begin() + i * kS);
  }
  for (int i = 0; i < q; ++i) {
    const auto e = frame(200.0f + static_cast<float>(i));
    std::copy(e.begin(), e.end(), state.fifo.begin() + i * kD);
    // Stored FIFO probabilities of -1 cannot survive into the expected results, which proves the
    // updater replaces them with the network's fresh rows.
    std::fill(state.fifoPreds.begin() + i * kS, state.fifoPreds.begin() + (i + 1) * kS, -1.0f);
  }
  state.spkcacheLength = c;
  state.fifoLength = q;
  return state;
}

std::vector<float> rowOf(const std::vector<float>& values, int row, int width) {
  return {values.begin() + row * width, values.begin() + (row + 1) * width};
}

TEST(Nemotron3StateUpdaterTest, CompressionNumbersForTheRealCache) {
  const Nemotron3StateUpdater updater(Nemotron3Config::low(), std::vector<float>(kD));
  const auto& p = updater.compressionParams();
  EXPECT_EQ(8, p.numSpeakers);
  EXPECT_EQ(264, p.cacheCapacity);
  EXPECT_EQ(1, p.silenceFramesPerSpeaker);
  EXPECT_EQ(24, p.strongBoostCount);
  EXPECT_EQ(48, p.weakBoostCount);
  EXPECT_EQ(16, p.minPositiveCount);
  EXPECT_FLOAT_EQ(0.25f, p.predScoreThreshold);
  EXPECT_FLOAT_EQ(0.05f, p.scoresBoostLatest);
  EXPECT_TRUE(p.boostLatestOnlyWhenPositive);
}

TEST(Nemotron3StateUpdaterTest, NewFramesJoinTheFifoAndTheOldestMoveToTheCache) {
  struct Case {
    const char* name;
    int c, q, chunkEncLength;
    int newFrames, popped;
  };
  // Fields are cache frames, FIFO frames, chunkEncLength, then the expected new and popped counts.
  // With lc = rc = 1, a 5-frame chunk yields 3 new frames and a 3-frame chunk yields 2. Three FIFO
  // frames plus 3 new ones are 6, over a FIFO of 4, and pop 2. Four plus 3 are 7 and pop 3.
  const Case cases[] = {
      {"fits the FIFO", 0, 0, 5, 3, 0},
      {"exactly full", 2, 1, 4, 3, 0},
      {"short chunk", 0, 2, 3, 2, 0},
      {"overflow pops the period", 0, 3, 5, 3, 2},
      {"overflow pops the excess", 5, 4, 5, 3, 3},
      {"no new frame moves the whole FIFO", 3, 4, 1, 0, 4},
      {"no new frame, empty FIFO", 3, 0, 0, 0, 0},
  };
  const auto config = smallConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nemotron3StateUpdater updater(config, silence());
    auto state = filledState(c.c, c.q);
    const auto before = state;
    const auto step = networkStep(c.c, c.q, 300.0f);

    const auto result = updater.update(state, step.embeddings, c.chunkEncLength, step.predictions,
                                       step.highRes, 1, 1);

    // The packed row of the first new frame lies past the cache rows, the FIFO rows and the one
    // left-context frame. Result row f then reads packed row core + f / kU, sub-row f % kU.
    const int core = c.c + c.q + 1;
    ASSERT_EQ(c.newFrames * kU, result.frameCount);
    ASSERT_EQ(static_cast<std::size_t>(c.newFrames * kU * kS), result.probabilities.size());
    for (int f = 0; f < result.frameCount; ++f) {
      EXPECT_FLOAT_EQ(static_cast<float>(core + f / kU) + static_cast<float>(f % kU) / 10.0f,
                      result.probabilities[f * kS]);
    }

    // Joined frames: the FIFO's, then the core's (chunk frames 1 ..), with the network's fresh
    // FIFO probabilities.
    std::vector<std::vector<float>> joined, joinedPreds;
    for (int i = 0; i < c.q; ++i) {
      joined.push_back(rowOf(before.fifo, i, kD));
      // The joined probabilities come from the network's FIFO rows (c + i), not from the stored
      // ones.
      joinedPreds.push_back(rowOf(step.predictions, c.c + i, kS));
    }
    for (int i = 0; i < c.newFrames; ++i) {
      // Chunk frame 0, tagged 300, is left context, so the first new frame is tagged 301.
      joined.push_back(frame(301.0f + static_cast<float>(i)));
      joinedPreds.push_back(rowOf(step.predictions, core + i, kS));
    }
    const int kept = c.q + c.newFrames - c.popped;
    ASSERT_EQ(kept, state.fifoLength);
    for (int i = 0; i < config.fifoLen; ++i) {
      // Valid FIFO rows are the joined rows after the popped ones, and every row past the valid
      // count must be zero.
      EXPECT_EQ(i < kept ? joined[c.popped + i] : std::vector<float>(kD, 0.0f),
                rowOf(state.fifo, i, kD))
          << i;
      EXPECT_EQ(i < kept ? joinedPreds[c.popped + i] : std::vector<float>(kS, 0.0f),
                rowOf(state.fifoPreds, i, kS))
          << i;
    }
    // None of these cases reaches the 16-frame cache, so the popped frames are appended in order
    // and no compression runs.
    ASSERT_EQ(c.c + c.popped, state.spkcacheLength);
    for (int i = 0; i < c.c; ++i) {
      EXPECT_EQ(rowOf(before.spkcache, i, kD), rowOf(state.spkcache, i, kD));
    }
    for (int i = 0; i < c.popped; ++i) {
      EXPECT_EQ(joined[i], rowOf(state.spkcache, c.c + i, kD)) << i;
      EXPECT_EQ(joinedPreds[i], rowOf(state.spkcachePreds, c.c + i, kS)) << i;
    }
    EXPECT_FALSE(state.spkcacheCompressed);
  }
}

// The cache the compression should build from `probabilities` of the old cache frames followed
// by the popped ones, selected by the shared selection.
void expectCompressedCache(const Nemotron3StateUpdater& updater,
                           const Nemotron3StreamingState& before,
                           const std::vector<std::vector<float>>& popped,
                           const std::vector<float>& probabilities,
                           const Nemotron3StreamingState& after) {
  const int c = before.spkcacheLength;
  const int frames = c + static_cast<int>(popped.size());
  SpeakerCacheCompressionScratch scratch;
  SpeakerCacheSelection selection;
  // Rebuilds the expected selection with the same routine and parameters the updater uses, then
  // checks each of the 16 slots against it.
  selectSpeakerCacheFrames(probabilities, frames, updater.compressionParams(), scratch, selection);
  int disabled = 0;
  ASSERT_EQ(16, after.spkcacheLength);
  for (int j = 0; j < 16; ++j) {
    if (selection.disabled[j]) {
      ++disabled;
      // Disabled slots hold the silence embedding and all-zero probabilities.
      EXPECT_EQ(silence(), rowOf(after.spkcache, j, kD)) << j;
      EXPECT_EQ(std::vector<float>(kS, 0.0f), rowOf(after.spkcachePreds, j, kS)) << j;
      continue;
    }
    const int f = selection.frameIndices[j];
    // Frame indices below c refer to the old cache and the rest refer to the popped frames in
    // order.
    EXPECT_EQ(f < c ? rowOf(before.spkcache, f, kD) : popped[f - c], rowOf(after.spkcache, j, kD))
        << j;
    EXPECT_EQ(rowOf(probabilities, f, kS), rowOf(after.spkcachePreds, j, kS)) << j;
  }
  // Requiring some disabled and some kept slots makes sure both paths were exercised.
  EXPECT_GT(disabled, 0);
  EXPECT_LT(disabled, 16);
  EXPECT_TRUE(after.spkcacheCompressed);
}

TEST(Nemotron3StateUpdaterTest, FirstCompressionUsesTheNetworksCacheViewLaterOnesTheStoredOne) {
  const auto config = smallConfig();
  Nemotron3StateUpdater updater(config, silence());
  // 15 cached frames (stored probabilities say speaker 0; the network now says speaker 3), a full
  // FIFO: 3 new frames overflow it by 3, so 3 frames move and the cache overflows.
  auto state = filledState(15, 4);
  auto before = state;
  auto step = networkStep(15, 4, 300.0f, 3);
  // Fifteen cached frames plus 3 popped ones make 18, over the 16-slot cache, so this update
  // compresses for the first time.
  updater.update(state, step.embeddings, 5, step.predictions, step.highRes, 1, 1);

  std::vector<std::vector<float>> popped;
  // Before the first compression the cache rows are scored with the network's fresh predictions,
  // which point to speaker 3, not with the stored ones, which point to speaker 0.
  std::vector<float> probabilities(step.predictions.begin(), step.predictions.begin() + 15 * kS);
  for (int i = 0; i < 3; ++i) {
    popped.push_back(rowOf(before.fifo, i, kD));
    const auto p = rowOf(step.predictions, 15 + i, kS);
    probabilities.insert(probabilities.end(), p.begin(), p.end());
  }
  expectCompressedCache(updater, before, popped, probabilities, state);
  // Speaker 3's frames were chosen by the network's view: one of them sits in speaker 3's group.
  bool speaker3Kept = false;
  for (int j = 0; j < 16; ++j) {
    speaker3Kept = speaker3Kept || state.spkcachePreds[j * kS + 3] == 0.95f;
  }
  EXPECT_TRUE(speaker3Kept);

  // The second compression reads the stored probabilities, whatever the network says now.
  before = state;
  // The cache is now full at 16, and the network claims speaker 6 for every cache row. The
  // expected scores use the stored probabilities instead.
  step = networkStep(16, 4, 400.0f, 6);
  updater.update(state, step.embeddings, 5, step.predictions, step.highRes, 1, 1);
  popped.clear();
  probabilities = before.spkcachePreds;
  for (int i = 0; i < 3; ++i) {
    popped.push_back(rowOf(before.fifo, i, kD));
    const auto p = rowOf(step.predictions, 16 + i, kS);
    probabilities.insert(probabilities.end(), p.begin(), p.end());
  }
  expectCompressedCache(updater, before, popped, probabilities, state);
  for (int j = 0; j < 16; ++j) {
    // The popped FIFO rows carry probs(0.3f) with no 0.95, so a 0.95 for speaker 6 could only come
    // from the network's cache view, which must be ignored here.
    EXPECT_NE(0.95f, state.spkcachePreds[j * kS + 6]) << j;
  }
}

TEST(Nemotron3StateUpdaterTest, ShortArraysLeaveTheStateUnchanged) {
  const auto config = smallConfig();
  Nemotron3StateUpdater updater(config, silence());
  const auto step = networkStep(3, 4, 300.0f);
  struct Case {
    const char* name;
    std::size_t predictions, highRes, embeddings;
    std::string message;
  };
  const std::string prefix = "Invalid Nemotron 3 diarization state: Not enough ";
  // The required sizes are consistent with counting rows only up to the last new frame. That is 3
  // cache + 4 FIFO + 1 left context + 3 new = 11 rows, giving 88 predictions, 704 high-res values
  // and, for the chunk's 4 frames, 2048 embedding floats.
  const Case cases[] = {
      {"predictions", 8 * 10, step.highRes.size(), step.embeddings.size(),
       prefix + "predictions for state update: 88 vs 80"},
      {"high-res", step.predictions.size(), 64 * 10, step.embeddings.size(),
       prefix + "high-resolution predictions for state update: 704 vs 640"},
      {"embeddings", step.predictions.size(), step.highRes.size(), 512 * 3,
       prefix + "chunk embeddings for state update: 2048 vs 1536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = filledState(3, 4);
    const auto before = state;
    try {
      updater.update(state, std::span(step.embeddings).first(c.embeddings), 5,
                     std::span(step.predictions).first(c.predictions),
                     std::span(step.highRes).first(c.highRes), 1, 1);
      FAIL() << "expected an error";
    } catch (const Nemotron3Error& error) {
      EXPECT_EQ(c.message, std::string(error.what()));
    }
    // The state must compare equal after the throw, so every size check runs before any buffer
    // changes.
    EXPECT_EQ(before, state);
  }
  // A silence embedding one element short of the 512-wide frame is rejected by the constructor.
  EXPECT_THROW(Nemotron3StateUpdater(config, std::vector<float>(511)), Nemotron3Error);
}

}  // namespace
}  // namespace voxtrel
