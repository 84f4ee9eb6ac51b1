/*
 * Keeps slot voiceprints, the saturation time and per-segment verdicts across ticks, and turns the
 * engine's speakers into labelled segments. Each tick first adds finalized speech to each slot's
 * audio and embeds it again, then sets the saturation time (only once), then labels every segment.
 * Each stage reads what the earlier stage wrote. Verdicts written during labelling decide which
 * segments may add audio to a slot on later ticks. Segment voices are cached by slot and start, so
 * a segment is embedded again only after it grows.
 */
#include "LiveVoiceprints.h"

#include <algorithm>
#include <cmath>

#include "Diagnostics.h"
#include "SegmentPostProcessing.h"
#include "Settings.h"
#include "Voiceprints.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

namespace mervane::diarizer {

namespace {

// Half a second of trusted speech is the least a slot takes from one segment.
constexpr std::int64_t kMinSlotTakeSamples = 8000;
// A segment this long (seconds) shows its slot in use.
constexpr float kSaturationMinSeconds = 0.5f;

std::int64_t startMsOf(const voxtrel::DiarizerSegment& segment, float frameDuration) {
  return millisecondsOf(frameDuration * static_cast<float>(segment.startFrame));
}

std::int64_t endMsOf(const voxtrel::DiarizerSegment& segment, float frameDuration) {
  return millisecondsOf(frameDuration * static_cast<float>(segment.endFrame));
}

// Absolute sample index of a frame boundary, truncated.
std::int64_t sampleOf(float frameDuration, std::int64_t frame) {
  return static_cast<std::int64_t>(frameDuration * static_cast<float>(frame) *
                                   static_cast<float>(settings::sampleRate));
}

std::string slotLabel(int slot) {
  return "live-" + std::to_string(slot + 1);
}

// The ring's samples for absolute indexes [from, to), which the caller keeps inside the ring.
std::span<const float> ringRange(LiveAudio audio, std::int64_t from, std::int64_t to) {
  // Ring offsets are absolute indexes minus droppedSamples. Callers clamp from and to to the ring
  // first, because subspan needs the range to lie inside it.
  return audio.ring.subspan(static_cast<std::size_t>(from - audio.droppedSamples),
                            static_cast<std::size_t>(to - from));
}

}  // namespace

// Holds one entry per timeline speaker, in the timeline's iteration order, with both segment lists
// stored by value.
std::vector<LiveSpeaker> liveSpeakers(const voxtrel::DiarizerTimeline& timeline) {
  std::vector<LiveSpeaker> speakers;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    speakers.push_back(
        {speaker->index(), speaker->finalizedSegments(), speaker->tentativeSegments()});
  }
  return speakers;
}

LiveVoiceprintOptions LiveVoiceprintOptions::from(const CommandLine& commandLine,
                                                  bool nemotronEngine) {
  return {nemotronEngine, commandLine.flag("--no-verify"), commandLine.flag("--verify-debug"),
          commandLine.flag("--no-live-recheck")};
}

// Slot 2 with a start of 1500 ms gives "2@1500". If a segment's start moves, it gets a new key
// with no cached voice or verdict.
std::string liveSegmentKey(int slot, std::int64_t startMs) {
  return std::to_string(slot) + "@" + std::to_string(startMs);
}

LiveVoiceprints::LiveVoiceprints(LiveVoiceprintOptions options, VoiceprintExtractor* voiceprinter)
    : options_(options), voiceprinter_(voiceprinter) {}

LiveTick LiveVoiceprints::tick(const std::vector<LiveSpeaker>& speakers, float frameDurationSeconds,
                               std::optional<int> numSpeakers, LiveAudio audio) {
  std::scoped_lock lock(lock_);
  LiveTick tick;
  // Voiceprints are updated first, so this tick's labels compare against voiceprints that include
  // this tick's audio. Saturation is set before the snapshot, so segments that start after it are
  // verified in this same tick.
  if (voiceprinter_) {
    updateVoiceprints(speakers, frameDurationSeconds, audio, tick);
  }
  updateSaturation(speakers, frameDurationSeconds, numSpeakers, tick);
  tick.segments = snapshot(speakers, frameDurationSeconds, audio, tick);
  return tick;
}

std::optional<std::int64_t> LiveVoiceprints::saturationTime() const {
  std::scoped_lock lock(lock_);
  return saturationTime_;
}

