#pragma once
// Convolution with its weights packed once at load. The input is copied once into a zero-padded
// layout in which the inputs of consecutive outputs are consecutive for every tap; pieces of
// output rows then multiply panels of output channels by those inputs read in place (no
// unfolded copy per tap), each piece on a worker of the pool. Needs AVX2 with FMA
// (`cpuHasPackedProducts`); other CPUs keep the unpacked weights and the sgemm path.

#include <array>
#include <cstdint>
#include <vector>

#include "ModelRuntime/ThreadPool.h"

namespace modelruntime {

// One convolution's sizes; spatial axes right-aligned in three slots (1-D uses the last).
struct ConvGeometry {
  std::int64_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
  std::array<std::int64_t, 3> in{1, 1, 1}, kernel{1, 1, 1}, out{1, 1, 1};
  std::array<std::int64_t, 3> stride{1, 1, 1}, dilation{1, 1, 1}, padBefore{0, 0, 0};
  std::int64_t inSize() const { return in[0] * in[1] * in[2]; }
  std::int64_t outSize() const { return out[0] * out[1] * out[2]; }
  std::int64_t kernelSize() const { return kernel[0] * kernel[1] * kernel[2]; }
};

// Weights of shape outChannels × (inChannels / groups) × taps, in panels of kRows output
// channels of one group: each panel holds, for every (input channel, tap) row, kRows values
// side by side, the last panel of a group zero-padded.
struct PackedConvWeights {
  static constexpr std::int64_t kRows = 4;
  std::vector<float> values;
  std::int64_t outChannels = 0;
  std::int64_t groups = 1;
  std::int64_t rows = 0;  // (inChannels / groups) × taps
};

void packConvWeights(const float* weights, std::int64_t outChannels, std::int64_t groups,
                     std::int64_t rows, PackedConvWeights& to);

// The weights back in their original layout (for the reference kernel).
void unpackConvWeights(const PackedConvWeights& packed, float* to);

// y = conv(x, weights) + bias (bias may be null), batch × outChannels planes of outSize.
// `scratch` receives the padded input, `offsets` where each (input channel, tap) row reads.
void packedConvolution(const ConvGeometry& g, const float* x, const PackedConvWeights& weights,
                       const float* bias, float* y, ThreadPool& pool, std::vector<float>& scratch,
                       std::vector<std::int64_t>& offsets);

}  // namespace modelruntime
