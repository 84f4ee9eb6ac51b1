// Feeding a timeline as the live session does: eight slots of 10 ms frames in chunks of 48
// finalized frames with a look-ahead of 48, alternating turns per slot.

#include <benchmark/benchmark.h>

#include <vector>

#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

namespace voxtrel {
namespace {

constexpr int kSlots = 8;
constexpr int kChunkFrames = 48;

std::vector<float> chunkAt(int chunk) {
  std::vector<float> values(kChunkFrames * kSlots, 0.05f);
  for (int f = 0; f < kChunkFrames; ++f) {
    const int frame = chunk * kChunkFrames + f;
    values[f * kSlots + (frame / 300) % kSlots] = 0.9f;
  }
  return values;
}

void BM_AddPredictions(benchmark::State& state) {
  const auto config =
      DiarizerTimelineConfig::makeFromSeconds(kSlots, 0.01f, 0.5f, 0.35f, 0.16f, 0.24f, 0.4f, 0.5f);
  std::vector<std::vector<float>> chunks;
  for (int c = 0; c < 64; ++c) {
    chunks.push_back(chunkAt(c));
  }
  DiarizerTimeline timeline(config);
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        timeline.addPredictions(chunks[at % chunks.size()], chunks[(at + 1) % chunks.size()]));
    ++at;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChunkFrames);
  state.counters["storedMB"] =
      static_cast<double>(timeline.finalizedPredictions().size() * sizeof(float)) / 1e6;
}
BENCHMARK(BM_AddPredictions);

}  // namespace
}  // namespace voxtrel

BENCHMARK_MAIN();
