#include "VoxtrelAudio/Diarizer/Sortformer/SortformerStateUpdater.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerError.h"

namespace voxtrel {
namespace {

constexpr int S = 4;
constexpr int D = 512;

using Probabilities = std::array<float, S>;
// Probabilities of a frame from its number (frames are numbered from 0 across the session's cores).
using FramePattern = std::function<Probabilities(int frame)>;

// Every element of frame i's embedding is i + 1, so a cache slot shows which frame it holds.
std::vector<float> embedding(int frame) {
  return std::vector<float>(D, static_cast<float>(frame + 1));
}

int frameOf(const std::vector<float>& store, int slot) {
  return static_cast<int>(store[static_cast<std::size_t>(slot) * D]) - 1;
}

// Drives an updater the way the diarizer does: each chunk carries left context, core and right
// context. The network sees FIFO and chunk frames as `pattern` gives them, cache frames as
// their stored probabilities once the cache has them, else as `cacheView` (or `pattern`).
class Session {
 public:
  Session(const SortformerConfig& sessionConfig, FramePattern pattern)
      : config(sessionConfig),
        updater(sessionConfig),
        state(sessionConfig),
        pattern_(std::move(pattern)) {}

  // Runs one chunk whose core follows the previous one.
  StreamingUpdateResult chunk(const FramePattern& cacheView = {}) {
    const int left = nextFrame_ == 0 ? 0 : config.chunkLeftContext;
    const int right = config.chunkRightContext;
    std::vector<float> embeddings;
    std::vector<float> preds;
    for (int i = 0; i < state.spkcacheLength; ++i) {
      if (state.spkcachePreds) {
        const auto& stored = *state.spkcachePreds;
        preds.insert(preds.end(), stored.begin() + i * S, stored.begin() + (i + 1) * S);
      } else {
        appendProbs(preds, (cacheView ? cacheView : pattern_)(frameOf(state.spkcache, i)));
      }
    }
    for (int i = 0; i < state.fifoLength; ++i)
      appendProbs(preds, pattern_(frameOf(state.fifo, i)));
    for (int f = nextFrame_ - left; f < nextFrame_ + config.chunkLen + right; ++f) {
      const auto e = embedding(f);
      embeddings.insert(embeddings.end(), e.begin(), e.end());
      appendProbs(preds, pattern_(f));
    }
    auto result = updater.streamingUpdate(state, embeddings, preds, left, right);
    nextFrame_ += config.chunkLen;
    return result;
  }

  SortformerConfig config;
  SortformerStateUpdater updater;
  SortformerStreamingState state;

 private:
  static void appendProbs(std::vector<float>& to, const Probabilities& p) {
    to.insert(to.end(), p.begin(), p.end());
  }

  FramePattern pattern_;
  int nextFrame_ = 0;
};

std::vector<int> framesIn(const std::vector<float>& store, int count) {
  std::vector<int> frames;
  for (int i = 0; i < count; ++i)
    frames.push_back(frameOf(store, i));
  return frames;
}

std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int i = from; i < to; ++i)
    values.push_back(i);
  return values;
}

TEST(SortformerStateUpdaterTest, SplitsTheChunkIntoConfirmedCoreAndTentativeRightContext) {
  Session session(SortformerConfig::balancedV2_1(), [](int f) {
    return Probabilities{0.01f * static_cast<float>(f), 0, 0, 1};
  });
  // The first chunk has no left context: 13 frames, 6 confirmed, 7 tentative.
  auto first = session.chunk();
  ASSERT_EQ(6u * S, first.confirmed.size());
  ASSERT_EQ(7u * S, first.tentative.size());
  EXPECT_EQ(S, first.numSpeakers);
  EXPECT_FLOAT_EQ(0.05f, first.confirmed[5 * S]);
  EXPECT_FLOAT_EQ(0.06f, first.tentative[0]);
  EXPECT_FLOAT_EQ(0.12f, first.tentative[6 * S]);
  // Later chunks skip their left-context frame.
  auto second = session.chunk();
  ASSERT_EQ(6u * S, second.confirmed.size());
  EXPECT_FLOAT_EQ(0.06f, second.confirmed[0]);
  EXPECT_FLOAT_EQ(0.18f, second.tentative[6 * S]);
  EXPECT_EQ(range(0, 12), framesIn(session.state.fifo, session.state.fifoLength));
  EXPECT_EQ(12u * S, session.state.fifoPreds->size());
}

