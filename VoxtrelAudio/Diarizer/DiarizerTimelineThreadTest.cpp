// A reader takes segments from an engine's timeline while the engine adds chunks from another
// thread, and a third thread names speakers. Run under ThreadSanitizer by scripts/test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerProtocol.h"

namespace voxtrel {
namespace {

// Drives a two-slot engine and its shared timeline from three threads at once. A writer feeds
// random blocks of synthetic meeting audio and then finalizes the session, a namer keeps renaming
// both slots, and the main thread reads frame counts, segments, names and probabilities until the
// writer is done. FrameEngine guards its buffer and counters with one mutex and hands only whole
// chunks to the timeline. Once the threads join, the test checks the totals, that finishing twice
// does nothing, and what cleanup leaves behind.
enum class FrameEngineErrorCase { unsupported };
std::string_view caseName(FrameEngineErrorCase) {
  return "unsupported";
}
std::string describe(FrameEngineErrorCase, const mervane::ErrorValues& values) {
  return "Not supported: " + mervane::textAt(values, 0);
}
using FrameEngineError = mervane::ComponentError<FrameEngineErrorCase>;

// A two-slot engine without a model: each frame of 160 samples gives slot 0 the frame's mean
// sample value and slot 1 its complement. Chunks are four frames; the complete frames of an
// unfinished chunk are reported as look-ahead.
class FrameEngine : public Diarizer {
 public:
  static constexpr int kFrameSamples = 160;
  static constexpr int kChunkFrames = 4;

  // At 0.01 s per frame, the four padding and duration values become 2, 3, 5 and 6 frames. A frame
  // of 0.01 s matches 160 samples at 16 kHz.
  FrameEngine()
      : timeline_(DiarizerTimelineConfig::makeFromSeconds(2, 0.01f, 0.5f, 0.35f, 0.02f, 0.03f,
                                                          0.05f, 0.06f)) {}

  bool isAvailable() const override {
    std::scoped_lock guard(lock_);
    return available_;
  }
  std::int64_t numFramesProcessed() const override {
    std::scoped_lock guard(lock_);
    return framesProcessed_;
  }
  std::optional<int> targetSampleRate() const override { return 16000; }
  std::optional<double> modelFrameHz() const override { return 100.0; }
  std::optional<int> numSpeakers() const override { return 2; }
  DiarizerTimeline& timeline() override { return timeline_; }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override {
    if (sourceSampleRate && *sourceSampleRate != 16000.0) {
      throw FrameEngineError(FrameEngineErrorCase::unsupported, {"resampling"});
    }
    std::scoped_lock guard(lock_);
    // Audio that arrives after finalization is dropped without an error, so late blocks add no
    // frames.
    if (!finalized_) {
      buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    }
  }

  using Diarizer::process;
  std::optional<DiarizerTimelineUpdate> process() override {
    std::scoped_lock guard(lock_);
    return processLocked();
  }

  DiarizerTimeline& processComplete(std::span<const float>, std::optional<double>,
                                    std::optional<bool>, bool, const ProgressCallback&) override {
    throw FrameEngineError(FrameEngineErrorCase::unsupported, {"processComplete"});
  }
  DiarizerTimeline& processComplete(const std::filesystem::path&, std::optional<bool>, bool,
                                    const ProgressCallback&) override {
    throw FrameEngineError(FrameEngineErrorCase::unsupported, {"processComplete"});
  }
  void reset() override {
    std::scoped_lock guard(lock_);
    buffer_.clear();
    framesProcessed_ = 0;
    finalized_ = false;
    timeline_.reset(false);
  }
  void cleanup() override {
    reset();
    std::scoped_lock guard(lock_);
    available_ = false;
  }
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>,
                                                 const std::string&, bool) override {
    throw FrameEngineError(FrameEngineErrorCase::unsupported, {"enrollSpeaker"});
  }

  std::optional<DiarizerTimelineUpdate> finalizeSession() override {
    std::scoped_lock guard(lock_);
    if (finalized_) {
      return std::nullopt;
    }
    const std::size_t chunkSamples = kFrameSamples * kChunkFrames;
    // Pads with zeros up to the next whole chunk so no tail is lost: 1700 samples become 1920,
    // which is three chunks. The 6000-frame test audio is already a multiple of 640, so nothing is
    // added there.
    buffer_.resize((buffer_.size() + chunkSamples - 1) / chunkSamples * chunkSamples, 0.0f);
    auto update = processLocked();
    // The timeline is finalized after the last predictions are added. A second call returns
    // nullopt before touching it.
    timeline_.finalize();
    finalized_ = true;
    return update;
  }

 private:
  // Gives two values per 160-sample frame, slot 0 then slot 1. The mean is clamped to [0, 1], so a
  // frame of 0.9s gives 0.9 and about 0.1.
  std::vector<float> framesOf(std::size_t from, std::size_t frameCount) const {
    std::vector<float> predictions;
    for (std::size_t f = 0; f < frameCount; ++f) {
      const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(from + f * kFrameSamples);
      float sum = 0.0f;
      std::for_each(begin, begin + kFrameSamples, [&sum](float x) { sum += x; });
      const float p = std::clamp(sum / kFrameSamples, 0.0f, 1.0f);
      predictions.push_back(p);
      predictions.push_back(1.0f - p);
    }
    return predictions;
  }

