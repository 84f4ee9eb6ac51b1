/*
 * Implements the load-time side of operators: the parameter accessors of NodeBuilder, plus shared
 * helpers that raise run-time errors and normalise axes. A parser calls input, omitInput and
 * variadicInput in the order its kernel expects inputs; each call appends value ids to inputs_,
 * using -1 for an empty slot. Typed accessors look up a parameter by name and return the fallback
 * only when the parameter is absent. Otherwise they require a constant from Source with the right
 * count and dtype. Every load problem goes through fail, so the error carries the file name, the
 * operation line and the op type.
 */
#include "ModelRuntime/operators/Operator.h"

#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

NodeBuilder::NodeBuilder(const Operation& op, std::map<std::string, Param> params, Source source,
                         int opsetVersion, std::string fileName, ProductPrecision precision)
    : op_(op),
      params_(std::move(params)),
      source_(std::move(source)),
      opset_(opsetVersion),
      fileName_(std::move(fileName)),
      precision_(precision) {}

// Declared noreturn, so callers need no return after calling it; the message is prefixed with the
// op type.
void NodeBuilder::fail(const std::string& problem) const {
  throw ModelRuntimeError(
      ModelRuntimeErrorCase::loadFailed,
      {fileName_, static_cast<std::int64_t>(op_.line), op_.type + ": " + problem});
}

const NodeBuilder::Param* NodeBuilder::find(std::string_view name) const {
  // The map is keyed by std::string with the default comparator, so the view is copied to build a
  // key.
  const auto it = params_.find(std::string(name));
  return it == params_.end() ? nullptr : &it->second;
}

bool NodeBuilder::has(std::string_view name) const {
  return find(name) != nullptr;
}

void NodeBuilder::input(std::string_view name, bool required) {
  const Param* p = find(name);
  if (!p) {
    if (required) {
      fail("missing input '" + std::string(name) + "'");
    }
    // -1 keeps the slot so later inputs keep their positions; the kernel sees a null tensor here.
    inputs_.push_back(-1);
    return;
  }
  // Fails on a tuple binding with several ids, and on one with none.
  if (p->values.size() != 1) {
    fail("input '" + std::string(name) + "' must be a single value");
  }
  inputs_.push_back(p->values[0]);
}

void NodeBuilder::omitInput(std::string_view name) {
  const Param* p = find(name);
  // An absent or tuple parameter is not recorded as omitted and raises no error; the slot still
  // becomes -1.
  if (p && p->values.size() == 1) {
    omitted_.push_back(p->values[0]);
  }
  inputs_.push_back(-1);
}

std::size_t NodeBuilder::variadicInput(std::string_view name) {
  const Param* p = find(name);
  if (!p || p->values.empty()) {
    fail("missing input '" + std::string(name) + "'");
  }
  // Ids are appended in tuple order, and the returned count tells the parser how many slots
  // follow.
  inputs_.insert(inputs_.end(), p->values.begin(), p->values.end());
  return p->values.size();
}

const TypeSpec& NodeBuilder::typeOf(std::string_view name) const {
  const Param* p = find(name);
  if (!p || p->values.size() != 1) {
    fail("missing input '" + std::string(name) + "'");
  }
  return source_.type(p->values[0]);
}

const Tensor* NodeBuilder::constantOrNull(std::string_view name) const {
  const Param* p = find(name);
  if (!p || p->values.size() != 1) {
    return nullptr;
  }
  return source_.constant(p->values[0]);
}

const Tensor* NodeBuilder::packableWeight(std::string_view name, std::size_t rank) const {
  // Packing applies only under fp32 on a CPU with packed products. The weight must be a present,
  // constant, float tensor of exactly `rank` dimensions and nonempty; a shape of [0, 4] gives
  // count 0 and so null.
  if (precision_ != ProductPrecision::fp32 || !cpuHasPackedProducts() || !has(name)) {
    return nullptr;
  }
  const Tensor* weight = constantOrNull(name);
  return weight && weight->isFloat() && weight->shape.size() == rank && weight->count() > 0
             ? weight
             : nullptr;
}

