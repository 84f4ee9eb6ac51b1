#pragma once
// Streaming Sortformer diarizer: turns a live 16 kHz mono stream into per-frame activity
// probabilities of up to four speakers, 80 ms per frame, and hands them to its timeline. Audio is
// cut into chunks of left context, core and right context; the network sees each chunk with the
// session's speaker cache and FIFO, which the state updater maintains.
//
//   SortformerDiarizer diarizer(SortformerConfig::balancedV2_1(),
//                               DiarizerTimelineConfig::sortformerDefault());
//   diarizer.initialize(SortformerModels::loadFromHuggingFace(hub, config));
//   diarizer.addAudio(samples, 16000);
//   auto update = diarizer.process();  // none until a whole chunk is buffered
//   ...
//   diarizer.finalizeSession();
//
// Supported: every member but `enrollSpeaker`, which throws `invalidState`. `processComplete`
// runs a whole recording through `addAudio`/`process` (and `finalizeSession` when asked).
// Thread-safe: every member takes the diarizer's lock; the timeline's lock is taken inside it.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerProtocol.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerFeatureStream.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerModels.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerStreamingState.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class SortformerDiarizer : public Diarizer {
 public:
  explicit SortformerDiarizer(
      const SortformerConfig& config = SortformerConfig::defaultPreset(),
      const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());

  // Takes the models and starts a fresh session. A model exported with other chunking or store
  // sizes than the configuration is accepted, with an error logged.
  void initialize(SortformerModels models);

  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<int> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<int> numSpeakers() const override;
  DiarizerTimeline& timeline() override { return timeline_; }
  const SortformerConfig& config() const { return config_; }

  // Throws `invalidAudioData` for a source rate that is not a positive number.
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  using Diarizer::process;
  // Throws `notInitialized` without models. An error of the network or of the state update ends
  // the call; the chunks before it stay applied, their frames in the timeline.
  std::optional<DiarizerTimelineUpdate> process() override;
  DiarizerTimeline& processComplete(std::span<const float> samples,
                                    std::optional<double> sourceSampleRate,
                                    std::optional<bool> keepingEnrolledSpeakers,
                                    bool finalizeOnCompletion,
                                    const ProgressCallback& progressCallback) override;
  DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                    std::optional<bool> keepingEnrolledSpeakers,
                                    bool finalizeOnCompletion,
                                    const ProgressCallback& progressCallback) override;
  void reset() override;
  void cleanup() override;
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                 std::optional<double> sourceSampleRate,
                                                 const std::string& name,
                                                 bool overwritingAssignedSpeakerName) override;
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  struct ChunkRun {
    std::vector<float> finalized;
    std::vector<float> tentative;
    int chunks = 0;
  };

  void requireModelsLocked() const;
  // Runs every chunk that is ready, collecting confirmed and last tentative probabilities into
  // `run`; returns the error that stopped it, if any.
  std::exception_ptr runChunksLocked(ChunkRun& run);
  // Hands the run's frames to the timeline as one chunk; none when no chunk ran.
  std::optional<DiarizerTimelineUpdate> deliverLocked(ChunkRun& run);
  void resetBuffersLocked(bool keepingSpeakers);
  void logConfigMismatch(const SortformerModels::EmbeddedConfig& model) const;

  mutable std::mutex lock_;
  DiarizerTimeline timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  bool finalized_ = false;
  const SortformerConfig config_;
  Logger logger_{"SortformerDiarizerPipeline"};
  SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  SortformerFeatureStream features_;
  bool warnedDroppedAudio_ = false;
  std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace voxtrel
