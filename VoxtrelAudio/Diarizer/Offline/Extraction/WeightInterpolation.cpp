/*
 * Precomputes, for each output index, the two neighbouring input indices and the blend weight from
 * the two lengths alone, so apply is one weighted sum per output value and can be reused for every
 * mask of the same length.
 */
#include "VoxtrelAudio/Diarizer/Offline/Extraction/WeightInterpolation.h"

#include <algorithm>
#include <cmath>

namespace voxtrel::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int n, int m) : inputLength(n) {
  const float scale = static_cast<float>(m) / static_cast<float>(n);
  const auto last = static_cast<float>(n - 1);
  for (int i = 0; i < m; ++i) {
    // With n = 2 and m = 4 the positions are −0.25 (clamped to 0), 0.25, 0.75 and 1.25 (clamped to
    // 1), giving weights 0, 0.25, 0.75 and 0; at the clamped top end upper equals lower.
    const float position = std::clamp((static_cast<float>(i) + 0.5f) / scale - 0.5f, 0.0f, last);
    const int lo = static_cast<int>(std::floor(position));
    lower.push_back(lo);
    upper.push_back(std::min(lo + 1, n - 1));
    weight.push_back(position - static_cast<float>(lo));
  }
}

std::vector<float> InterpolationCoefficients::apply(const std::vector<float>& input) const {
  std::vector<float> output(weight.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = input[static_cast<std::size_t>(lower[i])] * (1.0f - weight[i]) +
                input[static_cast<std::size_t>(upper[i])] * weight[i];
  }
  return output;
}

}  // namespace voxtrel::WeightInterpolation
