#pragma once
// Reader of the weight blob store (`weights/weight.bin`): a 64-byte header (count, version 2)
// then 64-byte metadata records (sentinel 0xDEADBEEF, element type code, size, data offset,
// padding bits) each followed by its data. Every read is bounds-checked against the file. The
// file is mapped, not read into the heap, and the pages of a blob are given back once decoded.
// Immutable after construction; reads may run concurrently.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ModelRuntime/Tensor.h"

namespace modelruntime {

// Blob element type code of the store for a program element type (0 when it has none).
std::uint32_t blobTypeCode(DType type);

// Decodes `count` row-major elements of `type` packed in `bytes` (sub-byte types as one
// little-endian bit stream). Throws with `where` naming the source on short data.
Tensor decodePacked(std::span<const std::byte> bytes, DType type, const Shape& shape,
                    const std::string& where);

class WeightFile {
 public:
  explicit WeightFile(std::string path);
  // A store already in memory; `name` stands for the file in errors.
  WeightFile(std::string name, std::vector<std::byte> bytes);
  ~WeightFile();
  WeightFile(const WeightFile&) = delete;
  WeightFile& operator=(const WeightFile&) = delete;

  // The tensor whose metadata record starts at `recordOffset`, checked against the declared
  // element type and shape.
  Tensor read(std::uint64_t recordOffset, DType type, const Shape& shape) const;
  const std::string& path() const { return path_; }
  std::uint32_t blobCount() const { return count_; }

 private:
  [[noreturn]] void fail(const std::string& problem) const;
  void readHeader();
  void release(std::uint64_t offset, std::uint64_t size) const;

  std::string path_;
  std::vector<std::byte> owned_;
  void* mapping_ = nullptr;
  std::span<const std::byte> bytes_;
  std::uint32_t count_ = 0;
};

}  // namespace modelruntime
