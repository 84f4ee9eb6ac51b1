/*
 * Shares the clamped copy rule between sample sources, so each implementation answers out-of-range
 * reads the same way.
 */
#include "VoxtrelAudio/Shared/AudioSampleSource.h"

#include <algorithm>

namespace voxtrel {

std::int64_t AudioSampleSource::copyableCount(std::int64_t available, std::int64_t& offset,
                                              std::int64_t count) {
  // The clamped offset is written back through the reference, and copyRange then reads from it. A
  // negative offset therefore copies from 0 without shortening count.
  offset = std::max<std::int64_t>(offset, 0);
  if (count <= 0 || offset >= available) {
    return 0;
  }
  return std::min(count, available - offset);
}

std::int64_t AudioSampleSource::copyRange(const float* samples, std::int64_t available,
                                          float* destination, std::int64_t offset,
                                          std::int64_t count) {
  const std::int64_t n = copyableCount(available, offset, count);
  std::copy_n(samples + offset, n, destination);
  return n;
}

}  // namespace voxtrel
