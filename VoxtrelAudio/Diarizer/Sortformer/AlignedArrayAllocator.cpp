/*
 * Builds zeroed, 64-byte-aligned storage with padded row strides and wraps it in a MultiArray
 * view; fillRows and setInt then write into such arrays. The shared_ptr owns the storage with a
 * matching aligned delete and travels in the same struct as the view. The view therefore points at
 * live storage for as long as some copy of the AlignedArray holds it.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/AlignedArrayAllocator.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace voxtrel {

std::vector<std::int64_t> AlignedArrayAllocator::paddedStrides(
    const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  if (shape.empty())
    return strides;
  // Rounds the innermost width up to a multiple of 16, so 20 becomes 32. The loop then multiplies
  // outward: {1, 3, 20} gives strides {96, 32, 1}. The innermost stride stays 1.
  std::int64_t next = (shape.back() + kRowPadding - 1) / kRowPadding * kRowPadding;
  // `i-- > 0` visits the second-to-last index down to 0 without an unsigned wrap.
  for (std::size_t i = shape.size() - 1; i-- > 0;) {
    strides[i] = next;
    next *= shape[i];
  }
  return strides;
}

AlignedArray AlignedArrayAllocator::make(std::vector<std::int64_t> shape,
                                         modelruntime::ElementType type) const {
  const auto strides = paddedStrides(shape);
  // The outermost stride times the outermost size counts the padding columns too. An empty shape
  // is a scalar of one element.
  std::int64_t elements = shape.empty() ? 1 : strides.front() * shape.front();
  // A one-dimensional shape has the stride {1}, which carries no padding, so its length is rounded
  // up here instead: {1} becomes 16 elements.
  if (shape.size() == 1)
    elements = (shape.front() + kRowPadding - 1) / kRowPadding * kRowPadding;
  // Rounds the bytes up to a multiple of 64, with 64 as the floor; for example, 16 Int32 elements
  // fill exactly 64 bytes.
  const std::size_t bytes = std::max<std::size_t>(
      (static_cast<std::size_t>(elements) * modelruntime::elementSize(type) + kAlignment - 1) /
          kAlignment * kAlignment,
      kAlignment);
  // Aligned operator new[] must be released by the aligned operator delete[], which is why the
  // shared_ptr gets its own deleter.
  auto* raw = static_cast<std::byte*>(::operator new[](bytes, std::align_val_t{kAlignment}));
  std::memset(raw, 0, bytes);
  std::shared_ptr<std::byte[]> storage(
      raw, [](std::byte* p) { ::operator delete[](p, std::align_val_t{kAlignment}); });
  auto array = modelruntime::MultiArray::wrap(storage.get(), std::move(shape), type, strides);
  return {std::move(storage), std::move(array)};
}

void AlignedArray::fillRows(std::span<const float> values, std::int64_t rows) {
  const auto& shape = array.shape();
  const std::int64_t width = shape.back();
  // Rows step by the padded width, the stride of the second-to-last dimension. A one-dimensional
  // array has a single row of plain width.
  const std::int64_t rowStride = shape.size() > 1 ? array.strides()[shape.size() - 2] : width;
  const std::int64_t totalRows = array.count() / width;
  auto* data = static_cast<float*>(array.data());
  for (std::int64_t r = 0; r < totalRows; ++r) {
    float* row = data + r * rowStride;
    // Precondition: values holds at least rows × width floats, packed with no padding. Only the
    // width columns of each row are written, so the padding columns keep the zeros from make.
    if (r < rows)
      std::copy_n(values.data() + r * width, width, row);
    else
      std::fill_n(row, width, 0.0f);
  }
}

void AlignedArray::setInt(std::int32_t value) {
  // Writes one value through assignInts, so only the first element is set.
  array.assignInts(std::span<const std::int32_t>(&value, 1));
}

}  // namespace voxtrel