// Balanced preset: FIFO 188, update period 144. Speaker 0 speaks throughout, speaker 2 sits at
// exactly 0.5 (never above it), speakers 1 and 3 are silent; no frame is silent.
TEST(SortformerStateUpdaterTest, BalancedPresetPopsAPeriodAtOnceThenCompressesByScore) {
  const auto speakerZero = [](int) { return Probabilities{0.9f, 0.0f, 0.5f, 0.0f}; };
  Session session(SortformerConfig::balancedV2_1(), speakerZero);
  auto& state = session.state;
  for (int k = 0; k < 31; ++k)
    session.chunk();
  EXPECT_EQ(186, state.fifoLength);
  EXPECT_EQ(0, state.spkcacheLength);

  session.chunk();  // 192 frames pass 188: 144 move at once
  EXPECT_EQ(48, state.fifoLength);
  EXPECT_EQ(144, state.spkcacheLength);
  EXPECT_EQ(range(0, 144), framesIn(state.spkcache, 144));
  EXPECT_EQ(range(144, 192), framesIn(state.fifo, 48));
  EXPECT_FALSE(state.spkcachePreds.has_value());
  EXPECT_EQ(48u * S, state.fifoPreds->size());

  // The network now sees the cached frames as speaker 1: the first compression must score the
  // old cache frames by that view and the popped frames by their confirmed probabilities.
  const auto speakerOneView = [](int) { return Probabilities{0.0f, 0.9f, 0.5f, 0.0f}; };
  for (int k = 0; k < 23; ++k)
    session.chunk(speakerOneView);
  EXPECT_EQ(186, state.fifoLength);
  EXPECT_EQ(144, state.spkcacheLength);
  session.chunk(speakerOneView);  // 288 cache frames > 188: compressed
  EXPECT_EQ(48, state.fifoLength);
  ASSERT_EQ(188, state.spkcacheLength);
  ASSERT_EQ(188u * D, state.spkcache.size());
  ASSERT_EQ(188u * S, state.spkcachePreds->size());

  // Speaker 0 (frames 144..287): frames from 188 on carry the latest bonus, so the boosts go to
  // 188.. first; speaker 1 (frames 0..143): boosts to the earliest of equal scores. The last
  // places go to equal unboosted scores, where speaker 0's lower flat index wins.
  std::vector<int> expected = range(144, 154);
  for (int f : range(188, 288))
    expected.push_back(f);
  const std::vector<int> speakerOne = range(0, 66);
  const int speakerZeroSlots = static_cast<int>(expected.size());
  EXPECT_EQ(expected, framesIn(state.spkcache, speakerZeroSlots));
  EXPECT_EQ(speakerOne,
            framesIn(std::vector<float>(state.spkcache.begin() + (speakerZeroSlots + 3) * D,
                                        state.spkcache.end()),
                     66));
  // Disabled slots: three silence placeholders per speaker, speaker 2 (never above 0.5) and
  // speaker 3 get nothing else. No frame was silent, so they hold a zero embedding.
  std::vector<int> disabledSlots;
  for (int slot = 0; slot < 188; ++slot) {
    if (frameOf(state.spkcache, slot) == -1)
      disabledSlots.push_back(slot);
  }
  EXPECT_EQ((std::vector<int>{110, 111, 112, 179, 180, 181, 182, 183, 184, 185, 186, 187}),
            disabledSlots);
  for (int slot : disabledSlots) {
    for (int s = 0; s < S; ++s)
      EXPECT_EQ(0.0f, (*state.spkcachePreds)[slot * S + s]);
  }
  EXPECT_EQ(0, state.silenceFrameCount);
  EXPECT_FLOAT_EQ(0.9f, (*state.spkcachePreds)[0]);            // frame 144, confirmed values
  EXPECT_FLOAT_EQ(0.9f, (*state.spkcachePreds)[113 * S + 1]);  // frame 0, the network's view
}

// A small configuration: chunks of 2 core frames with 1 frame of context on each side, FIFO 4,
// cache 16 (the least that holds 3 silence frames for each of 4 speakers), period 4.
SortformerConfig smallConfig() {
  return SortformerConfig::make(std::nullopt, SortformerConfig::ModelPrecision::fp16, 2, 1, 1, 4,
                                16, 4);
}

