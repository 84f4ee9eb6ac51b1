#pragma once
// The AVX2 kernel of quantized products: activations as int16 (already less their zero point)
// and weights widened to int16 in panels of 16 columns, multiplied pair by pair with vpmaddwd
// into int32. Exact, unlike u8·s8 vpmaddubsw, whose 16-bit pair sums saturate; as many
// multiplies per instruction as two fp32 FMAs and half their operand bytes.

#include <cstdint>
#include <vector>

namespace modelruntime {

inline constexpr std::int64_t kPairPanelColumns = 16;

// Depth padded to whole pairs.
inline std::int64_t pairDepth(std::int64_t k) {
  return (k + 1) / 2 * 2;
}

// n rows of k weights (as linear weights are stored) in panels: for each panel of 16 columns
// and each pair of depths, 16 × 2 values; zero-padded.
std::vector<std::int16_t> packPairPanels(const std::int8_t* weights, std::int64_t n,
                                         std::int64_t k);

// Whether this CPU runs the kernel.
bool cpuHasPairKernel();

// Sums of rows [row, row + rows) of A (pairDepth(k) int16 values per row) times the panels from
// `firstPanel` to `lastPanel` (exclusive), their int32 bits stored in the float places of
// sums(i, j).
struct PairSums {
  float* base = nullptr;
  std::int64_t rowStride = 0;
  std::int64_t columnStride = 1;
};
void pairProduct(const std::int16_t* a, std::int64_t row, std::int64_t rows, std::int64_t k,
                 const std::int16_t* panels, std::int64_t n, std::int64_t firstPanel,
                 std::int64_t lastPanel, const PairSums& sums);

}  // namespace modelruntime
