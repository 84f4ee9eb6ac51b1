#pragma once
// The Nemotron 3 streaming diarizer: up to eight speakers, a speaker probability every 10 ms.
//
// Live use: `appendAudio` with 16 kHz mono samples, `processBufferedAudio` after each append and
// `finishStream` at the end; each returns the chunks completed, in order. Whole-file use:
// `processComplete` returns the probability matrix of a recording. Results are frame-major,
// numSpeakers (8) values per 10 ms frame.
//
// Thread-safety: none; the caller drives one diarizer from one task at a time. The models may be
// shared with no other diarizer while it runs.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3ChunkResult.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3MelChunk.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StateUpdater.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

struct Nemotron3Segment {
  int speakerIndex = 0;
  float startSeconds = 0;
  float endSeconds = 0;

  bool operator==(const Nemotron3Segment&) const = default;
};

class Nemotron3Diarizer {
 public:
  // Timings of the last processComplete, in seconds.
  struct PipelineProfile {
    double melSeconds = 0;
    double chunkSliceSeconds = 0;
    double inferenceSeconds = 0;
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
    double stateUpdateSeconds = 0;
    double outputAppendSeconds = 0;
    double totalSeconds = 0;
    int chunkCount = 0;     // chunks run through the model
    int skippedChunks = 0;  // chunks skipped by the speech mask
  };

  struct CompleteResult {
    std::vector<float> probabilities;  // frameCount × 8
    int frameCount = 0;
  };

  Nemotron3Diarizer(Nemotron3Config config, std::shared_ptr<Nemotron3Models> models);

  // Throws Nemotron3Error (invalidState) after finishStream until reset.
  void appendAudio(std::span<const float> samples);
  std::vector<Nemotron3ChunkResult> processBufferedAudio();
  // The remaining audio, padded, as final chunks; later calls return nothing.
  std::vector<Nemotron3ChunkResult> finishStream();
  void reset();

  // `speechMask`: one entry per 10 ms mel frame; chunks whose core has no speech are skipped and
  // give zeros. Entries beyond the mask count as silence.
  CompleteResult processComplete(std::span<const float> samples,
                                 const std::optional<std::vector<bool>>& speechMask = std::nullopt);

  const PipelineProfile& lastProfile() const { return lastProfile_; }
  const Nemotron3Config& config() const { return config_; }
  const Nemotron3StreamingState& state() const { return state_; }
  const Nemotron3StreamingFrontend& frontend() const { return frontend_; }
  int streamedFrameCount() const { return streamedFrameCount_; }

  // Runs of frames whose probability exceeds `threshold`, per speaker, at least
  // `minDurationSeconds` long; sorted by start, equal starts in speaker order.
  static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities,
                                                int frameCount, int numSpeakers, float threshold,
                                                float frameSeconds, float minDurationSeconds);

 private:
  Nemotron3ChunkResult runChunk(const Nemotron3MelChunk& chunk, PipelineProfile* profile);
  std::vector<Nemotron3ChunkResult> drain(bool endOfStream);

  Nemotron3Config config_;
  std::shared_ptr<Nemotron3Models> models_;
  Nemotron3StateUpdater updater_;
  Nemotron3StreamingState state_;
  Logger logger_{"Nemotron3Diarizer"};
  Nemotron3StreamingFrontend frontend_;
  bool streamFinished_ = false;
  int streamedFrameCount_ = 0;
  PipelineProfile lastProfile_;
  AudioMelSpectrogram wholeRecordingMel_;
};

}  // namespace voxtrel
