#pragma once
// Loads a compiled ML-program model folder (`.mlmodelc`: model.mil, weights/, metadata.json)
// and runs it on the CPU.
//
//   modelruntime::ModelConfiguration config;              // compute units default to `all`
//   auto model = modelruntime::Model::load("enc.mlmodelc", config);
//   modelruntime::NamedArrays inputs{{"audio", modelruntime::MultiArray({1, 16000},
//                                              modelruntime::ElementType::Float32)}};
//   modelruntime::NamedArrays outputs = model->predict(inputs);
//
// Thread-safety: a loaded model may be shared between threads; predictions on one model run one
// at a time (the model's lock), each on up to `threadCount` of the process's one set of worker
// threads, which all models share. The loaded program and its weights are immutable. Errors are
// `ModelRuntimeError`.
//
// Memory: once a model has run on inputs of some shapes, running it again on those shapes reuses
// every buffer of the program; only the returned map and the output arrays not given as backings
// are new.

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/MultiArray.h"

namespace modelruntime {

// Stored as these numbers wherever a caller keeps the choice.
enum class ComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct ModelConfiguration {
  // Everything runs on the CPU; units other than `cpuOnly` allow bf16 products (README).
  ComputeUnits computeUnits = ComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  int threadCount = 0;            // worker threads incl. the caller; 0 = all hardware threads
  std::string functionName;       // empty = the model's default function
  bool referenceKernels = false;  // plain reference versions of the heavy kernels
  // Round every fp16-typed operation result to fp16, as fp16 hardware does; by default such
  // results keep full fp32 precision.
  bool roundFloat16Results = false;
  // Bytes the values of one prediction may hold in all (inputs, intermediates, outputs; the
  // weights not counted); a prediction needing more fails instead of exhausting memory.
  std::int64_t maxPredictionBytes = std::int64_t{2} << 30;
};

struct FeatureDescription {
  std::string name;
  ElementType type = ElementType::Float32;
  std::vector<std::int64_t> shape;  // declared (default) shape; -1 where unknown
  bool isOptional = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;  // per axis; upper -1 unbounded
  // The allowed shapes; when several inputs list them, a prediction uses the same position in
  // every list.
  std::vector<std::vector<std::int64_t>> enumeratedShapes;
};

struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  // States: passed in the input map by name like inputs and updated in place by the prediction
  // (start them at zeros).
  std::vector<FeatureDescription> states;
  std::map<std::string, std::string> metadata;  // creator-defined metadata
  std::string author;
  std::string license;
  std::string version;
  std::string shortDescription;
  std::string functionName;
};

// "1 x 80 x 50...800" for a shape range (an open upper end left blank), "1 x 16000 | 1 x 32000"
// for enumerated shapes, empty for a fixed shape.
std::string shapeFlexibilityText(const FeatureDescription& feature);

using NamedArrays = std::map<std::string, MultiArray>;

class Model {
 public:
  static std::unique_ptr<Model> load(const std::string& folder,
                                     const ModelConfiguration& configuration = {});
  ~Model();

  const ModelDescription& description() const;
  const ModelConfiguration& configuration() const;

  // Runs the program. Outputs named in `outputBackings` are written into those arrays when their
  // shape and element type fit; otherwise the call throws `outputBackingRejected` before
  // writing any of them, and the caller can repeat it without backings.
  NamedArrays predict(const NamedArrays& inputs, const NamedArrays& outputBackings = {});
  // Queued on the model's own prediction thread, in call order; the caller's thread is free at
  // once. `completion` receives the outputs, or the error (with empty outputs); it runs on the
  // prediction thread. Destroying the model finishes the queued predictions first.
  using Completion = std::function<void(NamedArrays outputs, std::exception_ptr error)>;
  void predictAsync(NamedArrays inputs, Completion completion);
  std::future<NamedArrays> predictAsync(NamedArrays inputs);
  // One output map per input map, in order.
  std::vector<NamedArrays> predictBatch(const std::vector<NamedArrays>& batch);

 private:
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace modelruntime
