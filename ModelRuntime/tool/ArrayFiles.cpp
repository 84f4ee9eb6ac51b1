#include "ModelRuntime/tool/ArrayFiles.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput, {path + ": " + problem});
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(path, "cannot read the file");
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) {
    fail(path, "not a .npy file");
  }
  const int major = static_cast<unsigned char>(bytes[6]);
  const std::size_t lengthBytes = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + lengthBytes) {
    fail(path, "truncated header");
  }
  std::size_t headerLength = 0;
  for (std::size_t k = 0; k < lengthBytes; ++k) {
    headerLength |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[8 + k])) << (8 * k);
  }
  const std::size_t dataOffset = 8 + lengthBytes + headerLength;
  if (dataOffset > bytes.size()) {
    fail(path, "truncated header");
  }
  const std::string header = bytes.substr(8 + lengthBytes, headerLength);
  std::smatch match;
  if (!std::regex_search(header, match, std::regex("'descr':\\s*'([<|=]?[a-z]\\d)'"))) {
    fail(path, "no element type in the header");
  }
  const std::string descr = match[1];
  ElementType type = ElementType::Float32;
  if (descr == "<f4" || descr == "=f4" || descr == "f4") {
    type = ElementType::Float32;
  } else if (descr == "<f2" || descr == "=f2" || descr == "f2") {
    type = ElementType::Float16;
  } else if (descr == "<i4" || descr == "=i4" || descr == "i4") {
    type = ElementType::Int32;
  } else {
    fail(path, "unsupported element type " + descr);
  }
  if (std::regex_search(header, std::regex("'fortran_order':\\s*True"))) {
    fail(path, "Fortran order is not supported");
  }
  if (!std::regex_search(header, match, std::regex("'shape':\\s*\\(([^)]*)\\)"))) {
    fail(path, "no shape in the header");
  }
  std::vector<std::int64_t> shape;
  const std::string dims = match[1];
  const std::regex number("\\d+");
  for (std::sregex_iterator it(dims.begin(), dims.end(), number), end; it != end; ++it) {
    shape.push_back(std::stoll(it->str()));
  }
  return fromBytes(path, bytes, dataOffset, shape, type);
}

MultiArray readRaw(const std::string& path, const std::vector<std::int64_t>& shape,
                   ElementType type) {
  return fromBytes(path, readAll(path), 0, shape, type);
}

void writeNpy(const std::string& path, const MultiArray& array) {
  std::string shape = "(";
  for (std::int64_t d : array.shape()) {
    shape += std::to_string(d) + ",";
    if (array.shape().size() > 1) {
      shape += " ";
    }
  }
  shape += ")";
  std::string header = std::string("{'descr': '") + descrOf(array.elementType()) +
                       "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) {
    header += ' ';
  }
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  const char magic[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.write(magic, 8);
  const char length[2] = {static_cast<char>(header.size() & 0xff),
                          static_cast<char>(header.size() >> 8)};
  out.write(length, 2);
  out << header << denseBytes(array);
  if (!out) {
    fail(path, "cannot write the file");
  }
}

void writeRaw(const std::string& path, const MultiArray& array) {
  std::ofstream out(path, std::ios::binary);
  out << denseBytes(array);
  if (!out) {
    fail(path, "cannot write the file");
  }
}

}  // namespace modelruntime
