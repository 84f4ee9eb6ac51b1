#pragma once
// The live session loop: read raw audio from a descriptor, keep the last 30 s, feed the engine,
// and at most once per second and at the end run the voiceprint tick and write its embeddings
// and snapshot; "done" closes a session.

#include <chrono>
#include <optional>
#include <vector>

#include "Dispatch.h"
#include "LiveAudio.h"
#include "LiveDiarizing.h"
#include "LiveVoiceprints.h"
#include "Records.h"

namespace mervane::diarizer {

class LiveSession {
 public:
  LiveSession(LiveDiarizing& engine, LiveVoiceprints& voiceprints, Streams streams);

  // Runs until the end of input; returns the exit status.
  int run(int inputFd);

  const LiveAudioRing& ring() const { return ring_; }
  // The segments of the latest snapshot; after `run`, the session's final turns.
  const std::vector<Segment>& lastSnapshot() const { return lastSnapshot_; }

 private:
  void feed(std::span<const float> samples);
  void tick();

  LiveDiarizing& engine_;
  LiveVoiceprints& voiceprints_;
  Streams streams_;
  LiveSampleFramer framer_;
  LiveAudioRing ring_;
  std::optional<std::chrono::steady_clock::time_point> lastTick_;
  std::vector<Segment> lastSnapshot_;
};

}  // namespace mervane::diarizer
