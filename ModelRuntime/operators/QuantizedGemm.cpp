/*
 * Multiplies float activations by int8 weights prepared once, through one of three kernels.
 * prepareQuantizedProduct keeps the weights (or packs them into pair panels) and, per output
 * column, a zero-point correction and the combined scale. quantizedKernel picks the kernel from an
 * environment variable and the CPU. quantizedGemm quantizes A into a per-thread buffer and splits
 * C into blocks claimed on the pool. The chosen kernel leaves int32 sums in C's float storage, and
 * finishBlock turns them into floats with scale, bias and finishProductRow. QuantizedLayout says
 * whether A and C are row-major or channels-first.
 */
#include "ModelRuntime/operators/QuantizedGemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "ModelRuntime/operators/OneDnnSupport.h"
#include "ModelRuntime/operators/Operator.h"
#include "ModelRuntime/operators/QuantizedPairKernel.h"

namespace modelruntime {

namespace {

// Kernels multiply unsigned activations: a signed one is shifted by 128, and so its zero point.
std::int32_t unsignedZero(const ActivationQuantization& q) {
  // Example: signed with zero point −5 gives 123. A byte operand of q + 128, minus this value, is
  // q − zero point, which is why the correction uses it.
  return q.zeroPoint + (q.isSigned ? 128 : 0);
}

// The network's quantized value of x (NaN gives 0, as the quantize step gives it).
float quantizedValue(float x, const ActivationQuantization& q) {
  // With the default rounding mode, halves go to even, like the vector path. Example: scale 0.5,
  // zero point 10, unsigned, x = 3.3 gives 7 + 10 = 17. Infinities clamp to the range ends.
  const float v = std::nearbyint(x / q.scale) + static_cast<float>(q.zeroPoint);
  return std::isnan(v) ? 0.0f
                       : std::clamp(v, q.isSigned ? -128.0f : 0.0f, q.isSigned ? 127.0f : 255.0f);
}

// What the kernels read: unsigned bytes (q, shifted by 128 when signed) or int16 (q − zero point).
template <typename Operand>
float operandValue(float x, const ActivationQuantization& q) {
  const float value = quantizedValue(x, q);
  // Example: q = 17 with zero point 10 gives the int16 operand 7. A signed q of −128 gives the
  // byte 0.
  return std::is_same_v<Operand, std::uint8_t> ? value + (q.isSigned ? 128.0f : 0.0f)
                                               : value - static_cast<float>(q.zeroPoint);
}

template <typename Operand>
void quantizePlain(const float* x, std::int64_t count, const ActivationQuantization& q,
                   Operand* to) {
  for (std::int64_t p = 0; p < count; ++p) {
    to[p] = static_cast<Operand>(operandValue<Operand>(x[p], q));
  }
}

template <typename Operand>
__attribute__((target("avx2"))) void quantizeAvx2(const float* x, std::int64_t count,
                                                  const ActivationQuantization& q, Operand* to) {
  const __m256 scale = _mm256_set1_ps(q.scale);
  const __m256 zero = _mm256_set1_ps(static_cast<float>(q.zeroPoint));
  const __m256 low = _mm256_set1_ps(q.isSigned ? -128.0f : 0.0f);
  const __m256 high = _mm256_set1_ps(q.isSigned ? 127.0f : 255.0f);
  const __m256 offset =
      _mm256_set1_ps(std::is_same_v<Operand, std::uint8_t> ? (q.isSigned ? 128.0f : 0.0f)
                                                           : -static_cast<float>(q.zeroPoint));
  std::int64_t p = 0;
  // Eight floats per step. The scalar call after the loop handles the last count % 8.
  for (; p + 8 <= count; p += 8) {
    const __m256 rounded = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(x + p), scale),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 shifted = _mm256_add_ps(rounded, zero);
    __m256 value = _mm256_min_ps(_mm256_max_ps(shifted, low), high);
    // Comparing shifted with itself as unordered marks the NaN lanes, which are set to 0 as
    // quantizedValue does.
    value =
        _mm256_blendv_ps(value, _mm256_setzero_ps(), _mm256_cmp_ps(shifted, shifted, _CMP_UNORD_Q));
    // The values are already whole numbers, so this conversion is exact.
    const __m256i ints = _mm256_cvtps_epi32(_mm256_add_ps(value, offset));
    // packs_epi32 joins the two halves into eight int16 values in order. The byte case then packs
    // those to unsigned bytes and stores the low 8.
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(ints), _mm256_extracti128_si256(ints, 1));
    if constexpr (std::is_same_v<Operand, std::uint8_t>) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + p), _mm_packus_epi16(words, words));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + p), words);
    }
  }
  quantizePlain(x + p, count - p, q, to + p);
}

