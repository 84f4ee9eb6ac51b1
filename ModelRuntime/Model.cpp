/*
 * Loads a model folder into a plan and an executor, then runs predictions on it. load parses
 * model.mil, reads metadata.json, picks a function and builds the plan and executor. It then
 * merges the metadata's feature descriptions with what the program declares. predict, under the
 * model mutex, checks and binds inputs, runs the executor, copies the outputs into arrays and
 * writes updated state back into the caller's arrays. predictAsync queues calls to predict, and
 * the destructor finishes that queue before the model goes.
 */
#include "ModelRuntime/Model.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelMetadata.h"
#include "ModelRuntime/Plan.h"
#include "ModelRuntime/PrecisionPolicy.h"
#include "ModelRuntime/PredictionQueue.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

namespace {

// Every integer and boolean type is exposed as Int32. Every other type except Fp16 is exposed as
// Float32.
ElementType elementTypeOf(DType type) {
  switch (type) {
    case DType::Fp16:
      return ElementType::Float16;
    case DType::Int32:
    case DType::Int16:
    case DType::Int8:
    case DType::UInt8:
    case DType::UInt16:
    case DType::Bool:
      return ElementType::Int32;
    default:
      return ElementType::Float32;
  }
}

FeatureDescription featureOf(const std::string& name, const TypeSpec& type) {
  FeatureDescription f;
  f.name = name;
  f.type = elementTypeOf(type.dtype);
  f.shape.assign(type.dims.begin(), type.dims.end());
  return f;
}

const FeatureDescription* findFeature(const std::vector<FeatureDescription>& list,
                                      const std::string& name) {
  for (const FeatureDescription& f : list) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// The schema leaves out shapes known only after evaluation and those of image features; the
// program declares them.
void addDeclaredFeature(std::vector<FeatureDescription>& list, FeatureDescription declared) {
  // A feature already known from the schema keeps its description, and only an empty shape is
  // filled from the program. Unknown features are appended.
  const auto f = std::find_if(list.begin(), list.end(), [&](const FeatureDescription& known) {
    return known.name == declared.name;
  });
  if (f == list.end()) {
    list.push_back(std::move(declared));
  } else if (f->shape.empty()) {
    f->shape = std::move(declared.shape);
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed, {path, 0, "cannot read the file"});
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The mutex serialises predict calls, which share the executor's buffers. queue runs the
// asynchronous predictions.
struct Model::Impl {
  ModelConfiguration configuration;
  ModelDescription description;
  OperatorRegistry registry = initOperatorRegistry();
  std::unique_ptr<ThreadPool> pool;
  Plan plan;
  std::unique_ptr<Executor> executor;
  std::mutex mutex;
  PredictionQueue queue;

  void checkFlexibleShapes(const NamedArrays& inputs) const;
  void bindInput(const PlannedInput& input, const MultiArray* array);
  NamedArrays collectOutputs(const NamedArrays& backings) const;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() {
  // Queued predictions still use the model.
  impl_->queue.finish();
}

std::unique_ptr<Model> Model::load(const std::string& folder,
                                   const ModelConfiguration& configuration) {
  auto impl = std::make_unique<Impl>();
  impl->configuration = configuration;
  if (!std::filesystem::is_directory(folder)) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed, {folder, 0, "no such model folder"});
  }
  const std::string milPath = (std::filesystem::path(folder) / "model.mil").string();
  if (!std::filesystem::is_regular_file(milPath)) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed,
                            {milPath, 0, "no ML program in the model folder"});
  }
  // The parsed text is only needed while planning.
  const Program program = parseProgram(readText(milPath), milPath);
  const ModelMetadata metadata =
      readModelMetadata((std::filesystem::path(folder) / "metadata.json").string());
  // An explicit function name wins. Otherwise a program with one function uses that function, else
  // the metadata's default, else "main".
  std::string functionName = configuration.functionName;
  if (functionName.empty()) {
    functionName = metadata.defaultFunctionName.empty() ? "main" : metadata.defaultFunctionName;
    if (program.functions.size() == 1) {
      functionName = program.functions[0].name;
    }
  }
  const Function* function = nullptr;
  // If several functions share the name, the last one is taken.
  for (const Function& f : program.functions) {
    if (f.name == functionName) {
      function = &f;
    }
  }
  if (!function) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed,
                            {milPath, 0, "no function named '" + functionName + "'"});
  }
  // The pool must exist before planning, because buildPlan and the executor both take it.
  impl->pool = std::make_unique<ThreadPool>(configuration.threadCount);
  // Products run on the runtime's workers (oneDNN at one OpenMP thread per call); OpenBLAS, which
  // other code of the process calls, stays single-threaded so that no idle OpenBLAS threads
  // spin beside those workers.
  setBlasThreads(1);
  // Reference kernels compute products in double precision whatever the units.
  const ProductPrecision precision = configuration.referenceKernels
                                         ? ProductPrecision::fp32
                                         : productPrecision(configuration.computeUnits);
  impl->plan =
      buildPlan({*function, folder, milPath}, impl->registry, *impl->pool,
                configuration.referenceKernels, configuration.roundFloat16Results, precision);
  // The executor is built from impl->plan after that has been assigned, so its step bindings point
  // into the plan the model keeps.
  impl->executor = std::make_unique<Executor>(
      impl->plan, *impl->pool, configuration.referenceKernels, configuration.roundFloat16Results,
      precision, configuration.maxPredictionBytes);

  ModelDescription& d = impl->description;
  d = metadata.description;
  // A per-function schema from metadata replaces the top-level one. When there is none and the
  // top-level schema belongs to another function, the inputs and outputs start empty.
  if (const auto schema = metadata.functions.find(functionName);
      schema != metadata.functions.end()) {
    d.inputs = schema->second.inputs;
    d.outputs = schema->second.outputs;
  } else if (!metadata.defaultFunctionName.empty() &&
             functionName != metadata.defaultFunctionName) {
    // The top-level schemas describe another function: this one is described by its program.
    d.inputs.clear();
    d.outputs.clear();
  }
  d.functionName = functionName;
  for (const Param& p : function->params) {
    // A state parameter moves from inputs to states and is described by its wrapped tensor type,
    // which is its first child.
    if (p.type.kind == TypeSpec::Kind::State) {
      d.inputs.erase(std::remove_if(d.inputs.begin(), d.inputs.end(),
                                    [&](const FeatureDescription& f) { return f.name == p.name; }),
                     d.inputs.end());
      d.states.push_back(featureOf(p.name, p.type.children.at(0)));
    } else {
      // Other parameters are added, or have their empty shapes filled, from the program's
      // declaration.
      addDeclaredFeature(d.inputs, featureOf(p.name, p.type));
    }
  }
  for (const auto& [name, id] : impl->plan.outputs) {
    addDeclaredFeature(d.outputs, featureOf(name, impl->plan.values[id].type));
  }
  for (const PlannedInput& input : impl->plan.inputs) {
    for (FeatureDescription& f : d.inputs) {
      // Inputs for which the plan has a default value are marked optional.
      if (f.name == input.name && input.defaultValue) {
        f.isOptional = true;
      }
    }
  }
  // With flexible inputs the program's dims are those of the default shapes: like the inputs,
  // every computed value may take other sizes, and keeps only its rank.
  if (std::any_of(d.inputs.begin(), d.inputs.end(), [](const FeatureDescription& f) {
        return !f.shapeRange.empty() || !f.enumeratedShapes.empty();
      })) {
    for (PlannedValue& value : impl->plan.values) {
      if (!value.constant && value.type.kind == TypeSpec::Kind::Tensor) {
        // Dims become -1 for each non-constant tensor value, so bindInput accepts any size at each
        // axis. A declared 1 x 3 x 224 x 224 becomes -1 x -1 x -1 x -1, and only the rank is still
        // checked.
        std::fill(value.type.dims.begin(), value.type.dims.end(), -1);
      }
    }
  }
  return std::unique_ptr<Model>(new Model(std::move(impl)));
}

