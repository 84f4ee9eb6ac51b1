#pragma once
// A thin layer over the model-folder writer for the demonstration networks: fresh value names,
// typed constants and one call per operation that returns the name of its result. Not
// thread-safe.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"

namespace mervane::demo {

using Shape = std::vector<std::int64_t>;

class NetworkBuilder {
 public:
  using Arg = modelruntime::ModelFolderWriter::Arg;

  NetworkBuilder();

  modelruntime::ModelFolderWriter& writer() { return w_; }

  void input(const std::string& name, const std::string& dtype, const Shape& shape);
  std::string ints(const Shape& values);      // an int32 vector
  std::string intScalar(std::int64_t value);  // an int32 scalar
  std::string boolean(bool value);
  std::string scalar(float value);  // an fp32 scalar
  std::string floats(const Shape& shape, const std::vector<float>& values);
  std::string text(const std::string& value);

  // One operation with one fp32 (or `dtype`) result of `shape`; returns the result's name, or
  // `name` when given (which is how outputs get their names).
  std::string op(const std::string& type, const Shape& shape, const std::vector<Arg>& args,
                 const std::string& name = {}, const std::string& dtype = "fp32");

  // Common shapes of operations.
  std::string binary(const std::string& type, const std::string& x, const std::string& y,
                     const Shape& shape, const std::string& name = {});
  std::string unary(const std::string& type, const std::string& x, const Shape& shape,
                    const std::string& name = {});
  std::string reduce(const std::string& type, const std::string& x, std::int64_t axis,
                     const Shape& shape);  // keeps the reduced axis
  std::string reshape(const std::string& x, const Shape& shape, const std::string& name = {});
  std::string transpose(const std::string& x, const Shape& perm, const Shape& shape);
  // x[begin:end] per axis; an end of -1 reaches the end of its axis.
  std::string slice(const std::string& x, const Shape& begin, const Shape& end, const Shape& shape);
  std::string concat(const std::vector<std::string>& values, std::int64_t axis, const Shape& shape,
                     const std::string& name = {});
  std::string matmul(const std::string& x, const std::string& y, const Shape& shape);
  // Average over windows of `kernel` along the last axis of x [batch, channels, length], padded
  // by `pad` on each side (padding left out of the averages).
  std::string averagePool(const std::string& x, std::int64_t kernel, std::int64_t stride,
                          std::int64_t pad, const Shape& shape);
  // 1 / (1 + exp(-slope (x - at)))
  std::string step(const std::string& x, float at, float slope, const Shape& shape);

  void output(const std::string& name) { w_.output(name); }
  void metadata(const std::string& key, const std::string& value) { w_.userMetadata(key, value); }
  // Writes the folder with the compiled layout the model cache accepts (coremldata.bin).
  void write(const std::filesystem::path& folder) const;

 private:
  std::string fresh(const std::string& stem);

  modelruntime::ModelFolderWriter w_;
  int counter_ = 0;
};

}  // namespace mervane::demo
