#pragma once
// `LSEENDDiarizer`: the LS-EEND streaming engine behind the `Diarizer` interface. Each chunk of
// mel features runs through the network together with its recurrent state; the per-frame speaker
// probabilities that come out are final, so they all go to the timeline as finalized frames. The
// first `convDelay` output frames of a session are start-up delay and never reach the timeline.
//
// Supported: every streaming member, `processComplete` (samples or file; a new session each time)
// and `reset`/`cleanup`. `enrollSpeaker` is not: LS-EEND keeps no speaker cache to teach, so it
// throws LSEENDError(inferenceFailed). Without a model, `addAudio` (of non-empty audio), `process`,
// `processComplete` and `finalizeSession` throw LSEENDError(notInitialized).
//
// The timeline is made once, with the first model's speaker count and frame duration, and stays
// the engine's for its whole life; `initialize` with a model of other sizes throws
// LSEENDError(initializationFailed).
//
// Thread-safe: one lock guards the engine's state; lock order engine, then timeline, then
// speaker. Progress callbacks run without the lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "VoxtrelAudio/Diarizer/DiarizerProtocol.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDModel.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class ModelHub;

class LSEENDDiarizer final : public Diarizer {
 public:
  // With no timeline configuration: thresholds 0.5, no padding or minimum durations. Either way
  // the slot count and frame duration come from the model.
  explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                          std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  // A new model (same speaker count and frame duration as the timeline) and a fresh session.
  void initialize(std::shared_ptr<LSEENDModel> model);
  // Loads the variant/step through the hub first (see LSEENDModel::loadFromHuggingFace).
  void initialize(ModelHub& hub, ModelNames::LSEEND::Variant variant,
                  ModelNames::LSEEND::StepSize stepSize,
                  const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                  ComputeUnits computeUnits = ComputeUnits::cpuOnly,
                  const ProgressHandler& progressHandler = {});

  const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }

  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<int> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<int> numSpeakers() const override;
  DiarizerTimeline& timeline() override { return timeline_; }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  using Diarizer::process;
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
  void requireModel() const;
  void startSession(bool keepingSpeakers);
  // Runs the model over every input the provider yields; the rows that reach the timeline.
  std::vector<float> runChunks(int& chunks);
  std::optional<DiarizerTimelineUpdate> addRows(std::vector<float> rows);

  std::shared_ptr<LSEENDModel> model_;
  std::unique_ptr<LSEENDFeatureProvider> session_;
  DiarizerTimeline timeline_;
  bool isAvailable_ = false;
  std::optional<int> targetSampleRate_;
  std::optional<double> modelFrameHz_;
  std::optional<int> numSpeakers_;
  std::int64_t framesFedToModel_ = 0;
  DiarizerTimelineConfig timelineConfig_;
  bool finalized_ = false;
  Logger logger_{"LSEENDDiarizer"};
  mutable std::mutex lock_;
};

}  // namespace voxtrel
