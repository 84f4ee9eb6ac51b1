#pragma once
// `Diarizer`: the common interface of the streaming diarization engines, so that a caller can
// drive any of them the same way: push audio, ask for timeline updates, finish the session, and
// read segments from the engine's `DiarizerTimeline`.
//
// Lifecycle of every engine: created without models (`isAvailable()` false, `process()` throws),
// initialized with models, streaming (`addAudio` and `process` in any interleaving), finalized
// (`finalizeSession()`; further audio is ignored), back to initialized by `reset()` or to created
// by `cleanup()`.
//
// Implementations guard their state with their own lock and take the timeline's lock while
// holding it, never the other way round (engine, then timeline, then speaker). They call no
// callback (such as a progress callback) while holding a lock. A caller may read the timeline's
// segments from another thread while the engine processes.
//
// Errors are thrown as the engine's own error type (`SortformerError`, `LSEENDError`, ...). A
// member an engine does not support throws that engine's error with a case naming the member
// as unsupported; it never silently does nothing. Which members each engine supports is stated
// in its own header.
//
// An engine that overrides `process()` also brings the base's `process(samples, rate)` into
// scope (`using Diarizer::process;`) so that both stay callable on the engine's own type.
//
// Audio is mono Float samples; a given source rate that differs from `targetSampleRate()` is
// converted first. Progress callbacks receive (samples processed, samples expected, chunks done);
// an empty callback means none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "VoxtrelAudio/Diarizer/DiarizerChunkResult.h"
#include "VoxtrelAudio/Diarizer/DiarizerSpeaker.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

namespace voxtrel {

class Diarizer {
 public:
  using ProgressCallback = std::function<void(int processed, int expected, int chunks)>;

  virtual ~Diarizer() = default;

  // The engine has its models and can process.
  virtual bool isAvailable() const = 0;
  // Finalized model frames produced so far in this session.
  virtual std::int64_t numFramesProcessed() const = 0;
  // Absent while not yet known.
  virtual std::optional<int> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<int> numSpeakers() const = 0;
  // The timeline the engine writes into; the same object for the engine's whole life.
  virtual DiarizerTimeline& timeline() = 0;

  // Appends audio to the engine's buffer.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
  // Runs the model over every complete chunk of buffered audio, adds the results to the timeline
  // and returns its update; none when no complete chunk was available.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  // `addAudio` followed by `process()`.
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
  }
  // Diarizes a whole recording in one call and returns the engine's timeline.
  virtual DiarizerTimeline& processComplete(std::span<const float> samples,
                                            std::optional<double> sourceSampleRate,
                                            std::optional<bool> keepingEnrolledSpeakers,
                                            bool finalizeOnCompletion,
                                            const ProgressCallback& progressCallback) = 0;
  virtual DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                            std::optional<bool> keepingEnrolledSpeakers,
                                            bool finalizeOnCompletion,
                                            const ProgressCallback& progressCallback) = 0;
  // A new session: buffers, engine state and timeline cleared, models kept.
  virtual void reset() = 0;
  // Releases the models and all state; afterwards `isAvailable()` is false.
  virtual void cleanup() = 0;
  // Teaches the engine a named speaker; `overwritingAssignedSpeakerName` says whether a name
  // already given to the chosen slot may be replaced. Null when no slot took the speaker.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                         std::optional<double> sourceSampleRate,
                                                         const std::string& name,
                                                         bool overwritingAssignedSpeakerName) = 0;
  // Flushes everything still buffered (padding the tail as the engine requires), turns the
  // remaining tentative frames into finalized ones, finalizes the timeline and returns the last
  // update; later calls return none.
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;

 protected:
  Diarizer() = default;
  Diarizer(const Diarizer&) = delete;
  Diarizer& operator=(const Diarizer&) = delete;
};

}  // namespace voxtrel
