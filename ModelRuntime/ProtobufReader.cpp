/*
 * Decodes protobuf wire-format fields from a byte span the reader holds, moving one position
 * cursor forward. next() reads a key varint and splits it into a field number and a wire type. It
 * then fills in either the numeric value or a byte slice, depending on the type. Each read checks
 * the bytes that remain before taking them, and throws std::runtime_error instead of reading past
 * the span. Nested messages and packed repeated fields are read by building a new reader over a
 * field's bytes.
 */
#include "ModelRuntime/ProtobufReader.h"

#include <cstring>
#include <stdexcept>

namespace modelruntime {

std::uint64_t ProtobufReader::varint() {
  std::uint64_t result = 0;
  // Ten groups of 7 bits (shifts 0 to 63) cover 64 bits, so an eleventh byte with the continuation
  // bit set throws.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) {
      throw std::runtime_error("truncated varint");
    }
    const auto byte = std::to_integer<std::uint64_t>(data_[pos_++]);
    result |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return result;
    }
  }
  throw std::runtime_error("varint too long");
}

bool ProtobufReader::next(ProtobufField& field) {
  if (pos_ >= data_.size()) {
    return false;
  }
  const std::uint64_t key = varint();
  // The key is (number << 3) | wireType. For example, key 0x1A gives field 3 with wire type 2.
  field.number = static_cast<std::uint32_t>(key >> 3);
  field.wireType = static_cast<int>(key & 7);
  field.value = 0;
  field.bytes = {};
  switch (field.wireType) {
    case 0:
      field.value = varint();
      return true;
    case 1:
    case 5: {
      const std::size_t size = field.wireType == 1 ? 8 : 4;
      if (data_.size() - pos_ < size) {
        throw std::runtime_error("truncated fixed field");
      }
      // value was zeroed above, so for a fixed32 the four bytes that are not copied stay zero.
      std::memcpy(&field.value, data_.data() + pos_, size);
      field.bytes = data_.subspan(pos_, size);
      pos_ += size;
      return true;
    }
    case 2: {
      const std::uint64_t size = varint();
      // Checking against the remaining length, not pos_ + size, keeps a huge declared size from
      // wrapping around.
      if (size > data_.size() - pos_) {
        throw std::runtime_error("length-delimited field past the end");
      }
      field.bytes = data_.subspan(pos_, static_cast<std::size_t>(size));
      pos_ += static_cast<std::size_t>(size);
      return true;
    }
    default:
      throw std::runtime_error("unsupported wire type " + std::to_string(field.wireType));
  }
}

void ProtobufReader::appendVarints(const ProtobufField& field, std::vector<std::int64_t>& out) {
  if (field.wireType == 0) {
    out.push_back(static_cast<std::int64_t>(field.value));
    return;
  }
  if (field.wireType != 2) {
    throw std::runtime_error("expected varints");
  }
  ProtobufReader packed(field.bytes);
  // A packed payload is consecutive varints up to the end of the slice. A truncated last varint
  // throws.
  while (packed.pos_ < packed.data_.size()) {
    out.push_back(static_cast<std::int64_t>(packed.varint()));
  }
}

}  // namespace modelruntime
