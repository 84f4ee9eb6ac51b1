/*
 * Single-precision matrix products C = A·B (+ beta·C) on row-major operands with optional
 * transposes. There are four routes: a double-accumulating reference, oneDNN sgemm, oneDNN bf16
 * matmul primitives cached per shape, and AVX2/FMA kernels over a B pre-packed into 16-column
 * panels with bias, activation, scale and residual fused per row. The parallel entry points split
 * C over a ThreadPool by columns or rows, or into claimed blocks when B is packed. Every oneDNN
 * call first limits OpenMP to one thread on the calling thread, so the pool alone supplies
 * parallelism. Rounded and widened operand copies live in thread-local buffers that are reused
 * across calls.
 */
#include "ModelRuntime/operators/Gemm.h"

#include <cblas.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <vector>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/operators/OneDnnSupport.h"
#include "ModelRuntime/operators/Operator.h"
#include "ModelRuntime/operators/VectorMath.h"

namespace modelruntime {

namespace {

// Row-major with alpha fixed at 1; a transposed A is stored k×m, so element (i,p) sits at p*lda+i,
// and B works likewise. Sums are kept in double, and a beta of zero ignores C's old contents
// rather than multiplying them.
void referenceGemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b,
                   std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
  for (std::int64_t i = 0; i < s.m; ++i) {
    for (std::int64_t j = 0; j < s.n; ++j) {
      double sum = 0;
      for (std::int64_t p = 0; p < s.k; ++p) {
        const float av = s.transposeA ? a[p * lda + i] : a[i * lda + p];
        const float bv = s.transposeB ? b[j * ldb + p] : b[p * ldb + j];
        sum += static_cast<double>(av) * bv;
      }
      float& out = c[i * ldc + j];
      out = static_cast<float>(sum + (beta == 0 ? 0.0 : static_cast<double>(beta) * out));
    }
  }
}

// Never returns; turns any oneDNN refusal into a kernel failure for the matrix product.
[[noreturn]] void refused(const char* what) {
  kernelFail("matrix product", std::string("oneDNN refused the product: ") + what);
}

// Calls oneDNN's row-major sgemm with alpha 1, which overwrites C or accumulates into it according
// to beta.
void fp32Gemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b,
              std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
  // Keeps oneDNN from starting its own OpenMP threads inside a pool thread.
  keepOneDnnOnThisThread();
  const dnnl_status_t status = dnnl_sgemm(s.transposeA ? 'T' : 'N', s.transposeB ? 'T' : 'N', s.m,
                                          s.n, s.k, 1.0f, a, lda, b, ldb, beta, c, ldc);
  if (status != dnnl_success) {
    refused(("status " + std::to_string(static_cast<int>(status))).c_str());
  }
}

// A bf16 product of one slab shape: operands are compact bf16 copies, C keeps its stride.
struct Bf16Key {
  // Every field shapes the compiled primitive, including beta, which is baked in as a sum post-op;
  // the defaulted comparison gives the ordering and equality a keyed cache needs.
  std::int64_t m, n, k, lda, ldb, ldc;
  bool transposeA, transposeB;
  float beta;
  auto operator<=>(const Bf16Key&) const = default;
};

struct Bf16Matmul {
  dnnl::memory::desc a, b, c;
  dnnl::matmul primitive;
};

// A is described as m×k with row stride lda or, when transposed, with column stride lda (stored
// k×m); B is described the same way. C is fp32 with row stride ldc. A non-zero beta appends a sum
// post-op, so the primitive adds beta times C's old value.
Bf16Matmul makeBf16Matmul(const Bf16Key& key) {
  using dt = dnnl::memory::data_type;
  using dims = dnnl::memory::dims;
  Bf16Matmul m;
  m.a = dnnl::memory::desc({key.m, key.k}, dt::bf16,
                           key.transposeA ? dims{1, key.lda} : dims{key.lda, 1});
  m.b = dnnl::memory::desc({key.k, key.n}, dt::bf16,
                           key.transposeB ? dims{1, key.ldb} : dims{key.ldb, 1});
  m.c = dnnl::memory::desc({key.m, key.n}, dt::f32, dims{key.ldc, 1});
  dnnl::primitive_attr attributes;
  if (key.beta != 0) {
    dnnl::post_ops ops;
    ops.append_sum(key.beta);
    attributes.set_post_ops(ops);
  }
  try {
    m.primitive = dnnl::matmul(
        dnnl::matmul::primitive_desc(dnnl::matmul::desc(m.a, m.b, m.c), attributes, cpuEngine()));
  } catch (const dnnl::error& error) {
    refused(error.what());
  }
  return m;
}

