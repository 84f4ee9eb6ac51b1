/*
 * Holds one speaker's name, slot index, and finalized and tentative segment lists behind a single
 * mutex, so each accessor copies out or mutates under that lock. Segments enter through the append
 * calls and move from tentative to finalized in `finalize`. They leave through the pop family.
 * Snapshots capture name, index and both lists for a later rollback. Duration and frame totals are
 * sums of segment lengths over the chosen lists.
 */
#include "VoxtrelAudio/Diarizer/DiarizerSpeaker.h"

namespace voxtrel {

namespace {

float durationOf(const std::vector<DiarizerSegment>& segments) {
  float total = 0.0f;
  for (const auto& segment : segments) {
    total += segment.duration();
  }
  return total;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
  std::int64_t total = 0;
  for (const auto& segment : segments) {
    total += segment.length();
  }
  return total;
}

// Copies the last element out before removing it; an empty list gives nothing.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
  if (segments.empty()) {
    return std::nullopt;
  }
  DiarizerSegment last = segments.back();
  segments.pop_back();
  return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(Uuid id, int index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

DiarizerSpeaker::DiarizerSpeaker(int index, std::optional<std::string> name)
    : DiarizerSpeaker(Uuid::random(), index, std::move(name)) {}

// A speaker rebuilt from a snapshot gets a new id, since the snapshot carries none.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(Uuid::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
  std::scoped_lock guard(lock_);
  return name_;
}

void DiarizerSpeaker::setName(std::optional<std::string> name) {
  std::scoped_lock guard(lock_);
  name_ = std::move(name);
}

int DiarizerSpeaker::index() const {
  std::scoped_lock guard(lock_);
  return index_;
}

void DiarizerSpeaker::setIndex(int index) {
  std::scoped_lock guard(lock_);
  index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::scoped_lock guard(lock_);
  return finalized_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  std::scoped_lock guard(lock_);
  finalized_ = std::move(segments);
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::scoped_lock guard(lock_);
  return tentative_;
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  std::scoped_lock guard(lock_);
  tentative_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
  std::scoped_lock guard(lock_);
  // An unset name falls back to "Speaker " plus the slot, the same text as
  // `DiarizerSegment::speakerLabel`.
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
  std::scoped_lock guard(lock_);
  return !finalized_.empty() || !tentative_.empty();
}

std::size_t DiarizerSpeaker::segmentCount() const {
  std::scoped_lock guard(lock_);
  return finalized_.size() + tentative_.size();
}

std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
  std::scoped_lock guard(lock_);
  return finalized_.size();
}

std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
  std::scoped_lock guard(lock_);
  return tentative_.size();
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  std::scoped_lock guard(lock_);
  // Tentative segments are treated as the latest, so the tentative list is consulted first.
  if (!tentative_.empty()) {
    return tentative_.back();
  }
  if (!finalized_.empty()) {
    return finalized_.back();
  }
  return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
  std::scoped_lock guard(lock_);
  return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
  std::scoped_lock guard(lock_);
  return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
  std::scoped_lock guard(lock_);
  return durationOf(tentative_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
  std::scoped_lock guard(lock_);
  return framesOf(finalized_) + framesOf(tentative_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  std::scoped_lock guard(lock_);
  return framesOf(finalized_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  std::scoped_lock guard(lock_);
  return framesOf(tentative_);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  std::scoped_lock guard(lock_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  std::scoped_lock guard(lock_);
  finalized_.push_back(segment);
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  std::scoped_lock guard(lock_);
  tentative_.push_back(segment);
}

void DiarizerSpeaker::finalize() {
  std::scoped_lock guard(lock_);
  // Tentative segments are copied after the finalized ones in their current order; their
  // isFinalized flag is left as it was.
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  tentative_.clear();
}

void DiarizerSpeaker::reset() {
  std::scoped_lock guard(lock_);
  finalized_.clear();
  tentative_.clear();
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
  std::scoped_lock guard(lock_);
  tentative_.clear();
  // Without keepingCapacity, the storage is also asked to shrink; keeping it avoids regrowing on
  // the next append.
  if (!keepingCapacity) {
    tentative_.shrink_to_fit();
  }
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  std::scoped_lock guard(lock_);
  return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  std::scoped_lock guard(lock_);
  return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  std::scoped_lock guard(lock_);
  return popBack(fromFinalized ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  std::scoped_lock guard(lock_);
  return popLastLocked();
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
  // The predicate runs outside the lock, on a copy of the last segment. The lock is then retaken
  // and the pop happens only if the same segment, by id, is still last. Otherwise nothing is
  // removed.
  const std::optional<DiarizerSegment> candidate = lastSegment();
  if (!candidate || !predicate(*candidate)) {
    return std::nullopt;
  }
  std::scoped_lock guard(lock_);
  // This is the same list choice as `popLastLocked`, so the id check is made against the segment
  // that would be popped.
  const auto& list = tentative_.empty() ? finalized_ : tentative_;
  if (list.empty() || list.back().id != candidate->id) {
    return std::nullopt;
  }
  return popLastLocked();
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
  std::scoped_lock guard(lock_);
  // The snapshot holds no id, so a rollback never changes it.
  return Snapshot{name_, index_, finalized_, tentative_};
}

// keepingName leaves a name set after the snapshot in place; index and both lists are always
// restored.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
  std::scoped_lock guard(lock_);
  index_ = snapshot.index;
  finalized_ = snapshot.finalizedSegments;
  tentative_ = snapshot.tentativeSegments;
  if (!keepingName) {
    name_ = snapshot.name;
  }
}

// Expects lock_ to be held by the caller; tentative segments are popped before finalized ones.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastLocked() {
  return tentative_.empty() ? popBack(finalized_) : popBack(tentative_);
}

}  // namespace voxtrel
