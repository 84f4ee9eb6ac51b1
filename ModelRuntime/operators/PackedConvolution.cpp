#include "ModelRuntime/operators/PackedConvolution.h"

#include <immintrin.h>

#include <algorithm>

namespace modelruntime {

namespace {

constexpr std::int64_t kRows = PackedConvWeights::kRows;
// Output positions per column block: three AVX2 vectors, so that kRows × 3 sums stay in
// registers beside the three column vectors and one broadcast weight.
constexpr std::int64_t kColumns = 24;
// Rows (input channel, tap) per slice at most: the inputs a column block of a slice reads stay
// in L1 while every panel of output channels passes over them. Rows are cut into slices of
// equal depth.
constexpr std::int64_t kSliceRows = 320;
constexpr std::int64_t kMaxTile = 8 * kColumns;

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

std::int64_t panelsPerGroup(const PackedConvWeights& w) {
  return ceilDiv(w.outChannels / w.groups, kRows);
}

// Lanes [0, n) set.
__attribute__((target("avx2"))) __m256i firstLanes(std::int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// y[r][0, columns) of rows [0, rows) = (bias ? bias[r] : y) + Σk w[k][r] · x[offsets[k]][0, 8V).
// `w` holds kRows values per k; every k reads V vectors of consecutive inputs (V = 3 but in the
// last column block of a row, which may need fewer).
template <int V>
__attribute__((target("avx2,fma"))) void panelProduct(std::int64_t depth, const float* w,
                                                      const float* x, const std::int64_t* offsets,
                                                      float* y, std::int64_t ldy, std::int64_t rows,
                                                      std::int64_t columns, const float* bias,
                                                      bool fetchNext) {
  __m256 sum[kRows][V];
#pragma GCC unroll 4
  for (std::int64_t r = 0; r < kRows; ++r) {
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) {
      sum[r][v] = _mm256_setzero_ps();
    }
  }
#pragma GCC unroll 4
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* b = x + offsets[k];
    // The first panel brings in the next column block's inputs while it computes.
    if (fetchNext) {
      _mm_prefetch(reinterpret_cast<const char*>(b + kColumns), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(b + 2 * kColumns - 1), _MM_HINT_T0);
    }
    __m256 in[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) {
      in[v] = _mm256_loadu_ps(b + 8 * v);
    }
#pragma GCC unroll 4
    for (std::int64_t r = 0; r < kRows; ++r) {
      const __m256 a = _mm256_broadcast_ss(w + k * kRows + r);
#pragma GCC unroll 3
      for (int v = 0; v < V; ++v) {
        sum[r][v] = _mm256_fmadd_ps(a, in[v], sum[r][v]);
      }
    }
  }
#pragma GCC unroll 4
  for (std::int64_t r = 0; r < kRows; ++r) {
    if (r >= rows) {
      break;
    }
    float* out = y + r * ldy;
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) {
      const std::int64_t n = std::min<std::int64_t>(8, columns - 8 * v);
      if (n <= 0) {
        break;
      }
      if (n == 8) {
        const __m256 base = bias ? _mm256_set1_ps(bias[r]) : _mm256_loadu_ps(out + 8 * v);
        _mm256_storeu_ps(out + 8 * v, _mm256_add_ps(base, sum[r][v]));
      } else {
        const __m256i mask = firstLanes(n);
        const __m256 base = bias ? _mm256_set1_ps(bias[r]) : _mm256_maskload_ps(out + 8 * v, mask);
        _mm256_maskstore_ps(out + 8 * v, mask, _mm256_add_ps(base, sum[r][v]));
      }
    }
  }
}

using PanelProduct = void (*)(std::int64_t, const float*, const float*, const std::int64_t*, float*,
                              std::int64_t, std::int64_t, std::int64_t, const float*, bool);
constexpr PanelProduct kPanelProducts[] = {panelProduct<1>, panelProduct<2>, panelProduct<3>};

// The input as the products read it: zero-padded on every side, and the last axis split into
// `stride` phases (phase q holds padded positions q, q + stride, ...), so that the positions one
// tap reads for consecutive outputs are consecutive in memory. Each phase has room for two
// column blocks past its last output (a block reads whole vectors, and fetches the next), and is
// padded to an odd multiple of 16 values, so that the rows a column block reads do not all fall in
// the same cache sets.
struct PreparedInput {
  std::int64_t rows0 = 0, rows1 = 0, phases = 0, length = 0;
  std::int64_t phaseStride() const { return length; }
  std::int64_t rowStride() const { return phases * length; }
  std::int64_t planeStride() const { return rows0 * rows1 * phases * length; }

