#pragma once
// Nemotron 3 networks of the real model's size and shape, for benchmarks: the inputs, outputs and
// packed order of the published graphs in both forms. Monolithic: a linear pre-encoder (8 stacked
// mel frames → 512) and the packed cache + FIFO + chunk sequence built inside. Split: the packed
// sequence, its additive attention bias and its output mask as inputs (the projection runs on the
// CPU from the bundle's projection file). Both then run a 17-layer conformer (width 512, 8 heads,
// feed-forward 2048, depthwise kernel 9) and an 18-layer transformer (width 192, 8 heads,
// feed-forward 768) over the packed sequence, and sigmoid heads for 8 speakers at 80 ms and
// 10 ms. Random fp16 weights from a fixed seed.

#include <filesystem>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

namespace voxtrel::testing {

// How the attention is written: as one scaled_dot_product_attention per layer over every frame
// (plain), or as converters write it (converter): relative positions with their own products and
// shift in the conformer; padding masked by the split graph's bias input, or else by masks
// computed from the valid lengths (filled in the conformer, an added key mask in the transformer).
enum class Nemotron3BenchForm { plain, converter };

// The network of `config`, in the graph form `config.splitGraph` names, as a compiled model folder.
void writeNemotron3BenchNetwork(const Nemotron3Config& config, const std::filesystem::path& folder,
                                Nemotron3BenchForm form = Nemotron3BenchForm::plain);

// A user model folder: directory / modelFileName and the asset files beside it.
void writeNemotron3BenchBundle(const Nemotron3Config& config,
                               const std::filesystem::path& directory,
                               Nemotron3BenchForm form = Nemotron3BenchForm::plain);

// Floating-point operations of one chunk's products that the result needs (two per multiply-add),
// the split form's CPU projection included.
double nemotron3ChunkFlops(const Nemotron3Config& config,
                           Nemotron3BenchForm form = Nemotron3BenchForm::plain);

}  // namespace voxtrel::testing
