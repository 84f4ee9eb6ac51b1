/*
 * Registers the linear, matmul and einsum operators, each as a parse function run at load and a
 * kernel run at prediction. The parse function declares the node's inputs and fills an Attributes
 * subtype, and the kernel casts those attributes back and writes one fp32 output. linear can take
 * a constant weight out of its inputs at load, either rounded to bf16 or packed for the packed
 * product; the fuse functions then add an activation, a scale or a residual only to that packed
 * path. matmul broadcasts batch dimensions and runs one product per batch. einsum turns its
 * equation into an axis order with per-operand strides and sums each output element in double.
 */
#include "ModelRuntime/operators/LinearAlgebra.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ModelRuntime/operators/Broadcast.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

namespace {

// At most one of weight and packed is filled. When either is, the weight is no longer a runtime
// input, and the kernel sees in[1] as null.
struct LinearAttributes : Attributes {
  // In bf16 runs, a constant weight rounded once at load; the plan then keeps no fp32 copy.
  Bf16Matrix weight;
  // In fp32 runs, a constant weight packed once at load for the packed product.
  PackedMatrix packed;
  // The [dOut, dIn] shape of a weight taken at load, used by the kernel in place of in[1]->shape.
  Shape weightShape;
  // Applied to the packed product's results as they are written (fused at load).
  OutputActivation activation = OutputActivation::none;
  // Multiplier fused by fuseLinearScale; 1 means no scale.
  float scale = 1;
  // Set by fuseLinearResidual; the kernel then reads in[3], of the result's exact shape, and adds
  // it.
  bool residual = false;
};

// The branches are tried in order: bf16 rounding only for a 2-D float constant in a bf16 run, then
// packing, then a plain runtime weight. Bias is declared optional either way.
std::unique_ptr<Attributes> parseLinear(NodeBuilder& node) {
  auto a = std::make_unique<LinearAttributes>();
  node.input("x");
  const Tensor* weight = node.has("weight") ? node.constantOrNull("weight") : nullptr;
  if (node.precision() == ProductPrecision::bf16 && weight && weight->isFloat() &&
      weight->shape.size() == 2) {
    // Rows are dOut and columns dIn, with dIn as the row-major leading dimension.
    roundToBfloat16(weight->f.data(), weight->shape[0], weight->shape[1], weight->shape[1],
                    a->weight);
    a->weightShape = weight->shape;
    node.omitInput("weight");
  } else if (weight && weight == node.packableWeight("weight", 2)) {
    packColumns(weight->f.data(), weight->shape[0], weight->shape[1], weight->shape[1], a->packed);
    a->weightShape = weight->shape;
    node.omitInput("weight");
  } else {
    node.input("weight");
  }
  node.input("bias", false);
  return a;
}

// Computes x·Wᵀ + b over the last axis of x, treating every leading axis as rows. For example, x
// [2,5,7] with weight [3,7] gives y [2,5,3] from 10 rows.
void linearKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                  ExecContext& context) {
  const auto& a = static_cast<const LinearAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor* w = in[1];
  const Tensor* bias = in[2];
  const Shape& weightShape = w ? w->shape : a.weightShape;
  if (x.shape.empty() || weightShape.size() != 2 || weightShape[1] != x.shape.back() ||
      !x.isFloat() || (w && !w->isFloat())) {
    kernelFail("linear",
               "x " + shapeText(x.shape) + " does not fit weight " + shapeText(weightShape));
  }
  const std::int64_t dIn = weightShape[1];
  const std::int64_t dOut = weightShape[0];
  if (bias && bias->count() != dOut) {
    kernelFail("linear", "bias length does not match the weight");
  }
  Shape shape = x.shape;
  shape.back() = dOut;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  // When dIn is 0, x has no elements, so the row count comes from the output shape instead. For
  // example, x [4,0] with weight [3,0] gives shape [4,3] and 12 / 3 = 4 rows, each left as bias or
  // zero.
  const std::int64_t rows =
      dIn == 0 ? elementCount(shape) / std::max<std::int64_t>(dOut, 1) : x.count() / dIn;
  // The packed product applies bias, activation, scale and residual as it writes, so it needs no
  // preset rows.
  if (!w && !a.packed.values.empty()) {
    const Tensor* residual = a.residual ? in[3] : nullptr;
    // The residual is added element by element and is not broadcast, so its shape must equal the
    // result's.
    if (residual && (residual->shape != shape || !residual->isFloat())) {
      kernelFail("linear", "residual " + shapeText(residual->shape) +
                               " does not match the result " + shapeText(shape));
    }
    parallelGemm(rows, x.f.data(), dIn, a.packed, y.f.data(), dOut,
                 {bias ? bias->f.data() : nullptr, a.activation, a.scale,
                  residual ? residual->f.data() : nullptr},
                 context.reference, context.pool);
    return;
  }
  // Each row is preset to the bias or to zero so the product can be added onto it. The grain gives
  // each chunk about 16384 written floats; for example, dOut 512 gives 32 rows per chunk.
  context.pool.parallelFor(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(dOut, 1)),
                           [&](std::int64_t begin, std::int64_t end) {
                             for (std::int64_t r = begin; r < end; ++r) {
                               float* row = y.f.data() + r * dOut;
                               if (bias) {
                                 std::copy_n(bias->f.data(), dOut, row);
                               } else {
                                 std::fill_n(row, dOut, 0.0f);
                               }
                             }
                           });
  // The weight is stored [dOut, dIn], so it is read transposed to give x [rows,dIn] times Wᵀ
  // [dIn,dOut].
  const GemmShape dims{rows, dOut, dIn, false, true};
  if (w) {
    // The 1.0f here, where matmul passes 0.0f, adds the product onto the rows preset above.
    parallelGemm(dims, x.f.data(), dIn, w->f.data(), dIn, 1.0f, y.f.data(), dOut, context.reference,
                 context.pool, context.precision);
  } else {
    // The weight here is the bf16 copy rounded in parseLinear.
    parallelGemm(dims, x.f.data(), dIn, a.weight, 1.0f, y.f.data(), dOut, context.pool);
  }
}