// Each range axis prints as low...high, joined by " x ". A negative high is left blank and equal
// bounds print once. Enumerated shapes are joined by " | ". Ranges (1,1),(1,-1) give "1 x 1...".
std::string shapeFlexibilityText(const FeatureDescription& feature) {
  auto dims = [](const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      text += (k ? " x " : "") + std::to_string(shape[k]);
    }
    return text;
  };
  std::string text;
  for (std::size_t k = 0; k < feature.shapeRange.size(); ++k) {
    const auto [low, high] = feature.shapeRange[k];
    text += (k ? " x " : "") + std::to_string(low);
    if (high != low) {
      text += "..." + (high < 0 ? std::string() : std::to_string(high));
    }
  }
  for (std::size_t k = 0; k < feature.enumeratedShapes.size(); ++k) {
    text += (k ? " | " : "") + dims(feature.enumeratedShapes[k]);
  }
  return text;
}

const ModelDescription& Model::description() const {
  return impl_->description;
}
const ModelConfiguration& Model::configuration() const {
  return impl_->configuration;
}

// A flexible input must keep to the shapes the model was made for. Enumerated shapes of several
// inputs go together: all of them must be found at one common position of their lists.
void Model::Impl::checkFlexibleShapes(const NamedArrays& inputs) const {
  // common[k] stays true while every input seen so far with enumerated shapes matches its own k-th
  // entry. Say input A matches only entry 1, so common becomes [false, true]. If input B then
  // matches only entry 0, common becomes [false, false] and B is rejected.
  std::vector<bool> common;
  for (const FeatureDescription& f : description.inputs) {
    const auto it = inputs.find(f.name);
    if (it == inputs.end()) {
      continue;
    }
    const std::vector<std::int64_t>& shape = it->second.shape();
    // The rank must equal the range's length. A negative high is unbounded.
    bool fits = f.shapeRange.empty() || shape.size() == f.shapeRange.size();
    for (std::size_t k = 0; fits && k < f.shapeRange.size(); ++k) {
      const auto [low, high] = f.shapeRange[k];
      fits = shape[k] >= low && (high < 0 || shape[k] <= high);
    }
    if (!fits) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                              {"input '" + f.name + "' has shape " + shapeText(shape) +
                               " outside its range " + shapeFlexibilityText(f)});
    }
    if (f.enumeratedShapes.empty()) {
      continue;
    }
    const bool first = common.empty();
    // The first input fills new positions with true. A later, longer list fills them with false,
    // because earlier inputs had no entry there.
    common.resize(std::max(common.size(), f.enumeratedShapes.size()), first);
    bool listed = false;
    for (std::size_t k = 0; k < common.size(); ++k) {
      const bool here = k < f.enumeratedShapes.size() && f.enumeratedShapes[k] == shape;
      listed = listed || here;
      common[k] = common[k] && here;
    }
    if (!listed) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                              {"input '" + f.name + "' has shape " + shapeText(shape) +
                               ", which is not one of " + shapeFlexibilityText(f)});
    }
    if (std::find(common.begin(), common.end(), true) == common.end()) {
      throw ModelRuntimeError(
          ModelRuntimeErrorCase::invalidInput,
          {"input '" + f.name + "' has shape " + shapeText(shape) +
           ", which does not go with the enumerated shapes of the other inputs"});
    }
  }
}