template <typename Operand>
void quantizeLine(const float* x, std::int64_t count, const ActivationQuantization& q,
                  Operand* to) {
  // The function-local static runs the CPU check once per Operand instantiation, on its first
  // call.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    quantizeAvx2(x, count, q, to);
  } else {
    quantizePlain(x, count, q, to);
  }
}

// A as m compact rows of `depth` operand values (zero past k).
template <typename Operand>
void quantizeOperand(std::int64_t m, const float* a, const QuantizedProduct& b,
                     const QuantizedLayout& layout, std::int64_t depth, std::vector<Operand>& to,
                     ThreadPool& pool) {
  const std::int64_t k = b.k;
  // assign zero-fills the buffer, so the columns from k to depth stay 0 and add nothing to the
  // sums.
  to.assign(static_cast<std::size_t>(m * depth), Operand{0});
  if (!layout.channelsFirst) {
    // The second argument is 16384 / k rows, so each unit covers roughly 16384 values: k = 512
    // gives 32, and k above 16384 gives 1.
    pool.parallelFor(m, std::max<std::int64_t>(1, 16384 / k),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         quantizeLine(a + i * layout.lda, k, b.activation, to.data() + i * depth);
                       }
                     });
    return;
  }
  // Channel lines are quantized whole, then scattered into rows.
  pool.parallelFor(k, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(m, 1)),
                   [&](std::int64_t begin, std::int64_t end) {
                     // The buffer is per chunk, so no two threads write the same one.
                     std::vector<Operand> line(static_cast<std::size_t>(m));
                     for (std::int64_t p = begin; p < end; ++p) {
                       quantizeLine(a + p * layout.lda, m, b.activation, line.data());
                       for (std::int64_t i = 0; i < m; ++i) {
                         to[static_cast<std::size_t>(i * depth + p)] = line[i];
                       }
                     }
                   });
}

// A block of C: rows [row, row + rows) and columns [column, column + columns).
struct ProductBlock {
  std::int64_t row, rows, column, columns;
};

float* at(float* c, const QuantizedLayout& layout, std::int64_t i, std::int64_t j) {
  // Row-major puts (i, j) at i·ldc + j. Channels-first puts it at j·ldc + i. With ldc 100, (3, 5)
  // lands at 305 and 503.
  return layout.channelsFirst ? c + j * layout.ldc + i : c + i * layout.ldc + j;
}

std::int32_t sumAt(const float* where) {
  std::int32_t sum = 0;
  // memcpy reads the int32 bits a kernel stored in a float slot without breaking aliasing rules.
  std::memcpy(&sum, where, sizeof sum);
  return sum;
}

// Turns the int32 sums a kernel left in C's place into the outputs, line by contiguous line.
void finishBlock(const ProductBlock& block, const QuantizedProduct& b, float* c,
                 const QuantizedLayout& layout, const ProductOutput& output) {
  const bool byRows = !layout.channelsFirst;
  // A line is the block's stretch that is contiguous in memory: a row when row-major, a column
  // when channels-first.
  const std::int64_t lines = byRows ? block.rows : block.columns;
  const std::int64_t length = byRows ? block.columns : block.rows;
  for (std::int64_t line = 0; line < lines; ++line) {
    const std::int64_t i = byRows ? block.row + line : block.row;
    const std::int64_t j = byRows ? block.column : block.column + line;
    float* values = at(c, layout, i, j);
    for (std::int64_t e = 0; e < length; ++e) {
      const std::int64_t column = byRows ? j + e : j;
      // The byte operand is q − z + u, where z is the zero point and u = unsignedZero, so
      // Σ(operand·w) − u·Σw = Σ(q − z)·w. Times activation scale · weight scale, this is the float
      // product. Pair sums need no correction.
      const float value =
          static_cast<float>(sumAt(values + e) - b.corrections[column]) * b.outputScales[column];
      values[e] = output.bias ? value + output.bias[column] : value;
    }
    finishProductRow(c, layout.ldc, byRows ? i : j, byRows ? j : i, length, output);
  }
}

