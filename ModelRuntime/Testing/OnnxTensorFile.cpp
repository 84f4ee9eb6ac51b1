/*
 * Reads ONNX operator test data by walking protobuf fields by number: a test model is followed to
 * its graph and first node, and a tensor file is read into its shape, data type and values. Node
 * reading collects inputs, outputs, op type and attributes, whose values land in OnnxAttribute's
 * ints, floats or text by attribute field number. Tensor reading prefers raw_data, then
 * float_data, then the integer fields, and insists that the value count equal the product of the
 * shape.
 */
#include "ModelRuntime/Testing/OnnxTensorFile.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ModelRuntime/ProtobufReader.h"

namespace modelruntime {

// Returns nullopt when the fixed install directory is absent, so callers can skip tests instead of
// failing.
std::optional<std::string> onnxTestDataRoot() {
  const std::string root = "/usr/share/libonnx-testdata/data/node";
  if (std::filesystem::is_directory(root)) {
    return root;
  }
  return std::nullopt;
}

namespace {

std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reinterprets the low 32 bits of a fixed32 field as an IEEE float.
float floatOf(const ProtobufField& field) {
  float v = 0;
  const auto bits = static_cast<std::uint32_t>(field.value);
  std::memcpy(&v, &bits, 4);
  return v;
}

// Decodes a NodeProto: field 1 is an input, 2 an output, 4 the op type and 5 an AttributeProto,
// whose own fields are 1 name, 2 f, 3 i, 4 s, 7 floats and 8 ints.
OnnxNode nodeOf(std::span<const std::byte> bytes) {
  OnnxNode node;
  ProtobufReader reader(bytes);
  ProtobufField field;
  while (reader.next(field)) {
    if (field.number == 1) {
      node.inputs.push_back(field.text());
    } else if (field.number == 2) {
      node.outputs.push_back(field.text());
    } else if (field.number == 4) {
      node.opType = field.text();
    } else if (field.number == 5) {
      ProtobufReader attribute(field.bytes);
      ProtobufField a;
      std::string name;
      OnnxAttribute value;
      while (attribute.next(a)) {
        if (a.number == 1) {
          name = a.text();
        } else if (a.number == 2) {
          value.floats.push_back(floatOf(a));
        } else if (a.number == 3 || a.number == 8) {
          ProtobufReader::appendVarints(a, value.ints);
        } else if (a.number == 4) {
          value.text = a.text();
        } else if (a.number == 7) {
          // Packed floats arrive length-delimited, four bytes per value; a trailing partial group
          // is ignored.
          for (std::size_t k = 0; a.wireType == 2 && k + 4 <= a.bytes.size(); k += 4) {
            float v;
            std::memcpy(&v, a.bytes.data() + k, 4);
            value.floats.push_back(v);
          }
          if (a.wireType == 5) {
            value.floats.push_back(floatOf(a));
          }
        }
      }
      // A repeated attribute name replaces the earlier value, and an attribute without a name
      // field is stored under the empty key.
      node.attributes[name] = value;
    }
  }
  return node;
}

}  // namespace

std::int64_t OnnxNode::intOr(const std::string& name, std::int64_t fallback) const {
  const auto it = attributes.find(name);
  return it == attributes.end() || it->second.ints.empty() ? fallback : it->second.ints[0];
}

float OnnxNode::floatOr(const std::string& name, float fallback) const {
  const auto it = attributes.find(name);
  return it == attributes.end() || it->second.floats.empty() ? fallback : it->second.floats[0];
}

// Falls back only when the attribute is absent; a present attribute of another kind yields its
// empty ints.
std::vector<std::int64_t> OnnxNode::intsOr(const std::string& name,
                                           std::vector<std::int64_t> fallback) const {
  const auto it = attributes.find(name);
  return it == attributes.end() ? fallback : it->second.ints;
}

// Field 7 of ModelProto is the graph and field 1 of GraphProto a node, so only the first node of
// the first graph is returned.
OnnxNode readOnnxNode(const std::string& modelPath) {
  const std::vector<char> raw = readBytes(modelPath);
  ProtobufReader model(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(raw.data()), raw.size()));
  ProtobufField field;
  while (model.next(field)) {
    if (field.number == 7) {
      ProtobufReader graph(field.bytes);
      ProtobufField g;
      while (graph.next(g)) {
        if (g.number == 1) {
          return nodeOf(g.bytes);
        }
      }
    }
  }
  throw std::runtime_error("no node in " + modelPath);
}