std::optional<std::vector<float>> LiveVoiceprints::slotVoiceprint(int slot) const {
  std::scoped_lock lock(lock_);
  const auto found = slotVoiceprints_.find(slot);
  return found == slotVoiceprints_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<bool> LiveVoiceprints::verdict(const std::string& key) const {
  std::scoped_lock lock(lock_);
  const auto found = verdicts_.find(key);
  return found == verdicts_.end() ? std::nullopt : std::optional(found->second);
}

void LiveVoiceprints::updateVoiceprints(const std::vector<LiveSpeaker>& speakers,
                                        float frameDuration, LiveAudio audio, LiveTick& tick) {
  const auto ringEnd = audio.droppedSamples + static_cast<std::int64_t>(audio.ring.size());
  for (const auto& speaker : speakers) {
    // Creates the slot's state the first time the slot is seen. consumedUntil stops the same audio
    // from being taken twice when segments overlap or when a segment is seen again on a later
    // tick.
    auto& state = slotAudio_[speaker.slot];
    for (const auto& segment : speaker.finalized) {
      if (state.samples.size() >= static_cast<std::size_t>(settings::voiceprintWindow)) {
        break;
      }
      const auto startMs = startMsOf(segment, frameDuration);
      const auto verdict = verdicts_.find(liveSegmentKey(speaker.slot, startMs));
      const bool verified = verdict != verdicts_.end() && verdict->second;
      // Segments judged to be another voice are skipped. After saturation, only segments verified
      // against this slot may add audio; earlier segments are used unless they were rejected.
      if (verdict != verdicts_.end() && !verdict->second) {
        continue;
      }
      if (saturationTime_ && *saturationTime_ < startMs && !verified) {
        continue;
      }
      // Clamps to the segment, to audio not yet taken and to what the ring still holds, which
      // keeps the range inside the ring as ringRange needs. Pieces shorter than
      // kMinSlotTakeSamples are not taken, and consumedUntil does not move for them.
      const auto from = std::max(
          {sampleOf(frameDuration, segment.startFrame), state.consumedUntil, audio.droppedSamples});
      const auto to = std::min(sampleOf(frameDuration, segment.endFrame), ringEnd);
      if (to - from >= kMinSlotTakeSamples) {
        const auto taken = ringRange(audio, from, to);
        state.samples.insert(state.samples.end(), taken.begin(), taken.end());
        state.consumedUntil = to;
      }
    }
    const auto gathered = static_cast<std::int64_t>(state.samples.size());
    // Embeds again once the audio has grown by voiceprintMinSamples since the last embedding, or
    // the first time it reaches the window. embeddedAt is capped at the window, so filled stops
    // being true after a full-window embedding succeeds.
    const bool grown = gathered >= state.embeddedAt + settings::voiceprintMinSamples;
    const bool filled =
        gathered >= settings::voiceprintWindow && state.embeddedAt < settings::voiceprintWindow;
    if (gathered < settings::voiceprintMinSamples || !(grown || filled)) {
      continue;
    }
    // If extraction fails, embeddedAt does not change, so the same audio is tried again on the
    // next tick.
    if (auto voiceprint = voiceprinter_->extract(state.samples)) {
      slotVoiceprints_[speaker.slot] = *voiceprint;
      auto event = StreamEvent::ofType("embedding");
      event.speakerId = slotLabel(speaker.slot);
      event.embedding = std::move(*voiceprint);
      tick.embeddings.push_back(std::move(event));
      state.embeddedAt = std::min<std::int64_t>(settings::voiceprintWindow, gathered);
    }
  }
}

void LiveVoiceprints::updateSaturation(const std::vector<LiveSpeaker>& speakers,
                                       float frameDuration, std::optional<int> numSpeakers,
                                       LiveTick& tick) {
  // Runs only until a saturation time is set, and only when the engine reports a slot count.
  if (!options_.verification || saturationTime_ || options_.noVerify || !numSpeakers) {
    return;
  }
  std::vector<std::int64_t> noted;
  for (const auto& speaker : speakers) {
    // A slot counts as in use from its first finalized segment that lasts at least
    // kSaturationMinSeconds.
    const auto first =
        std::find_if(speaker.finalized.begin(), speaker.finalized.end(), [&](const auto& segment) {
          return frameDuration * static_cast<float>(segment.endFrame - segment.startFrame) >=
                 kSaturationMinSeconds;
        });
    if (first != speaker.finalized.end()) {
      noted.push_back(startMsOf(*first, frameDuration));
    }
  }
  if (static_cast<std::int64_t>(noted.size()) < *numSpeakers) {
    return;
  }
  // Saturation is the latest of those first starts: slots first used at 1200 ms and 4800 ms, with
  // two speakers, give 4800. With a count of zero and no slot noted, nothing is set and the debug
  // line reports -1.
  if (!noted.empty()) {
    saturationTime_ = *std::max_element(noted.begin(), noted.end());
  }
  if (options_.verifyDebug) {
    tick.diagnostics.push_back(diagnostics::verifySaturated(saturationTime_.value_or(-1)));
  }
}

std::vector<Segment> LiveVoiceprints::snapshot(const std::vector<LiveSpeaker>& speakers,
                                               float frameDuration, LiveAudio audio,
                                               LiveTick& tick) {
  std::vector<Segment> segments;
  for (const auto& speaker : speakers) {
    for (const auto* list : {&speaker.finalized, &speaker.tentative}) {
      // Finalized segments get quality 1.0 and tentative ones get 0.0. Each start is clamped at 0
      // ms.
      const double quality = list == &speaker.finalized ? 1.0 : 0.0;
      for (const auto& segment : *list) {
        segments.push_back({liveLabel(segment, speaker.slot, frameDuration, audio, tick),
                            std::max<std::int64_t>(0, startMsOf(segment, frameDuration)),
                            endMsOf(segment, frameDuration), quality});
      }
    }
  }
  // The absolute end of the audio received so far, in milliseconds. For example, 48000 samples at
  // a rate of 16000 gives 3000.
  const auto receivedMs = (audio.droppedSamples + static_cast<std::int64_t>(audio.ring.size())) *
                          1000 / settings::sampleRate;
  return reportedSegments(std::move(segments), receivedMs, JoinedQuality::lowest,
                          settings::unverifiedSpeakerId);
}

std::string LiveVoiceprints::liveLabel(const voxtrel::DiarizerSegment& segment, int slot,
                                       float frameDuration, LiveAudio audio, LiveTick& tick) {
  if (!options_.verification) {
    return slotLabel(slot);
  }
  const auto startMs = startMsOf(segment, frameDuration);
  const auto lengthMs = endMsOf(segment, frameDuration) - startMs;
  const auto key = liveSegmentKey(slot, startMs);
  // Only segments that start strictly after saturation are verified. A segment that starts exactly
  // at the saturation time takes the re-check path instead.
  const bool needsVerification = saturationTime_ && *saturationTime_ < startMs;
  const auto voice = lengthMs >= settings::verifyMinMs && voiceprinter_
                         ? segmentVoice(segment, key, lengthMs, frameDuration, audio)
                         : std::nullopt;
  const auto own = slotVoiceprints_.find(slot);

  if (needsVerification) {
    // If the segment has no voice, or its slot has no voiceprint, the segment is labelled
    // unverified and its verdict is false. That verdict keeps it out of the slot's audio.
    if (!voice || own == slotVoiceprints_.end()) {
      verdicts_[key] = false;
      return std::string(settings::unverifiedSpeakerId);
    }
    const float distance = cosineDistance(*voice, own->second);
    const bool ok = distance <= settings::verifyMaxDistance;
    verdicts_[key] = ok;
    if (options_.verifyDebug) {
      tick.diagnostics.push_back(diagnostics::verifySlot(slot + 1, startMs, distance, ok));
    }
    return ok ? slotLabel(slot) : std::string(settings::unverifiedSpeakerId);
  }
  // The re-check needs at least two slot voiceprints to compare. Otherwise the segment keeps its
  // slot label and gets no verdict.
  if (!voice || slotVoiceprints_.size() < 2 || options_.noLiveRecheck) {
    return slotLabel(slot);
  }
  const auto closer =
      clearWinner(rankByDistance(*voice, slotVoiceprints_), settings::nemotronReidMaxDistance,
                  settings::nemotronReidMinMargin);
  // If another slot is clearly closer, the segment is relabelled to that slot and marked false, so
  // its audio does not feed this slot's voiceprint. If there is no clear winner, or its own slot
  // wins, the segment is marked true.
  if (closer && *closer != slot) {
    verdicts_[key] = false;
    return slotLabel(*closer);
  }
  verdicts_[key] = true;
  return slotLabel(slot);
}

std::optional<std::vector<float>> LiveVoiceprints::segmentVoice(
    const voxtrel::DiarizerSegment& segment, const std::string& key, std::int64_t lengthMs,
    float frameDuration, LiveAudio audio) {
  const auto stored = segmentVoices_.find(key);
  // A cached voice is reused until the segment grows by verifyMinMs past the length it was
  // embedded at. For example, a voice embedded at 2000 ms is kept until the segment reaches 2000 +
  // verifyMinMs.
  if (stored != segmentVoices_.end() &&
      lengthMs < stored->second.atLength + settings::verifyMinMs) {
    return stored->second.voice;
  }
  const auto from = sampleOf(frameDuration, segment.startFrame);
  const auto to = sampleOf(frameDuration, segment.endFrame);
  const auto ringEnd = audio.droppedSamples + static_cast<std::int64_t>(audio.ring.size());
  // Extracts only when the whole segment is still in the ring and has at least reidMinSamples.
  // Otherwise, or if extraction fails, the older cached voice is returned if there is one.
  if (from >= audio.droppedSamples && to <= ringEnd && to - from >= settings::reidMinSamples) {
    if (auto voice = voiceprinter_->extract(tile(ringRange(audio, from, to)))) {
      segmentVoices_[key] = {*voice, lengthMs};
      return voice;
    }
  }
  if (stored != segmentVoices_.end()) {
    return stored->second.voice;
  }
  return std::nullopt;
}

}  // namespace mervane::diarizer
