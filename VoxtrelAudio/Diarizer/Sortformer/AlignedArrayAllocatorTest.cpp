/*
 * Checks the allocator's padded strides, 64-byte alignment and zeroed start, that rows already a
 * multiple of 16 wide stay dense, that refilling clears rows left from a longer fill, and the int
 * setter.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/AlignedArrayAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace voxtrel {
namespace {

using modelruntime::ElementType;

TEST(AlignedArrayAllocatorTest, RowsArePaddedToSixteenElementsOnAlignedStorage) {
  AlignedArrayAllocator allocator;
  auto padded = allocator.make({1, 3, 20}, ElementType::Float32);
  // A width of 20 pads to 32, and three such rows make the outer stride 96.
  EXPECT_EQ((std::vector<std::int64_t>{96, 32, 1}), padded.array.strides());
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(padded.array.data()) % 64);
  // toFloats yields the 60 logical values, without the padding, and all of them start at zero.
  EXPECT_EQ(std::vector<float>(60, 0.0f), padded.array.toFloats());

  auto dense = allocator.make({1, 2, 512}, ElementType::Float32);
  // Widths 512 and 16 are already multiples of 16, so no padding is added and the arrays stay
  // dense for both element types.
  EXPECT_TRUE(dense.array.isDense());
  auto half = allocator.make({1, 4, 16}, ElementType::Float16);
  EXPECT_TRUE(half.array.isDense());
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(half.array.data()) % 64);
}

TEST(AlignedArrayAllocatorTest, RefillingClearsTheRowsBeyondTheNewLength) {
  AlignedArrayAllocator allocator;
  auto array = allocator.make({1, 3, 20}, ElementType::Float32);
  std::vector<float> rows(60);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = static_cast<float>(i + 1);
  array.fillRows(rows, 3);
  EXPECT_EQ(rows, array.array.toFloats());
  // Refilling with one row of −1 must zero rows 2 and 3, which still held values from the
  // three-row fill.
  array.fillRows(std::vector<float>(20, -1.0f), 1);
  auto expected = std::vector<float>(60, 0.0f);
  std::fill_n(expected.begin(), 20, -1.0f);
  EXPECT_EQ(expected, array.array.toFloats());

  // A one-dimensional Int32 array of length 1 still gets 16 elements, or 64 bytes, of storage.
  auto length = allocator.make({1}, ElementType::Int32);
  length.setInt(104);
  EXPECT_EQ(104, length.array.intAt(0));
}

}  // namespace
}  // namespace voxtrel
