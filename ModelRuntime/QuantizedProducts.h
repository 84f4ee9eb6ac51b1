#pragma once
// Products a network quantizes itself, computed in integers. A linear, a 1×1 convolution (one
// group, stride and dilation 1, no padding) or a matmul (x not transposed) whose weight is a
// folded 8-bit constant (constexpr_affine_dequantize, dequantize of a constant, or
// constexpr_blockwise_shift_scale; one scale per output channel or one for all, zero points that
// keep the values in int8) and whose activations arrive through quantize → dequantize with one
// scale and zero point for the whole tensor becomes one quantized product step reading the
// activations before their quantization. The quantize and dequantize go when nothing else reads
// them. Off in reference plans and where MERVANE_RUNTIME_FP32 is set (the float round trip is
// then what runs).

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ModelRuntime/Plan.h"

namespace modelruntime {

class QuantizedProducts {
 public:
  // Called for every step as it is planned, before it is folded: keeps the integer form of the
  // quantized constants that folding computes, and which value each product reads as weight.
  void note(const PlannedStep& step, int weight, const std::vector<PlannedValue>& values);

  // Rewrites the plan's top-level steps; `isState` tells values written in place.
  void fuse(Plan& plan, const std::function<bool(int)>& isState) const;

  // Whether quantized products are allowed by the environment.
  static bool enabled();

 private:
  struct Source {
    std::shared_ptr<const Tensor> data;
    std::shared_ptr<const Tensor> scale;
    std::shared_ptr<const Tensor> zero;  // null for zero
    int axis = -1;                       // of the per-channel scale and zero; -1 for one value
  };
  std::map<int, Source> constants_;            // by the folded value
  std::map<const Attributes*, int> weightOf_;  // by the product step's attributes
};

}  // namespace modelruntime
