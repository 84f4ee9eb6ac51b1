#pragma once
// One speaker slot of a timeline: its id, optional name, slot index, and its finalized and
// tentative segments. Thread-safe: every member takes the speaker's own lock. Lock order: a
// timeline takes a speaker's lock while holding its own, never the other way round; a speaker
// never calls out while holding its lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerSegment.h"
#include "VoxtrelAudio/Shared/Uuid.h"

namespace voxtrel {

class DiarizerSpeaker {
 public:
  struct Snapshot {
    std::optional<std::string> name;
    int index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
  };

  DiarizerSpeaker(Uuid id, int index, std::optional<std::string> name = std::nullopt);
  explicit DiarizerSpeaker(int index, std::optional<std::string> name = std::nullopt);
  // A new speaker (new id) holding the snapshot's name, index and segments.
  explicit DiarizerSpeaker(const Snapshot& snapshot);

  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const Uuid& id() const { return id_; }
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  int index() const;
  void setIndex(int index);
  std::vector<DiarizerSegment> finalizedSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);

  // The name, or "Speaker " followed by the index when unnamed.
  std::string description() const;
  bool hasSegments() const;
  std::size_t segmentCount() const;
  std::size_t finalizedSegmentCount() const;
  std::size_t tentativeSegmentCount() const;
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> lastSegment() const;
  // Sums of segment durations in seconds.
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  // Sums of segment lengths in frames.
  std::int64_t numSpeechFrames() const;
  std::int64_t numFinalizedSpeechFrames() const;
  std::int64_t numTentativeSpeechFrames() const;

  void rename(std::optional<std::string> name) { setName(std::move(name)); }
  void reassign(int slot) { setIndex(slot); }
  // To the finalized list when the segment is finalized, else to the tentative list.
  void append(const DiarizerSegment& segment);
  void appendFinalized(const DiarizerSegment& segment);
  void appendTentative(const DiarizerSegment& segment);
  // Tentative segments move, unchanged, to the end of the finalized list.
  void finalize();
  // Both lists emptied.
  void reset();
  void clearTentative(bool keepingCapacity = true);

  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  // Pops `lastSegment()`.
  std::optional<DiarizerSegment> popLast();
  // Pops `lastSegment()` when `predicate` holds for it. The predicate runs without the lock; when
  // the last segment changes meanwhile, nothing is popped.
  std::optional<DiarizerSegment> popLastIf(
      const std::function<bool(const DiarizerSegment&)>& predicate);

  Snapshot takeSnapshot() const;
  // Back to the snapshot's index and segments, and its name unless `keepingName`.
  void rollback(const Snapshot& snapshot, bool keepingName);

 private:
  std::optional<DiarizerSegment> popLastLocked();

  const Uuid id_;
  mutable std::mutex lock_;
  std::optional<std::string> name_;
  int index_;
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

}  // namespace voxtrel