// Holds one primitive per distinct key, built on first request and shared across threads; the
// shared_ptr keeps it alive while a caller runs it.
std::shared_ptr<const Bf16Matmul> bf16Matmul(const Bf16Key& key) {
  static KeptPrimitives<Bf16Key, Bf16Matmul> kept;
  return kept.get(key, [&] { return makeBf16Matmul(key); });
}

// Wraps the caller's buffers as oneDNN memory without copying, runs the cached primitive on this
// thread's stream and waits, so C is complete on return. The const_casts only satisfy the handle
// type, since A and B are read as source and weights.
void bf16Slab(const Bf16Key& key, const std::uint16_t* a, const std::uint16_t* b, float* c) {
  keepOneDnnOnThisThread();
  const std::shared_ptr<const Bf16Matmul> made = bf16Matmul(key);
  const Bf16Matmul& m = *made;
  thread_local dnnl::stream stream(cpuEngine());
  dnnl::memory am(m.a, cpuEngine(), const_cast<std::uint16_t*>(a));
  dnnl::memory bm(m.b, cpuEngine(), const_cast<std::uint16_t*>(b));
  dnnl::memory cm(m.c, cpuEngine(), c);
  m.primitive.execute(stream, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
  stream.wait();
}

void widen(const std::uint16_t* from, std::int64_t count, std::vector<float>& to) {
  to.resize(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    to[static_cast<std::size_t>(k)] = bfloat16ToFloat(from[k]);
  }
}

// Runs `slab(part, firstRow, firstColumn)` over parts of C: by columns, or by rows when C is
// narrow; small products as one part.
template <typename Slab>
void splitProduct(const GemmShape& s, ThreadPool& pool, Slab&& slab) {
  // Splits only when there is more than one thread, at least 2^18 multiply-adds (64×64×64 just
  // qualifies) and room for two chunks. n >= 128 splits by columns; otherwise m >= 32 splits by
  // rows, so m 40 with n 100 splits by rows.
  constexpr std::int64_t kMinimumWork = std::int64_t{1} << 18;
  constexpr std::int64_t kMinimumColumns = 64;
  constexpr std::int64_t kMinimumRows = 16;
  const bool byColumns = s.n >= 2 * kMinimumColumns;
  const bool byRows = !byColumns && s.m >= 2 * kMinimumRows;
  if (pool.threadCount() == 1 || s.m * s.n * s.k < kMinimumWork || (!byColumns && !byRows)) {
    slab(s, 0, 0);
    return;
  }
  if (byColumns) {
    pool.parallelFor(s.n, kMinimumColumns, [&](std::int64_t begin, std::int64_t end) {
      GemmShape part = s;
      part.n = end - begin;
      // Each part keeps the full strides; slab offsets A, B and C by firstRow and firstColumn.
      slab(part, 0, begin);
    });
    return;
  }
  pool.parallelFor(s.m, kMinimumRows, [&](std::int64_t begin, std::int64_t end) {
    GemmShape part = s;
    part.m = end - begin;
    slab(part, begin, 0);
  });
}

// Offset of element (row, column) of a matrix stored transposed or not.
std::int64_t at(bool transposed, std::int64_t row, std::int64_t column, std::int64_t ld) {
  // Locates where a part's rows of A or columns of B begin.
  return transposed ? column * ld + row : row * ld + column;
}

// Operands already in bf16, compact (A's stride `aColumns`, B's `bColumns`).
void bf16Product(const GemmShape& s, const std::uint16_t* a, std::int64_t aColumns,
                 const std::uint16_t* b, std::int64_t bColumns, float beta, float* c,
                 std::int64_t ldc, ThreadPool* pool) {
  // Checked once per process.
  static const bool native = cpuHasBf16Products();
  if (!native) {
    // Widened back, the operands multiply exactly in fp32: the results native bf16 products
    // give, at fp32 speed. Only runs where asked for explicitly; the policy keeps such CPUs in
    // fp32.
    thread_local std::vector<float> aWide;
    thread_local std::vector<float> bWide;
    // A transposed is stored as k rows of aColumns, otherwise as m rows; B has n rows when
    // transposed, else k.
    widen(a, (s.transposeA ? s.k : s.m) * aColumns, aWide);
    widen(b, (s.transposeB ? s.n : s.k) * bColumns, bWide);
    if (pool) {
      parallelGemm(s, aWide.data(), aColumns, bWide.data(), bColumns, beta, c, ldc, false, *pool);
    } else {
      fp32Gemm(s, aWide.data(), aColumns, bWide.data(), bColumns, beta, c, ldc);
    }
    return;
  }
  // The key uses the part's m and n but the whole operands' strides, so parts of the same size
  // share a primitive.
  auto slab = [&](const GemmShape& part, std::int64_t row, std::int64_t column) {
    const Bf16Key key{part.m, part.n,       part.k,       aColumns, bColumns,
                      ldc,    s.transposeA, s.transposeB, beta};
    bf16Slab(key, a + at(s.transposeA, row, 0, aColumns), b + at(s.transposeB, 0, column, bColumns),
             c + row * ldc + column);
  };
  if (pool) {
    splitProduct(s, *pool, slab);
  } else {
    slab(s, 0, 0);
  }
}

void roundRows(const float* values, std::int64_t begin, std::int64_t end, std::int64_t ld,
               Bf16Matrix& to) {
  for (std::int64_t r = begin; r < end; ++r) {
    for (std::int64_t k = 0; k < to.columns; ++k) {
      to.values[static_cast<std::size_t>(r * to.columns + k)] = floatToBfloat16(values[r * ld + k]);
    }
  }
}

// Rounds on the pool when there is one: an operand is about as large as a slab's work.
void roundOperand(const float* values, std::int64_t rows, std::int64_t columns, std::int64_t ld,
                  Bf16Matrix& to, ThreadPool* pool) {
  // The copy is compact: its row stride is `columns`, whatever ld was.
  to.rows = rows;
  to.columns = columns;
  to.values.resize(static_cast<std::size_t>(rows * columns));
  if (pool) {
    // Chunks hold about 16384 elements, so 1024 columns give 16 rows per chunk.
    pool->parallelFor(
        rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(columns, 1)),
        [&](std::int64_t begin, std::int64_t end) { roundRows(values, begin, end, ld, to); });
  } else {
    roundRows(values, 0, rows, ld, to);
  }
}

