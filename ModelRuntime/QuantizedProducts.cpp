/*
 * Rewrites planned linear, 1×1 conv and matmul steps into integer quantized-product steps.
 * Planning must call note() first. For each product it records the value read as weight. For each
 * 8-bit quantizing constant step it records the data, scale, zero point and the axis they vary
 * along, keyed by the folded output. fuse() then walks the top-level steps and matches each
 * product to its recorded weight and to a quantize→dequantize chain feeding its first input. It
 * copies the weight, minus its zero point, into int32 rows, prepares the kernel's product and
 * replaces the step in place. Dequantize and then quantize steps that are no longer read are
 * removed.
 */
#include "ModelRuntime/QuantizedProducts.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "ModelRuntime/PrecisionPolicy.h"
#include "ModelRuntime/operators/Constants.h"
#include "ModelRuntime/operators/Convolution.h"
#include "ModelRuntime/operators/LinearAlgebra.h"
#include "ModelRuntime/operators/QuantizedProductStep.h"

namespace modelruntime {

namespace {

bool isByteType(DType type) {
  return type == DType::Int8 || type == DType::UInt8;
}

// The one axis along which `parameter` (of `data`'s rank) varies, -1 when it holds one value;
// none for block-wise or mismatched shapes.
std::optional<int> blockAxis(const Tensor& data, const Tensor& parameter) {
  // A parameter holding a single value applies to every element, and -1 reports that.
  if (parameter.count() == 1) {
    return -1;
  }
  if (parameter.shape.size() != data.shape.size()) {
    return std::nullopt;
  }
  std::optional<int> axis;
  for (std::size_t d = 0; d < data.shape.size(); ++d) {
    if (parameter.shape[d] == 1) {
      continue;
    }
    // For example, data [24, 40, 1] with scale [24, 1, 1] gives axis 0. Scale [12, 2] against data
    // [12, 32] fails, because axis 0 is already taken and 2 matches neither 1 nor 32.
    if (axis || parameter.shape[d] != data.shape[d]) {
      return std::nullopt;
    }
    axis = static_cast<int>(d);
  }
  return axis;
}

// What the product multiplies by: its weight as n rows of k, read from the constant's axes.
struct WeightForm {
  std::int64_t n = 0;
  std::int64_t k = 0;
  int channelAxis = 0;  // the constant's axis of the n output channels
};

// Index of element (j, p) of the product's weight in the constant.
std::int64_t sourceIndex(const WeightForm& form, std::int64_t j, std::int64_t p) {
  // With channel axis 0 the constant is [n, k], row-major. With axis 1 it is [k, n], so (j, p) is
  // at p * n + j. For example, with n 16 and k 40, element (3, 5) is at 5 * 16 + 3 = 83.
  return form.channelAxis == 0 ? j * form.k + p : p * form.n + j;
}

std::optional<WeightForm> weightForm(const PlannedStep& step, const Tensor& data,
                                     const std::vector<PlannedValue>& values) {
  const Shape& shape = data.shape;
  if (step.opType == "linear") {
    if (shape.size() != 2) {
      return std::nullopt;
    }
    // A linear weight [n, k] is read as it is. For example, [64, 40] gives 64 channels of depth
    // 40.
    return WeightForm{shape[0], shape[1], 0};
  }
  if (step.opType == "conv") {
    const auto* window = dynamic_cast<const WindowAttributes*>(step.attributes.get());
    const auto all = [](const std::vector<std::int64_t>& v, std::int64_t value) {
      return std::all_of(v.begin(), v.end(), [&](std::int64_t d) { return d == value; });
    };
    // Only a plain 1×1 convolution qualifies. An element count equal to shape[0] * shape[1] means
    // every spatial dimension is 1, as in [24, 40, 1]. The input must also have the weight's rank.
    if (!window || window->groups != 1 || !all(window->strides, 1) || !all(window->dilations, 1) ||
        (window->padType == "custom" && !all(window->pad, 0)) || shape.size() < 3 ||
        elementCount(shape) != shape[0] * shape[1] ||
        values[step.inputs[0]].type.dims.size() != shape.size()) {
      return std::nullopt;
    }
    return WeightForm{shape[0], shape[1], 0};
  }
  // Here the constant is the second operand, and the first transpose flag must be clear. With the
  // second flag set, the 2-D constant is read as [n, k]. Otherwise it is [k, n] with channels on
  // axis 1, so [40, 16] gives n 16 and k 40.
  const auto transposes = matmulTransposes(*step.attributes);
  if (!transposes || transposes->first || shape.size() != 2 ||
      values[step.inputs[0]].type.dims.size() < 2) {
    return std::nullopt;
  }
  return transposes->second ? WeightForm{shape[0], shape[1], 0} : WeightForm{shape[1], shape[0], 1};
}

// The activation quantization of `x` when it is dequantize(quantize(source)) with the same one
// scale and zero point, and the source; the steps are at `quantize` and `dequantize`.
struct ActivationSource {
  ActivationQuantization quantization;
  int source = -1;
  std::size_t quantize = 0;
  std::size_t dequantize = 0;
};

std::optional<ActivationSource> activationSource(const Plan& plan, int x,
                                                 const std::map<int, std::size_t>& producerOf) {
  const auto constant = [&](int id) { return id >= 0 ? plan.values[id].constant.get() : nullptr; };
  // Traces x backwards: its producer must be a three-input dequantize, and that step's first input
  // must come from a three-input quantize.
  const auto dequantize = producerOf.find(x);
  if (dequantize == producerOf.end()) {
    return std::nullopt;
  }
  const PlannedStep& d = plan.steps[dequantize->second];
  if (d.opType != "dequantize" || d.inputs.size() != 3 || d.inputs[0] < 0) {
    return std::nullopt;
  }
  const auto quantize = producerOf.find(d.inputs[0]);
  if (quantize == producerOf.end()) {
    return std::nullopt;
  }
  const PlannedStep& q = plan.steps[quantize->second];
  if (q.opType != "quantize" || q.inputs.size() != 3 || q.outputs.size() != 1 ||
      d.outputs.size() != 1) {
    return std::nullopt;
  }
  const auto isSigned = q.attributes ? quantizesToSigned(*q.attributes) : std::nullopt;
  const Tensor* qScale = constant(q.inputs[2]);
  const Tensor* dScale = constant(d.inputs[2]);
  const Tensor* qZero = constant(q.inputs[1]);
  const Tensor* dZero = constant(d.inputs[1]);
  // Both scales must be single constants and exactly equal, so 0.02 against 0.021 fails. An absent
  // zero point (negative id) counts as zero, but a present one must be a single constant.
  if (!isSigned || !qScale || !dScale || qScale->count() != 1 || dScale->count() != 1 ||
      qScale->floatAt(0) != dScale->floatAt(0) ||
      (q.inputs[1] >= 0 && (!qZero || qZero->count() != 1)) ||
      (d.inputs[1] >= 0 && (!dZero || dZero->count() != 1))) {
    return std::nullopt;
  }
  const std::int64_t zero = qZero ? qZero->intAt(0) : 0;
  const float scale = qScale->floatAt(0);
  // !(scale > 0) also rejects a NaN scale. The two zero points must agree.
  if (zero != (dZero ? dZero->intAt(0) : 0) || !(scale > 0) || q.inputs[0] < 0) {
    return std::nullopt;
  }
  const TypeSpec& sourceType = plan.values[q.inputs[0]].type;
  // The product reads this source in place of the dequantized value, so the source must be a float
  // tensor.
  if (sourceType.kind != TypeSpec::Kind::Tensor || !isFloatType(sourceType.dtype)) {
    return std::nullopt;
  }
  return ActivationSource{{scale, static_cast<std::int32_t>(zero), *isSigned},
                          q.inputs[0],
                          quantize->second,
                          dequantize->second};
}

// Block outputs count as reads and nested blocks are searched too, so a value used only inside a
// block is never dropped.
void countReads(const std::vector<PlannedStep>& steps, std::map<int, int>& reads) {
  for (const PlannedStep& step : steps) {
    for (int id : step.inputs) {
      ++reads[id];
    }
    for (const PlannedBlock& block : step.blocks) {
      countReads(block.steps, reads);
      for (int id : block.outputs) {
        ++reads[id];
      }
    }
  }
}

// Drops the steps computing one of `results` that nothing reads any more.
void dropUnread(Plan& plan, const std::set<int>& results) {
  std::map<int, int> reads;
  countReads(plan.steps, reads);
  for (const auto& [name, id] : plan.outputs) {
    // Plan outputs count as reads, so a quantized value that is also a model output is kept.
    ++reads[id];
  }
  std::erase_if(plan.steps, [&](const PlannedStep& step) {
    // Only single-output steps whose result is in `results` and has no reads are removed. Counts
    // are taken once before erasing, so a step made unread by this pass stays until another call.
    return step.outputs.size() == 1 && results.contains(step.outputs[0]) &&
           reads[step.outputs[0]] == 0;
  });
}

}  // namespace

bool QuantizedProducts::enabled() {
  const char* force = std::getenv(kForceFp32Variable);
  // Any non-empty value other than "0" turns the fusion off. Unset, empty or "0" leaves it on.
  return !(force && *force && std::string_view(force) != "0");
}

void QuantizedProducts::note(const PlannedStep& step, int weight,
                             const std::vector<PlannedValue>& values) {
  // Steps are keyed by their attributes pointer because fuse() looks products up through that same
  // object.
  if (!step.attributes || step.outputs.size() != 1) {
    return;
  }
  if (step.opType == "linear" || step.opType == "conv" || step.opType == "matmul") {
    if (weight >= 0) {
      weightOf_[step.attributes.get()] = weight;
    }
    return;
  }
  // Yields null for a missing input slot, for a negative id, or for a value that is not constant.
  const auto constant = [&](std::size_t k) {
    return k < step.inputs.size() && step.inputs[k] >= 0 ? values[step.inputs[k]].constant
                                                         : nullptr;
  };
  Source source;
  if (step.opType == "constexpr_blockwise_shift_scale") {
    // The blockwise step is read as data, scale, zero at inputs 0, 1, 2. The affine and plain
    // dequantize steps have the zero point at input 1 and the scale at input 2.
    source = {constant(0), constant(1), constant(2)};
  } else if (step.opType == "constexpr_affine_dequantize" || step.opType == "dequantize") {
    source = {constant(0), constant(2), constant(1)};
  } else {
    return;
  }
  // The data must be int8 or uint8 and the scale float. A float zero point is refused because its
  // values are read as integers.
  if (!source.data || !source.scale || !isByteType(source.data->dtype) ||
      !source.scale->isFloat() || (source.zero && source.zero->isFloat())) {
    return;
  }
  const auto axisOf = [&](const Tensor& parameter) -> std::optional<int> {
    if (step.opType == "constexpr_blockwise_shift_scale") {
      return blockAxis(*source.data, parameter);
    }
    const auto axis = affineAxisOf(*step.attributes);
    if (parameter.count() == 1) {
      return -1;
    }
    const auto rank = static_cast<std::int64_t>(source.data->shape.size());
    if (!axis || !axis->hasAxis || axis->axis < -rank || axis->axis >= rank) {
      return std::nullopt;
    }
    // A negative axis is normalized: -1 on rank 2 becomes 1. The parameter then needs one value
    // per entry of that dimension, for example 16 scales for a [40, 16] constant on axis 1.
    const auto normalized = static_cast<int>(axis->axis < 0 ? axis->axis + rank : axis->axis);
    return parameter.count() == source.data->shape[normalized] ? std::optional(normalized)
                                                               : std::nullopt;
  };
  const auto scaleAxis = axisOf(*source.scale);
  const auto zeroAxis = source.zero ? axisOf(*source.zero) : std::optional(-1);
  // The scale and zero point must vary along the same axis, unless one of them holds a single
  // value.
  if (!scaleAxis || !zeroAxis || (*scaleAxis >= 0 && *zeroAxis >= 0 && *scaleAxis != *zeroAxis)) {
    return;
  }
  // max picks the varying axis when the other parameter reports -1.
  source.axis = std::max(*scaleAxis, *zeroAxis);
  // Keyed by the step's output, which is the value a product later names as its weight.
  constants_[step.outputs[0]] = std::move(source);
}

void QuantizedProducts::fuse(Plan& plan, const std::function<bool(int)>& isState) const {
  // Maps each value id to the index of the step producing it. It stays valid because steps are
  // rewritten in place and only erased after the loop.
  std::map<int, std::size_t> producerOf;
  for (std::size_t k = 0; k < plan.steps.size(); ++k) {
    for (int id : plan.steps[k].outputs) {
      producerOf[id] = k;
    }
  }
  const std::optional<QuantizedKernel> chosen = quantizedKernel();
  // When this CPU has no quantized kernel, the plan is left as it is.
  if (!chosen) {
    return;
  }
  const QuantizedKernel kernel = *chosen;
  std::set<int> quantized;  // results of the quantize and dequantize steps passed over
  std::set<int> dequantized;
  for (PlannedStep& step : plan.steps) {
    const auto weight = step.attributes ? weightOf_.find(step.attributes.get()) : weightOf_.end();
    const auto found =
        weight != weightOf_.end() ? constants_.find(weight->second) : constants_.end();
    // Only products with a noted weight that is a recorded quantized constant, a kernel entry and
    // a real first input are considered.
    if (!step.entry || found == constants_.end() || step.inputs.empty() || step.inputs[0] < 0) {
      continue;
    }
    const Source& source = found->second;
    const auto form = weightForm(step, *source.data, plan.values);
    const auto activation = activationSource(plan, step.inputs[0], producerOf);
    // Per-channel parameters must lie along the weight's channel axis, the depth must be between 1
    // and kMaxQuantizedDepth, and activations from state values are left alone.
    if (!form || !activation || (source.axis >= 0 && source.axis != form->channelAxis) ||
        form->k < 1 || form->k > kMaxQuantizedDepth || isState(activation->source)) {
      continue;
    }
    std::vector<std::int32_t> weights(static_cast<std::size_t>(form->n * form->k));
    std::vector<float> scales;
    bool fits = true;
    for (std::int64_t j = 0; j < form->n && fits; ++j) {
      // For single-value parameters, channel 0 is used for every row.
      const std::int64_t channel = source.axis >= 0 ? j : 0;
      const std::int64_t zero =
          source.zero ? source.zero->intAt(source.zero->count() == 1 ? 0 : channel) : 0;
      scales.push_back(source.scale->floatAt(source.scale->count() == 1 ? 0 : channel));
      for (std::int64_t p = 0; p < form->k; ++p) {
        // For example, uint8 byte 200 with zero point 128 gives 72. Byte 255 with zero point 0
        // gives 255, which is above 127, so the step stays in float.
        const std::int64_t value = source.data->intAt(sourceIndex(*form, j, p)) - zero;
        fits = fits && value >= -128 && value <= 127;
        weights[static_cast<std::size_t>(j * form->k + p)] = static_cast<std::int32_t>(value);
      }
    }
    if (!fits) {
      continue;
    }
    if (source.scale->count() == 1) {
      // A shared scale was pushed n times; one copy is kept.
      scales.resize(1);
    }
    auto attributes = std::make_unique<QuantizedProductAttributes>();
    attributes->product = prepareQuantizedProduct(kernel, activation->quantization, weights,
                                                  form->n, form->k, scales);
    attributes->channelsFirst = step.opType == "conv";
    // The new inputs are the float activation from before quantization, then the bias at input 2
    // for linear and conv. -1 means no bias, and matmul always has -1.
    std::vector<int> inputs{activation->source, -1};
    if (step.opType != "matmul" && step.inputs.size() > 2) {
      inputs[1] = step.inputs[2];
    }
    // A fused activation, scale or residual carries over. A residual also adds the original step's
    // fourth input.
    if (const auto epilogue = linearEpilogue(*step.attributes)) {
      attributes->activation = epilogue->activation;
      attributes->scale = epilogue->scale;
      attributes->residual = epilogue->residual;
      if (epilogue->residual) {
        inputs.push_back(step.inputs.at(3));
      }
    }
    step.entry = &quantizedProduct();
    step.opType = "quantized_product";
    step.attributes = std::move(attributes);
    step.inputs = std::move(inputs);
    // Records the quantize and dequantize results so they can be dropped if nothing else reads
    // them.
    quantized.insert(plan.steps[activation->quantize].outputs[0]);
    dequantized.insert(plan.steps[activation->dequantize].outputs[0]);
  }
  // The dequantize steps first: their quantize steps may then be unread too.
  dropUnread(plan, dequantized);
  // A quantize whose value is still read elsewhere, for example as a model output, stays.
  dropUnread(plan, quantized);
}

}  // namespace modelruntime
