#pragma once
// Turns per-frame speaker probabilities into speaker segments, chunk by chunk. Each chunk holds
// finalized predictions, which never change again, and tentative ones, a look-ahead that the
// next chunk replaces. The timeline keeps one `DiarizerSpeaker` per slot that has spoken, with
// its finalized and tentative segments, and the predictions it was given (all of them, or only
// the most recent `maxStoredFrames`). Frames are numbered from 0 at the start of the session;
// prediction arrays are frame-major, `numSpeakers` values per frame.
//
// Thread-safe: every member takes the timeline's lock for its whole duration. Lock order:
// engine, then timeline, then speaker; the timeline never calls a caller's function while
// holding its lock.
//
// Negative slot counts, paddings, minimum durations and `maxStoredFrames` in the configuration
// count as 0.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerChunkResult.h"
#include "VoxtrelAudio/Diarizer/DiarizerSegmentBuilder.h"
#include "VoxtrelAudio/Diarizer/DiarizerSpeaker.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimelineConfig.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimelineError.h"

namespace voxtrel {

class DiarizerTimeline {
 public:
  using SpeakerMap = std::map<int, std::shared_ptr<DiarizerSpeaker>>;

  struct Snapshot {
    std::map<int, DiarizerSpeaker::Snapshot> speakers;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    std::int64_t numFinalizedFrames = 0;
    std::vector<SegmentScratch> scratches;
  };
  struct ConfiguredSnapshot {
    DiarizerTimelineConfig config;
    Snapshot snapshot;
  };

  explicit DiarizerTimeline(const DiarizerTimelineConfig& config);
  // Built from a whole prediction history (`rebuild`); throws `DiarizerTimelineError`.
  DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                   const DiarizerTimelineConfig& config, bool isComplete);
  DiarizerTimeline(std::vector<float> allPredictions, const DiarizerTimelineConfig& config,
                   bool isComplete);
  // The snapshot's predictions, cursor and binarizer state under `config`; when segments are
  // stored, one new speaker per snapshot entry.
  DiarizerTimeline(const Snapshot& snapshot, const DiarizerTimelineConfig& config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& configured);

  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  // Adds a chunk placed at the current end of the finalized frames. Throws
  // `DiarizerTimelineError` on a length that is not a multiple of the slot count, before any
  // change.
  DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                        std::vector<float> tentativePredictions);
  // The same for an engine's chunk; its `startFrame` is not used, and the frame counts follow
  // from the array lengths.
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);

  // Closes the session's picture: the tentative predictions become finalized frames and every
  // speaker's tentative segments move, unchanged, to its finalized list.
  void finalize();
  // Starts a new session. Kept speakers keep their id, name and index but lose their segments.
  void reset(bool keepingSpeakers);
  // The same, keeping exactly the speakers for which `keep` holds (called without the lock).
  void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);
  // Recomputes everything from frame 0; `finalize()`s when `isComplete`. Throws as
  // `addPredictions`, before any change.
  DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions,
                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                 bool isComplete);
  Snapshot takeSnapshot() const;
  // Restores predictions, cursor and binarizer state. Current speakers whose slot is in the
  // snapshot get back their index and segments, and their name unless `keepingSpeakers`;
  // without `keepingSpeakers` the others are removed.
  void rollback(const Snapshot& snapshot, bool keepingSpeakers);

  // With no index, the lowest slot without a speaker; absent when there is none or the index is
  // outside 0 ..< numSpeakers. Renames the slot's speaker, or creates one.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::string name, std::optional<int> atIndex);
  // Places `speaker` at the slot (chosen as above) and sets its index. When transferring and
  // the slot is speaking, the replaced speaker's last segment moves over if it belongs to the
  // current turn; when not transferring, the slot's binarizer state starts fresh.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                 std::optional<int> atIndex,
                                                 bool transferCurrentSegment);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(int atIndex, bool clearCurrentSegment);

  const DiarizerTimelineConfig& config() const { return config_; }
  SpeakerMap speakers() const;
  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  std::int64_t numFinalizedFrames() const;
  std::int64_t numTentativeFrames() const;
  std::int64_t numFrames() const;
  bool hasSegments() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;
  int speakerCapacity() const { return config_.numSpeakers; }
  // The stored finalized value at an absolute frame; NaN when not stored or the slot is out of
  // range.
  float probability(int speaker, std::int64_t frame) const;
  // The tentative value at an absolute frame (tentative frames start at `numFinalizedFrames()`);
  // NaN outside them or for a slot out of range.
  float tentativeProbability(int speaker, std::int64_t frame) const;

 private:
  void checkCounts(std::size_t finalizedCount, std::size_t tentativeCount) const;
  std::int64_t framesIn(std::size_t valueCount) const;
  void runPass(const std::vector<float>& predictions, bool isFinalized,
               DiarizerTimelineUpdate& update);
  void finalizeLocked();
  void trimLocked();
  void resetLocked(const std::function<bool(const std::shared_ptr<DiarizerSpeaker>&)>& keep);
  void restoreLocked(const Snapshot& snapshot);
  std::optional<int> chooseSlotLocked(std::optional<int> atIndex) const;

  mutable std::mutex lock_;
  const DiarizerTimelineConfig config_;
  SpeakerMap speakers_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  std::int64_t finalizedCursorFrame_ = 0;
  std::vector<SegmentScratch> scratches_;
};

}  // namespace voxtrel
