/*
 * Implements the strided n-dimensional array: a shape, strides in elements, an element type and a
 * pointer to storage that is either allocated here as a zero-filled shared byte vector or borrowed
 * through `wrap`. Every reader and writer maps a row-major flat index to a storage offset through
 * the strides. Dense Float32 data, and dense Int32 data for integer writes, are copied with a
 * single `memcpy`. Shapes are checked for negative dimensions and for overflow. The element count
 * is recomputed from the shape on each call rather than stored.
 */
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
  // The compiler builtin stores the wrapped product and returns true when it does not fit, so an
  // overflowing shape throws instead of yielding a small count.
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
    // A zero dimension makes the count 0, and every later product stays 0.
    count = checkedProduct(count, d);
  }
  // The elements' bytes must be countable too.
  checkedProduct(count, 4);
  return count;
}

// Row-major offset of `flatIndex` through `strides`.
std::int64_t stridedOffset(const std::vector<std::int64_t>& shape,
                           const std::vector<std::int64_t>& strides, std::int64_t flatIndex) {
  std::int64_t offset = 0;
  // Axes are taken from last to first. For shape [2,3], strides [3,1] and index 4: axis 1 gives
  // 4%3=1, times 1, leaving index 1; axis 0 gives 1%2=1, times 3; the offset is 4.
  for (std::size_t i = shape.size(); i-- > 0;) {
    offset += flatIndex % shape[i] * strides[i];
    flatIndex /= shape[i];
  }
  return offset;
}

// Calls `visit(flatIndex, offset)` for every element of the `count` in row-major order; the
// offset is worked out once per innermost row and stepped along it.
template <typename Visit>
void forEachElement(const std::vector<std::int64_t>& shape,
                    const std::vector<std::int64_t>& strides, std::int64_t count, Visit&& visit) {
  if (count == 0) {
    return;
  }
  // A scalar (empty shape) is one row of one element. For shape [2,3], rows start at flat indices
  // 0 and 3, and each row steps by the last stride.
  const std::int64_t inner = shape.empty() ? 1 : shape.back();
  const std::int64_t step = shape.empty() ? 0 : strides.back();
  for (std::int64_t row = 0; row < count; row += inner) {
    const std::int64_t offset = stridedOffset(shape, strides, row);
    for (std::int64_t j = 0; j < inner; ++j) {
      visit(row + j, offset + j * step);
    }
  }
}

float readFloat(const void* data, ElementType type, std::int64_t offset) {
  switch (type) {
    case ElementType::Float32:
      return static_cast<const float*>(data)[offset];
    case ElementType::Float16:
      return halfToFloat(static_cast<const std::uint16_t*>(data)[offset]);
    case ElementType::Int32:
      return static_cast<float>(static_cast<const std::int32_t*>(data)[offset]);
  }
  // Reached only for a value outside the enumerators.
  return 0;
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
  // Float16 takes 2 bytes; Float32 and Int32 take 4, which is the factor `productOf` checks.
  return type == ElementType::Float16 ? 2 : 4;
}

std::vector<std::int64_t> MultiArray::denseStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  // Each stride is the product of the later dimensions, so shape [2,3,4] gives [12,4,1].
  for (std::size_t i = shape.size(); i-- > 1;) {
    strides[i - 1] = checkedProduct(strides[i], shape[i]);
  }
  return strides;
}

MultiArray::MultiArray(std::vector<std::int64_t> shape, ElementType type)
    : shape_(std::move(shape)), strides_(denseStrides(shape_)), type_(type) {
  // The byte count cannot overflow, because `productOf` already checked that count × 4 fits.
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
  // Called only for its checks; the count is discarded. `owned_` stays empty, so the caller must
  // keep `data` alive.
  productOf(shape);
  if (strides.empty()) {
    strides = denseStrides(shape);
  }
  if (strides.size() != shape.size()) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"strides and shape differ in rank"});
  }
  // A null pointer is accepted only when the array has no elements.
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
  // Empty arrays count as dense, so the copy paths handle them and skip `memcpy` when n is 0.
  if (count() == 0) {
    return true;
  }
  // Compared in place: outputs are checked on every prediction, without touching the heap.
  std::int64_t expected = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    // An axis of length 1 is never stepped, so its stride may be anything. Shape [2,1,3] with
    // strides [3,99,1] is dense.
    if (shape_[i] != 1 && strides_[i] != expected) {
      return false;
    }
    expected *= shape_[i];
  }
  return true;
}

std::int64_t MultiArray::offsetOf(std::int64_t flatIndex) const {
  return stridedOffset(shape_, strides_, flatIndex);
}

float MultiArray::floatAt(std::int64_t flatIndex) const {
  return readFloat(data_, type_, offsetOf(flatIndex));
}

std::int32_t MultiArray::intAt(std::int64_t flatIndex) const {
  if (type_ == ElementType::Int32) {
    // Int32 is read directly so that values beyond float precision (magnitude above 2^24) are not
    // rounded.
    return static_cast<const std::int32_t*>(data_)[offsetOf(flatIndex)];
  }
  // The float value is truncated toward zero.
  return static_cast<std::int32_t>(floatAt(flatIndex));
}

std::vector<float> MultiArray::toFloats() const {
  const std::int64_t n = count();
  std::vector<float> values(static_cast<std::size_t>(n));
  // A dense Float32 layout has the same byte order as the row-major result, so one copy suffices.
  if (type_ == ElementType::Float32 && isDense()) {
    if (n > 0) {
      std::memcpy(values.data(), data_, values.size() * sizeof(float));
    }
    return values;
  }
  forEachElement(shape_, strides_, n, [&](std::int64_t i, std::int64_t offset) {
    values[static_cast<std::size_t>(i)] = readFloat(data_, type_, offset);
  });
  return values;
}

void MultiArray::assignFloats(std::span<const float> values) {
  const std::int64_t n = count();
  // The count is checked before anything is written, so a mismatch leaves the array unchanged.
  if (static_cast<std::int64_t>(values.size()) != n) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"value count does not match the array's shape"});
  }
  if (type_ == ElementType::Float32 && isDense()) {
    if (n > 0) {
      std::memcpy(data_, values.data(), values.size() * sizeof(float));
    }
    return;
  }
  forEachElement(shape_, strides_, n, [&](std::int64_t i, std::int64_t offset) {
    const float v = values[static_cast<std::size_t>(i)];
    switch (type_) {
      case ElementType::Float32:
        static_cast<float*>(data_)[offset] = v;
        break;
      case ElementType::Float16:
        static_cast<std::uint16_t*>(data_)[offset] = floatToHalf(v);
        break;
      case ElementType::Int32:
        // The conversion truncates toward zero.
        static_cast<std::int32_t*>(data_)[offset] = static_cast<std::int32_t>(v);
        break;
    }
  });
}

void MultiArray::assignInts(std::span<const std::int32_t> values) {
  const std::int64_t n = count();
  if (static_cast<std::int64_t>(values.size()) != n) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"value count does not match the array's shape"});
  }
  if (type_ != ElementType::Int32) {
    // For float targets, the ints are widened to float and then narrowed by `assignFloats`.
    std::vector<float> widened(values.begin(), values.end());
    assignFloats(widened);
    return;
  }
  if (isDense()) {
    if (n > 0) {
      std::memcpy(data_, values.data(), values.size() * sizeof(std::int32_t));
    }
    return;
  }
  forEachElement(shape_, strides_, n, [&](std::int64_t i, std::int64_t offset) {
    static_cast<std::int32_t*>(data_)[offset] = values[static_cast<std::size_t>(i)];
  });
}

}  // namespace modelruntime
