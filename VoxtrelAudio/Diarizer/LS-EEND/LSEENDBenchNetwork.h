#pragma once
// A network of the published LS-EEND model's size and shape with random weights, for the
// benchmark: a spliced-mel input convolution, a retention encoder with convolution modules and
// caches, the look-ahead convolution over its frame window, and an attractor decoder that
// retains over time per speaker slot and attends across slots. The sizes are those of
// `realSizeMetadata` (our reading of the published model: 4 encoder and 2 decoder layers of
// width 256 with 4 heads, kernel 15, 8 slots, 8 kHz input with 23 mel bands).

#include <filesystem>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDMetadata.h"

namespace voxtrel::bench {

// The sizes at the 100 ms step (one output frame per chunk).
LSEENDMetadata realSizeMetadata();

// Writes the network with fp16 weights drawn from a fixed seed; returns its parameter count.
long long writeRealSizeNetwork(const std::filesystem::path& folder, const LSEENDMetadata& metadata);

}  // namespace voxtrel::bench
