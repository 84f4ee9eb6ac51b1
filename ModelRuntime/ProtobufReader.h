#pragma once
// A minimal reader of the protobuf wire format: walks the fields of one message, bounds-checked;
// nested messages are read by constructing a reader over a field's bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace modelruntime {

struct ProtobufField {
  std::uint32_t number = 0;
  int wireType = 0;                  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  std::uint64_t value = 0;           // varint, fixed32 or fixed64 payload
  std::span<const std::byte> bytes;  // length-delimited payload

  std::string text() const {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

class ProtobufReader {
 public:
  explicit ProtobufReader(std::span<const std::byte> data) : data_(data) {}

  // Reads the next field; false at the end. Throws std::runtime_error on malformed data.
  bool next(ProtobufField& field);

  // Reads packed or single varints / fixed values of a repeated field.
  static void appendVarints(const ProtobufField& field, std::vector<std::int64_t>& out);

 private:
  std::uint64_t varint();

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

}  // namespace modelruntime
