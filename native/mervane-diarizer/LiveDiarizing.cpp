/*
 * Puts two engines behind one feed, finish and timeline interface. ProtocolLiveDiarizer hands
 * audio to a Diarizer, which processes it at once and keeps its own timeline. NemotronLiveDiarizer
 * buffers audio, processes what is ready and pushes each chunk's probabilities into a timeline
 * kept here, which finish finalizes.
 */
#include "LiveDiarizing.h"

#include "Settings.h"
#include "StreamingTimelineConfig.h"

namespace mervane::diarizer {

ProtocolLiveDiarizer::ProtocolLiveDiarizer(std::unique_ptr<voxtrel::Diarizer> inner)
    : inner_(std::move(inner)) {}

void ProtocolLiveDiarizer::feed(std::span<const float> samples) {
  // Every feed is processed at once, so the timeline is current when the session reads it between
  // feeds.
  inner_->addAudio(samples, static_cast<double>(settings::sampleRate));
  inner_->process();
}

void ProtocolLiveDiarizer::finish() {
  // Swallowing std::exception keeps finish from throwing, as LiveDiarizing promises.
  try {
    inner_->finalizeSession();
  } catch (const std::exception&) {
    // The session ends either way; the final snapshot shows what the engine had.
  }
}

NemotronLiveDiarizer::NemotronLiveDiarizer(std::shared_ptr<voxtrel::Nemotron3Models> models,
                                           const voxtrel::Nemotron3Config& config,
                                           const CommandLine& commandLine)
    : diarizer_(config, std::move(models)),
      timeline_(streamingTimelineConfig(commandLine, config.numSpeakers, 0.01f)),
      numSpeakers_(config.numSpeakers) {}

void NemotronLiveDiarizer::feed(std::span<const float> samples) {
  diarizer_.appendAudio(samples);
  // Only the chunks made ready by the buffered audio come back, and each goes onto the timeline
  // before feed returns.
  add(diarizer_.processBufferedAudio());
}

void NemotronLiveDiarizer::finish() {
  try {
    add(diarizer_.finishStream());
  } catch (const std::exception&) {
    // What the engine finished before failing is already on the timeline.
  }
  // The timeline is finalized even when finishStream threw.
  timeline_.finalize();
}

void NemotronLiveDiarizer::add(const std::vector<voxtrel::Nemotron3ChunkResult>& results) {
  for (const auto& result : results) {
    // Chunks without frames add nothing. The second argument is passed empty.
    if (result.frameCount > 0)
      timeline_.addPredictions(result.probabilities, {});
  }
}

}  // namespace mervane::diarizer