struct MatmulAttributes : Attributes {
  bool transposeX = false;
  bool transposeY = false;
};

std::unique_ptr<Attributes> parseMatmul(NodeBuilder& node) {
  node.input("x");
  node.input("y");
  auto a = std::make_unique<MatmulAttributes>();
  a->transposeX = node.boolParam("transpose_x", false);
  a->transposeY = node.boolParam("transpose_y", false);
  return a;
}

// Rank-1 operands are promoted as in NumPy: x [k] becomes [1,k] and y [k] becomes [k,1]. The added
// axis is dropped from the output, and the transpose flags are ignored for a vector.
void matmulKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                  ExecContext& context) {
  const auto& a = static_cast<const MatmulAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& y = *in[1];
  if (x.shape.empty() || y.shape.empty() || !x.isFloat() || !y.isFloat()) {
    kernelFail("matmul", "operands must be floating-point tensors of rank 1 or more");
  }
  Shape xs = x.shape;
  Shape ys = y.shape;
  const bool xVector = xs.size() == 1;
  const bool yVector = ys.size() == 1;
  if (xVector) {
    xs.insert(xs.begin(), 1);
  }
  if (yVector) {
    ys.push_back(1);
  }
  // For example, x [2,1,3,4] with y [3,5,4] and transpose_y gives m 3, kx 4, ky 4 and n 5.
  const std::int64_t m = a.transposeX && !xVector ? xs.back() : xs[xs.size() - 2];
  const std::int64_t kx = a.transposeX && !xVector ? xs[xs.size() - 2] : xs.back();
  const std::int64_t ky = a.transposeY && !yVector ? ys.back() : ys[ys.size() - 2];
  const std::int64_t n = a.transposeY && !yVector ? ys[ys.size() - 2] : ys.back();
  if (kx != ky) {
    kernelFail("matmul", "inner dimensions of " + shapeText(x.shape) + " and " +
                             shapeText(y.shape) + " differ");
  }
  // The batch shapes are all axes but the last two; for example, [2,1] and [3] broadcast to [2,3].
  const Shape xBatch(xs.begin(), xs.end() - 2);
  const Shape yBatch(ys.begin(), ys.end() - 2);
  const Shape batch = broadcastShapes(xBatch, yBatch);
  const auto xStrides = broadcastStrides(xBatch, batch);
  const auto yStrides = broadcastStrides(yBatch, batch);
  Shape shape = batch;
  // For example, x [4] with y [2,4,5] gives [2,5], and two vectors give a rank-0 result.
  if (!xVector) {
    shape.push_back(m);
  }
  if (!yVector) {
    shape.push_back(n);
  }
  Tensor& z = *out[0];
  z.resize(DType::Fp32, shape);
  const std::int64_t batches = elementCount(batch);
  const bool transposeX = a.transposeX && !xVector;
  const bool transposeY = a.transposeY && !yVector;
  // Batches (heads) one after another, each product split over the pool. Run side by side on
  // the pool's threads instead, products gave wrong results whenever those threads were
  // preempted.
  for (std::int64_t bIndex = 0; bIndex < batches; ++bIndex) {
    // Splits bIndex into batch coordinates, last axis fastest. Each operand's broadcast strides
    // turn these into the index of the matrix it reads, which is then scaled by the matrix size.
    std::int64_t xo = 0;
    std::int64_t yo = 0;
    std::int64_t rest = bIndex;
    for (std::size_t axis = batch.size(); axis-- > 0;) {
      const std::int64_t c = rest % batch[axis];
      rest /= batch[axis];
      xo += c * xStrides[axis];
      yo += c * yStrides[axis];
    }
    const GemmShape dims{m, n, kx, transposeX, transposeY};
    // A transposed x is stored [k,m], so its rows are m long; the same holds for y with k and n.
    parallelGemm(dims, x.f.data() + xo * m * kx, transposeX ? m : kx, y.f.data() + yo * kx * n,
                 transposeY ? kx : n, 0.0f, z.f.data() + bIndex * m * n, n, context.reference,
                 context.pool, context.precision);
  }
}

