/*
 * Implements the bounded hand-off between the input reader and the session, plus the mapping of
 * engine times past dropped audio. push adds under the lock and then drops or waits. pop takes up
 * to popLimit samples and hands over the drop count since the last pop. close ends pops once the
 * backlog is drained, and abandon releases waiting pushes. LiveGaps records where drops happened
 * so sessionMs can shift engine times.
 */
#include "LiveBacklog.h"

#include <algorithm>

#include "Settings.h"

namespace mervane::diarizer {

LiveBacklog::LiveBacklog(std::size_t capacity, std::size_t popLimit)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      popLimit_(std::max<std::size_t>(popLimit, 1)) {}

void LiveBacklog::push(std::span<const float> samples, Overflow overflow) {
  if (samples.empty())
    return;
  {
    std::unique_lock lock(mutex_);
    // After abandon, samples are discarded silently, so a reader with nobody popping never blocks.
    if (abandoned_)
      return;
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    // All samples are appended before waiting, so a waiting push loses nothing. Waking a popper
    // first lets it make the room this push waits for.
    if (samples_.size() > capacity_ && overflow == Overflow::waitForRoom) {
      ready_.notify_one();
      room_.wait(lock, [&] { return abandoned_ || samples_.size() <= capacity_; });
    } else if (samples_.size() > capacity_) {
      // With capacity 10, 2 held and 12 pushed make 14, so the 4 oldest go.
      const std::size_t excess = samples_.size() - capacity_;
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(excess));
      droppedSincePop_ += static_cast<std::int64_t>(excess);
      dropped_ += static_cast<std::int64_t>(excess);
    }
  }
  ready_.notify_one();
}

void LiveBacklog::close() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void LiveBacklog::abandon() {
  {
    std::scoped_lock lock(mutex_);
    abandoned_ = true;
  }
  room_.notify_all();
}

LiveBacklog::Batch LiveBacklog::pop() {
  std::unique_lock lock(mutex_);
  // A pop with count 0 happens only when the backlog is closed and empty, which is what marks the
  // batch ended.
  ready_.wait(lock, [&] { return closed_ || !samples_.empty(); });
  Batch batch;
  const std::size_t count = std::min(samples_.size(), popLimit_);
  batch.samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  batch.droppedBefore = droppedSincePop_;
  droppedSincePop_ = 0;
  batch.heldAfter = static_cast<std::int64_t>(samples_.size());
  batch.ended = count == 0;
  // Each pop frees room, so one pusher waiting on the capacity may now proceed.
  room_.notify_one();
  return batch;
}

std::int64_t LiveBacklog::droppedSamples() const {
  std::scoped_lock lock(mutex_);
  return dropped_;
}

void LiveGaps::add(std::int64_t engineSample, std::int64_t droppedSamples) {
  if (droppedSamples <= 0)
    return;
  gaps_.push_back({engineSample, droppedSamples});
  total_ += droppedSamples;
}

std::int64_t LiveGaps::sessionMs(std::int64_t engineMs, bool isEnd) const {
  constexpr std::int64_t samplesPerMs = settings::sampleRate / 1000;
  std::int64_t addedSamples = 0;
  for (const auto& gap : gaps_) {
    const std::int64_t gapMs = gap.engineSample / samplesPerMs;
    // The loop stops at the first gap later than the time, so gaps must be added in rising engine
    // order. With gaps at 16000 and 32000, 1000 ms gets 500 ms added, unless it is an end.
    if (gapMs > engineMs || (isEnd && gapMs == engineMs))
      break;
    addedSamples += gap.samples;
  }
  // Gap samples are summed first and converted to milliseconds once, so rounding happens a single
  // time.
  return engineMs + addedSamples / samplesPerMs;
}

}  // namespace mervane::diarizer
