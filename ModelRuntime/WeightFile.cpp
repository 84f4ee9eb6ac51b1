/*
 * Reads a weight file of typed blobs, either memory-mapped or held in a caller's byte vector, and
 * checks its 64-byte header. Each blob record is found by its offset, checked against the declared
 * element type and shape, and decoded into a Tensor. decodePacked turns the raw bytes into float
 * or int32 elements and unpacks sub-byte types bit by bit. After decoding, the whole pages of a
 * mapped blob are released. Every failure throws a loadFailed ModelRuntimeError that names the
 * file.
 */
#include "ModelRuntime/WeightFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

namespace {

constexpr std::uint32_t kSentinel = 0xDEADBEEFu;

template <typename T>
T load(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// Bits are taken least significant first: bit b of the result is bit (bitOffset + b) of the
// stream, counting from bit 0 of byte 0. Example: width 3 at bitOffset 9 reads bits 1 to 3 of
// bytes[1].
std::uint32_t bitsAt(std::span<const std::byte> bytes, std::uint64_t bitOffset, int width) {
  std::uint32_t value = 0;
  for (int b = 0; b < width; ++b) {
    const std::uint64_t bit = bitOffset + static_cast<std::uint64_t>(b);
    const auto byte = std::to_integer<std::uint32_t>(bytes[bit / 8]);
    value |= ((byte >> (bit % 8)) & 1u) << b;
  }
  return value;
}

}  // namespace

// Gives the type code a blob record must carry for each element type. 0 marks a type with no code,
// which read rejects.
std::uint32_t blobTypeCode(DType type) {
  switch (type) {
    case DType::Fp16:
      return 1;
    case DType::Fp32:
      return 2;
    case DType::UInt8:
      return 3;
    case DType::Int8:
      return 4;
    case DType::Bf16:
      return 5;
    case DType::Int16:
      return 6;
    case DType::UInt16:
      return 7;
    case DType::Int4:
      return 8;
    case DType::UInt1:
      return 9;
    case DType::UInt2:
      return 10;
    case DType::UInt4:
      return 11;
    case DType::UInt3:
      return 12;
    case DType::UInt6:
      return 13;
    case DType::Int32:
      return 14;
    case DType::UInt32:
      return 15;
    case DType::Fp8E4M3:
      return 16;
    case DType::Fp8E5M2:
      return 17;
    default:
      return 0;
  }
}

Tensor decodePacked(std::span<const std::byte> bytes, DType type, const Shape& shape,
                    const std::string& where) {
  Tensor tensor;
  tensor.resize(type, shape);
  const std::int64_t n = tensor.count();
  const int bits = bitWidth(type);
  // Types of width 0 or 64, and Bool, are rejected before any byte is read.
  if (bits == 0 || bits == 64 || type == DType::Bool) {
    throw ModelRuntimeError(
        ModelRuntimeErrorCase::loadFailed,
        {where, 0, "element type " + std::string(dtypeName(type)) + " cannot be stored in a blob"});
  }
  // The packed size rounds up to whole bytes: five Int4 elements take 20 bits, so 3 bytes are
  // needed.
  const std::uint64_t needed = (static_cast<std::uint64_t>(n) * bits + 7) / 8;
  if (bytes.size() < needed) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed,
                            {where, 0,
                             "blob holds " + std::to_string(bytes.size()) + " bytes but " +
                                 std::to_string(needed) + " are needed"});
  }
  const std::byte* p = bytes.data();
  for (std::int64_t k = 0; k < n; ++k) {
    const auto idx = static_cast<std::size_t>(k);
    switch (type) {
      case DType::Fp16:
        // Float types decode into tensor.f and all other types into tensor.i. Byte-aligned types
        // sit at k times their element size.
        tensor.f[idx] = halfToFloat(load<std::uint16_t>(p + 2 * k));
        break;
      case DType::Bf16:
        tensor.f[idx] = bfloat16ToFloat(load<std::uint16_t>(p + 2 * k));
        break;
      case DType::Fp32:
        tensor.f[idx] = load<float>(p + 4 * k);
        break;
      case DType::Fp8E4M3:
        tensor.f[idx] = fp8e4m3fnToFloat(std::to_integer<std::uint8_t>(p[k]));
        break;
      case DType::Fp8E5M2:
        tensor.f[idx] = fp8e5m2ToFloat(std::to_integer<std::uint8_t>(p[k]));
        break;
      case DType::Int8:
        tensor.i[idx] = static_cast<std::int8_t>(std::to_integer<std::uint8_t>(p[k]));
        break;
      case DType::UInt8:
        tensor.i[idx] = std::to_integer<std::uint8_t>(p[k]);
        break;
      case DType::Int16:
        tensor.i[idx] = load<std::int16_t>(p + 2 * k);
        break;
      case DType::UInt16:
        tensor.i[idx] = load<std::uint16_t>(p + 2 * k);
        break;
      case DType::Int32:
      case DType::UInt32:
        tensor.i[idx] = load<std::int32_t>(p + 4 * k);
        break;
      case DType::Int4: {
        const auto v =
            static_cast<std::int32_t>(bitsAt(bytes, static_cast<std::uint64_t>(k) * 4, 4));
        // Four-bit two's complement: codes 8 to 15 become -8 to -1, so 15 gives -1.
        tensor.i[idx] = v >= 8 ? v - 16 : v;
        break;
      }
      default:
        // Every other type, the unsigned sub-byte ones among them, reads `bits` bits at bit offset
        // k * bits as a non-negative value.
        tensor.i[idx] = static_cast<std::int32_t>(
            bitsAt(bytes, static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(bits), bits));
    }
  }
  return tensor;
}