void portableBlock(const ProductBlock& block, const std::uint8_t* a, const QuantizedProduct& b,
                   float* c, const QuantizedLayout& layout) {
  for (std::int64_t i = block.row; i < block.row + block.rows; ++i) {
    // Operand rows have b.k bytes here, and B is stored as n rows of k weights. Each term is at
    // most 32640 in magnitude, so the int32 sum holds about 65,000 terms.
    const std::uint8_t* row = a + i * b.k;
    for (std::int64_t j = block.column; j < block.column + block.columns; ++j) {
      const std::int8_t* weights = b.weights.data() + j * b.k;
      std::int32_t sum = 0;
      for (std::int64_t p = 0; p < b.k; ++p) {
        sum += static_cast<std::int32_t>(row[p]) * weights[p];
      }
      std::memcpy(at(c, layout, i, j), &sum, sizeof sum);
    }
  }
}

// A u8·s8 → s32 product of one block shape, made once and kept.
struct BlockKey {
  // Matmul objects are reused by shape. The defaulted ordering lets this key index an ordered
  // cache.
  std::int64_t rows, columns, k, ldc;
  auto operator<=>(const BlockKey&) const = default;
};

struct BlockMatmul {
  dnnl::memory::desc a, b, c, scratchpad;
  dnnl::matmul primitive;
};

BlockMatmul makeBlockMatmul(const BlockKey& key) {
  using dt = dnnl::memory::data_type;
  using dims = dnnl::memory::dims;
  BlockMatmul m;
  // A is rows×k row-major. B's strides {1, k} read the weights' n×k rows as a k×columns matrix.
  // C's row stride ldc lets the s32 results land directly in C's float slots.
  m.a = dnnl::memory::desc({key.rows, key.k}, dt::u8, dims{key.k, 1});
  m.b = dnnl::memory::desc({key.k, key.columns}, dt::s8, dims{1, key.k});
  m.c = dnnl::memory::desc({key.rows, key.columns}, dt::s32, dims{key.ldc, 1});
  // Each calling thread passes scratch memory of its own: calls run side by side.
  dnnl::primitive_attr attributes;
  // With a user scratchpad, the primitive holds no scratch of its own, so one cached primitive can
  // run on several threads at once.
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  try {
    const dnnl::matmul::primitive_desc description(dnnl::matmul::desc(m.a, m.b, m.c), attributes,
                                                   cpuEngine());
    m.scratchpad = description.scratchpad_desc();
    m.primitive = dnnl::matmul(description);
  } catch (const dnnl::error& error) {
    // A shape oneDNN cannot build is reported as a kernel failure, not thrown as a dnnl::error.
    kernelFail("quantized product", std::string("oneDNN refused the product: ") + error.what());
  }
  return m;
}

std::shared_ptr<const BlockMatmul> blockMatmul(const BlockKey& key) {
  // One product is built per distinct key and handed to later calls with the same shapes.
  static KeptPrimitives<BlockKey, BlockMatmul> kept;
  return kept.get(key, [&] { return makeBlockMatmul(key); });
}