void bf16Gemm(const GemmShape& s, const float* a, std::int64_t lda, const std::uint16_t* b,
              std::int64_t bColumns, float beta, float* c, std::int64_t ldc, ThreadPool* pool) {
  // Separate thread-local buffers for A and B let both rounded copies exist at once; they are
  // reused on this thread's next call.
  thread_local Bf16Matrix aHalf;
  roundOperand(a, s.transposeA ? s.k : s.m, s.transposeA ? s.m : s.k, lda, aHalf, pool);
  bf16Product(s, aHalf.values.data(), aHalf.columns, b, bColumns, beta, c, ldc, pool);
}

// Rounds B to compact bf16, then hands over to the overload above, which rounds A.
void bf16Gemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b,
              std::int64_t ldb, float beta, float* c, std::int64_t ldc, ThreadPool* pool) {
  thread_local Bf16Matrix bHalf;
  roundOperand(b, s.transposeB ? s.n : s.k, s.transposeB ? s.k : s.n, ldb, bHalf, pool);
  bf16Gemm(s, a, lda, bHalf.values.data(), bHalf.columns, beta, c, ldc, pool);
}

constexpr std::int64_t kPanel = PackedMatrix::kPanelColumns;

// Bias is added inside the panel kernels; only these steps need a second pass over the row.
bool finishes(const ProductOutput& output) {
  return output.activation != OutputActivation::none || output.scale != 1 || output.residual;
}