const Tensor& NodeBuilder::constant(std::string_view name) const {
  // Checking presence first gives absent and non-constant parameters distinct messages.
  if (!has(name)) {
    fail("missing parameter '" + std::string(name) + "'");
  }
  const Tensor* t = constantOrNull(name);
  if (!t) {
    fail("parameter '" + std::string(name) + "' must be a constant");
  }
  return *t;
}

std::int64_t NodeBuilder::intParam(std::string_view name,
                                   std::optional<std::int64_t> fallback) const {
  // The fallback covers absence only; a present parameter that is not valid still fails.
  if (!has(name) && fallback) {
    return *fallback;
  }
  const Tensor& t = constant(name);
  if (t.count() != 1 || t.isFloat() || t.dtype == DType::String) {
    fail("parameter '" + std::string(name) + "' must be an integer scalar");
  }
  return t.i[0];
}

float NodeBuilder::floatParam(std::string_view name, std::optional<float> fallback) const {
  if (!has(name) && fallback) {
    return *fallback;
  }
  const Tensor& t = constant(name);
  // Integer scalars are accepted too and read through floatAt.
  if (t.count() != 1 || t.dtype == DType::String) {
    fail("parameter '" + std::string(name) + "' must be a numeric scalar");
  }
  return t.floatAt(0);
}

bool NodeBuilder::boolParam(std::string_view name, std::optional<bool> fallback) const {
  if (!has(name) && fallback) {
    return *fallback;
  }
  const Tensor& t = constant(name);
  if (t.count() != 1 || t.dtype != DType::Bool) {
    fail("parameter '" + std::string(name) + "' must be a bool scalar");
  }
  return t.i[0] != 0;
}

std::string NodeBuilder::stringParam(std::string_view name,
                                     std::optional<std::string> fallback) const {
  if (!has(name) && fallback) {
    return *fallback;
  }
  const Tensor& t = constant(name);
  // No count check is made here; the tensor's string member is returned.
  if (t.dtype != DType::String) {
    fail("parameter '" + std::string(name) + "' must be a string");
  }
  return t.s;
}

std::vector<std::int64_t> NodeBuilder::intsParam(
    std::string_view name, std::optional<std::vector<std::int64_t>> fallback) const {
  if (!has(name) && fallback) {
    return *fallback;
  }
  const Tensor& t = constant(name);
  if (t.isFloat() || t.dtype == DType::String) {
    fail("parameter '" + std::string(name) + "' must hold integers");
  }
  return t.ints();
}

std::vector<const Tensor*> NodeBuilder::tupleConstants(std::string_view name,
                                                       bool allowStrings) const {
  const Param* p = find(name);
  if (!p) {
    fail("missing parameter '" + std::string(name) + "'");
  }
  std::vector<const Tensor*> items;
  for (int id : p->values) {
    const Tensor* t = source_.constant(id);
    // Every item must resolve to a constant of count 1; a computed value yields null and fails.
    if (!t || t->count() != 1 || (t->dtype == DType::String && !allowStrings)) {
      fail("items of '" + std::string(name) + "' must be constant scalars");
    }
    items.push_back(t);
  }
  return items;
}

std::vector<bool> NodeBuilder::boolsParam(std::string_view name) const {
  std::vector<bool> values;
  if (has(name)) {
    // Without a fallback, a present non-integer parameter fails rather than yielding an empty
    // list.
    for (std::int64_t v : intsParam(name)) {
      values.push_back(v != 0);
    }
  }
  return values;
}

void kernelFail(std::string_view opType, const std::string& problem) {
  // Unlike fail, this raises predictionFailed and carries no file or line.
  throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed, {std::string(opType), problem});
}

std::int64_t normalizeAxis(std::int64_t axis, std::int64_t rank) {
  const std::int64_t normalized = axis < 0 ? axis + rank : axis;
  // The max lets rank 0 accept axis 0. With rank 3, axis -1 gives 2 and axis 3 throws; with rank
  // 0, axis -1 gives -1 and throws.
  if (normalized < 0 || normalized >= std::max<std::int64_t>(rank, 1)) {
    throw ModelRuntimeError(
        ModelRuntimeErrorCase::invalidInput,
        {"axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank)});
  }
  return normalized;
}

}  // namespace modelruntime
