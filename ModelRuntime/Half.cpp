/*
 * Converts between float and the 16-bit and 8-bit float formats by bit manipulation. Decoders
 * rebuild a float's sign, exponent and mantissa, and encoders round to nearest even. fp8 E5M2 is
 * decoded as the top byte of a binary16, and roundToHalf pairs floatToHalf with halfToFloat.
 */
#include "ModelRuntime/Half.h"

#include <bit>
#include <cmath>
#include <limits>

namespace modelruntime {

float halfToFloat(std::uint16_t bits) {
  const std::uint32_t sign = (bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1f;
  const std::uint32_t mantissa = bits & 0x3ffu;
  if (exponent == 0x1f) {
    // An all-ones exponent gives infinity when the mantissa is zero and NaN otherwise, keeping the
    // mantissa bits.
    return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  }
  if (exponent == 0) {
    // Subnormals are mantissa × 2^-24: mantissa 1 gives about 5.96e-8.
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // Adding 112 rebiases the exponent from 15 to 127: 0x3C00 has exponent 15, becomes float
  // exponent 127 and gives 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint16_t floatToHalf(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
  const std::uint32_t absBits = f & 0x7fffffffu;
  if (absBits >= 0x7f800000u) {
    // NaN keeps the quiet bit 0x200, so it cannot turn into infinity when its payload sits only in
    // the dropped bits.
    return static_cast<std::uint16_t>(sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0));
  }
  // 0x477ff000 is 65520, halfway between 65504 and the next step. Round to even would carry past
  // the largest finite value, so 65520 and everything above become infinity.
  if (absBits >= 0x477ff000u) {  // rounds to above the largest finite half
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  }
  // The limit 0x38800000 is 2^-14, the smallest normal half. Scaling by 2^24 counts subnormal
  // units directly, and a rounded count of 1024 carries into the exponent field as exactly 2^-14.
  if (absBits < 0x38800000u) {  // subnormal or zero in half precision
    const float magnitude = std::bit_cast<float>(absBits);
    const float scaled = std::nearbyint(magnitude * 16777216.0f);  // units of 2^-24, ties to even
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(scaled));
  }
  // 1.0f (0x3F800000) gives exponent 127 - 112 = 15 and mantissa 0, so 0x3C00.
  const std::uint32_t exponent = (absBits >> 23) - 112;
  std::uint32_t mantissa = absBits & 0x7fffffu;
  std::uint32_t half = (exponent << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1fffu;
  // rest holds the 13 dropped bits. Above half rounds up, and exactly half rounds to even. A carry
  // out of the mantissa raises the exponent, as it should.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) {
    ++half;
  }
  return static_cast<std::uint16_t>(sign | half);
}

float bfloat16ToFloat(std::uint16_t bits) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

std::uint16_t floatToBfloat16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) {
    // NaN is truncated with the quiet bit 0x40 set, so a payload only in the low 16 bits still
    // gives NaN.
    return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  }
  // Adding 0x7FFF plus the lowest kept bit rounds to nearest even. 0x3F808000 is a tie with an
  // even kept bit, so it adds 0x7FFF and truncates to 0x3F80.
  const std::uint32_t roundingBias = 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>((bits + roundingBias) >> 16);
}

float fp8e4m3fnToFloat(std::uint8_t bits) {
  const bool negative = bits & 0x80;
  const int exponent = (bits >> 3) & 0xf;
  const int mantissa = bits & 0x7;
  float magnitude = 0;
  // E4M3FN has no infinities; only an all-ones exponent and mantissa is NaN, so 0x7E decodes to
  // 1.75 × 2^8 = 448. Subnormals are mantissa × 2^-9.
  if (exponent == 0xf && mantissa == 0x7) {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -9);
  } else {
    magnitude = std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
  }
  return negative ? -magnitude : magnitude;
}

float fp8e5m2ToFloat(std::uint8_t bits) {
  // E5M2 has binary16's sign and exponent layout with two mantissa bits, so shifting left by 8
  // gives the same value.
  return halfToFloat(static_cast<std::uint16_t>(bits) << 8);
}

}  // namespace modelruntime
