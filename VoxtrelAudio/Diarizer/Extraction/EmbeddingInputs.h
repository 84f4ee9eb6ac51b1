#pragma once
// How audio and speaker masks are laid into the inputs of the speaker-embedding network: a short
// clip or mask is repeated to fill its row, and the mask is shortened in proportion to the audio.
// Plain functions on caller storage.

#include <cstdint>
#include <span>

namespace voxtrel {

// Fills row[filled...] by repeating row[0 ..< filled]: with c = filled, the first
// min(size − c, c) values are copied to position c and c grows by that, until the row is full
// (the last copy cut short). Nothing happens when `filled` is 0 or already covers the row.
void repeatPrefix(std::span<float> row, std::int64_t filled);

// Mask frames that the audio covers: min(frames, (frames × samples + 80000) ÷ 160000), so the
// share of a 160000-sample window rounded half up.
std::int64_t maskLength(std::int64_t frames, std::int64_t samples);

}  // namespace voxtrel
