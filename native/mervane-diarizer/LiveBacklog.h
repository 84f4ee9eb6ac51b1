#pragma once
// The audio read from standard input but not yet fed to the engine, bounded: the reader thread
// pushes, the session pops. Past the bound a push either drops the oldest samples (live audio:
// the host's writes never wait on the engine) or waits for room (audio sent faster than real
// time, which the engine may pace as it always could); every pop says how many samples were
// dropped just before the ones it returns, so the session can report it and keep its times
// right. Thread-safe: one lock, one condition.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace mervane::diarizer {

class LiveBacklog {
 public:
  static constexpr std::size_t kDefaultCapacity = 480000;  // 30 s at 16 kHz

  // `capacity` samples at most are held; `popLimit` samples at most leave in one pop.
  explicit LiveBacklog(std::size_t capacity = kDefaultCapacity, std::size_t popLimit = 16000);

  enum class Overflow { dropOldest, waitForRoom };
  void push(std::span<const float> samples, Overflow overflow);
  // No more samples will come; pops drain what is held, then report the end.
  void close();
  // Nobody pops any more: a push waiting for room returns at once, and every later push too.
  void abandon();
  std::size_t capacity() const { return capacity_; }

  struct Batch {
    std::vector<float> samples;
    // Samples dropped between the previous pop's last sample and this batch's first.
    std::int64_t droppedBefore = 0;
    // Samples still held after this pop.
    std::int64_t heldAfter = 0;
    // Closed and drained: no samples, nothing more to come.
    bool ended = false;
  };
  // Waits for samples or the end.
  Batch pop();

  std::int64_t droppedSamples() const;

 private:
  const std::size_t capacity_;
  const std::size_t popLimit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<float> samples_;
  std::int64_t droppedSincePop_ = 0;
  std::int64_t dropped_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Where audio was dropped, in the engine's time (samples fed), so that the engine's times map
// back to the session's (samples read). A plain value.
class LiveGaps {
 public:
  // `droppedSamples` went missing just before engine sample `engineSample`.
  void add(std::int64_t engineSample, std::int64_t droppedSamples);

  // Session milliseconds of an engine time: the gaps at or before it are added. A segment's end
  // that falls exactly on a gap stays before it (`isEnd`).
  std::int64_t sessionMs(std::int64_t engineMs, bool isEnd) const;
  std::int64_t totalSamples() const { return total_; }

 private:
  struct Gap {
    std::int64_t engineSample;
    std::int64_t samples;
  };
  std::vector<Gap> gaps_;
  std::int64_t total_ = 0;
};

}  // namespace mervane::diarizer
