#pragma once
// The step a plan makes of a linear, a 1×1 convolution or a matmul by a constant whose operands
// the network quantizes to 8 bits: it reads the float activations before their quantization and
// computes the product in integers (QuantizedGemm.h). Inputs: x, then the bias (or none), then a
// residual when one was fused.

#include <memory>

#include "ModelRuntime/operators/Operator.h"
#include "ModelRuntime/operators/QuantizedGemm.h"

namespace modelruntime {

struct QuantizedProductAttributes : Attributes {
  QuantizedProduct product;
  // A convolution's [batch, channels, positions...] operands rather than rows of the last axis.
  bool channelsFirst = false;
  OutputActivation activation = OutputActivation::none;
  float scale = 1;
  bool residual = false;
};

const OperatorEntry& quantizedProduct();

}  // namespace modelruntime