// einsum over one or two operands. Letters of the inputs absent from the output are summed; "..."
// stands for the same batch dimensions in every term, right-aligned and broadcast as in NumPy;
// batch dimensions the output leaves out are summed too. A dimension of size 1 broadcasts
// against the size its letter has in the other operand.
constexpr int kEllipsis = -1;
// Letter codes run A-Z as 0..25 and a-z as 26..51, so ordering by code is ASCII order.
constexpr int kLetterCount = 52;
constexpr std::int64_t kMaxEllipsisDims = 12;
// Axis ids are the 52 letters plus up to 12 batch dimensions, so every fixed array indexed by id
// has 64 slots.
constexpr std::size_t kMaxAxes = kLetterCount + kMaxEllipsisDims;

using EinsumTerm = std::vector<int>;  // letter codes in ASCII order, kEllipsis for "..."

struct EinsumAttributes : Attributes {
  // One term per input value, in input order.
  std::vector<EinsumTerm> operands;
  EinsumTerm output;
};

// For example, "...ij" becomes {kEllipsis, 34, 35}. ".." fails because the three-character compare
// does not match, and a second "..." fails because the term already holds kEllipsis.
EinsumTerm parseEinsumTerm(const NodeBuilder& node, const std::string& text) {
  EinsumTerm term;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c >= 'A' && c <= 'Z') {
      term.push_back(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      term.push_back(26 + (c - 'a'));
    } else if (text.compare(k, 3, "...") == 0 &&
               std::find(term.begin(), term.end(), kEllipsis) == term.end()) {
      term.push_back(kEllipsis);
      k += 2;
    } else {
      node.fail("bad term '" + text + "': letters and at most one '...' expected");
    }
  }
  // With at most 12 batch dimensions, this keeps an operand's rank within kMaxAxes.
  if (term.size() > kLetterCount) {
    node.fail("term '" + text + "' is too long");
  }
  return term;
}

bool hasEllipsis(const EinsumTerm& term) {
  return std::find(term.begin(), term.end(), kEllipsis) != term.end();
}