  explicit PreparedInput(const ConvGeometry& g)
      : rows0((g.out[0] - 1) * g.stride[0] + (g.kernel[0] - 1) * g.dilation[0] + 1),
        rows1((g.out[1] - 1) * g.stride[1] + (g.kernel[1] - 1) * g.dilation[1] + 1),
        phases(g.stride[2]),
        length(paddedLength(g.out[2] + (g.kernel[2] - 1) * g.dilation[2] / g.stride[2] +
                            2 * kColumns)) {}

  static std::int64_t paddedLength(std::int64_t values) { return ceilDiv(values, 32) * 32 + 16; }

  // Where tap row (channel, k0, k1, k2) of output (0, 0, 0) starts, from its group's first plane.
  std::int64_t offset(const ConvGeometry& g, std::int64_t row) const {
    const std::int64_t taps = g.kernelSize();
    const std::int64_t tap = row % taps;
    const std::int64_t k0 = tap / (g.kernel[1] * g.kernel[2]);
    const std::int64_t k1 = tap / g.kernel[2] % g.kernel[1];
    const std::int64_t along = tap % g.kernel[2] * g.dilation[2];
    return row / taps * planeStride() + k0 * g.dilation[0] * rows1 * rowStride() +
           k1 * g.dilation[1] * rowStride() + along % phases * phaseStride() + along / phases;
  }

  // Fills `to` from x, one (plane, padded row of axis 0) per item of the pool.
  void fill(const ConvGeometry& g, const float* x, float* to, ThreadPool& pool) const {
    const std::int64_t planes = g.batch * g.inChannels;
    pool.parallelFor(planes * rows0, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t item = begin; item < end; ++item) {
        const std::int64_t plane = item / rows0;
        const std::int64_t i0 = item % rows0 - g.padBefore[0];
        for (std::int64_t a1 = 0; a1 < rows1; ++a1) {
          const std::int64_t i1 = a1 - g.padBefore[1];
          const bool inside = i0 >= 0 && i0 < g.in[0] && i1 >= 0 && i1 < g.in[1];
          const float* source =
              inside ? x + plane * g.inSize() + (i0 * g.in[1] + i1) * g.in[2] : nullptr;
          float* row = to + plane * planeStride() + (item % rows0 * rows1 + a1) * rowStride();
          for (std::int64_t q = 0; q < phases; ++q) {
            fillPhase(g, source, q, row + q * phaseStride());
          }
        }
      }
    });
  }

 private:
  // Phase q of one padded row: position i holds input q + i·phases − before, zero outside.
  void fillPhase(const ConvGeometry& g, const float* source, std::int64_t q, float* to) const {
    std::int64_t first = length;
    std::int64_t last = length;
    const std::int64_t start = q - g.padBefore[2];
    if (source && start < g.in[2]) {
      first = std::min(length, start >= 0 ? 0 : ceilDiv(-start, phases));
      last = std::clamp((g.in[2] - 1 - start) / phases + 1, first, length);
    }
    std::fill(to, to + first, 0.0f);
    if (phases == 1 && first < last) {
      std::copy(source + (start + first), source + (start + last), to + first);
    } else {
      for (std::int64_t i = first; i < last; ++i) {
        to[i] = source[start + i * phases];
      }
    }
    std::fill(to + last, to + length, 0.0f);
  }
};

}  // namespace

void packConvWeights(const float* weights, std::int64_t outChannels, std::int64_t groups,
                     std::int64_t rows, PackedConvWeights& to) {
  to.outChannels = outChannels;
  to.groups = groups;
  to.rows = rows;
  const std::int64_t perGroup = outChannels / groups;
  const std::int64_t panels = panelsPerGroup(to);
  to.values.assign(static_cast<std::size_t>(groups * panels * rows * kRows), 0.0f);
  for (std::int64_t o = 0; o < outChannels; ++o) {
    const std::int64_t panel = o / perGroup * panels + o % perGroup / kRows;
    float* dst = to.values.data() + panel * rows * kRows + o % perGroup % kRows;
    for (std::int64_t r = 0; r < rows; ++r) {
      dst[r * kRows] = weights[o * rows + r];
    }
  }
}

