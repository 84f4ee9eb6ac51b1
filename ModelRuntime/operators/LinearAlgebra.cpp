#include "ModelRuntime/operators/LinearAlgebra.h"

#include <array>
#include <cctype>
#include <map>

#include "ModelRuntime/operators/Broadcast.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

namespace {

std::unique_ptr<Attributes> parseLinear(NodeBuilder& node) {
  node.input("x");
  node.input("weight");
  node.input("bias", false);
  return std::make_unique<NoAttributes>();
}

void linearKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext& context) {
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor* bias = in[2];
  if (x.shape.empty() || w.shape.size() != 2 || w.shape[1] != x.shape.back() || !x.isFloat() ||
      !w.isFloat()) {
    kernelFail("linear", "x " + shapeText(x.shape) + " does not fit weight " + shapeText(w.shape));
  }
  const std::int64_t dIn = w.shape[1];
  const std::int64_t dOut = w.shape[0];
  if (bias && bias->count() != dOut) {
    kernelFail("linear", "bias length does not match the weight");
  }
  Shape shape = x.shape;
  shape.back() = dOut;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  const std::int64_t rows =
      dIn == 0 ? elementCount(shape) / std::max<std::int64_t>(dOut, 1) : x.count() / dIn;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t o = 0; o < dOut; ++o) {
      y.f[r * dOut + o] = bias ? bias->f[o] : 0.0f;
    }
  }
  parallelGemm({rows, dOut, dIn, false, true}, x.f.data(), dIn, w.f.data(), dIn, 1.0f, y.f.data(),
               dOut, context.reference, context.pool);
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
  const std::int64_t m = a.transposeX && !xVector ? xs.back() : xs[xs.size() - 2];
  const std::int64_t kx = a.transposeX && !xVector ? xs[xs.size() - 2] : xs.back();
  const std::int64_t ky = a.transposeY && !yVector ? ys.back() : ys[ys.size() - 2];
  const std::int64_t n = a.transposeY && !yVector ? ys[ys.size() - 2] : ys.back();
  if (kx != ky) {
    kernelFail("matmul", "inner dimensions of " + shapeText(x.shape) + " and " +
                             shapeText(y.shape) + " differ");
  }
  const Shape xBatch(xs.begin(), xs.end() - 2);
  const Shape yBatch(ys.begin(), ys.end() - 2);
  const Shape batch = broadcastShapes(xBatch, yBatch);
  const auto xStrides = broadcastStrides(xBatch, batch);
  const auto yStrides = broadcastStrides(yBatch, batch);
  Shape shape = batch;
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
  auto product = [&](std::int64_t bIndex, bool split) {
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
    const float* xp = x.f.data() + xo * m * kx;
    const float* yp = y.f.data() + yo * kx * n;
    float* zp = z.f.data() + bIndex * m * n;
    if (split) {
      parallelGemm(dims, xp, transposeX ? m : kx, yp, transposeY ? kx : n, 0.0f, zp, n,
                   context.reference, context.pool);
    } else {
      gemm(dims, xp, transposeX ? m : kx, yp, transposeY ? kx : n, 0.0f, zp, n, context.reference);
    }
  };
  if (batches == 1) {
    product(0, true);
    return;
  }
  // Batches (heads) run side by side, each product in one call.
  context.pool.parallelFor(batches, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t bIndex = begin; bIndex < end; ++bIndex) {
      product(bIndex, false);
    }
  });
}

// einsum over one or two operands: letters of the inputs absent from the output are summed.
struct EinsumAttributes : Attributes {
  std::vector<std::string> operands;
  std::string output;
};