void Model::Impl::bindInput(const PlannedInput& input, const MultiArray* array) {
  const TypeSpec& declared = plan.values[input.value].type;
  Tensor& tensor = executor->inputBuffer(input.value);
  const bool isFloat = isFloatType(declared.dtype);
  if (!array) {
    const FeatureDescription* f = findFeature(description.inputs, input.name);
    Shape shape(declared.dims.begin(), declared.dims.end());
    if (f && !f->shape.empty()) {
      shape.assign(f->shape.begin(), f->shape.end());
    }
    // A missing input is filled only when it is not state, has a default value and has a fully
    // known shape. The shape comes from the description when one is given, else from the declared
    // dims.
    if (input.isState || !input.defaultValue ||
        std::any_of(shape.begin(), shape.end(), [](auto d) { return d < 0; })) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                              {"missing input '" + input.name + "'"});
    }
    // resize picks float or integer storage. dtype is then set to the declared type, which may be
    // narrower, such as Fp16 or Int8.
    tensor.resize(isFloat ? DType::Fp32 : DType::Int32, shape);
    std::fill(tensor.f.begin(), tensor.f.end(), *input.defaultValue);
    std::fill(tensor.i.begin(), tensor.i.end(), static_cast<std::int32_t>(*input.defaultValue));
    tensor.dtype = declared.dtype;
    return;
  }
  const Shape& shape = array->shape();
  bool fits = shape.size() == declared.dims.size();
  for (std::size_t k = 0; fits && k < shape.size(); ++k) {
    // The rank must match exactly, and a -1 dim accepts any size.
    fits = declared.dims[k] < 0 || declared.dims[k] == shape[k];
  }
  if (!fits) {
    throw ModelRuntimeError(
        ModelRuntimeErrorCase::invalidInput,
        {"input '" + input.name + "' has shape " + shapeText(shape) + " but the model declares " +
         shapeText(Shape(declared.dims.begin(), declared.dims.end()))});
  }
  tensor.resize(isFloat ? DType::Fp32 : DType::Int32, shape);
  const std::int64_t n = array->count();
  if (isFloat) {
    // Dense Float32 arrays are copied in one pass. Anything else is read element by element
    // through floatAt.
    if (array->elementType() == ElementType::Float32 && array->isDense()) {
      const auto* raw = static_cast<const float*>(array->data());
      std::copy(raw, raw + n, tensor.f.begin());
    } else {
      for (std::int64_t k = 0; k < n; ++k) {
        tensor.f[k] = array->floatAt(k);
      }
    }
    // Fp16 inputs are rounded to binary16 values before the run.
    if (declared.dtype == DType::Fp16) {
      for (std::int64_t k = 0; k < n; ++k) {
        tensor.f[k] = roundToHalf(tensor.f[k]);
      }
    }
  } else {
    for (std::int64_t k = 0; k < n; ++k) {
      tensor.i[k] = array->intAt(k);
    }
  }
  tensor.dtype = declared.dtype;
}

