#pragma once
// The live session loop: a reader thread takes raw audio from a descriptor into a bounded
// backlog; this loop feeds the engine from it, keeps the last 30 s fed, and at most once per
// second and at the end runs the voiceprint tick and writes its embeddings and snapshot; "done"
// closes a session.
//
// When the engine falls more than the backlog's bound behind, the oldest unfed audio is dropped
// and a standard-error line says how far behind the session is and how much was dropped (at most
// one line every 10 s; nothing is dropped without being counted in one). Snapshot times stay
// those of the input: dropped spans are added back to the engine's times.
//
// When standard output refuses a line (its reader is gone), the session stops at once with one
// standard-error line and status 1.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Dispatch.h"
#include "LiveAudio.h"
#include "LiveBacklog.h"
#include "LiveDiarizing.h"
#include "LiveVoiceprints.h"
#include "Records.h"

namespace mervane::diarizer {

class LiveSession {
 public:
  LiveSession(LiveDiarizing& engine, LiveVoiceprints& voiceprints, Streams streams,
              std::size_t backlogSamples = LiveBacklog::kDefaultCapacity);

  // Runs until the end of input or until standard output is gone; returns the exit status.
  int run(int inputFd);

  const LiveAudioRing& ring() const { return ring_; }
  // The segments of the latest snapshot; after `run`, the session's final turns.
  const std::vector<Segment>& lastSnapshot() const { return lastSnapshot_; }
  const LiveGaps& gaps() const { return gaps_; }

 private:
  // Each returns false when standard output is gone.
  bool feed(std::span<const float> samples);
  bool tick();
  bool write(const StreamEvent& event);
  void noteDropped(std::int64_t droppedSamples, std::int64_t behindSamples, bool force);

  LiveDiarizing& engine_;
  LiveVoiceprints& voiceprints_;
  Streams streams_;
  const std::size_t backlogSamples_;
  LiveAudioRing ring_;
  LiveGaps gaps_;
  std::int64_t fedSamples_ = 0;
  std::int64_t unreportedDropped_ = 0;
  std::int64_t lastBehind_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastTick_;
  std::vector<Segment> lastSnapshot_;
  std::optional<std::chrono::steady_clock::time_point> lastDropReport_;
};

}  // namespace mervane::diarizer
