#pragma once
// A caller-facing n-dimensional array: shape, element type, strides (in elements) and raw
// storage. The storage is either owned (dense, allocated by the constructor) or borrowed from the
// caller (`wrap`), in which case the caller keeps it alive. Readers and writers walk the strides,
// so non-dense layouts are honoured; Float16 storage is widened to 32-bit floats when read.
// Not thread-safe: one array is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace modelruntime {

enum class ElementType { Float32, Float16, Int32 };

std::string_view elementTypeName(ElementType type);
std::size_t elementSize(ElementType type);

class MultiArray {
 public:
  MultiArray() = default;
  // A dense, zero-filled array that owns its storage.
  MultiArray(std::vector<std::int64_t> shape, ElementType type);
  // A dense Float32 array holding `values` (their count must match the shape).
  static MultiArray fromFloats(std::vector<std::int64_t> shape, std::span<const float> values);
  // A view of caller storage; `strides` are in elements, empty for a dense layout.
  static MultiArray wrap(void* data, std::vector<std::int64_t> shape, ElementType type,
                         std::vector<std::int64_t> strides = {});

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  ElementType elementType() const { return type_; }
  std::int64_t count() const;
  bool isDense() const;
  void* data() { return data_; }
  const void* data() const { return data_; }

  // Element at the row-major position `flatIndex`, widened to float (Int32 converted).
  float floatAt(std::int64_t flatIndex) const;
  std::int32_t intAt(std::int64_t flatIndex) const;
  // All elements in row-major order, widened to float.
  std::vector<float> toFloats() const;
  // Writes `values` (row-major, count() of them) through the strides, narrowing as needed.
  void assignFloats(std::span<const float> values);
  void assignInts(std::span<const std::int32_t> values);

  static std::vector<std::int64_t> denseStrides(const std::vector<std::int64_t>& shape);

 private:
  std::int64_t offsetOf(std::int64_t flatIndex) const;

  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  ElementType type_ = ElementType::Float32;
  std::shared_ptr<std::vector<std::byte>> owned_;
  void* data_ = nullptr;
};

}  // namespace modelruntime