// Spaces are dropped first. Without "->", inputs is the whole equation because substr stops at the
// end.
std::unique_ptr<Attributes> parseEinsum(NodeBuilder& node) {
  auto a = std::make_unique<EinsumAttributes>();
  const std::size_t count = node.variadicInput("values");
  std::string equation;
  for (char c : node.stringParam("equation")) {
    if (c != ' ') {
      equation += c;
    }
  }
  const std::size_t arrow = equation.find("->");
  const std::string inputs = equation.substr(0, arrow);
  for (std::size_t start = 0;;) {
    const std::size_t comma = inputs.find(',', start);
    // On the last term, comma is npos, so the length passed is huge and substr takes the rest.
    a->operands.push_back(parseEinsumTerm(node, inputs.substr(start, comma - start)));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  // Only one or two operands are accepted, and there must be exactly one term per value.
  if (a->operands.size() != count || count > 2) {
    node.fail("equation does not match the number of values");
  }
  // uses counts each letter over all terms, repeats within a term included. For example, "ij,jk"
  // gives i 1, j 2, k 1, so the implicit output is "ik", and "ii" leaves i out.
  std::array<int, kLetterCount> uses{};
  bool anyEllipsis = false;
  for (const EinsumTerm& term : a->operands) {
    for (int label : term) {
      if (label == kEllipsis) {
        anyEllipsis = true;
      } else {
        ++uses[static_cast<std::size_t>(label)];
      }
    }
  }
  if (arrow != std::string::npos) {
    a->output = parseEinsumTerm(node, equation.substr(arrow + 2));
  } else {
    // Implicit output: the batch dimensions, then the letters used once in ASCII order.
    if (anyEllipsis) {
      a->output.push_back(kEllipsis);
    }
    for (int label = 0; label < kLetterCount; ++label) {
      if (uses[label] == 1) {
        a->output.push_back(label);
      }
    }
  }
  std::array<bool, kLetterCount> inOutput{};
  for (int label : a->output) {
    if (label == kEllipsis) {
      continue;
    }
    const auto letter = static_cast<std::size_t>(label);
    // An output letter must come from an input and appear once, so "ij->ii" and "ij->k" both fail
    // here.
    if (uses[letter] == 0 || inOutput[letter]) {
      node.fail("output letters must be distinct letters of the inputs");
    }
    inOutput[letter] = true;
  }
  return a;
}

// The axes of one evaluation: the output's first, then the summed ones. An axis is a letter code
// or kLetterCount + j for batch dimension j of the broadcast "..." shape.
struct EinsumAxes {
  // A size of 1 can still be replaced by a larger size from another operand during resolution.
  std::array<std::int64_t, kMaxAxes> sizeOf{};  // by axis id, -1 when unused
  std::array<int, kMaxAxes> order{};
  std::size_t outputCount = 0;
  std::size_t count = 0;
  // Element strides per position in order. A stride stays 0 where the operand lacks that axis or
  // broadcasts it from size 1.
  std::array<std::array<std::int64_t, kMaxAxes>, 2> strides{};  // per operand, in `order`
};

// The axis id of each dimension of an operand: its letters, with "..." covering its batch
// dimensions aligned to the last of the `batchRank` broadcast ones.
template <typename Visit>
void forEachDimension(const EinsumTerm& term, std::size_t rank, std::int64_t batchRank,
                      Visit visit) {
  // The number of batch dimensions this operand's "..." spans. For example, "...ij" on rank 4
  // gives covered 2; with batchRank 3 these map to ids 53 and 54, right-aligned.
  const auto covered = static_cast<std::int64_t>(rank) - static_cast<std::int64_t>(term.size()) + 1;
  std::size_t dim = 0;
  for (int label : term) {
    if (label != kEllipsis) {
      visit(dim++, label);
      continue;
    }
    for (std::int64_t j = 0; j < covered; ++j) {
      visit(dim++, static_cast<int>(kLetterCount + batchRank - covered + j));
    }
  }
}

// Works in four passes: it checks ranks and finds batchRank, resolves each axis size, orders
// output axes before summed ones, and builds each operand's strides in that order.
void resolveEinsumAxes(const EinsumAttributes& a, KernelInputs in, EinsumAxes& axes) {
  std::int64_t batchRank = 0;
  for (std::size_t k = 0; k < a.operands.size(); ++k) {
    const EinsumTerm& term = a.operands[k];
    const auto rank = static_cast<std::int64_t>(in[k]->shape.size());
    const auto letters = static_cast<std::int64_t>(term.size()) - (hasEllipsis(term) ? 1 : 0);
    // With "..." the rank must be at least the letter count; without it, exactly equal. So
    // "...ijk" on a rank-2 operand fails.
    if (hasEllipsis(term) ? rank < letters : rank != letters) {
      kernelFail("einsum", "operand " + std::to_string(k) + " of shape " + shapeText(in[k]->shape) +
                               " does not fit the equation");
    }
    batchRank = std::max(batchRank, rank - letters);
    if (!in[k]->isFloat()) {
      kernelFail("einsum", "operands must be floating-point");
    }
  }
  if (batchRank > kMaxEllipsisDims) {
    kernelFail("einsum", "'...' covers more than " + std::to_string(kMaxEllipsisDims) + " axes");
  }
  axes.sizeOf.fill(-1);
  for (std::size_t k = 0; k < a.operands.size(); ++k) {
    const Shape& shape = in[k]->shape;
    forEachDimension(a.operands[k], shape.size(), batchRank, [&](std::size_t dim, int id) {
      std::int64_t& size = axes.sizeOf[static_cast<std::size_t>(id)];
      // The first size seen is kept, unless it is 1 and a later one is larger; a later 1 is
      // accepted. For example, "ij,jk" on [2,3] and [4,5] sees j as 3, then 4, and fails.
      if (size < 0 || size == 1) {
        size = shape[dim];
      } else if (shape[dim] != 1 && shape[dim] != size) {
        kernelFail("einsum", "dimension " + std::to_string(dim) + " of operand " +
                                 std::to_string(k) + " does not broadcast");
      }
    });
  }
  axes.count = 0;
  for (int label : a.output) {
    if (label != kEllipsis) {
      axes.order[axes.count++] = label;
      continue;
    }
    // "..." in the output stands for every batch dimension, outermost first.
    for (std::int64_t j = 0; j < batchRank; ++j) {
      axes.order[axes.count++] = static_cast<int>(kLetterCount + j);
    }
  }
  axes.outputCount = axes.count;
  // Summed axes are the used ids missing from the output, in id order: upper-case letters, then
  // lower-case letters, then batch dimensions.
  for (std::size_t id = 0; id < kLetterCount + static_cast<std::size_t>(batchRank); ++id) {
    const bool inOutput = std::find(axes.order.begin(), axes.order.begin() + axes.outputCount,
                                    static_cast<int>(id)) != axes.order.begin() + axes.outputCount;
    if (axes.sizeOf[id] >= 0 && !inOutput) {
      axes.order[axes.count++] = static_cast<int>(id);
    }
  }
  for (std::size_t k = 0; k < a.operands.size(); ++k) {
    std::array<std::int64_t, kMaxAxes> byId{};
    const Shape& shape = in[k]->shape;
    std::int64_t step = 1;
    std::array<int, kMaxAxes> idOf{};
    forEachDimension(a.operands[k], shape.size(), batchRank,
                     [&](std::size_t dim, int id) { idOf[dim] = id; });
    // Walks the dimensions from last to first, so step is each dimension's row-major element
    // stride. A size-1 dimension broadcast against a larger size adds nothing and keeps stride 0.
    for (std::size_t dim = shape.size(); dim-- > 0;) {
      const auto id = static_cast<std::size_t>(idOf[dim]);
      if (shape[dim] == axes.sizeOf[id]) {
        // For example, "ii" on [3,3] gives i a stride of 3 + 1 = 4.
        byId[id] += step;  // a repeated letter walks the diagonal
      }
      step *= shape[dim];
    }
    for (std::size_t n = 0; n < axes.count; ++n) {
      axes.strides[k][n] = byId[static_cast<std::size_t>(axes.order[n])];
    }
  }
}

// The output shape is the sizes of the output axes, and each element sums over the product of the
// summed axes' sizes. If any summed size is 0, summed is 0 and the element stays 0.
void einsumKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                  ExecContext& context) {
  const auto& a = static_cast<const EinsumAttributes&>(attributes);
  EinsumAxes axes;
  resolveEinsumAxes(a, in, axes);
  Shape shape;
  for (std::size_t n = 0; n < axes.outputCount; ++n) {
    shape.push_back(axes.sizeOf[static_cast<std::size_t>(axes.order[n])]);
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  std::int64_t summed = 1;
  for (std::size_t n = axes.outputCount; n < axes.count; ++n) {
    summed *= axes.sizeOf[static_cast<std::size_t>(axes.order[n])];
  }
  const float* x0 = in[0]->f.data();
  // With one operand, x1 is null and each term is multiplied by 1; s1 stays all zero.
  const float* x1 = a.operands.size() == 2 ? in[1]->f.data() : nullptr;
  const auto& s0 = axes.strides[0];
  const auto& s1 = axes.strides[1];
  auto sizeAt = [&](std::size_t n) { return axes.sizeOf[static_cast<std::size_t>(axes.order[n])]; };
  // Each output element walks its summed axes with an odometer, last axis fastest.
  auto body = [&](std::int64_t begin, std::int64_t end) {
    std::array<std::int64_t, kMaxAxes> at{};
    // Decodes begin into output coordinates, last axis fastest, so a chunk can start anywhere in
    // the output.
    for (std::int64_t rest = begin, n = static_cast<std::int64_t>(axes.outputCount); n-- > 0;) {
      at[n] = rest % sizeAt(n);
      rest /= sizeAt(n);
    }
    for (std::int64_t o = begin; o < end; ++o) {
      std::int64_t off0 = 0;
      std::int64_t off1 = 0;
      for (std::size_t n = 0; n < axes.outputCount; ++n) {
        off0 += at[n] * s0[n];
        off1 += at[n] * s1[n];
      }
      double sum = 0;
      // After summed steps, every summed counter has wrapped back to 0, so the next element starts
      // from clean summed coordinates. The total is rounded to float once.
      for (std::int64_t r = 0; r < summed; ++r) {
        sum += static_cast<double>(x0[off0]) * (x1 ? x1[off1] : 1.0f);
        for (std::size_t n = axes.count; n-- > axes.outputCount;) {
          off0 += s0[n];
          off1 += s1[n];
          if (++at[n] < sizeAt(n)) {
            break;
          }
          off0 -= s0[n] * sizeAt(n);
          off1 -= s1[n] * sizeAt(n);
          at[n] = 0;
        }
      }
      y.f[static_cast<std::size_t>(o)] = static_cast<float>(sum);
      // Advances the output coordinates by one element, carrying from the last axis.
      for (std::size_t n = axes.outputCount; n-- > 0;) {
        if (++at[n] < sizeAt(n)) {
          break;
        }
        at[n] = 0;
      }
    }
  };
  // The grain aims at about 16384 multiply-adds per chunk; for example, summed 64 gives 256 output
  // elements.
  const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(summed, 1));
  context.pool.parallelFor(y.count(), grain, std::move(body));
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"linear", parseLinear, linearKernel},
    {"matmul", parseMatmul, matmulKernel},
    {"einsum", parseEinsum, einsumKernel},
});

}  // namespace

