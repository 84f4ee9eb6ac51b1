/*
 * Maps the program format's element-type names to DType and back, sorts types into floating and
 * non-floating, gives bit widths, and counts and prints shapes; it also implements the Tensor
 * accessors. A Tensor keeps its elements in one of two vectors, chosen by isFloatType. resize
 * sizes that vector and clears the other, and the accessors read whichever one isFloat selects,
 * then convert to the requested type. elementCount checks every size taken from a shape, so resize
 * and ints throw on negative or oversized shapes instead of allocating.
 */
#include "ModelRuntime/Tensor.h"

#include <array>
#include <utility>

#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

namespace {

// One entry per DType enumerator, so both lookups below find every enumerator; each lookup is a
// linear scan of the 22 pairs.
constexpr std::array<std::pair<std::string_view, DType>, 22> kNames = {{
    {"bool", DType::Bool},         {"string", DType::String},   {"fp16", DType::Fp16},
    {"fp32", DType::Fp32},         {"fp64", DType::Fp64},       {"bf16", DType::Bf16},
    {"fp8e4m3fn", DType::Fp8E4M3}, {"fp8e5m2", DType::Fp8E5M2}, {"int4", DType::Int4},
    {"int8", DType::Int8},         {"int16", DType::Int16},     {"int32", DType::Int32},
    {"int64", DType::Int64},       {"uint1", DType::UInt1},     {"uint2", DType::UInt2},
    {"uint3", DType::UInt3},       {"uint4", DType::UInt4},     {"uint6", DType::UInt6},
    {"uint8", DType::UInt8},       {"uint16", DType::UInt16},   {"uint32", DType::UInt32},
    {"uint64", DType::UInt64},
}};

}  // namespace

// Both helpers throw a predictionFailed error tagged "shape" and never return.
void invalidDimensionRange() {
  throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                          {"shape", "an axis lies beyond the tensor's dimensions"});
}

void inlineCapacityExceeded(std::size_t capacity) {
  throw ModelRuntimeError(
      ModelRuntimeErrorCase::predictionFailed,
      {"shape", "more than " + std::to_string(capacity) + " dimensions are not supported"});
}

// Names match exactly and case-sensitively; an unknown name gives nullopt instead of throwing.
std::optional<DType> dtypeFromName(std::string_view name) {
  for (const auto& [text, type] : kNames) {
    if (text == name) {
      return type;
    }
  }
  return std::nullopt;
}

std::string_view dtypeName(DType type) {
  for (const auto& [text, t] : kNames) {
    if (t == type) {
      return text;
    }
  }
  // Reached only for a value that is not an enumerator, since each enumerator has a table entry.
  return "unknown";
}

bool isFloatType(DType type) {
  switch (type) {
    case DType::Fp16:
    case DType::Fp32:
    case DType::Fp64:
    case DType::Bf16:
    case DType::Fp8E4M3:
    case DType::Fp8E5M2:
      return true;
    default:
      return false;
  }
}

int bitWidth(DType type) {
  switch (type) {
    case DType::String:
      return 0;
    case DType::Bool:
    case DType::Int8:
    case DType::UInt8:
    case DType::Fp8E4M3:
    case DType::Fp8E5M2:
      return 8;
    case DType::UInt1:
      return 1;
    case DType::UInt2:
      return 2;
    case DType::UInt3:
      return 3;
    case DType::Int4:
    case DType::UInt4:
      return 4;
    case DType::UInt6:
      return 6;
    case DType::Fp16:
    case DType::Bf16:
    case DType::Int16:
    case DType::UInt16:
      return 16;
    case DType::Fp32:
    case DType::Int32:
    case DType::UInt32:
      return 32;
    case DType::Fp64:
    case DType::Int64:
    case DType::UInt64:
      return 64;
  }
  // Reached only when type holds a value outside the enumerators.
  return 0;
}

std::int64_t elementCount(const Shape& shape) {
  // One tensor holds at most 2^28 elements (1 GiB of floats): far above what the target networks
  // use, and a malformed shape fails here instead of exhausting memory.
  constexpr std::int64_t kMaxElements = std::int64_t{1} << 28;
  std::int64_t count = 1;
  for (std::int64_t d : shape) {
    // Comparing count with kMaxElements / d checks the product before forming it, so it cannot
    // overflow. Example: [4096, 65536] passes, since 4096 is not above 2^28 / 65536 = 4096, and
    // gives exactly 2^28; [4097, 65536] throws. A zero dimension skips the check and makes the
    // count 0; an empty shape gives 1.
    if (d < 0 || (d > 0 && count > kMaxElements / d)) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                              {"invalid shape " + shapeText(shape)});
    }
    count *= d;
  }
  return count;
}

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    text += (k ? ", " : "") + std::to_string(shape[k]);
  }
  return text + "]";
}

void Tensor::resize(DType type, Shape newShape) {
  dtype = type;
  shape = std::move(newShape);
  // Resetting drops only this value's share of the list; other copies keep theirs.
  list.reset();
  const auto n = static_cast<std::size_t>(elementCount(shape));
  // The vector of the other kind is cleared, so the non-empty vector always agrees with isFloat
  // after a resize.
  if (isFloatType(type)) {
    f.resize(n);
    i.clear();
  } else {
    i.resize(n);
    f.clear();
  }
}

float Tensor::floatAt(std::int64_t index) const {
  // at() checks the index; a negative index becomes a huge size_t and fails the same check with
  // std::out_of_range.
  return isFloat() ? f.at(static_cast<std::size_t>(index))
                   : static_cast<float>(i.at(static_cast<std::size_t>(index)));
}

std::int64_t Tensor::intAt(std::int64_t index) const {
  // Float storage is truncated toward zero: 2.9f gives 2 and -2.9f gives -2.
  return isFloat() ? static_cast<std::int64_t>(f.at(static_cast<std::size_t>(index)))
                   : i.at(static_cast<std::size_t>(index));
}

double Tensor::valueAt(std::int64_t index) const {
  return isFloat() ? static_cast<double>(f.at(static_cast<std::size_t>(index)))
                   : static_cast<double>(i.at(static_cast<std::size_t>(index)));
}

std::vector<std::int64_t> Tensor::ints() const {
  // Sized from the shape rather than from the storage vector, so it relies on the storage matching
  // the shape as resize leaves it.
  std::vector<std::int64_t> values(static_cast<std::size_t>(count()));
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = intAt(static_cast<std::int64_t>(k));
  }
  return values;
}

}  // namespace modelruntime