// oneDNN's product writes C's rows; a transposed C (channels first) goes through rows of
// scratch, copied into place, since its kernels for a column-major C are reference loops.
void oneDnnBlock(const ProductBlock& block, const std::uint8_t* a, const QuantizedProduct& b,
                 float* c, const QuantizedLayout& layout) {
  keepOneDnnOnThisThread();
  thread_local std::vector<float> rows;
  float* target = at(c, layout, block.row, block.column);
  // Channels-first, the product goes into a thread-local rows×columns buffer with row stride
  // columns, and is transposed into C afterwards.
  if (layout.channelsFirst) {
    rows.resize(static_cast<std::size_t>(block.rows * block.columns));
    target = rows.data();
  }
  const std::int64_t ldc = layout.channelsFirst ? block.columns : layout.ldc;
  const std::shared_ptr<const BlockMatmul> made =
      blockMatmul({block.rows, block.columns, b.k, ldc});
  thread_local dnnl::stream stream(cpuEngine());
  // dnnl::memory takes non-const pointers, but src and weights are only read by the matmul.
  dnnl::memory am(made->a, cpuEngine(), const_cast<std::uint8_t*>(a + block.row * b.k));
  dnnl::memory bm(made->b, cpuEngine(),
                  const_cast<std::int8_t*>(b.weights.data() + block.column * b.k));
  dnnl::memory cm(made->c, cpuEngine(), target);
  thread_local std::vector<std::uint8_t> scratch;
  // The scratch buffer only grows, so the largest scratchpad seen on this thread is kept.
  scratch.resize(std::max<std::size_t>(scratch.size(), made->scratchpad.get_size()));
  dnnl::memory sm(made->scratchpad, cpuEngine(), scratch.data());
  made->primitive.execute(
      stream,
      {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}, {DNNL_ARG_SCRATCHPAD, sm}});
  // Waiting makes the sums present before the transposing copy and finishBlock read them.
  stream.wait();
  if (layout.channelsFirst) {
    for (std::int64_t j = 0; j < block.columns; ++j) {
      float* line = at(c, layout, block.row, block.column + j);
      for (std::int64_t i = 0; i < block.rows; ++i) {
        // The int32 bit patterns are copied as float slots, and finishBlock reinterprets them.
        std::memcpy(line + i, &rows[static_cast<std::size_t>(i * block.columns + j)],
                    sizeof(float));
      }
    }
  }
}

}  // namespace

QuantizedProduct prepareQuantizedProduct(QuantizedKernel kernel,
                                         const ActivationQuantization& activation,
                                         std::span<const std::int32_t> weights, std::int64_t n,
                                         std::int64_t k, std::span<const float> weightScales) {
  QuantizedProduct product;
  product.kernel = kernel;
  product.activation = activation;
  product.k = k;
  product.n = n;
  product.weights.assign(weights.begin(), weights.end());
  product.outputScales.resize(static_cast<std::size_t>(n));
  product.corrections.resize(static_cast<std::size_t>(n));
  // Pair operands are already q − zero point, so their correction is 0. The others subtract
  // unsignedZero · Σw; for example, zero 123 and Σw = 10 give 1230.
  const std::int32_t zero = kernel == QuantizedKernel::pairs ? 0 : unsignedZero(activation);
  for (std::int64_t j = 0; j < n; ++j) {
    std::int32_t sum = 0;
    for (std::int64_t p = 0; p < k; ++p) {
      sum += weights[static_cast<std::size_t>(j * k + p)];
    }
    product.corrections[j] = zero * sum;
    product.outputScales[j] =
        activation.scale * weightScales[weightScales.size() == 1 ? 0 : static_cast<std::size_t>(j)];
  }
  if (kernel == QuantizedKernel::pairs) {
    // Pair kernels read only the packed panels, so the plain weight copy is released.
    product.panels = packPairPanels(product.weights.data(), n, k);
    product.weights = {};
  }
  return product;
}

bool cpuRunsQuantizedKernel(QuantizedKernel kernel) {
  if (kernel == QuantizedKernel::pairs) {
    return cpuHasPairKernel();
  }
  if (kernel == QuantizedKernel::oneDnn) {
    // The effective ISA is a bit set. A level counts as present only when all of its bits are set,
    // so a CPU with either VNNI variant qualifies.
    const auto isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
    const auto avx512Vnni = static_cast<unsigned>(dnnl_cpu_isa_avx512_core_vnni);
    const auto avx2Vnni = static_cast<unsigned>(dnnl_cpu_isa_avx2_vnni);
    return (isa & avx512Vnni) == avx512Vnni || (isa & avx2Vnni) == avx2Vnni;
  }
  return true;
}

std::optional<QuantizedKernel> quantizedKernel() {
  // "portable" and "onednn" are obeyed without a CPU check, while "pairs" needs the CPU to run it.
  // Any other value tries oneDnn, then pairs, and yields nullopt if neither runs; the portable
  // kernel is never picked automatically.
  const char* choice = std::getenv("MERVANE_RUNTIME_INT8_KERNEL");
  const std::string_view chosen = choice ? choice : "";
  if (chosen == "portable") {
    return QuantizedKernel::portable;
  }
  if (chosen == "pairs" && cpuRunsQuantizedKernel(QuantizedKernel::pairs)) {
    return QuantizedKernel::pairs;
  }
  if (chosen == "onednn") {
    return QuantizedKernel::oneDnn;
  }
  for (const QuantizedKernel kernel : {QuantizedKernel::oneDnn, QuantizedKernel::pairs}) {
    if (cpuRunsQuantizedKernel(kernel)) {
      return kernel;
    }
  }
  return std::nullopt;
}