namespace {

// Only a linear step with a packed weight and no residual yet can take a fusion, so fusing a
// residual closes the step to further fusion.
LinearAttributes* packedLinear(Attributes& linear) {
  auto* a = dynamic_cast<LinearAttributes*>(&linear);
  return a && !a->packed.values.empty() && !a->residual ? a : nullptr;
}

}  // namespace

bool fuseLinearActivation(Attributes& linear, const std::string& activation) {
  LinearAttributes* a = packedLinear(linear);
  // Requiring scale 1 means an activation cannot follow a scale, which keeps the order activation,
  // scale, residual.
  if (!a || a->activation != OutputActivation::none || a->scale != 1) {
    return false;
  }
  if (activation == "relu") {
    a->activation = OutputActivation::relu;
  } else if (activation == "silu") {
    a->activation = OutputActivation::silu;
  } else {
    return false;
  }
  return true;
}

bool fuseLinearScale(Attributes& linear, float scale) {
  LinearAttributes* a = packedLinear(linear);
  // A second scale is refused rather than multiplied in.
  if (!a || a->scale != 1) {
    return false;
  }
  a->scale = scale;
  return true;
}

bool fuseLinearResidual(Attributes& linear) {
  LinearAttributes* a = packedLinear(linear);
  if (!a) {
    return false;
  }
  a->residual = true;
  return true;
}

// Returned for every linear step, whether or not anything was fused.
std::optional<LinearEpilogue> linearEpilogue(const Attributes& linear) {
  const auto* a = dynamic_cast<const LinearAttributes*>(&linear);
  return a ? std::optional(LinearEpilogue{a->activation, a->scale, a->residual}) : std::nullopt;
}

std::optional<std::pair<bool, bool>> matmulTransposes(const Attributes& attributes) {
  const auto* a = dynamic_cast<const MatmulAttributes*>(&attributes);
  return a ? std::optional(std::pair(a->transposeX, a->transposeY)) : std::nullopt;
}

// The table is constexpr and has static storage, so the span stays valid.
std::span<const OperatorEntry> linearAlgebraOperators() {
  return kTable;
}

}  // namespace modelruntime