OnnxTensor readOnnxTensor(const std::string& path) {
  const std::vector<char> raw = readBytes(path);
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(raw.data()), raw.size());
  OnnxTensor tensor;
  std::vector<std::int64_t> ints;
  std::span<const std::byte> rawData;
  std::vector<double> floats;
  ProtobufReader reader(bytes);
  ProtobufField field;
  while (reader.next(field)) {
    // TensorProto fields: 1 dims, 2 data_type, 4 float_data, 5 int32_data, 7 int64_data, 9
    // raw_data; all others are skipped.
    switch (field.number) {
      case 1:
        ProtobufReader::appendVarints(field, tensor.shape);
        break;
      case 2:
        tensor.dataType = static_cast<int>(field.value);
        break;
      case 4:
        for (std::size_t k = 0; k + 4 <= field.bytes.size(); k += 4) {
          float v;
          std::memcpy(&v, field.bytes.data() + k, 4);
          floats.push_back(v);
        }
        // A fixed32 field holds one unpacked float.
        if (field.wireType == 5) {
          float v;
          std::memcpy(&v, &field.value, 4);
          floats.assign(1, v);
        }
        break;
      case 5:
      case 7:
        ProtobufReader::appendVarints(field, ints);
        break;
      case 9:
        rawData = field.bytes;
        break;
      default:
        break;
    }
  }
  // An empty shape gives a count of 1, a scalar; any zero dimension gives 0.
  std::int64_t count = 1;
  for (std::int64_t d : tensor.shape) {
    count *= d;
  }
  if (!rawData.empty()) {
    // Bytes per element: 4 for float and int32, 1 for bool, 8 otherwise, so int64 and double take
    // 8 and any other type hits the throw below once an element is read. For example float of
    // shape {2, 3} needs exactly 24 raw bytes.
    const int width = tensor.dataType == 1 || tensor.dataType == 6 ? 4
                      : tensor.dataType == 9                       ? 1
                                                                   : 8;
    if (static_cast<std::int64_t>(rawData.size()) != count * width) {
      throw std::runtime_error("raw data size mismatch in " + path);
    }
    for (std::int64_t k = 0; k < count; ++k) {
      const std::byte* p = rawData.data() + k * width;
      if (tensor.dataType == 1) {
        float v;
        std::memcpy(&v, p, 4);
        tensor.values.push_back(v);
      } else if (tensor.dataType == 6) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        tensor.values.push_back(v);
      } else if (tensor.dataType == 7) {
        std::int64_t v;
        std::memcpy(&v, p, 8);
        tensor.values.push_back(static_cast<double>(v));
      } else if (tensor.dataType == 9) {
        tensor.values.push_back(std::to_integer<int>(*p) ? 1 : 0);
      } else if (tensor.dataType == 11) {
        double v;
        std::memcpy(&v, p, 8);
        tensor.values.push_back(v);
      } else {
        throw std::runtime_error("unsupported tensor type in " + path);
      }
    }
  } else if (!floats.empty()) {
    tensor.values = floats;
  } else {
    tensor.values.assign(ints.begin(), ints.end());
  }
  if (static_cast<std::int64_t>(tensor.values.size()) != count) {
    throw std::runtime_error("value count mismatch in " + path);
  }
  return tensor;
}

}  // namespace modelruntime