void quantizedGemm(std::int64_t m, const float* a, const QuantizedProduct& b, float* c,
                   const QuantizedLayout& layout, const ProductOutput& output, ThreadPool& pool) {
  if (m == 0 || b.n == 0) {
    return;
  }
  // The calling thread's buffers; the pool's threads read them through the pointers.
  thread_local std::vector<std::uint8_t> bytes;
  thread_local std::vector<std::int16_t> words;
  const bool pairs = b.kernel == QuantizedKernel::pairs;
  if (pairs) {
    // Pair kernels read int16 values q − zero point at depth pairDepth(k), zero-padded past k. The
    // others read bytes at depth k.
    quantizeOperand(m, a, b, layout, pairDepth(b.k), words, pool);
  } else {
    quantizeOperand(m, a, b, layout, b.k, bytes, pool);
  }
  const std::uint8_t* byteOperand = bytes.data();
  const std::int16_t* wordOperand = words.data();
  // Blocks of whole column slabs first (a oneDNN call packs its slab of B; a panel stays in
  // cache over the block's rows), rows cut only as far as the threads need.
  constexpr std::int64_t kMinimumColumns = 64;
  constexpr std::int64_t kMinimumRows = 32;
  constexpr std::int64_t kMinimumWork = std::int64_t{1} << 20;
  // Pair columns come in panels of kPairPanelColumns, so column splits fall on whole panels.
  const std::int64_t unit = pairs ? kPairPanelColumns : 1;
  const std::int64_t units = (b.n + unit - 1) / unit;
  // Example: 8 threads with m = 256, n = k = 1024 gives work 256 and so wanted 16. columnParts is
  // min(16, 1024 / 64) = 16 and rowParts is 1, so there are 16 blocks of 64 columns. With m =
  // 4096, n = 128, k = 512 it gives 2 column parts × 8 row parts.
  const std::int64_t wanted = std::min<std::int64_t>(
      2 * pool.threadCount(), std::max<std::int64_t>(1, m * b.n * b.k / kMinimumWork));
  const std::int64_t columnParts =
      std::clamp<std::int64_t>(wanted, 1, std::max<std::int64_t>(1, b.n / kMinimumColumns));
  const std::int64_t rowParts = std::clamp<std::int64_t>(
      (wanted + columnParts - 1) / columnParts, 1, std::max<std::int64_t>(1, m / kMinimumRows));
  claimParts(pool, columnParts * rowParts, [&](std::int64_t part, std::int64_t) {
    const std::int64_t column = part / rowParts;
    const std::int64_t row = part % rowParts;
    ProductBlock block;
    // Proportional cuts keep part sizes within one of each other: m = 10 over 3 parts gives rows
    // 0, 3, 6, 10.
    block.row = m * row / rowParts;
    block.rows = m * (row + 1) / rowParts - block.row;
    const std::int64_t firstUnit = units * column / columnParts;
    const std::int64_t lastUnit = units * (column + 1) / columnParts;
    block.column = firstUnit * unit;
    block.columns = std::min(b.n, lastUnit * unit) - block.column;
    // A column part can be empty when there are fewer pair panels than column parts.
    if (block.rows <= 0 || block.columns <= 0) {
      return;
    }
    if (pairs) {
      pairProduct(wordOperand, block.row, block.rows, b.k, b.panels.data(), b.n, firstUnit,
                  lastUnit,
                  layout.channelsFirst ? PairSums{c, 1, layout.ldc} : PairSums{c, layout.ldc, 1});
    } else if (b.kernel == QuantizedKernel::oneDnn) {
      oneDnnBlock(block, byteOperand, b, c, layout);
    } else {
      portableBlock(block, byteOperand, b, c, layout);
    }
    // The same worker finishes the block right away. finishBlock touches only this block's
    // elements, so blocks on different workers do not interfere.
    finishBlock(block, b, c, layout, output);
  });
}

}  // namespace modelruntime