WeightFile::WeightFile(std::string path) : path_(std::move(path)) {
  std::error_code error;
  // A directory or a missing path fails here with the same message as a failed open.
  if (!std::filesystem::is_regular_file(path_, error)) {
    fail("cannot open the weight file");
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot open the weight file");
  }
  struct stat info {};
  const bool sized = ::fstat(fd, &info) == 0 && info.st_size >= 0;
  const auto size = sized ? static_cast<std::size_t>(info.st_size) : 0;
  // Files under 64 bytes are not mapped. bytes_ stays empty, and readHeader then reports the short
  // file.
  if (size >= 64) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    mapping_ = mapped == MAP_FAILED ? nullptr : mapped;
  }
  ::close(fd);
  // Fails when fstat failed, or when a file of 64 bytes or more could not be mapped.
  if (!sized || (size >= 64 && !mapping_)) {
    fail("cannot read the weight file");
  }
  if (mapping_) {
    bytes_ = {static_cast<const std::byte*>(mapping_), size};
  }
  readHeader();
}

WeightFile::WeightFile(std::string name, std::vector<std::byte> bytes)
    : path_(std::move(name)), owned_(std::move(bytes)), bytes_(owned_) {
  readHeader();
}

WeightFile::~WeightFile() {
  if (mapping_) {
    ::munmap(mapping_, bytes_.size());
  }
}

// Decoded blobs are not read again by the plan: their pages leave the resident set (a mapped
// file's pages come back from the file if they are).
void WeightFile::release(std::uint64_t offset, std::uint64_t size) const {
  if (!mapping_) {
    return;
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages inside the blob are dropped, so neighbouring blobs and the header stay
  // resident. Example: with 4096-byte pages, offset 100 and size 10000 give begin 4096 and end
  // 8192, which is one page.
  const std::uint64_t begin = (offset + page - 1) / page * page;
  const std::uint64_t end = (offset + size) / page * page;
  if (end > begin) {
    ::madvise(static_cast<std::byte*>(mapping_) + begin, end - begin, MADV_DONTNEED);
  }
}

void WeightFile::readHeader() {
  if (bytes_.size() < 64) {
    fail("weight file shorter than its 64-byte header");
  }
  // The header's first 32-bit word is stored as count_. The second word is the version, which must
  // be 2.
  count_ = load<std::uint32_t>(bytes_.data());
  const auto version = load<std::uint32_t>(bytes_.data() + 4);
  if (version != 2) {
    fail("unsupported weight file version " + std::to_string(version));
  }
}

void WeightFile::fail(const std::string& problem) const {
  throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed, {path_, 0, problem});
}

Tensor WeightFile::read(std::uint64_t recordOffset, DType type, const Shape& shape) const {
  const std::string at = " (blob at offset " + std::to_string(recordOffset) + ")";
  // A record needs 64 bytes and must start at or after the 64-byte header. Comparing recordOffset
  // with the file size before subtracting keeps the unsigned difference from wrapping.
  if (recordOffset < 64 || recordOffset > bytes_.size() || bytes_.size() - recordOffset < 64) {
    fail("blob record outside the file" + at);
  }
  const std::byte* record = bytes_.data() + recordOffset;
  if (load<std::uint32_t>(record) != kSentinel) {
    fail("bad blob sentinel" + at);
  }
  // Record layout: the sentinel at byte 0, the type code at 4, the data size at 8 and the data
  // offset at 16. The last two fields are 64-bit.
  const auto code = load<std::uint32_t>(record + 4);
  const auto size = load<std::uint64_t>(record + 8);
  const auto dataOffset = load<std::uint64_t>(record + 16);
  const std::uint32_t expected = blobTypeCode(type);
  if (expected == 0 || code != expected) {
    fail("blob element type code " + std::to_string(code) + " does not match declared " +
         std::string(dtypeName(type)) + at);
  }
  // The checks run in the same order as for the record, so dataOffset plus size cannot wrap
  // around.
  if (dataOffset > bytes_.size() || size > bytes_.size() - dataOffset) {
    fail("blob data outside the file" + at);
  }
  const std::uint64_t needed = (static_cast<std::uint64_t>(elementCount(shape)) *
                                    static_cast<std::uint64_t>(bitWidth(type)) +
                                7) /
                               8;
  // The size must equal the packed size of the declared shape exactly, so a shorter or padded blob
  // is refused.
  if (size != needed) {
    fail("blob size " + std::to_string(size) + " does not match the declared shape " +
         shapeText(shape) + at);
  }
  Tensor tensor = decodePacked(bytes_.subspan(dataOffset, size), type, shape, path_ + at);
  // The pages are released only after decoding, once the tensor holds its own decoded values.
  release(dataOffset, size);
  return tensor;
}

}  // namespace modelruntime
