#pragma once
// Multi-arrays whose storage starts on a 64-byte boundary, is a multiple of 64 bytes (at least
// 64) and starts out zero, with the innermost dimension padded to a multiple of 16 elements in
// the strides. Readers and writers go by the strides; rows of 128 or 512 values are dense.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ModelRuntime/MultiArray.h"

namespace voxtrel {

// An array together with the storage it views; copies share the storage.
struct AlignedArray {
  std::shared_ptr<std::byte[]> storage;
  modelruntime::MultiArray array;

  // Writes `rows` rows of the innermost dimension from `values` (row after row, dense) and
  // clears every other element, so stale values of a longer earlier fill never remain.
  void fillRows(std::span<const float> values, std::int64_t rows);
  void setInt(std::int32_t value);
};

class AlignedArrayAllocator {
 public:
  static constexpr std::size_t kAlignment = 64;
  static constexpr std::int64_t kRowPadding = 16;

  // Throws std::bad_alloc when the storage cannot be had.
  AlignedArray make(std::vector<std::int64_t> shape, modelruntime::ElementType type) const;

  // Strides, in elements, for `shape` with the innermost dimension padded.
  static std::vector<std::int64_t> paddedStrides(const std::vector<std::int64_t>& shape);
};

}  // namespace voxtrel
