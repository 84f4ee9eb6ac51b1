#pragma once
// The runtime's own values: element types of the program format and a tensor that keeps
// floating types as 32-bit floats and integer and boolean types as 32-bit integers, whatever
// their declared width (fp16 weights are widened once, at load).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ModelRuntime/InlineVector.h"

namespace modelruntime {

enum class DType : std::uint8_t {
  Bool,
  String,
  Fp16,
  Fp32,
  Fp64,
  Bf16,
  Fp8E4M3,
  Fp8E5M2,
  Int4,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt1,
  UInt2,
  UInt3,
  UInt4,
  UInt6,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
};

std::optional<DType> dtypeFromName(std::string_view name);
std::string_view dtypeName(DType type);
bool isFloatType(DType type);
// Bits per element (0 for strings).
int bitWidth(DType type);

std::int64_t elementCount(const Shape& shape);
std::string shapeText(const Shape& shape);

struct TensorList;

struct Tensor {
  DType dtype = DType::Fp32;
  Shape shape;
  std::vector<float> f;         // floating element types
  std::vector<std::int32_t> i;  // integer and boolean element types
  std::string s;                // a string scalar
  // Set when the value is a list (operators/Lists.h). Copies share it; it is changed only
  // while no other value holds it.
  std::shared_ptr<TensorList> list;

  bool isFloat() const { return isFloatType(dtype); }
  std::int64_t count() const { return elementCount(shape); }
  // Sizes the storage of the element type to the shape (keeps capacity); the value is no
  // longer a list.
  void resize(DType type, Shape newShape);
  // Element at a flat index as float or integer, whatever the storage.
  float floatAt(std::int64_t index) const;
  std::int64_t intAt(std::int64_t index) const;
  // Element at a flat index as double: exact for every element type, so integer kernels that
  // compute in double keep values beyond float precision.
  double valueAt(std::int64_t index) const;
  std::vector<std::int64_t> ints() const;
  // The elements as a short integer list (a shape, axes, paddings), kept off the heap.
  template <std::size_t N = kMaxRank>
  InlineVector<std::int64_t, N> intList() const {
    InlineVector<std::int64_t, N> values;
    for (std::int64_t k = 0; k < count(); ++k) {
      values.push_back(intAt(k));
    }
    return values;
  }
};

}  // namespace modelruntime