// In the panel layout, column j and row p of B sit in panel j/16 at (panel*k + p)*16 + j%16; for j
// 20 and k 8 that is (8+p)*16+4. A is read untransposed and each sum starts from the bias.
void referencePacked(std::int64_t m, const float* a, std::int64_t lda, const PackedView& b,
                     float* c, std::int64_t ldc, const ProductOutput& output) {
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < b.n; ++j) {
      double sum = output.bias ? output.bias[j] : 0.0;
      for (std::int64_t p = 0; p < b.k; ++p) {
        const float value = b.values[(j / kPanel * b.k + p) * kPanel + j % kPanel];
        sum += static_cast<double>(a[i * lda + p]) * value;
      }
      c[i * ldc + j] = static_cast<float>(sum);
    }
    finishProductRow(c, ldc, i, 0, b.n, output);
  }
}

// Writes `rows` (at most 6) rows of A times one panel, plus bias, to C: 6×16 accumulators stay
// in registers, A is broadcast straight from its rows, so neither operand is copied.
template <int rows>
__attribute__((target("avx2,fma"))) void panelKernel(std::int64_t k, const float* a,
                                                     std::int64_t lda, const float* panel, float* c,
                                                     std::int64_t ldc, std::int64_t columns,
                                                     const float* bias) {
  // Bias is preloaded into the accumulators only for full panels; a partial panel adds it per
  // column when it stores.
  const bool full = columns == kPanel;
  const __m256 bias0 = bias && full ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  const __m256 bias1 = bias && full ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
  // For 6 rows, the 12 accumulators plus two B vectors and the broadcast fit in the 16 AVX
  // registers.
  __m256 low[rows];
  __m256 high[rows];
#pragma GCC unroll 6
  for (int r = 0; r < rows; ++r) {
    low[r] = bias0;
    high[r] = bias1;
  }
  for (std::int64_t p = 0; p < k; ++p) {
    const __m256 b0 = _mm256_loadu_ps(panel + p * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + p * kPanel + 8);
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + p);
      low[r] = _mm256_fmadd_ps(av, b0, low[r]);
      high[r] = _mm256_fmadd_ps(av, b1, high[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < rows; ++r) {
    float* out = c + r * ldc;
    if (full) {
      _mm256_storeu_ps(out, low[r]);
      _mm256_storeu_ps(out + 8, high[r]);
    } else {
      // Partial panels are spilled to a local buffer so nothing past `columns` is written to C;
      // packing zero-fills the lanes beyond n.
      alignas(32) float sums[kPanel];
      _mm256_store_ps(sums, low[r]);
      _mm256_store_ps(sums + 8, high[r]);
      for (std::int64_t j = 0; j < columns; ++j) {
        out[j] = sums[j] + (bias ? bias[j] : 0.0f);
      }
    }
  }
}

using PanelKernel = void (*)(std::int64_t, const float*, std::int64_t, const float*, float*,
                             std::int64_t, std::int64_t, const float*);
constexpr int kKernelRows = 6;
// Indexed by row count minus one, so the last, shorter row group uses a kernel unrolled for its
// exact size.
constexpr PanelKernel kPanelKernels[kKernelRows] = {panelKernel<1>, panelKernel<2>, panelKernel<3>,
                                                    panelKernel<4>, panelKernel<5>, panelKernel<6>};

// Panels whose values stay in a core's L2 together while blocks of A's rows (kept in L1) pass
// over them.
std::int64_t panelsPerBlock(std::int64_t k) {
  // Targets 192 KiB of panels per block. k 512 gives 32 KiB panels, so 6 per block; a panel larger
  // than the budget still forms a block of one.
  constexpr std::int64_t kBlockBytes = std::int64_t{192} << 10;
  const std::int64_t panelBytes = k * kPanel * static_cast<std::int64_t>(sizeof(float));
  return std::max<std::int64_t>(1, kBlockBytes / std::max<std::int64_t>(panelBytes, 1));
}

// Rows [rowBegin, rowEnd) times panels [begin, end), a block of panels at a time; each block of
// rows is finished while it is still in cache.
void packedPanels(std::int64_t rowBegin, std::int64_t rowEnd, const float* a, std::int64_t lda,
                  const PackedView& b, float* c, std::int64_t ldc, const ProductOutput& output,
                  std::int64_t begin, std::int64_t end) {
  const std::int64_t block = panelsPerBlock(b.k);
  // Blocks of panels are outermost, then groups of 6 rows, then the panels in the block. Each row
  // group is finished over the block's columns only after all its panels are written, so finishing
  // never sees a partial sum.
  for (std::int64_t first = begin; first < end; first += block) {
    const std::int64_t last = std::min(end, first + block);
    const std::int64_t firstColumn = first * kPanel;
    // The last panel may be partial, so the column count stops at n.
    const std::int64_t columns = std::min(last * kPanel, b.n) - firstColumn;
    for (std::int64_t row = rowBegin; row < rowEnd; row += kKernelRows) {
      const std::int64_t rows = std::min<std::int64_t>(kKernelRows, rowEnd - row);
      for (std::int64_t panel = first; panel < last; ++panel) {
        const std::int64_t column = panel * kPanel;
        // Panel p starts p*k*16 floats into the packed values, and the bias is offset to the
        // panel's first column.
        kPanelKernels[rows - 1](b.k, a + row * lda, lda, b.values + panel * b.k * kPanel,
                                c + row * ldc + column, ldc, std::min(kPanel, b.n - column),
                                output.bias ? output.bias + column : nullptr);
      }
      if (finishes(output)) {
        for (std::int64_t r = row; r < row + rows; ++r) {
          finishProductRow(c, ldc, r, firstColumn, columns, output);
        }
      }
    }
  }
}

void packedPanelsAt(std::int64_t m, const float* a, std::int64_t lda, const PackedView& b, float* c,
                    std::int64_t ldc, const ProductOutput& output) {
  // The panel count rounds up to cover a partial last panel.
  packedPanels(0, m, a, lda, b, c, ldc, output, 0, (b.n + kPanel - 1) / kPanel);
}

// The product cut into blocks of panels times parts of the rows: enough parts for every thread
// to claim several, each part's rows a whole number of kernel blocks, none so small that the cut
// costs more than it spreads, and parts of about one size (whole blocks of panels each, rather
// than one or two) so that the last one claimed holds no thread up for long.
void splitPacked(std::int64_t m, const float* a, std::int64_t lda, const PackedView& b, float* c,
                 std::int64_t ldc, const ProductOutput& output, ThreadPool& pool) {
  // Example: 8 threads, m 64, k 512, n 1024: wanted is 64, affordable is 2^25/2^18 = 128, so parts
  // is 64. The 64 panels fall into 11 blocks, giving columnParts 11 and rowParts min(ceil(64/11),
  // 11) = 6, so 66 parts are claimed.
  constexpr std::int64_t kMinimumWork = std::int64_t{1} << 18;
  constexpr std::int64_t kPartsPerThread = 8;
  const std::int64_t panels = (b.n + kPanel - 1) / kPanel;
  const std::int64_t blocks = (panels + panelsPerBlock(b.k) - 1) / panelsPerBlock(b.k);
  const std::int64_t rowBlocks = (m + kKernelRows - 1) / kKernelRows;
  const std::int64_t wanted = pool.threadCount() == 1 ? 1 : pool.threadCount() * kPartsPerThread;
  const std::int64_t affordable = std::max<std::int64_t>(1, m * b.k * b.n / kMinimumWork);
  const std::int64_t parts = std::min(wanted, affordable);
  const std::int64_t columnParts = std::min(blocks, 2 * parts);
  const std::int64_t rowParts =
      std::clamp<std::int64_t>((parts + columnParts - 1) / columnParts, 1, rowBlocks);
  // With too little work or a single thread, the product runs on the caller.
  if (parts == 1) {
    packedPanelsAt(m, a, lda, b, c, ldc, output);
    return;
  }
  claimParts(pool, columnParts * rowParts, [&](std::int64_t part, std::int64_t) {
    // Parts are numbered column-major over the grid. Row bounds are scaled over whole 6-row groups
    // and clipped to m, and panel bounds are scaled over all panels, so the parts tile C without
    // overlap.
    const std::int64_t column = part / rowParts;
    const std::int64_t row = part % rowParts;
    packedPanels(std::min(m, rowBlocks * row / rowParts * kKernelRows),
                 std::min(m, rowBlocks * (row + 1) / rowParts * kKernelRows), a, lda, b, c, ldc,
                 output, panels * column / columnParts, panels * (column + 1) / columnParts);
  });
}

}  // namespace

