#pragma once
// The voiceprint rules of the live session, run at every tick: slot voiceprints from trusted
// speech, the moment every slot of the engine is in use (saturation), and the label of each
// segment — verified against its slot after saturation, else re-checked against every slot.
//
// The session hands over the engine's speakers, the frame duration and its audio ring; the
// tick returns the "embedding" events, the "[verify]" lines and the labelled, sorted segments
// for the "snapshot" event, and writes nothing itself. State grows during a session (about 10 s
// of audio per slot, one voice per long segment, one verdict per checked segment) and is never
// removed. Thread-safe: every member takes the object's lock; the voiceprinter is called with it
// held.
//
//   LiveVoiceprints voiceprints(LiveVoiceprintOptions::from(commandLine, usingNemotron),
//                               voiceprinter.get());
//   auto tick = voiceprints.tick(liveSpeakers(timeline), frameDuration, numSpeakers,
//                                {ring, droppedSamples});

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Records.h"
#include "Voiceprinter.h"
#include "VoxtrelAudio/Diarizer/DiarizerSegment.h"

namespace voxtrel {
class DiarizerTimeline;
}

namespace mervane::diarizer {

// A speaker slot of the engine's timeline and its segments.
struct LiveSpeaker {
  int slot = 0;
  std::vector<voxtrel::DiarizerSegment> finalized;
  std::vector<voxtrel::DiarizerSegment> tentative;
};

// Every speaker of the timeline, by slot.
std::vector<LiveSpeaker> liveSpeakers(const voxtrel::DiarizerTimeline& timeline);

// The session's recent audio: the ring and the count of samples dropped before its first one,
// so that ring index + droppedSamples is a sample's absolute index.
struct LiveAudio {
  std::span<const float> ring;
  std::int64_t droppedSamples = 0;
};

struct LiveVoiceprintOptions {
  bool verification = false;   // the engine is Nemotron 3 (and no fallback happened)
  bool noVerify = false;       // "--no-verify"
  bool verifyDebug = false;    // "--verify-debug"
  bool noLiveRecheck = false;  // "--no-live-recheck"

  static LiveVoiceprintOptions from(const CommandLine& commandLine, bool nemotronEngine);
};

struct LiveTick {
  std::vector<StreamEvent> embeddings;   // written before the snapshot
  std::vector<std::string> diagnostics;  // standard-error lines
  std::vector<Segment> segments;         // the snapshot, sorted by start (reportedSegments)
};

// "<slot>@<startMs>", the key of a segment's voice and verdict.
std::string liveSegmentKey(int slot, std::int64_t startMs);

class LiveVoiceprints {
 public:
  // `voiceprinter` may be null (the session then runs without voiceprints); it must outlive
  // this object.
  LiveVoiceprints(LiveVoiceprintOptions options, VoiceprintExtractor* voiceprinter);

  // Slot voiceprints, then saturation, then the labelled segments. `numSpeakers` is the engine's
  // slot count when it reports one.
  LiveTick tick(const std::vector<LiveSpeaker>& speakers, float frameDurationSeconds,
                std::optional<int> numSpeakers, LiveAudio audio);

  std::optional<std::int64_t> saturationTime() const;
  std::optional<std::vector<float>> slotVoiceprint(int slot) const;
  std::optional<bool> verdict(const std::string& key) const;

 private:
  struct SlotAudio {
    std::vector<float> samples;
    std::int64_t consumedUntil = 0;
    std::int64_t embeddedAt = 0;
  };
  struct SegmentVoice {
    std::vector<float> voice;
    std::int64_t atLength = 0;
  };

  void updateVoiceprints(const std::vector<LiveSpeaker>& speakers, float frameDuration,
                         LiveAudio audio, LiveTick& tick);
  void updateSaturation(const std::vector<LiveSpeaker>& speakers, float frameDuration,
                        std::optional<int> numSpeakers, LiveTick& tick);
  std::vector<Segment> snapshot(const std::vector<LiveSpeaker>& speakers, float frameDuration,
                                LiveAudio audio, LiveTick& tick);
  std::string liveLabel(const voxtrel::DiarizerSegment& segment, int slot, float frameDuration,
                        LiveAudio audio, LiveTick& tick);
  std::optional<std::vector<float>> segmentVoice(const voxtrel::DiarizerSegment& segment,
                                                 const std::string& key, std::int64_t lengthMs,
                                                 float frameDuration, LiveAudio audio);

  mutable std::mutex lock_;
  const LiveVoiceprintOptions options_;
  VoiceprintExtractor* const voiceprinter_;
  std::map<int, SlotAudio> slotAudio_;
  std::map<int, std::vector<float>> slotVoiceprints_;
  std::map<std::string, SegmentVoice> segmentVoices_;
  std::map<std::string, bool> verdicts_;
  std::optional<std::int64_t> saturationTime_;
};

}  // namespace mervane::diarizer
