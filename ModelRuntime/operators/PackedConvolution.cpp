#include "ModelRuntime/operators/PackedConvolution.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>

namespace modelruntime {

namespace {

constexpr std::int64_t kRows = PackedConvWeights::kRows;
// Output positions per column block: three AVX2 vectors, so that kRows × 3 sums stay in
// registers beside the three column vectors and one broadcast weight.
constexpr std::int64_t kColumns = 24;
// Unfolded rows per slice at most: a column block of a slice (up to 30 KB) stays in L1 while
// every panel of output channels passes over it. Rows are cut into slices of equal depth.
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

// y[r][0, columns) of rows [0, rows) = (bias ? bias[r] : y) + Σk w[k][r] · block[k][0, columns).
// `w` holds kRows values per k, `block` kColumns values per k.
__attribute__((target("avx2,fma"))) void panelProduct(std::int64_t depth, const float* w,
                                                      const float* block, float* y,
                                                      std::int64_t ldy, std::int64_t rows,
                                                      std::int64_t columns, const float* bias) {
  __m256 sum[kRows][3];
#pragma GCC unroll 4
  for (std::int64_t r = 0; r < kRows; ++r) {
    sum[r][0] = sum[r][1] = sum[r][2] = _mm256_setzero_ps();
  }
  for (std::int64_t k = 0; k < depth; ++k) {
    const __m256 b0 = _mm256_loadu_ps(block + k * kColumns);
    const __m256 b1 = _mm256_loadu_ps(block + k * kColumns + 8);
    const __m256 b2 = _mm256_loadu_ps(block + k * kColumns + 16);
#pragma GCC unroll 4
    for (std::int64_t r = 0; r < kRows; ++r) {
      const __m256 a = _mm256_broadcast_ss(w + k * kRows + r);
      sum[r][0] = _mm256_fmadd_ps(a, b0, sum[r][0]);
      sum[r][1] = _mm256_fmadd_ps(a, b1, sum[r][1]);
      sum[r][2] = _mm256_fmadd_ps(a, b2, sum[r][2]);
    }
  }
#pragma GCC unroll 4
  for (std::int64_t r = 0; r < kRows; ++r) {
    if (r >= rows) {
      break;
    }
    float* out = y + r * ldy;
#pragma GCC unroll 3
    for (std::int64_t v = 0; v < 3; ++v) {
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

// The first n (at most kColumns) values of `from` into `to`, or zeros without `from`. Short
// runs like these would otherwise become library calls.
__attribute__((target("avx2"))) void putShort(const float* from, float* to, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(to + i, from ? _mm256_loadu_ps(from + i) : _mm256_setzero_ps());
  }
  if (i < n) {
    const __m256i mask = firstLanes(n - i);
    _mm256_maskstore_ps(to + i, mask,
                        from ? _mm256_maskload_ps(from + i, mask) : _mm256_setzero_ps());
  }
}

// Writes runs of values into column blocks of `stride` floats, kColumns positions each.
class BlockWriter {
 public:
  BlockWriter(float* block, std::int64_t stride) : block_(block), stride_(stride) {}

  // `count` values from `source` (`step` apart), or zeros when `source` is null.
  void put(const float* source, std::int64_t step, std::int64_t count) {
    while (count > 0) {
      const std::int64_t n = std::min(count, kColumns - lane_);
      float* to = block_ + lane_;
      if (!source || step == 1) {
        putShort(source, to, n);
        if (source) {
          source += n;
        }
      } else {
        for (std::int64_t i = 0; i < n; ++i, source += step) {
          to[i] = *source;
        }
      }
      count -= n;
      lane_ += n;
      if (lane_ == kColumns) {
        lane_ = 0;
        block_ += stride_;
      }
    }
  }

  // Zeros to the end of the current block.
  void finish() {
    if (lane_ != 0) {
      put(nullptr, 0, kColumns - lane_);
    }
  }

 private:
  float* block_;
  std::int64_t stride_;
  std::int64_t lane_ = 0;
};

// Unfolds rows [first, last) (one per input channel and tap) of output positions [begin, end)
// into column blocks: block b holds, for every row, kColumns positions side by side; positions
// past `end` in the last block are zero.
void unfold(const ConvGeometry& g, const float* x, std::int64_t first, std::int64_t last,
            std::int64_t begin, std::int64_t end, float* blocks) {
  const std::int64_t taps = g.kernelSize();
  const std::int64_t stride = g.stride[2];
  for (std::int64_t row = first; row < last; ++row) {
    const std::int64_t tap = row % taps;
    const std::int64_t k0 = tap / (g.kernel[1] * g.kernel[2]);
    const std::int64_t k1 = tap / g.kernel[2] % g.kernel[1];
    const std::int64_t k2 = tap % g.kernel[2];
    const float* plane = x + row / taps * g.inSize();
    BlockWriter writer(blocks + (row - first) * kColumns, (last - first) * kColumns);
    std::int64_t o2 = begin % g.out[2];
    std::int64_t o1 = begin / g.out[2] % g.out[1];
    std::int64_t o0 = begin / g.out[2] / g.out[1];
    for (std::int64_t p = begin; p < end;) {
      const std::int64_t segment = std::min(g.out[2] - o2, end - p);
      const std::int64_t i0 = o0 * g.stride[0] + k0 * g.dilation[0] - g.padBefore[0];
      const std::int64_t i1 = o1 * g.stride[1] + k1 * g.dilation[1] - g.padBefore[1];
      const std::int64_t i2 = o2 * stride + k2 * g.dilation[2] - g.padBefore[2];
      // Outputs [inFirst, inLast) of the segment read inside the row; the rest are padding.
      std::int64_t inFirst = segment;
      std::int64_t inLast = segment;
      if (i0 >= 0 && i0 < g.in[0] && i1 >= 0 && i1 < g.in[1] && i2 < g.in[2]) {
        inFirst = std::min(segment, i2 >= 0 ? 0 : (-i2 + stride - 1) / stride);
        inLast = std::clamp((g.in[2] - 1 - i2) / stride + 1, inFirst, segment);
      }
      writer.put(nullptr, 0, inFirst);
      writer.put(plane + (i0 * g.in[1] + i1) * g.in[2] + i2 + inFirst * stride, stride,
                 inLast - inFirst);
      writer.put(nullptr, 0, segment - inLast);
      p += segment;
      o2 = 0;
      if (++o1 == g.out[1]) {
        o1 = 0;
        ++o0;
      }
    }
    writer.finish();
  }
}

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
                       const float* bias, float* y, ThreadPool& pool, std::vector<float>& scratch) {
  const std::int64_t outSize = g.outSize();
  if (outSize == 0 || g.batch == 0 || g.outChannels == 0) {
    return;
  }
  const std::int64_t cinG = g.inChannels / g.groups;
  const std::int64_t coutG = g.outChannels / g.groups;
  const std::int64_t rows = weights.rows;
  const std::int64_t panels = panelsPerGroup(weights);
  const std::int64_t planes = g.batch * g.groups;
  const std::int64_t threads = pool.threadCount();
  // Tiles small enough for a few per thread, so that late workers leave theirs to the others.
  const std::int64_t wanted = ceilDiv(4 * threads, planes);
  const std::int64_t tile =
      std::clamp(ceilDiv(ceilDiv(outSize, wanted), kColumns) * kColumns, kColumns, kMaxTile);
  const std::int64_t tiles = ceilDiv(outSize, tile);
  const std::int64_t tasks = planes * tiles;
  const std::int64_t slots = std::min(threads, tasks);
  const std::int64_t sliceRows = ceilDiv(rows, ceilDiv(rows, kSliceRows));
  const std::int64_t slotSize = sliceRows * tile;
  scratch.resize(static_cast<std::size_t>(slots * slotSize));
  std::atomic<std::int64_t> next{0};
  // One range per slot, each with its own unfolding buffer, claiming tasks until none is left.
  pool.parallelFor(slots, 1, [&](std::int64_t firstSlot, std::int64_t lastSlot) {
    for (std::int64_t slot = firstSlot; slot < lastSlot; ++slot) {
      float* blocks = scratch.data() + slot * slotSize;
      for (std::int64_t task = next.fetch_add(1); task < tasks; task = next.fetch_add(1)) {
        const std::int64_t plane = task / tiles;
        const std::int64_t n = plane / g.groups;
        const std::int64_t group = plane % g.groups;
        const std::int64_t begin = task % tiles * tile;
        const std::int64_t end = std::min(outSize, begin + tile);
        const float* xg = x + (n * g.inChannels + group * cinG) * g.inSize();
        float* yg = y + (n * g.outChannels + group * coutG) * outSize;
        const float* wg = weights.values.data() + group * panels * rows * kRows;
        for (std::int64_t first = 0; first < rows; first += sliceRows) {
          const std::int64_t last = std::min(rows, first + sliceRows);
          const std::int64_t depth = last - first;
          unfold(g, xg, first, last, begin, end, blocks);
          for (std::int64_t b = 0; b * kColumns < end - begin; ++b) {
            const std::int64_t columns = std::min(kColumns, end - begin - b * kColumns);
            for (std::int64_t panel = 0; panel < panels; ++panel) {
              const std::int64_t o = panel * kRows;
              // The first slice starts from the bias, the others add to what is there.
              static constexpr float kZeros[kRows] = {};
              const float* start = nullptr;
              if (first == 0) {
                start = bias ? bias + group * coutG + o : kZeros;
              }
              panelProduct(depth, wg + (panel * rows + first) * kRows,
                           blocks + b * depth * kColumns, yg + o * outSize + begin + b * kColumns,
                           outSize, std::min(kRows, coutG - o), columns, start);
            }
          }
        }
      }
    }
  });
}

}  // namespace modelruntime
