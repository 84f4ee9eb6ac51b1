#pragma once
// Seeded test values and closeness checks shared by the runtime's tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace modelruntime {

inline std::vector<float> randomValues(std::size_t count, unsigned seed, float low = -1.0f,
                                       float high = 1.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(count);
  for (float& v : values) {
    v = distribution(engine);
  }
  return values;
}

// Every element within `tolerance` (absolute plus the same relative), NaN matching NaN.
inline void expectClose(const std::vector<float>& actual, const std::vector<double>& expected,
                        double tolerance, const std::string& label = "") {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    if (std::isnan(expected[k])) {
      EXPECT_TRUE(std::isnan(actual[k])) << label << " at " << k;
      continue;
    }
    if (std::isinf(expected[k])) {
      EXPECT_EQ(actual[k], expected[k]) << label << " at " << k;
      continue;
    }
    EXPECT_NEAR(actual[k], expected[k], tolerance * (1 + std::fabs(expected[k])))
        << label << " at " << k;
  }
}

}  // namespace modelruntime