NamedArrays Model::Impl::collectOutputs(const NamedArrays& backings) const {
  // Every backing is checked before any result is copied, so a rejected backing throws before
  // anything is written.
  for (const auto& entry : backings) {
    const std::string& name = entry.first;
    const MultiArray& backing = entry.second;
    const auto it = std::find_if(plan.outputs.begin(), plan.outputs.end(),
                                 [&](const auto& o) { return o.first == name; });
    if (it == plan.outputs.end()) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::outputBackingRejected,
                              {name, "the model has no such output"});
    }
    const Tensor& t = executor->value(it->second);
    const FeatureDescription* f = findFeature(description.outputs, name);
    // The shape must match the result exactly. The element type is checked only when the output
    // has a description.
    if (backing.shape() != t.shape || (f && backing.elementType() != f->type)) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::outputBackingRejected,
                              {name, "backing " + shapeText(backing.shape()) + " " +
                                         std::string(elementTypeName(backing.elementType())) +
                                         " does not fit the result " + shapeText(t.shape)});
    }
  }
  NamedArrays outputs;
  for (const auto& [name, id] : plan.outputs) {
    const Tensor& t = executor->value(id);
    const FeatureDescription* f = findFeature(description.outputs, name);
    const auto backing = backings.find(name);
    // Without a backing, a new array is made in the described type, or else in the type derived
    // from the tensor's dtype.
    MultiArray array = backing != backings.end()
                           ? backing->second
                           : MultiArray(t.shape.toVector(), f ? f->type : elementTypeOf(t.dtype));
    if (t.isFloat()) {
      array.assignFloats(t.f);
    } else {
      array.assignInts(t.i);
    }
    outputs[name] = std::move(array);
  }
  return outputs;
}

NamedArrays Model::predict(const NamedArrays& inputs, const NamedArrays& outputBackings) {
  // The lock also covers output collection, because results are read straight from the executor's
  // buffers.
  std::scoped_lock lock(impl_->mutex);
  for (const auto& entry : inputs) {
    const std::string& name = entry.first;
    // Unknown input names are rejected before anything is bound.
    const bool known = std::any_of(impl_->plan.inputs.begin(), impl_->plan.inputs.end(),
                                   [&](const PlannedInput& i) { return i.name == name; });
    if (!known) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                              {"the model has no input named '" + name + "'"});
    }
  }
  impl_->checkFlexibleShapes(inputs);
  // Every plan input is bound each time; missing ones get their default or throw.
  for (const PlannedInput& input : impl_->plan.inputs) {
    const auto it = inputs.find(input.name);
    impl_->bindInput(input, it == inputs.end() ? nullptr : &it->second);
  }
  impl_->executor->run();
  NamedArrays outputs = impl_->collectOutputs(outputBackings);
  for (const PlannedInput& input : impl_->plan.inputs) {
    // Only state inputs are written back. inputs.at cannot throw here, because bindInput already
    // rejected a missing state input.
    if (input.isState) {
      // The caller's array shares its storage with this copy.
      MultiArray state = inputs.at(input.name);
      const Tensor& updated = impl_->executor->value(input.value);
      updated.isFloat() ? state.assignFloats(updated.f) : state.assignInts(updated.i);
    }
  }
  return outputs;
}

void Model::predictAsync(NamedArrays inputs, Completion completion) {
  // The task captures this, so the model must outlive it, which the destructor's queue.finish
  // provides.
  impl_->queue.post([this, moved = std::move(inputs), done = std::move(completion)] {
    NamedArrays outputs;
    std::exception_ptr error;
    try {
      // Errors are caught, not rethrown, so the completion always runs, with empty outputs on
      // failure.
      outputs = predict(moved);
    } catch (...) {
      error = std::current_exception();
    }
    done(std::move(outputs), error);
  });
}

std::future<NamedArrays> Model::predictAsync(NamedArrays inputs) {
  auto promise = std::make_shared<std::promise<NamedArrays>>();
  std::future<NamedArrays> result = promise->get_future();
  predictAsync(std::move(inputs), [promise](NamedArrays outputs, std::exception_ptr error) {
    // The completion fulfils the shared promise with the outputs or with the captured exception.
    error ? promise->set_exception(error) : promise->set_value(std::move(outputs));
  });
  return result;
}

std::vector<NamedArrays> Model::predictBatch(const std::vector<NamedArrays>& batch) {
  std::vector<NamedArrays> results;
  results.reserve(batch.size());
  for (const NamedArrays& inputs : batch) {
    // Predictions run one after another. The first failure throws, and earlier results are
    // discarded.
    results.push_back(predict(inputs));
  }
  return results;
}

}  // namespace modelruntime