std::unique_ptr<Attributes> parseEinsum(NodeBuilder& node) {
  auto a = std::make_unique<EinsumAttributes>();
  const std::size_t count = node.variadicInput("values");
  std::string equation;
  for (char c : node.stringParam("equation")) {
    if (c != ' ') {
      equation += c;
    }
  }
  if (equation.find('.') != std::string::npos) {
    node.fail("ellipsis in equations is not supported");
  }
  const std::size_t arrow = equation.find("->");
  const std::string inputs = equation.substr(0, arrow);
  if (arrow != std::string::npos) {
    a->output = equation.substr(arrow + 2);
  } else {
    // Implicit output: the letters used once, in alphabetical order.
    std::map<char, int> uses;
    for (char c : inputs) {
      ++uses[c];
    }
    for (const auto& [letter, used] : uses) {
      if (used == 1 && letter != ',') {
        a->output += letter;
      }
    }
  }
  for (std::size_t start = 0;;) {
    const std::size_t comma = inputs.find(',', start);
    a->operands.push_back(inputs.substr(start, comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  if (a->operands.size() != count || count > 2) {
    node.fail("equation does not match the number of values");
  }
  for (char c : a->output + inputs) {
    if (c != ',' && !std::isalpha(static_cast<unsigned char>(c))) {
      node.fail("equation letters must be alphabetic");
    }
  }
  return a;
}

void einsumKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const EinsumAttributes&>(attributes);
  std::string letters = a.output;
  std::map<char, std::int64_t> sizes;
  for (std::size_t k = 0; k < a.operands.size(); ++k) {
    const std::string& subscripts = a.operands[k];
    if (subscripts.size() != in[k]->shape.size()) {
      kernelFail("einsum", "operand rank differs from the equation");
    }
    for (std::size_t d = 0; d < subscripts.size(); ++d) {
      const auto [it, added] = sizes.emplace(subscripts[d], in[k]->shape[d]);
      if (!added && it->second != in[k]->shape[d]) {
        kernelFail("einsum", std::string("sizes of '") + subscripts[d] + "' differ");
      }
      if (letters.find(subscripts[d]) == std::string::npos) {
        letters += subscripts[d];
      }
    }
  }
  Shape shape;
  for (char c : a.output) {
    if (!sizes.count(c)) {
      kernelFail("einsum", std::string("output letter '") + c + "' is not in any input");
    }
    shape.push_back(sizes[c]);
  }
  // Strides of each operand per letter of `letters` (0 where the operand lacks the letter).
  std::vector<std::vector<std::int64_t>> strides(a.operands.size(),
                                                 std::vector<std::int64_t>(letters.size(), 0));
  for (std::size_t k = 0; k < a.operands.size(); ++k) {
    std::int64_t step = 1;
    for (std::size_t d = a.operands[k].size(); d-- > 0;) {
      strides[k][letters.find(a.operands[k][d])] += step;
      step *= in[k]->shape[d];
    }
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  std::int64_t summed = 1;
  for (std::size_t l = a.output.size(); l < letters.size(); ++l) {
    summed *= sizes[letters[l]];
  }
  std::vector<std::int64_t> coordinate(letters.size(), 0);
  for (std::int64_t o = 0; o < y.count(); ++o) {
    std::int64_t rest = o;
    for (std::size_t l = a.output.size(); l-- > 0;) {
      coordinate[l] = rest % sizes[letters[l]];
      rest /= sizes[letters[l]];
    }
    double sum = 0;
    for (std::int64_t r = 0; r < summed; ++r) {
      std::int64_t inner = r;
      for (std::size_t l = letters.size(); l-- > a.output.size();) {
        coordinate[l] = inner % sizes[letters[l]];
        inner /= sizes[letters[l]];
      }
      double product = 1;
      for (std::size_t k = 0; k < a.operands.size(); ++k) {
        std::int64_t offset = 0;
        for (std::size_t l = 0; l < letters.size(); ++l) {
          offset += coordinate[l] * strides[k][l];
        }
        product *= in[k]->floatAt(offset);
      }
      sum += product;
    }
    y.f[o] = static_cast<float>(sum);
  }
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"linear", parseLinear, linearKernel},
    {"matmul", parseMatmul, matmulKernel},
    {"einsum", parseEinsum, einsumKernel},
});

}  // namespace

std::span<const OperatorEntry> linearAlgebraOperators() {
  return kTable;
}

}  // namespace modelruntime
