/*
 * Reads and writes MultiArray contents as .npy files or as headerless raw bytes. readNpy takes the
 * whole file into memory, checks the magic and version, and finds the element type, order and
 * shape as text in the header dictionary. fromBytes then demands exactly enough data bytes and
 * copies them. Writing first makes a dense copy of the array, so strided arrays come out in C
 * order. writeNpy puts a version 1.0 header, padded to a 64-byte boundary, in front of those
 * bytes.
 */
#include "ModelRuntime/tool/ArrayFiles.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput, {path + ": " + problem});
}

// The quoted value after 'key': in a .npy header dictionary, or empty.
std::string quotedValue(const std::string& header, const std::string& key) {
  // For "{'descr': '<f4', ..." this finds the colon after the key, then the quoted text after it,
  // giving <f4.
  const std::size_t at = header.find("'" + key + "'");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t open = header.find('\'', header.find(':', at));
  const std::size_t close = open == std::string::npos ? open : header.find('\'', open + 1);
  return close == std::string::npos ? std::string() : header.substr(open + 1, close - open - 1);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(path, "cannot read the file");
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian type codes; the final return serves values the switch does not name.
const char* descrOf(ElementType type) {
  switch (type) {
    case ElementType::Float32:
      return "<f4";
    case ElementType::Float16:
      return "<f2";
    case ElementType::Int32:
      return "<i4";
  }
  return "<f4";
}

// A dense copy of `array` (strides walked), as raw bytes.
std::string denseBytes(const MultiArray& array) {
  // Ints go through intAt; both float types go through toFloats and assignFloats into an array of
  // the same element type.
  MultiArray dense(array.shape(), array.elementType());
  if (array.elementType() == ElementType::Int32) {
    std::vector<std::int32_t> values(static_cast<std::size_t>(array.count()));
    for (std::int64_t k = 0; k < array.count(); ++k) {
      values[k] = array.intAt(k);
    }
    dense.assignInts(values);
  } else {
    dense.assignFloats(array.toFloats());
  }
  return std::string(static_cast<const char*>(dense.data()),
                     static_cast<std::size_t>(dense.count()) * elementSize(dense.elementType()));
}

MultiArray fromBytes(const std::string& path, const std::string& bytes, std::size_t offset,
                     const std::vector<std::int64_t>& shape, ElementType type) {
  MultiArray array(shape, type);
  const std::size_t size = static_cast<std::size_t>(array.count()) * elementSize(type);
  // Trailing or missing bytes both fail, so the file must match the shape and type exactly.
  if (bytes.size() - offset != size) {
    fail(path, "holds " + std::to_string(bytes.size() - offset) + " data bytes but " +
                   std::to_string(size) + " are needed");
  }
  if (size > 0) {
    std::memcpy(array.data(), bytes.data() + offset, size);
  }
  return array;
}

}  // namespace

MultiArray readNpy(const std::string& path) {
  const std::string bytes = readAll(path);
  // Ten bytes is the least possible header: six magic bytes, two version bytes and at least two
  // length bytes.
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) {
    fail(path, "not a .npy file");
  }
  const int major = static_cast<unsigned char>(bytes[6]);
  // Major version 1 stores the header length in 2 bytes; any other version uses 4.
  const std::size_t lengthBytes = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + lengthBytes) {
    fail(path, "truncated header");
  }
  std::size_t headerLength = 0;
  for (std::size_t k = 0; k < lengthBytes; ++k) {
    // Little-endian: bytes 0x76 0x00 give a header of 118 bytes.
    headerLength |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[8 + k])) << (8 * k);
  }
  const std::size_t dataOffset = 8 + lengthBytes + headerLength;
  if (dataOffset > bytes.size()) {
    fail(path, "truncated header");
  }
  const std::string header = bytes.substr(8 + lengthBytes, headerLength);
  const std::string descr = quotedValue(header, "descr");
  ElementType type = ElementType::Float32;
  // Only little-endian or unmarked codes are accepted, so big-endian data is rejected.
  if (descr == "<f4" || descr == "=f4" || descr == "f4") {
    type = ElementType::Float32;
  } else if (descr == "<f2" || descr == "=f2" || descr == "f2") {
    type = ElementType::Float16;
  } else if (descr == "<i4" || descr == "=i4" || descr == "i4") {
    type = ElementType::Int32;
  } else {
    fail(path, "unsupported element type '" + descr + "'");
  }
  const std::size_t fortran = header.find("'fortran_order'");
  if (fortran == std::string::npos ||
      header.compare(header.find(':', fortran) + 1, 6, " False") != 0) {
    fail(path, "only C-order arrays are supported");
  }
  const std::size_t shapeKey = header.find("'shape'");
  const std::size_t open = header.find('(', shapeKey);
  const std::size_t close = header.find(')', open);
  if (shapeKey == std::string::npos || open == std::string::npos || close == std::string::npos) {
    fail(path, "no shape in the header");
  }
  std::vector<std::int64_t> shape;
  std::int64_t value = -1;
  // Digits build a number; any other character ends it. -1 marks no number in progress, and the
  // loop runs through ')' so the last one is kept: "(2, 3)" gives [2,3], and "()" gives a scalar.
  for (std::size_t k = open + 1; k <= close; ++k) {
    const char c = header[k];
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      // Each dimension is capped at 2^40.
      if (value > (std::int64_t{1} << 40)) {
        fail(path, "dimension too large");
      }
    } else if (value >= 0) {
      shape.push_back(value);
      value = -1;
    }
  }
  return fromBytes(path, bytes, dataOffset, shape, type);
}

// No header, so the caller supplies the shape and type.
MultiArray readRaw(const std::string& path, const std::vector<std::int64_t>& shape,
                   ElementType type) {
  return fromBytes(path, readAll(path), 0, shape, type);
}

void writeNpy(const std::string& path, const MultiArray& array) {
  std::string shape = "(";
  // A 1-D shape is written as "(3,)", and higher ranks as "(2, 3, )"; readNpy parses both.
  for (std::int64_t d : array.shape()) {
    shape += std::to_string(d) + ",";
    if (array.shape().size() > 1) {
      shape += " ";
    }
  }
  shape += ")";
  std::string header = std::string("{'descr': '") + descrOf(array.elementType()) +
                       "', 'fortran_order': False, 'shape': " + shape + ", }";
  // The 10 covers the magic and the two length bytes, and the 1 covers the newline. A 50-character
  // dictionary is padded to 53, so the data starts at byte 64.
  while ((10 + header.size() + 1) % 64 != 0) {
    header += ' ';
  }
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  const char magic[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.write(magic, 8);
  // The length goes in two little-endian bytes, as version 1.0 expects.
  const char length[2] = {static_cast<char>(header.size() & 0xff),
                          static_cast<char>(header.size() >> 8)};
  out.write(length, 2);
  out << header << denseBytes(array);
  if (!out) {
    fail(path, "cannot write the file");
  }
}

// Only the dense data bytes are written, so reading them back needs the shape and type from
// elsewhere.
void writeRaw(const std::string& path, const MultiArray& array) {
  std::ofstream out(path, std::ios::binary);
  out << denseBytes(array);
  if (!out) {
    fail(path, "cannot write the file");
  }
}

}  // namespace modelruntime