// One CPU engine for the process, created on first use.
dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

void keepOneDnnOnThisThread() {
  // Skips the call when the limit is already one thread; the setting applies to parallel regions
  // this thread starts afterwards.
  if (omp_get_max_threads() != 1) {
    omp_set_num_threads(1);
  }
}

// Applies the activation, then the scale, then the residual to n columns of one row of C, so the
// result is scale·act(x) + residual; the residual is read with C's ldc.
void finishProductRow(float* c, std::int64_t ldc, std::int64_t row, std::int64_t column,
                      std::int64_t n, const ProductOutput& output) {
  float* values = c + row * ldc + column;
  if (output.activation == OutputActivation::relu) {
    for (std::int64_t j = 0; j < n; ++j) {
      values[j] = values[j] > 0 ? values[j] : 0.0f;
    }
  } else if (output.activation == OutputActivation::silu) {
    siluRow(values, values, n);
  }
  if (output.scale != 1) {
    for (std::int64_t j = 0; j < n; ++j) {
      values[j] *= output.scale;
    }
  }
  if (output.residual) {
    const float* residual = output.residual + row * ldc + column;
    for (std::int64_t j = 0; j < n; ++j) {
      values[j] += residual[j];
    }
  }
}

bool cpuHasPackedProducts() {
  // The panel kernels are compiled for AVX2 with FMA, and both features are checked once per
  // process.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// Floats needed for packed B: n rounded up to whole 16-column panels, each k rows deep. k 8 and n
// 20 need 2*8*16 = 256.
std::int64_t packedSize(std::int64_t k, std::int64_t n) {
  return (n + kPanel - 1) / kPanel * k * kPanel;
}

// The source holds B transposed: column j of B is row j of `rows`, with stride ld. Lanes beyond n
// in the last panel are zero-filled.
void packColumns(const float* rows, std::int64_t n, std::int64_t k, std::int64_t ld, float* to) {
  for (std::int64_t first = 0; first < n; first += kPanel) {
    const std::int64_t columns = std::min(kPanel, n - first);
    float* panel = to + first * k;
    for (std::int64_t p = 0; p < k; ++p) {
      for (std::int64_t j = 0; j < kPanel; ++j) {
        panel[p * kPanel + j] = j < columns ? rows[(first + j) * ld + p] : 0.0f;
      }
    }
  }
}

void packColumns(const float* rows, std::int64_t n, std::int64_t k, std::int64_t ld,
                 PackedMatrix& to) {
  to.k = k;
  to.n = n;
  to.values.resize(static_cast<std::size_t>(packedSize(k, n)));
  packColumns(rows, n, k, ld, to.values.data());
}

// The source holds B as k rows of n columns with stride ld; each panel row is one contiguous copy
// plus zero padding.
void packRows(const float* rows, std::int64_t k, std::int64_t n, std::int64_t ld, float* to) {
  for (std::int64_t first = 0; first < n; first += kPanel) {
    const std::int64_t columns = std::min(kPanel, n - first);
    float* panel = to + first * k;
    for (std::int64_t p = 0; p < k; ++p) {
      std::copy_n(rows + p * ld + first, columns, panel + p * kPanel);
      std::fill(panel + p * kPanel + columns, panel + (p + 1) * kPanel, 0.0f);
    }
  }
}

void parallelGemm(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b, float* c,
                  std::int64_t ldc, const ProductOutput& output, bool reference, ThreadPool& pool) {
  parallelGemm(m, a, lda, PackedView{b.values.data(), b.k, b.n}, c, ldc, output, reference, pool);
}

// Reference and empty products run on the calling thread.
void parallelGemm(std::int64_t m, const float* a, std::int64_t lda, const PackedView& b, float* c,
                  std::int64_t ldc, const ProductOutput& output, bool reference, ThreadPool& pool) {
  if (reference || m == 0 || b.n == 0 || b.k == 0) {
    packedGemm(m, a, lda, b, c, ldc, output, reference);
    return;
  }
  splitPacked(m, a, lda, b, c, ldc, output, pool);
}

void packedGemm(std::int64_t m, const float* a, std::int64_t lda, const PackedView& b, float* c,
                std::int64_t ldc, const ProductOutput& output, bool reference) {
  // There is nothing to write when C is empty.
  if (m == 0 || b.n == 0) {
    return;
  }
  // With k zero each entry is just the bias (or 0), then finished, which the reference loop
  // handles.
  if (reference || b.k == 0) {
    referencePacked(m, a, lda, b, c, ldc, output);
    return;
  }
  packedPanelsAt(m, a, lda, b, c, ldc, output);
}

// With k zero, the reference loop leaves C as beta times its old value, or zero when beta is zero.
void gemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
          float beta, float* c, std::int64_t ldc, bool reference, ProductPrecision precision) {
  if (s.m == 0 || s.n == 0) {
    return;
  }
  if (reference || s.k == 0) {
    referenceGemm(s, a, lda, b, ldb, beta, c, ldc);
  } else if (precision == ProductPrecision::bf16) {
    bf16Gemm(s, a, lda, b, ldb, beta, c, ldc, nullptr);
  } else {
    fp32Gemm(s, a, lda, b, ldb, beta, c, ldc);
  }
}

void parallelGemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b,
                  std::int64_t ldb, float beta, float* c, std::int64_t ldc, bool reference,
                  ThreadPool& pool, ProductPrecision precision) {
  // Degenerate and reference products go to gemm on this thread.
  if (s.m == 0 || s.n == 0 || reference || s.k == 0) {
    gemm(s, a, lda, b, ldb, beta, c, ldc, reference);
    return;
  }
  if (precision == ProductPrecision::bf16) {
    bf16Gemm(s, a, lda, b, ldb, beta, c, ldc, &pool);
    return;
  }
  // Each fp32 part calls oneDNN on its own block of C.
  splitProduct(s, pool, [&](const GemmShape& part, std::int64_t row, std::int64_t column) {
    fp32Gemm(part, a + at(s.transposeA, row, 0, lda), lda, b + at(s.transposeB, 0, column, ldb),
             ldb, beta, c + row * ldc + column, ldc);
  });
}

void roundToBfloat16(const float* values, std::int64_t rows, std::int64_t columns, std::int64_t ld,
                     Bf16Matrix& to) {
  roundOperand(values, rows, columns, ld, to, nullptr);
}

void parallelGemm(const GemmShape& s, const float* a, std::int64_t lda, const Bf16Matrix& b,
                  float beta, float* c, std::int64_t ldc, ThreadPool& pool) {
  if (s.m == 0 || s.n == 0) {
    return;
  }
  // Without inner products C only needs its beta scaling, and the reference loop never touches B,
  // so null is passed for it.
  if (s.k == 0) {
    referenceGemm(s, a, lda, nullptr, 0, beta, c, ldc);
    return;
  }
  bf16Gemm(s, a, lda, b.values.data(), b.columns, beta, c, ldc, &pool);
}

bool cpuHasBf16Products() {
  // All the bf16 bits must be present in the ISA that oneDNN will actually use.
  const auto isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  const auto bf16 = static_cast<unsigned>(dnnl_cpu_isa_avx512_core_bf16);
  return (isa & bf16) == bf16;
}

void setBlasThreads(int threads) {
  openblas_set_num_threads(threads);
}

}  // namespace modelruntime
