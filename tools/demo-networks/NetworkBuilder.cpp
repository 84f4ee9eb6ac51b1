/*
 * Builds a network as a sequence of named inputs, constants and operations on a ModelFolderWriter.
 * Every helper returns the name of the value it adds, and later helpers take those names as
 * arguments, so a graph is built by nesting calls. Constants get generated names from a single
 * counter. write compiles whatever has been added so far into a folder.
 */
#include "tools/demo-networks/NetworkBuilder.h"

#include <fstream>

namespace mervane::demo {

// The writer's text version and target stay fixed for every network this builder produces.
NetworkBuilder::NetworkBuilder()
    : w_(modelruntime::ModelFolderWriter::TextVersion::v1_3, "ios17") {}

// The counter is shared by every stem, so generated names never repeat. For example, fresh("c")
// with the counter at 4 returns "c_4" and leaves the counter at 5.
std::string NetworkBuilder::fresh(const std::string& stem) {
  return stem + "_" + std::to_string(counter_++);
}

void NetworkBuilder::input(const std::string& name, const std::string& dtype, const Shape& shape) {
  w_.input(name, dtype, shape);
}

// A 1-D int32 constant whose single dimension is the number of values; {2, 3} gives shape {2}.
std::string NetworkBuilder::ints(const Shape& values) {
  return w_.constantInts(fresh("i"), "int32", {static_cast<std::int64_t>(values.size())}, values);
}

// An empty shape makes the constant rank 0.
std::string NetworkBuilder::intScalar(std::int64_t value) {
  return w_.constantInts(fresh("n"), "int32", {}, {value});
}

std::string NetworkBuilder::boolean(bool value) {
  // Booleans go through the integer constant path, stored as 1 or 0.
  return w_.constantInts(fresh("b"), "bool", {}, {value ? 1 : 0});
}

std::string NetworkBuilder::scalar(float value) {
  return w_.constant(fresh("s"), "fp32", {}, {value});
}

std::string NetworkBuilder::floats(const Shape& shape, const std::vector<float>& values) {
  return w_.constant(fresh("c"), "fp32", shape, values);
}

std::string NetworkBuilder::text(const std::string& value) {
  return w_.constantString(fresh("t"), value);
}

std::string NetworkBuilder::op(const std::string& type, const Shape& shape,
                               const std::vector<Arg>& args, const std::string& name,
                               const std::string& dtype) {
  // An empty name falls back to a generated one based on the op type, such as "sigmoid_7".
  const std::string result = name.empty() ? fresh(type) : name;
  w_.op(type, {{result, dtype, shape}}, args);
  return result;
}

std::string NetworkBuilder::binary(const std::string& type, const std::string& x,
                                   const std::string& y, const Shape& shape,
                                   const std::string& name) {
  return op(type, shape, {{"x", x}, {"y", y}}, name);
}

std::string NetworkBuilder::unary(const std::string& type, const std::string& x, const Shape& shape,
                                  const std::string& name) {
  return op(type, shape, {{"x", x}}, name);
}

std::string NetworkBuilder::reduce(const std::string& type, const std::string& x, std::int64_t axis,
                                   const Shape& shape) {
  // keep_dims is true, so the reduced axis remains with size 1, and the shape passed in must
  // include it.
  return op(type, shape, {{"x", x}, {"axes", ints({axis})}, {"keep_dims", boolean(true)}});
}

std::string NetworkBuilder::reshape(const std::string& x, const Shape& shape,
                                    const std::string& name) {
  // The target shape serves both as the declared output shape and as the shape constant.
  return op("reshape", shape, {{"x", x}, {"shape", ints(shape)}}, name);
}

std::string NetworkBuilder::transpose(const std::string& x, const Shape& perm, const Shape& shape) {
  return op("transpose", shape, {{"x", x}, {"perm", ints(perm)}});
}

std::string NetworkBuilder::slice(const std::string& x, const Shape& begin, const Shape& end,
                                  const Shape& shape) {
  // Any negative end means "to the end of that axis": its end becomes 0 and its mask bit is set.
  // For example, end {-1, 3} gives ends {0, 3} and mask {1, 0}.
  Shape ends, toEnd;
  for (const std::int64_t e : end) {
    ends.push_back(e < 0 ? 0 : e);
    toEnd.push_back(e < 0 ? 1 : 0);
  }
  const auto mask =
      w_.constantInts(fresh("m"), "bool", {static_cast<std::int64_t>(toEnd.size())}, toEnd);
  return op("slice_by_index", shape,
            {{"x", x}, {"begin", ints(begin)}, {"end", ints(ends)}, {"end_mask", mask}});
}

std::string NetworkBuilder::concat(const std::vector<std::string>& values, std::int64_t axis,
                                   const Shape& shape, const std::string& name) {
  // interleave is false, so the inputs are joined one after another along the axis.
  return op("concat", shape,
            {{"values", values}, {"axis", intScalar(axis)}, {"interleave", boolean(false)}}, name);
}

std::string NetworkBuilder::matmul(const std::string& x, const std::string& y, const Shape& shape) {
  return op("matmul", shape,
            {{"x", x}, {"y", y}, {"transpose_x", boolean(false)}, {"transpose_y", boolean(false)}});
}

std::string NetworkBuilder::averagePool(const std::string& x, std::int64_t kernel,
                                        std::int64_t stride, std::int64_t pad, const Shape& shape) {
  // The same padding is applied on both sides. Padded positions are left out of each average, and
  // the output size is rounded down because ceil_mode is false.
  return op("avg_pool", shape,
            {{"x", x},
             {"kernel_sizes", ints({kernel})},
             {"strides", ints({stride})},
             {"pad_type", text("custom")},
             {"pad", ints({pad, pad})},
             {"exclude_padding_from_average", boolean(true)},
             {"ceil_mode", boolean(false)}});
}

// A smooth step, sigmoid(slope * (x - at)), which is 0.5 at x = at and sharper for larger slopes.
// With at 0.5 and slope 10, x = 0.6 gives sigmoid(1), about 0.73.
std::string NetworkBuilder::step(const std::string& x, float at, float slope, const Shape& shape) {
  const auto shifted = binary("sub", x, scalar(at), shape);
  return unary("sigmoid", binary("mul", shifted, scalar(slope), shape), shape);
}

void NetworkBuilder::write(const std::filesystem::path& folder) const {
  // The folder is created first, so writeCompiled receives a directory that exists.
  std::filesystem::create_directories(folder);
  w_.writeCompiled(folder.string());
}

}  // namespace mervane::demo