  std::optional<DiarizerTimelineUpdate> processLocked() {
    const std::size_t chunkSamples = kFrameSamples * kChunkFrames;
    // With 1500 buffered samples there are 2 chunks, so 1280 samples become 8 finalized frames. Of
    // the 220 left, one whole frame is look-ahead and the other 60 samples wait.
    const std::size_t chunks = buffer_.size() / chunkSamples;
    if (chunks == 0) {
      return std::nullopt;
    }
    const std::size_t used = chunks * chunkSamples;
    auto finalized = framesOf(0, chunks * kChunkFrames);
    auto lookAhead = framesOf(used, (buffer_.size() - used) / kFrameSamples);
    // Look-ahead is read before this erase because it sits behind the consumed samples. The
    // remainder stays at the front for the next call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
    framesProcessed_ += static_cast<std::int64_t>(chunks) * kChunkFrames;
    return timeline_.addPredictions(std::move(finalized), std::move(lookAhead));
  }

  mutable std::mutex lock_;
  DiarizerTimeline timeline_;
  std::vector<float> buffer_;
  std::int64_t framesProcessed_ = 0;
  bool finalized_ = false;
  bool available_ = true;
};

// Alternating turns of the two slots, 10 to 60 frames each.
std::vector<float> meetingAudio(std::mt19937& random, int frameCount) {
  std::vector<float> samples;
  bool first = true;
  while (static_cast<int>(samples.size()) < frameCount * FrameEngine::kFrameSamples) {
    const int turn = std::uniform_int_distribution<int>(10, 60)(random);
    samples.insert(samples.end(), static_cast<std::size_t>(turn * FrameEngine::kFrameSamples),
                   first ? 0.9f : 0.1f);
    first = !first;
  }
  samples.resize(static_cast<std::size_t>(frameCount * FrameEngine::kFrameSamples));
  return samples;
}

TEST(DiarizerTimelineThreadTest, ReaderTakesSegmentsWhileEngineAddsChunks) {
  constexpr int kFrames = 6000;
  std::mt19937 random(7);
  const std::vector<float> audio = meetingAudio(random, kFrames);
  FrameEngine engine;
  Diarizer& diarizer = engine;
  DiarizerTimeline& timeline = diarizer.timeline();
  // This is atomic because the writer sets it while the namer and the reader poll it.
  std::atomic<bool> done = false;

  std::thread writer([&] {
    std::mt19937 blocks(11);
    std::size_t at = 0;
    bool combined = false;
    while (at < audio.size()) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 2000)(blocks);
      const auto block =
          std::span<const float>(audio).subspan(at, std::min(size, audio.size() - at));
      // Alternates between the base class's overload that takes samples and a rate and separate
      // addAudio and process calls, so both paths run under contention.
      if (combined) {
        diarizer.process(block, 16000.0);
      } else {
        diarizer.addAudio(block, std::nullopt);
        diarizer.process();
      }
      combined = !combined;
      at += block.size();
    }
    diarizer.finalizeSession();
    done = true;
  });

  std::thread namer([&] {
    for (int i = 0; !done; ++i) {
      // Slots 0 and 1 get new names in turn, racing with the reader's speakers() and description()
      // calls.
      timeline.upsertSpeaker("Speaker " + std::to_string(i), i % 2);
      std::this_thread::yield();
    }
  });

  std::int64_t lastFrames = 0;
  std::size_t reads = 0;
  // The reads == 0 term keeps at least one pass even if the writer finishes first.
  while (!done || reads == 0) {
    const std::int64_t frames = timeline.numFinalizedFrames();
    EXPECT_GE(frames, lastFrames);
    lastFrames = frames;
    for (const auto& [slot, speaker] : timeline.speakers()) {
      for (const auto& segment : speaker->finalizedSegments()) {
        EXPECT_LE(segment.startFrame, segment.endFrame);
      }
      for (const auto& segment : speaker->tentativeSegments()) {
        EXPECT_LE(segment.startFrame, segment.endFrame);
      }
      EXPECT_FALSE(speaker->description().empty());
    }
    if (frames > 0) {
      EXPECT_FALSE(std::isnan(timeline.probability(0, frames - 1)));
    }
    ++reads;
  }
  writer.join();
  namer.join();

  // 6000 frames are exactly 1500 chunks, so the totals match without padding.
  EXPECT_EQ(kFrames, timeline.numFinalizedFrames());
  EXPECT_EQ(kFrames, diarizer.numFramesProcessed());
  EXPECT_FALSE(diarizer.finalizeSession());
  const auto speakers = timeline.speakers();
  ASSERT_EQ(2u, speakers.size());
  for (const auto& [slot, speaker] : speakers) {
    EXPECT_EQ(0u, speaker->tentativeSegmentCount());
    // Turns average 35 frames, so there are roughly 170 turns, about 85 per slot.
    EXPECT_GT(speaker->finalizedSegmentCount(), 10u);
  }
  EXPECT_THROW(diarizer.enrollSpeaker(audio, std::nullopt, "Ann", false), FrameEngineError);
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  // cleanup resets the same timeline object, so earlier references stay valid and see zero frames.
  EXPECT_EQ(&timeline, &diarizer.timeline());
  EXPECT_EQ(0, timeline.numFrames());
}

}  // namespace
}  // namespace voxtrel
