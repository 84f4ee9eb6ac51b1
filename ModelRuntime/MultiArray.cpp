#include "ModelRuntime/MultiArray.h"

#include <cstring>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

namespace {

// Shapes come from callers and from array files: a product that leaves the 64-bit range is
// refused rather than wrapped into a small, wrong count.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput, {"shape too large"});
  }
  return product;
}

std::int64_t productOf(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 0) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput, {"negative dimension"});
    }
    count = checkedProduct(count, d);
  }
  // The elements' bytes must be countable too.
  checkedProduct(count, 4);
  return count;
}

}  // namespace

std::string_view elementTypeName(ElementType type) {
  switch (type) {
    case ElementType::Float32:
      return "Float32";
    case ElementType::Float16:
      return "Float16";
    case ElementType::Int32:
      return "Int32";
  }
  return "unknown";
}

std::size_t elementSize(ElementType type) {
  return type == ElementType::Float16 ? 2 : 4;
}

std::vector<std::int64_t> MultiArray::denseStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) {
    strides[i - 1] = checkedProduct(strides[i], shape[i]);
  }
  return strides;
}

MultiArray::MultiArray(std::vector<std::int64_t> shape, ElementType type)
    : shape_(std::move(shape)), strides_(denseStrides(shape_)), type_(type) {
  owned_ = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(productOf(shape_)) *
                                                    elementSize(type));
  data_ = owned_->data();
}

MultiArray MultiArray::fromFloats(std::vector<std::int64_t> shape, std::span<const float> values) {
  MultiArray array(std::move(shape), ElementType::Float32);
  array.assignFloats(values);
  return array;
}

MultiArray MultiArray::wrap(void* data, std::vector<std::int64_t> shape, ElementType type,
                            std::vector<std::int64_t> strides) {
  MultiArray array;
  productOf(shape);
  if (strides.empty()) {
    strides = denseStrides(shape);
  }
  if (strides.size() != shape.size()) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"strides and shape differ in rank"});
  }
  if (data == nullptr && productOf(shape) > 0) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput, {"no storage"});
  }
  array.shape_ = std::move(shape);
  array.strides_ = std::move(strides);
  array.type_ = type;
  array.data_ = data;
  return array;
}

std::int64_t MultiArray::count() const {
  return productOf(shape_);
}

bool MultiArray::isDense() const {
  return count() == 0 || strides_ == denseStrides(shape_);
}

std::int64_t MultiArray::offsetOf(std::int64_t flatIndex) const {
  std::int64_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const std::int64_t coordinate = flatIndex % shape_[i];
    flatIndex /= shape_[i];
    offset += coordinate * strides_[i];
  }
  return offset;
}

float MultiArray::floatAt(std::int64_t flatIndex) const {
  const std::int64_t offset = offsetOf(flatIndex);
  switch (type_) {
    case ElementType::Float32:
      return static_cast<const float*>(data_)[offset];
    case ElementType::Float16:
      return halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
    case ElementType::Int32:
      return static_cast<float>(static_cast<const std::int32_t*>(data_)[offset]);
  }
  return 0;
}

std::int32_t MultiArray::intAt(std::int64_t flatIndex) const {
  if (type_ == ElementType::Int32) {
    return static_cast<const std::int32_t*>(data_)[offsetOf(flatIndex)];
  }
  return static_cast<std::int32_t>(floatAt(flatIndex));
}

std::vector<float> MultiArray::toFloats() const {
  const std::int64_t n = count();
  std::vector<float> values(static_cast<std::size_t>(n));
  if (type_ == ElementType::Float32 && isDense()) {
    if (n > 0) {
      std::memcpy(values.data(), data_, values.size() * sizeof(float));
    }
    return values;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    values[static_cast<std::size_t>(i)] = floatAt(i);
  }
  return values;
}

void MultiArray::assignFloats(std::span<const float> values) {
  if (static_cast<std::int64_t>(values.size()) != count()) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"value count does not match the array's shape"});
  }
  for (std::int64_t i = 0; i < count(); ++i) {
    const float v = values[static_cast<std::size_t>(i)];
    const std::int64_t offset = offsetOf(i);
    switch (type_) {
      case ElementType::Float32:
        static_cast<float*>(data_)[offset] = v;
        break;
      case ElementType::Float16:
        static_cast<std::uint16_t*>(data_)[offset] = floatToHalf(v);
        break;
      case ElementType::Int32:
        static_cast<std::int32_t*>(data_)[offset] = static_cast<std::int32_t>(v);
        break;
    }
  }
}

void MultiArray::assignInts(std::span<const std::int32_t> values) {
  if (static_cast<std::int64_t>(values.size()) != count()) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"value count does not match the array's shape"});
  }
  if (type_ != ElementType::Int32) {
    std::vector<float> widened(values.begin(), values.end());
    assignFloats(widened);
    return;
  }
  for (std::int64_t i = 0; i < count(); ++i) {
    static_cast<std::int32_t*>(data_)[offsetOf(i)] = values[static_cast<std::size_t>(i)];
  }
}

}  // namespace modelruntime
