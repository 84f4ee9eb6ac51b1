#pragma once
// Reads the reference tensors of the ONNX test data (`input_N.pb`, `output_N.pb`, serialized
// TensorProto messages) into shape and values, for operator tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace modelruntime {

struct OnnxTensor {
  std::vector<std::int64_t> shape;
  std::vector<double> values;
  int dataType = 0;  // 1 float, 6 int32, 7 int64, 9 bool, 11 double
};

struct OnnxAttribute {
  std::vector<std::int64_t> ints;  // i or ints
  std::vector<float> floats;       // f or floats
  std::string text;                // s
};

// The first node of a test model: its inputs and outputs (empty names for skipped optional
// ones) and attributes.
struct OnnxNode {
  std::string opType;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::map<std::string, OnnxAttribute> attributes;

  std::int64_t intOr(const std::string& name, std::int64_t fallback) const;
  float floatOr(const std::string& name, float fallback) const;
  std::vector<std::int64_t> intsOr(const std::string& name,
                                   std::vector<std::int64_t> fallback) const;
};

OnnxNode readOnnxNode(const std::string& modelPath);

// The root of the installed ONNX test data, when present.
std::optional<std::string> onnxTestDataRoot();
// Throws std::runtime_error on unreadable or unsupported files.
OnnxTensor readOnnxTensor(const std::string& path);

}  // namespace modelruntime
