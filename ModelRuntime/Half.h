#pragma once
// IEEE binary16, bfloat16 and 8-bit float conversions with correct subnormals, infinities and NaN.

#include <cstdint>

namespace modelruntime {

float halfToFloat(std::uint16_t bits);
// Round to nearest even; overflow gives infinity.
std::uint16_t floatToHalf(float value);
float bfloat16ToFloat(std::uint16_t bits);
// Round to nearest even; NaN stays NaN.
std::uint16_t floatToBfloat16(float value);
float fp8e4m3fnToFloat(std::uint8_t bits);
float fp8e5m2ToFloat(std::uint8_t bits);
// The float nearest to `value` that a binary16 can hold.
inline float roundToHalf(float value) {
  return halfToFloat(floatToHalf(value));
}

}  // namespace modelruntime