void unpackConvWeights(const PackedConvWeights& packed, float* to) {
  const std::int64_t perGroup = packed.outChannels / packed.groups;
  const std::int64_t panels = panelsPerGroup(packed);
  for (std::int64_t o = 0; o < packed.outChannels; ++o) {
    const std::int64_t panel = o / perGroup * panels + o % perGroup / kRows;
    const float* src = packed.values.data() + panel * packed.rows * kRows + o % perGroup % kRows;
    for (std::int64_t r = 0; r < packed.rows; ++r) {
      to[o * packed.rows + r] = src[r * kRows];
    }
  }
}

void packedConvolution(const ConvGeometry& g, const float* x, const PackedConvWeights& weights,
                       const float* bias, float* y, ThreadPool& pool, std::vector<float>& scratch,
                       std::vector<std::int64_t>& offsets) {
  const std::int64_t outSize = g.outSize();
  if (outSize == 0 || g.batch == 0 || g.outChannels == 0) {
    return;
  }
  const std::int64_t cinG = g.inChannels / g.groups;
  const std::int64_t coutG = g.outChannels / g.groups;
  const std::int64_t rows = weights.rows;
  const std::int64_t panels = panelsPerGroup(weights);
  const PreparedInput input(g);
  scratch.resize(static_cast<std::size_t>(g.batch * g.inChannels * input.planeStride()));
  input.fill(g, x, scratch.data(), pool);
  offsets.resize(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    offsets[r] = input.offset(g, r);
  }
  // Tasks are pieces of output rows (and, when those are too few, ranges of panels), small
  // enough for a few per thread, so that late workers leave theirs to the others.
  const std::int64_t wanted = 4 * pool.threadCount();
  const std::int64_t outputRows = g.batch * g.groups * g.out[0] * g.out[1];
  const std::int64_t pieces = ceilDiv(wanted, outputRows);
  const std::int64_t tile =
      std::clamp(ceilDiv(ceilDiv(g.out[2], pieces), kColumns) * kColumns, kColumns, kMaxTile);
  const std::int64_t tilesPerRow = ceilDiv(g.out[2], tile);
  const std::int64_t tiles = outputRows * tilesPerRow;
  const std::int64_t panelsPerTask = ceilDiv(panels, std::min(panels, ceilDiv(wanted, tiles)));
  const std::int64_t panelRanges = ceilDiv(panels, panelsPerTask);
  const std::int64_t sliceRows = ceilDiv(rows, ceilDiv(rows, kSliceRows));
  pool.parallelFor(tiles * panelRanges, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t task = begin; task < end; ++task) {
      const std::int64_t firstPanel = task % panelRanges * panelsPerTask;
      const std::int64_t lastPanel = std::min(panels, firstPanel + panelsPerTask);
      const std::int64_t outputRow = task / panelRanges / tilesPerRow;
      const std::int64_t o1 = outputRow % g.out[1];
      const std::int64_t o0 = outputRow / g.out[1] % g.out[0];
      const std::int64_t plane = outputRow / (g.out[0] * g.out[1]);
      const std::int64_t n = plane / g.groups;
      const std::int64_t group = plane % g.groups;
      const std::int64_t o2 = task / panelRanges % tilesPerRow * tile;
      const std::int64_t width = std::min(tile, g.out[2] - o2);
      const float* xg = scratch.data() + (n * g.inChannels + group * cinG) * input.planeStride() +
                        o0 * g.stride[0] * input.rows1 * input.rowStride() +
                        o1 * g.stride[1] * input.rowStride() + o2;
      float* yg =
          y + (n * g.outChannels + group * coutG) * outSize + (o0 * g.out[1] + o1) * g.out[2] + o2;
      const float* wg = weights.values.data() + group * panels * rows * kRows;
      for (std::int64_t first = 0; first < rows; first += sliceRows) {
        const std::int64_t depth = std::min(rows, first + sliceRows) - first;
        for (std::int64_t b = 0; b * kColumns < width; ++b) {
          for (std::int64_t panel = firstPanel; panel < lastPanel; ++panel) {
            const std::int64_t o = panel * kRows;
            // The first slice starts from the bias, the others add to what is there.
            static constexpr float kZeros[kRows] = {};
            const float* start = nullptr;
            if (first == 0) {
              start = bias ? bias + group * coutG + o : kZeros;
            }
            const std::int64_t columns = std::min(kColumns, width - b * kColumns);
            kPanelProducts[ceilDiv(columns, 8) - 1](
                depth, wg + (panel * rows + first) * kRows, xg + b * kColumns,
                offsets.data() + first, yg + o * outSize + b * kColumns, outSize,
                std::min(kRows, coutG - o), columns, start, panel == firstPanel);
          }
        }
      }
    }
  });
}

}  // namespace modelruntime
