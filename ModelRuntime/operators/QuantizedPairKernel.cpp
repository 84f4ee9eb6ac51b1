/*
 * Packs int8 weights into zero-padded int16 panels of 16 columns and multiplies int16 activation
 * rows with them using AVX2 vpmaddwd. packPairPanels runs once on the weight. pairProduct then
 * walks the panels, and for each one goes through blocks of up to six rows with the pairTile
 * chosen by row count, writing each column's int32 sum bit for bit into the caller's float array.
 */
#include "ModelRuntime/operators/QuantizedPairKernel.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace modelruntime {

namespace {

constexpr std::int64_t kPanel = kPairPanelColumns;
constexpr int kKernelRows = 6;

// `rows` rows of A times one panel: 6 × 16 int32 sums stay in registers; each step broadcasts a
// pair of A's values and multiplies it with the panel's 16 pairs.
template <int rows>
__attribute__((target("avx2"))) void pairTile(std::int64_t pairs, const std::int16_t* a,
                                              std::int64_t lda, const std::int16_t* panel,
                                              std::int32_t (&tile)[kKernelRows][kPanel]) {
  // Per row, low holds the sums of panel columns 0–7 and high those of columns 8–15.
  __m256i low[rows];
  __m256i high[rows];
#pragma GCC unroll 6
  for (int r = 0; r < rows; ++r) {
    low[r] = _mm256_setzero_si256();
    high[r] = _mm256_setzero_si256();
  }
  for (std::int64_t p = 0; p < pairs; ++p) {
    // One pair step of a panel is 32 int16 values: b0 holds columns 0–7 as (depth 2p, depth 2p+1)
    // pairs and b1 holds columns 8–15, so each vpmaddwd lane yields one column's pair sum.
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p * 2 * kPanel));
    const __m256i b1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p * 2 * kPanel + kPanel));
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r) {
      std::int32_t pair = 0;
      // A's values at depths 2p and 2p+1 are read together as one int32 and broadcast to every
      // lane; on an odd depth the padding value meets a zero weight.
      __builtin_memcpy(&pair, a + r * lda + 2 * p, sizeof pair);
      const __m256i av = _mm256_set1_epi32(pair);
      low[r] = _mm256_add_epi32(low[r], _mm256_madd_epi16(av, b0));
      high[r] = _mm256_add_epi32(high[r], _mm256_madd_epi16(av, b1));
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < rows; ++r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(tile[r]), low[r]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(tile[r] + 8), high[r]);
  }
}

using PairTile = void (*)(std::int64_t, const std::int16_t*, std::int64_t, const std::int16_t*,
                          std::int32_t (&)[kKernelRows][kPanel]);
// Indexed by row count minus one: a block of 4 rows calls pairTile<4>.
constexpr PairTile kTiles[kKernelRows] = {pairTile<1>, pairTile<2>, pairTile<3>,
                                          pairTile<4>, pairTile<5>, pairTile<6>};

}  // namespace

std::vector<std::int16_t> packPairPanels(const std::int8_t* weights, std::int64_t n,
                                         std::int64_t k) {
  const std::int64_t pairs = pairDepth(k) / 2;
  const std::int64_t panels = (n + kPanel - 1) / kPanel;
  // The zero fill makes the padding depth of an odd k and the padding columns past n add nothing.
  std::vector<std::int16_t> packed(static_cast<std::size_t>(panels * pairs * 2 * kPanel), 0);
  for (std::int64_t j = 0; j < n; ++j) {
    std::int16_t* panel = packed.data() + j / kPanel * pairs * 2 * kPanel;
    for (std::int64_t p = 0; p < k; ++p) {
      // Example: column 17, depth 3 lands in panel 1 at 1·32 + 1·2 + 1 = 35.
      panel[p / 2 * 2 * kPanel + j % kPanel * 2 + p % 2] = weights[j * k + p];
    }
  }
  return packed;
}

bool cpuHasPairKernel() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

void pairProduct(const std::int16_t* a, std::int64_t row, std::int64_t rows, std::int64_t k,
                 const std::int16_t* panels, std::int64_t n, std::int64_t firstPanel,
                 std::int64_t lastPanel, const PairSums& sums) {
  const std::int64_t depth = pairDepth(k);
  const std::int64_t pairs = depth / 2;
  std::int32_t tile[kKernelRows][kPanel];
  // A panel stays in L1 while every block of rows passes over it.
  for (std::int64_t panel = firstPanel; panel < lastPanel; ++panel) {
    const std::int64_t column = panel * kPanel;
    const std::int64_t columns = std::min(kPanel, n - column);
    for (std::int64_t first = row; first < row + rows; first += kKernelRows) {
      // Example: 14 rows go in blocks of 6, 6 and 2, the last one through pairTile<2>; a points at
      // row 0, and each row is pairDepth(k) values long.
      const auto count = static_cast<int>(std::min<std::int64_t>(kKernelRows, row + rows - first));
      kTiles[count - 1](pairs, a + first * depth, depth, panels + panel * pairs * 2 * kPanel, tile);
      for (int r = 0; r < count; ++r) {
        float* out = sums.base + (first + r) * sums.rowStride + column * sums.columnStride;
        for (std::int64_t j = 0; j < columns; ++j) {
          // The int32 bits are copied unconverted, so the reader must take them back as int32.
          std::memcpy(out + j * sums.columnStride, &tile[r][j], sizeof(std::int32_t));
        }
      }
    }
  }
}

}  // namespace modelruntime
