#pragma once
// Linear resampling of a speaker mask from the segmentation's frame count to the embedding
// network's: output i reads input position (i + 0.5) × n ÷ m − 0.5, clamped to the input, and
// blends its two neighbours. Computed in single precision. A plain value.

#include <vector>

namespace voxtrel::WeightInterpolation {

struct InterpolationCoefficients {
  // Input length n and output length m, both positive.
  InterpolationCoefficients(int inputLength, int outputLength);

  int inputLength = 0;
  std::vector<int> lower;
  std::vector<int> upper;
  std::vector<float> weight;

  // `input` must have `inputLength` values; the result has the output length.
  std::vector<float> apply(const std::vector<float>& input) const;
};

}  // namespace voxtrel::WeightInterpolation