TEST(SortformerStateUpdaterTest, SilentFramesAverageIntoTheProfileThatFillsDisabledSlots) {
  // Every third frame is silent (probabilities summing to 0.16); the others are speaker 0.
  const auto pattern = [](int f) {
    return f % 3 == 0 ? Probabilities{0.04f, 0.04f, 0.04f, 0.04f}
                      : Probabilities{0.9f, 0.0f, 0.0f, 0.0f};
  };
  Session session(smallConfig(), pattern);
  auto& state = session.state;
  session.chunk();
  session.chunk();
  session.chunk();  // 6 frames > 4: frames 0..3 pop, of which 0 and 3 are silent
  EXPECT_EQ(4, state.spkcacheLength);
  EXPECT_EQ(2, state.silenceFrameCount);
  EXPECT_FLOAT_EQ(2.5f, state.meanSilenceEmbedding[0]);  // embeddings 1 and 4
  EXPECT_FLOAT_EQ(2.5f, state.meanSilenceEmbedding[D - 1]);
  for (int k = 0; k < 8; ++k)
    session.chunk();
  // Pops so far: frames 0..19 (silent 0, 3, ..., 18); the cache passed 16 at the fifth pop.
  EXPECT_EQ(7, state.silenceFrameCount);
  EXPECT_FLOAT_EQ(10.0f, state.meanSilenceEmbedding[7]);  // mean of 1, 4, ..., 19
  ASSERT_EQ(16, state.spkcacheLength);
  ASSERT_TRUE(state.spkcachePreds.has_value());
  int disabled = 0;
  for (int slot = 0; slot < 16; ++slot) {
    const float value = state.spkcache[static_cast<std::size_t>(slot) * D];
    if (value == 10.0f) {
      ++disabled;
      EXPECT_EQ(0.0f, (*state.spkcachePreds)[slot * S]);
    } else {
      EXPECT_NE(0, frameOf(state.spkcache, slot) % 3) << "a silent frame was kept for speaker 0";
    }
  }
  // Speakers 1 to 3 never speak and only have their silence slots; speaker 0 has three too.
  EXPECT_EQ(12, disabled);
}

TEST(SortformerStateUpdaterTest, RefusedUpdatesLeaveTheStoresUnchanged) {
  const auto pattern = [](int) { return Probabilities{0.9f, 0.0f, 0.0f, 0.0f}; };
  Session session(smallConfig(), pattern);
  for (int k = 0; k < 12; ++k)
    session.chunk();
  auto& state = session.state;
  ASSERT_EQ(16, state.spkcacheLength);
  ASSERT_EQ(4, state.fifoLength);
  const SortformerStreamingState before = state;
  const std::size_t cacheAndFifo = (16 + 4) * S;
  const std::vector<float> chunk(4 * D, 1.0f);  // left, two core frames, right

  struct Case {
    const char* name;
    std::size_t chunkValues;
    std::size_t predValues;
    SortformerErrorCase code;
    std::string description;
  };
  const Case cases[] = {
      {"fifo", 4 * D, cacheAndFifo - 1, SortformerErrorCase::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for FIFO in streaming update: 80 vs "
       "79"},
      {"chunk embeddings", 1 * D, cacheAndFifo + 4 * S,
       SortformerErrorCase::insufficientChunkLength,
       "Insufficient chunk length: Not enough chunk embeddings for streaming update: 1024 vs 512"},
      {"chunk predictions", 4 * D, cacheAndFifo + 2 * S,
       SortformerErrorCase::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for chunk in streaming update: 96 vs "
       "88"},
      {"tentative predictions", 4 * D, cacheAndFifo + 3 * S,
       SortformerErrorCase::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for tentative predictions in streaming "
       "update: 96 vs 92"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> preds(c.predValues, 0.9f);
    try {
      session.updater.streamingUpdate(state, std::span<const float>(chunk.data(), c.chunkValues),
                                      preds, 1, 1);
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
      EXPECT_EQ(c.code, error.code());
      EXPECT_EQ(c.description, error.what());
    }
    EXPECT_TRUE(state == before);
  }
  // The state still takes the next chunk.
  session.chunk();
  EXPECT_EQ(16, state.spkcacheLength);
}

}  // namespace
}  // namespace voxtrel
