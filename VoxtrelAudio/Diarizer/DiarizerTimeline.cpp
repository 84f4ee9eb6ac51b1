/*
 * Implements the timeline's chunk flow. Each chunk is first validated. Its finalized values are
 * stored and trimmed to the configured history, then run through the segment builder at the
 * finalized cursor. The cursor then advances, and the tentative values run from the new cursor.
 * When segments are stored, reported segments go to the slot's speaker, which is created on first
 * use; they are always returned in the update. Members that read or change state take lock_ and
 * use *Locked helpers that assume it is held. Per-slot builder state in scratches_ carries across
 * chunks and is reset or restored together with the predictions.
 */
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace voxtrel {

namespace {

// NaN marks a slot or frame with no stored value in both probability lookups.
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();

// Counts that cannot be negative are read as at least 0.
DiarizerTimelineConfig withValidCounts(DiarizerTimelineConfig config) {
  config.numSpeakers = std::max(config.numSpeakers, 0);
  config.onsetPadFrames = std::max(config.onsetPadFrames, 0);
  config.offsetPadFrames = std::max(config.offsetPadFrames, 0);
  config.minFramesOn = std::max(config.minFramesOn, 0);
  config.minFramesOff = std::max(config.minFramesOff, 0);
  if (config.maxStoredFrames) {
    config.maxStoredFrames = std::max(*config.maxStoredFrames, 0);
  }
  return config;
}

void append(std::vector<float>& to, const std::vector<float>& values) {
  to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

// scratches_ is sized from the already clamped config_. This works because config_ is declared
// before scratches_, so a negative slot count gives no scratches instead of a negative count
// converted to a huge size.
DiarizerTimeline::DiarizerTimeline(const DiarizerTimelineConfig& config)
    : config_(withValidCounts(config)), scratches_(config_.numSpeakers) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions,
                                   const DiarizerTimelineConfig& config, bool isComplete)
    : DiarizerTimeline(config) {
  // No speakers exist yet, so none are kept. rebuild throws on misaligned arrays, so a bad history
  // fails construction.
  rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions,
                                   const DiarizerTimelineConfig& config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, config, isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, const DiarizerTimelineConfig& config)
    : DiarizerTimeline(config) {
  // The constructor body runs before any other thread can reach the timeline, so the Locked helper
  // is called without taking lock_.
  restoreLocked(snapshot);
  if (config_.storeSegments) {
    // Each saved speaker becomes a new DiarizerSpeaker with a fresh id. When segments are not
    // stored, the map stays empty.
    for (const auto& [slot, speaker] : snapshot.speakers) {
      speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
  }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
  std::scoped_lock guard(lock_);
  // Checked first, so a misaligned chunk throws with the timeline unchanged.
  checkCounts(finalizedPredictions.size(), tentativePredictions.size());
  DiarizerChunkResult chunk;
  chunk.finalizedFrameCount = framesIn(finalizedPredictions.size());
  chunk.tentativeFrameCount = framesIn(tentativePredictions.size());
  // The chunk begins where the finalized frames end, before this chunk's finalized frames are
  // counted.
  chunk.startFrame = finalizedCursorFrame_;
  chunk.finalizedPredictions = std::move(finalizedPredictions);
  chunk.tentativePredictions = std::move(tentativePredictions);

  DiarizerTimelineUpdate update;
  // After clamping, the optional compares unequal to 0 when unset (no limit) or positive. Only a
  // limit of 0 skips storing finalized values.
  if (config_.maxStoredFrames != 0) {
    append(finalizedPredictions_, chunk.finalizedPredictions);
    trimLocked();
  }
  // The new look-ahead replaces the previous one outright, so every speaker's tentative segments
  // are dropped before the passes add new ones.
  tentativePredictions_ = chunk.tentativePredictions;
  for (const auto& [slot, speaker] : speakers_) {
    speaker->clearTentative(true);
  }
  // Order matters. The finalized pass runs at the old cursor, then the cursor moves past it so the
  // tentative pass starts right after. With cursor 96 and 48 finalized frames, finalized segments
  // are built from frame 96 and tentative ones from 144.
  runPass(chunk.finalizedPredictions, true, update);
  finalizedCursorFrame_ += chunk.finalizedFrameCount;
  runPass(tentativePredictions_, false, update);
  update.chunkResult = std::move(chunk);
  return update;
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  // addPredictions gets copies of the arrays and computes startFrame itself. The returned
  // chunkResult is then replaced by the caller's chunk as given, startFrame included.
  DiarizerTimelineUpdate update =
      addPredictions(chunk.finalizedPredictions, chunk.tentativePredictions);
  update.chunkResult = chunk;
  return update;
}

void DiarizerTimeline::finalize() {
  std::scoped_lock guard(lock_);
  finalizeLocked();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  std::scoped_lock guard(lock_);
  resetLocked([keepingSpeakers](const auto&) { return keepingSpeakers; });
}

void DiarizerTimeline::resetKeepingSpeakersWhere(
    const std::function<bool(const DiarizerSpeaker&)>& keep) {
  // keep runs on a copy of the map taken under the lock, but only after the lock is released.
  // Speakers are remembered by address, so a speaker added in between is dropped by the reset.
  std::set<const DiarizerSpeaker*> kept;
  for (const auto& [slot, speaker] : speakers()) {
    if (keep(*speaker)) {
      kept.insert(speaker.get());
    }
  }
  std::scoped_lock guard(lock_);
  resetLocked([&kept](const auto& speaker) { return kept.contains(speaker.get()); });
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
  std::scoped_lock guard(lock_);
  // Validation comes before the reset, so a throw leaves the previous session intact.
  checkCounts(finalizedPredictions.size(), tentativePredictions.size());
  resetLocked([keepingSpeakers](const auto&) { return keepingSpeakers; });
  DiarizerTimelineUpdate update;
  DiarizerChunkResult& chunk = update.chunkResult;
  chunk.finalizedFrameCount = framesIn(finalizedPredictions.size());
  chunk.tentativeFrameCount = framesIn(tentativePredictions.size());
  chunk.finalizedPredictions = std::move(finalizedPredictions);
  chunk.tentativePredictions = std::move(tentativePredictions);

  // The full arrays are stored here and cut to maxStoredFrames only at the end, by trimLocked
  // directly or through finalizeLocked.
  finalizedPredictions_ = chunk.finalizedPredictions;
  tentativePredictions_ = chunk.tentativePredictions;
  runPass(chunk.finalizedPredictions, true, update);
  // The reset put the cursor at 0, so the finalized pass starts at frame 0 and the tentative pass
  // at the finalized frame count.
  finalizedCursorFrame_ = chunk.finalizedFrameCount;
  runPass(tentativePredictions_, false, update);
  if (isComplete) {
    finalizeLocked();
  } else {
    trimLocked();
  }
  return update;
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  std::scoped_lock guard(lock_);
  Snapshot snapshot;
  for (const auto& [slot, speaker] : speakers_) {
    // Speaker snapshots are taken while holding the timeline lock, which matches the
    // timeline-then-speaker lock order.
    snapshot.speakers.emplace(slot, speaker->takeSnapshot());
  }
  snapshot.finalizedPredictions = finalizedPredictions_;
  snapshot.tentativePredictions = tentativePredictions_;
  snapshot.numFinalizedFrames = finalizedCursorFrame_;
  snapshot.scratches = scratches_;
  return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  std::scoped_lock guard(lock_);
  restoreLocked(snapshot);
  // Snapshot slots with no current speaker are not recreated. keepingSpeakers also serves as each
  // speaker's keepingName, and erase returns the next iterator so the loop goes on.
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    const auto saved = snapshot.speakers.find(it->first);
    if (saved != snapshot.speakers.end()) {
      it->second->rollback(saved->second, keepingSpeakers);
      ++it;
    } else if (!keepingSpeakers) {
      it = speakers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::string name,
                                                                 std::optional<int> atIndex) {
  std::scoped_lock guard(lock_);
  // An explicit slot may already be taken; its speaker is then renamed instead of replaced.
  const std::optional<int> slot = chooseSlotLocked(atIndex);
  if (!slot) {
    return nullptr;
  }
  auto& speaker = speakers_[*slot];
  if (speaker) {
    speaker->rename(std::move(name));
  } else {
    speaker = std::make_shared<DiarizerSpeaker>(*slot, std::move(name));
  }
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(
    std::shared_ptr<DiarizerSpeaker> speaker, std::optional<int> atIndex,
    bool transferCurrentSegment) {
  std::scoped_lock guard(lock_);
  const std::optional<int> slot = chooseSlotLocked(atIndex);
  // Checked before operator[] below, so a failure adds no empty map entry.
  if (!speaker || !slot) {
    return nullptr;
  }
  SegmentScratch& scratch = scratches_[*slot];
  auto& current = speakers_[*slot];
  if (!transferCurrentSegment) {
    scratch = SegmentScratch{};
  } else if (scratch.speaking && current && current != speaker) {
    const std::int64_t turnStart = scratch.startFrame;
    const auto moved = current->popLastIf(
        [turnStart](const DiarizerSegment& segment) { return segment.startFrame >= turnStart; });
    if (moved) {
      // append files the moved segment by its own finalized flag.
      speaker->append(*moved);
    }
  }
  // The replaced speaker, if any, leaves the map here and lives on only through other shared
  // pointers.
  current = speaker;
  speaker->reassign(*slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int atIndex,
                                                                 bool clearCurrentSegment) {
  std::scoped_lock guard(lock_);
  if (atIndex < 0 || atIndex >= config_.numSpeakers) {
    return nullptr;
  }
  // The scratch is cleared even when the slot has no speaker, so the slot's builder state starts
  // fresh either way.
  if (clearCurrentSegment) {
    scratches_[atIndex] = SegmentScratch{};
  }
  const auto found = speakers_.find(atIndex);
  if (found == speakers_.end()) {
    return nullptr;
  }
  auto speaker = std::move(found->second);
  speakers_.erase(found);
  return speaker;
}

// A copy of the map; the speakers inside are shared, so their contents can change after the lock
// is released.
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  std::scoped_lock guard(lock_);
  return speakers_;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  std::scoped_lock guard(lock_);
  return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  std::scoped_lock guard(lock_);
  return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
  std::scoped_lock guard(lock_);
  return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
  std::scoped_lock guard(lock_);
  return framesIn(tentativePredictions_.size());
}

std::int64_t DiarizerTimeline::numFrames() const {
  std::scoped_lock guard(lock_);
  return finalizedCursorFrame_ + framesIn(tentativePredictions_.size());
}

bool DiarizerTimeline::hasSegments() const {
  std::scoped_lock guard(lock_);
  return std::any_of(speakers_.begin(), speakers_.end(),
                     [](const auto& entry) { return entry.second->hasSegments(); });
}

float DiarizerTimeline::finalizedDuration() const {
  // config_ is const, so only the frame count needs the lock, which numFinalizedFrames takes.
  return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::tentativeDuration() const {
  return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::duration() const {
  return static_cast<float>(numFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::probability(int speaker, std::int64_t frame) const {
  std::scoped_lock guard(lock_);
  const int slots = config_.numSpeakers;
  if (speaker < 0 || speaker >= slots) {
    return kNoValue;
  }
  // Stored finalized values cover the last framesIn(size) frames before the cursor. With cursor
  // 1000, 300 stored frames and 4 slots, firstStored is 700, and slot 2 at frame 750 is index
  // (750-700)*4+2 = 202.
  const std::int64_t firstStored = finalizedCursorFrame_ - framesIn(finalizedPredictions_.size());
  if (frame < firstStored || frame >= finalizedCursorFrame_) {
    return kNoValue;
  }
  const auto index = static_cast<std::size_t>((frame - firstStored) * slots + speaker);
  return index < finalizedPredictions_.size() ? finalizedPredictions_[index] : kNoValue;
}

float DiarizerTimeline::tentativeProbability(int speaker, std::int64_t frame) const {
  std::scoped_lock guard(lock_);
  const int slots = config_.numSpeakers;
  // Tentative frames start at the cursor, so the offset is the row in tentativePredictions_.
  const std::int64_t offset = frame - finalizedCursorFrame_;
  if (speaker < 0 || speaker >= slots || offset < 0 ||
      offset >= framesIn(tentativePredictions_.size())) {
    return kNoValue;
  }
  return tentativePredictions_[static_cast<std::size_t>(offset * slots + speaker)];
}

void DiarizerTimeline::checkCounts(std::size_t finalizedCount, std::size_t tentativeCount) const {
  const int slots = config_.numSpeakers;
  const auto misaligned = [slots](std::size_t count) {
    // With no slots, any nonzero count is misaligned, which also avoids a modulo by zero.
    return slots > 0 ? count % static_cast<std::size_t>(slots) != 0 : count != 0;
  };
  if (misaligned(finalizedCount)) {
    throw DiarizerTimelineError(DiarizerTimelineErrorCase::misalignedFinalizedPredictions,
                                {static_cast<std::int64_t>(finalizedCount), slots});
  }
  if (misaligned(tentativeCount)) {
    throw DiarizerTimelineError(DiarizerTimelineErrorCase::misalignedTentativePredictions,
                                {static_cast<std::int64_t>(tentativeCount), slots});
  }
}

std::int64_t DiarizerTimeline::framesIn(std::size_t valueCount) const {
  // No slots means no frames, which avoids dividing by zero. Integer division drops any partial
  // frame.
  return config_.numSpeakers > 0 ? static_cast<std::int64_t>(valueCount / config_.numSpeakers) : 0;
}

void DiarizerTimeline::runPass(const std::vector<float>& predictions, bool isFinalized,
                               DiarizerTimelineUpdate& update) {
  SegmentPass pass;
  pass.predictions = predictions;
  pass.cursorFrame = finalizedCursorFrame_;
  pass.isFinalized = isFinalized;
  pass.wantsTrailing = !isFinalized;
  // The update list depends on the kind of pass. The speaker list depends on the segment's own
  // flag, through append.
  auto& reported = isFinalized ? update.finalizedSegments : update.tentativeSegments;
  updateSegments(config_, pass, scratches_, [&](const DiarizerSegment& segment) {
    if (config_.storeSegments) {
      auto& speaker = speakers_[segment.speakerIndex];
      if (!speaker) {
        speaker = std::make_shared<DiarizerSpeaker>(segment.speakerIndex);
      }
      speaker->append(segment);
    }
    reported.push_back(segment);
  });
}

void DiarizerTimeline::finalizeLocked() {
  append(finalizedPredictions_, tentativePredictions_);
  // Advanced before clearing, since framesIn reads the array's current size.
  finalizedCursorFrame_ += framesIn(tentativePredictions_.size());
  tentativePredictions_.clear();
  for (const auto& [slot, speaker] : speakers_) {
    speaker->finalize();
  }
  trimLocked();
}

void DiarizerTimeline::trimLocked() {
  // No limit means the whole history is kept.
  if (!config_.maxStoredFrames) {
    return;
  }
  // The limit counts frames, so it is scaled to values. 300 frames with 4 slots keep 1200 values;
  // with 1300 stored, the oldest 100 (25 frames) are erased from the front, and the newest frames
  // stay aligned with the cursor.
  const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames) *
                    static_cast<std::size_t>(config_.numSpeakers);
  if (finalizedPredictions_.size() > keep) {
    finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

void DiarizerTimeline::resetLocked(
    const std::function<bool(const std::shared_ptr<DiarizerSpeaker>&)>& keep) {
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  // Reset in place, keeping one scratch per slot.
  scratches_.assign(scratches_.size(), SegmentScratch{});
  // Dropped speakers leave the map first; kept ones keep their id, name and index but lose their
  // segments.
  std::erase_if(speakers_, [&keep](const auto& entry) { return !keep(entry.second); });
  for (const auto& [slot, speaker] : speakers_) {
    speaker->reset();
  }
}

void DiarizerTimeline::restoreLocked(const Snapshot& snapshot) {
  finalizedPredictions_ = snapshot.finalizedPredictions;
  tentativePredictions_ = snapshot.tentativePredictions;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
  // A snapshot taken with another slot count is padded with fresh scratches or cut to this
  // timeline's count.
  scratches_.resize(static_cast<std::size_t>(config_.numSpeakers));
}

std::optional<int> DiarizerTimeline::chooseSlotLocked(std::optional<int> atIndex) const {
  if (atIndex) {
    // An explicit index only needs to be in range; upsertSpeaker handles a taken slot.
    return *atIndex >= 0 && *atIndex < config_.numSpeakers ? atIndex : std::nullopt;
  }
  // Otherwise the lowest free slot is chosen; with every slot taken, the result is empty.
  for (int slot = 0; slot < config_.numSpeakers; ++slot) {
    if (!speakers_.contains(slot)) {
      return slot;
    }
  }
  return std::nullopt;
}

}  // namespace voxtrel
