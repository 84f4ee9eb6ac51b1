/*
 * Checks x, the optional bias and any fused residual against the prepared product, sizes the
 * output as x with its channel axis set to n, and then runs quantizedGemm once over all rows, or
 * once per batch for channels-first operands.
 */
#include "ModelRuntime/operators/QuantizedProductStep.h"

#include <string>

namespace modelruntime {

namespace {

// Any network node that names this operator is reported as an error, because only the planner
// builds it.
std::unique_ptr<Attributes> parseNothing(NodeBuilder& node) {
  node.fail("is made by the planner only");
}

void quantizedProductKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                            ExecContext& context) {
  const auto& a = static_cast<const QuantizedProductAttributes&>(attributes);
  const QuantizedProduct& product = a.product;
  const Tensor& x = *in[0];
  const Tensor* bias = in[1];
  const Tensor* residual = a.residual ? in[2] : nullptr;
  // Channels sit on axis 1 for channels-first operands and on the last axis otherwise.
  const std::size_t channelAxis = a.channelsFirst ? 1 : x.shape.size() - 1;
  if (!x.isFloat() || x.shape.size() <= channelAxis || x.shape[channelAxis] != product.k) {
    kernelFail("quantized product",
               "x " + shapeText(x.shape) + " does not fit a depth of " + std::to_string(product.k));
  }
  if (bias && (!bias->isFloat() || bias->count() != product.n)) {
    kernelFail("quantized product", "bias length does not match the weight");
  }
  Shape shape = x.shape;
  shape[channelAxis] = product.n;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  if (residual && (residual->shape != shape || !residual->isFloat())) {
    kernelFail("quantized product", "residual " + shapeText(residual->shape) +
                                        " does not match the result " + shapeText(shape));
  }
  const ProductOutput output{bias ? bias->f.data() : nullptr, a.activation, a.scale,
                             residual ? residual->f.data() : nullptr};
  if (!a.channelsFirst) {
    // All leading axes fold into rows: x [2, 10, 64] with k 64 gives m 20 and y [2, 10, n].
    quantizedGemm(x.count() / product.k, x.f.data(), product, y.f.data(),
                  {product.k, product.n, false}, output, context.pool);
    return;
  }
  const std::int64_t batches = x.shape[0];
  // Example: x [2, 64, 7, 7] with k 64 gives 49 positions; the max keeps a zero batch from
  // dividing by zero.
  const std::int64_t positions = x.count() / std::max<std::int64_t>(1, batches * product.k);
  for (std::int64_t b = 0; b < batches; ++b) {
    ProductOutput part = output;
    // The bias is per channel and stays as it is, but the residual advances with each batch's C.
    part.residual = residual ? residual->f.data() + b * product.n * positions : nullptr;
    quantizedGemm(positions, x.f.data() + b * product.k * positions, product,
                  y.f.data() + b * product.n * positions, {positions, positions, true}, part,
                  context.pool);
  }
}

}  // namespace

const OperatorEntry& quantizedProduct() {
  static constexpr OperatorEntry entry{"quantized_product", parseNothing, quantizedProductKernel};
  return entry;
}

}  // namespace modelruntime
