/*
 * Fills a row by repeating its start, and scales mask lengths to the audio.
 */
#include "VoxtrelAudio/Diarizer/Extraction/EmbeddingInputs.h"

#include <algorithm>

namespace voxtrel {

void repeatPrefix(std::span<float> row, std::int64_t filled) {
  const auto size = static_cast<std::int64_t>(row.size());
  if (filled <= 0) {
    return;
  }
  for (std::int64_t c = filled; c < size;) {
    // Copies double each pass: with 3 of 8 filled, 3 are copied, then 2.
    const std::int64_t count = std::min(size - c, c);
    std::copy_n(row.begin(), count, row.begin() + c);
    c += count;
  }
}

std::int64_t maskLength(std::int64_t frames, std::int64_t samples) {
  return std::min(frames, (frames * samples + 80000) / 160000);
}

}  // namespace voxtrel
