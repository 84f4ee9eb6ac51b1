#pragma once
// What every operator kernel shares: typed attributes parsed once at load, the load-time view of
// an operation (`NodeBuilder`), the execution context, and the one kernel signature. Kernels
// receive their declared inputs in the order the parser declared them (absent optional inputs
// are null) and size their outputs themselves.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ModelRuntime/ProgramText.h"
#include "ModelRuntime/Tensor.h"
#include "ModelRuntime/ThreadPool.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

struct Attributes {
  virtual ~Attributes() = default;
};

struct ExecContext {
  ThreadPool& pool;
  // Scratch memory kept across runs; a kernel resizes it and never keeps pointers into it.
  std::vector<float>& scratch;
  std::vector<std::int64_t>& indexScratch;
  // Run the plain reference versions of heavy kernels.
  bool reference = false;
  // What dense products (linear, matmul, convolution) may compute in.
  ProductPrecision precision = ProductPrecision::fp32;
};

using KernelInputs = std::span<const Tensor* const>;
using KernelOutputs = std::span<Tensor* const>;
using KernelFn = void (*)(KernelInputs, const Attributes&, KernelOutputs, ExecContext&);

// The parameters of one operation at load time. Parameters are its arguments and its attributes
// other than `name`; an argument wins over an attribute of the same name.
class NodeBuilder {
 public:
  struct Param {
    std::vector<int> values;  // value ids (several for a tuple binding)
    bool isTuple = false;
  };
  struct Source {
    std::function<const Tensor*(int)> constant;  // null when the value is computed at run time
    std::function<const TypeSpec&(int)> type;
  };

  NodeBuilder(const Operation& op, std::map<std::string, Param> params, Source source,
              int opsetVersion, std::string fileName,
              ProductPrecision precision = ProductPrecision::fp32);

  const std::string& opType() const { return op_.type; }
  int opsetVersion() const { return opset_; }
  ProductPrecision precision() const { return precision_; }
  std::size_t outputCount() const { return op_.outputs.size(); }
  const TypeSpec& outputType(std::size_t index) const { return op_.outputs.at(index).type; }

  bool has(std::string_view name) const;
  // Declares a tensor input for the kernel; an absent optional one becomes a null input.
  void input(std::string_view name, bool required = true);
  // Declares an input slot the kernel does not read at run time: it took the constant at load.
  // The plan keeps no copy of a constant no step reads.
  void omitInput(std::string_view name);
  // Declares every item of a tuple parameter as inputs; returns how many.
  std::size_t variadicInput(std::string_view name);
  // Declared type of a parameter's value.
  const TypeSpec& typeOf(std::string_view name) const;

  // Constant parameters; throw a load error naming the parameter when absent or not constant.
  const Tensor& constant(std::string_view name) const;
  const Tensor* constantOrNull(std::string_view name) const;
  // The constant float weight of `rank` dimensions that an fp32 plan packs at load for the packed
  // product on this CPU; null when the plan keeps it as an input instead.
  const Tensor* packableWeight(std::string_view name, std::size_t rank) const;
  std::int64_t intParam(std::string_view name, std::optional<std::int64_t> fallback = {}) const;
  float floatParam(std::string_view name, std::optional<float> fallback = {}) const;
  bool boolParam(std::string_view name, std::optional<bool> fallback = {}) const;
  std::string stringParam(std::string_view name, std::optional<std::string> fallback = {}) const;
  std::vector<std::int64_t> intsParam(std::string_view name,
                                      std::optional<std::vector<std::int64_t>> fallback = {}) const;

  // The constant items of a tuple parameter, in order; a load error names any that is not one.
  // Numeric scalars only, unless `allowStrings`.
  std::vector<const Tensor*> tupleConstants(std::string_view name, bool allowStrings = false) const;
  // A constant bool list; empty when absent.
  std::vector<bool> boolsParam(std::string_view name) const;

  [[noreturn]] void fail(const std::string& problem) const;

  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& omittedInputs() const { return omitted_; }

 private:
  const Param* find(std::string_view name) const;

  const Operation& op_;
  std::map<std::string, Param> params_;
  Source source_;
  int opset_;
  std::string fileName_;
  ProductPrecision precision_;
  std::vector<int> inputs_;
  std::vector<int> omitted_;
};

using ParseFn = std::unique_ptr<Attributes> (*)(NodeBuilder&);

struct OperatorEntry {
  std::string_view name;
  ParseFn parse;
  KernelFn run;
};

// Attribute-free operators use this parser result.
struct NoAttributes : Attributes {};

// Raises a prediction error for the running kernel.
[[noreturn]] void kernelFail(std::string_view opType, const std::string& problem);

// Normalises a possibly negative axis against `rank`; throws when out of range.
std::int64_t normalizeAxis(std::int64_t axis, std::int64_t rank);

}  // namespace modelruntime
