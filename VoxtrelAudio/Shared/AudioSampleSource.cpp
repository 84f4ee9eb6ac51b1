#include "VoxtrelAudio/Shared/AudioSampleSource.h"

#include <algorithm>

namespace voxtrel {

std::int64_t AudioSampleSource::copyRange(const float* samples, std::int64_t available,
                                          float* destination, std::int64_t offset,
                                          std::int64_t count) {
  if (count <= 0 || available <= 0) {
    return 0;
  }
  const std::int64_t start = std::max<std::int64_t>(offset, 0);
  if (start >= available) {
    return 0;
  }
  const std::int64_t n = std::min(count, available - start);
  std::copy_n(samples + start, n, destination);
  return n;
}

}  // namespace voxtrel
