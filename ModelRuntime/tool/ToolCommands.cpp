/*
 * Runs the model-runtime command line as a function of an argument list and two streams. runTool
 * picks the command from the first argument: describe prints a loaded model's description, compile
 * prints what compileModelPackage returns, and predict collects its flags into PredictOptions
 * before predict loads each input, fills missing states with zeros, runs the model the requested
 * number of times and then prints or writes each output. Any std::exception thrown on the way is
 * caught in runTool and reported on err with status 1, while malformed command lines return 2 with
 * the usage text.
 */
#include "ModelRuntime/tool/ToolCommands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <ostream>
#include <sstream>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/ModelPackageCompiler.h"
#include "ModelRuntime/tool/ArrayFiles.h"

namespace modelruntime {

namespace {

constexpr const char* kUsage =
    "usage: model-runtime describe MODEL.mlmodelc\n"
    "       model-runtime compile PACKAGE.mlpackage OUTPUT_DIR\n"
    "       model-runtime predict MODEL.mlmodelc --input NAME=FILE[:D0xD1x...] ...\n"
    "                     [--output-dir DIR] [--raw] [--repeat N] [--threads N] [--function F]\n"
    "Without --output-dir, predict prints each output's first values and writes no file.\n";

// Values shown per output when no output folder is given.
constexpr std::int64_t kShownValues = 8;

// Joins sizes with " x " and prints a negative size as "?", so {2, -1} reads "2 x ?"; an empty
// shape reads "scalar".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    text += (k ? " x " : "") + (shape[k] < 0 ? std::string("?") : std::to_string(shape[k]));
  }
  return text.empty() ? "scalar" : text;
}

// One line per feature: name, element type, shape, then the flexibility text only when
// shapeFlexibilityText returns something, and "(optional)" for optional features.
void describeFeatures(const std::string& title, const std::vector<FeatureDescription>& features,
                      std::ostream& out) {
  out << title << ":\n";
  for (const FeatureDescription& f : features) {
    const std::string flexible = shapeFlexibilityText(f);
    out << "  " << f.name << ": " << elementTypeName(f.type) << " " << shapeText(f.shape)
        << (flexible.empty() ? "" : " (flexible: " + flexible + ")")
        << (f.isOptional ? " (optional)" : "") << "\n";
  }
}

// Loading errors propagate to runTool; the states and metadata sections appear only when
// non-empty, so a model without them shows just the function, inputs and outputs.
int describe(const std::string& path, std::ostream& out) {
  const auto model = Model::load(path);
  const ModelDescription& d = model->description();
  out << "function: " << d.functionName << "\n";
  describeFeatures("inputs", d.inputs, out);
  describeFeatures("outputs", d.outputs, out);
  if (!d.states.empty()) {
    describeFeatures("states", d.states, out);
  }
  if (!d.metadata.empty()) {
    out << "metadata:\n";
    for (const auto& [key, value] : d.metadata) {
      out << "  " << key << ": " << value << "\n";
    }
  }
  return 0;
}

// A whole non-negative decimal number; `what` names it in the error.
std::int64_t parseCount(const std::string& text, const std::string& what) {
  std::int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars refuses empty text, a leading '+' and values beyond int64; a leading '-' parses but
  // fails the value < 0 test, so "" and "-2" end in the same error, and the end check refuses
  // trailing text such as "3k".
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"bad " + what + " '" + text + "'"});
  }
  return value;
}

std::vector<std::int64_t> parseShape(const std::string& text) {
  std::vector<std::int64_t> shape;
  std::size_t start = 0;
  // Runs while start <= size so the piece after the last 'x' is parsed too: "2x3" yields 2, then
  // 3, and stops at start 4, while "2xx3", "2x" or "" produce an empty piece that parseCount
  // refuses.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('x', start), text.size());
    shape.push_back(parseCount(text.substr(start, end - start), "shape '" + text + "', size"));
    start = end + 1;
  }
  return shape;
}

// "[v0, v1, ...]": the first values of an array, "..." when there are more.
std::string leadingValues(const MultiArray& array) {
  std::ostringstream text;
  // With 10 values only 8 are printed and ", ...]" closes the list; Int32 arrays print as
  // integers, every other type through floatAt.
  const std::int64_t shown = std::min(array.count(), kShownValues);
  text << "[";
  for (std::int64_t k = 0; k < shown; ++k) {
    text << (k ? ", " : "");
    array.elementType() == ElementType::Int32 ? text << array.intAt(k) : text << array.floatAt(k);
  }
  text << (array.count() > shown ? ", ...]" : "]");
  return text.str();
}

struct PredictOptions {
  std::string model;
  std::vector<std::string> inputs;
  std::string outputDir;  // empty: print a summary of each output instead of files
  bool raw = false;
  int repeat = 1;
  // Passed to Model::load; carries the --threads and --function settings.
  ModelConfiguration configuration;
};

// Splits NAME=FILE at the first '=', stores NAME in name for the caller and returns the array read
// from FILE.
MultiArray loadInput(const Model& model, const std::string& argument, std::string& name) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"--input needs NAME=FILE, got '" + argument + "'"});
  }
  name = argument.substr(0, equals);
  std::string file = argument.substr(equals + 1);
  // A .npy file carries its own shape and type, so no model lookup happens; the name must be
  // longer than the suffix itself.
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".npy") == 0) {
    return readNpy(file);
  }
  std::vector<std::int64_t> shape;
  // A ':' suffix is taken as a shape only when the full text is not an existing file, so a path
  // that itself contains a colon still loads; rfind splits at the last colon.
  const std::size_t colon = file.rfind(':');
  if (colon != std::string::npos && !std::filesystem::exists(file)) {
    shape = parseShape(file.substr(colon + 1));
    file = file.substr(0, colon);
  }
  const FeatureDescription* feature = nullptr;
  // Inputs and states are both searched, so a state can be given like an input; if a name occurs
  // more than once, the last match wins.
  for (const auto* list : {&model.description().inputs, &model.description().states}) {
    for (const FeatureDescription& f : *list) {
      feature = f.name == name ? &f : feature;
    }
  }
  if (!feature) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::invalidInput,
                            {"the model has no input named '" + name + "'"});
  }
  // Without a suffix the declared shape is used, so a raw file for an input declared 2 x 3 must
  // hold exactly six elements of the declared type.
  if (shape.empty()) {
    shape = feature->shape;
  }
  return readRaw(file, shape, feature->type);
}

// Builds the named inputs, then times each prediction on a steady clock; outputs keeps only the
// result of the last run.
int predict(const PredictOptions& options, std::ostream& out) {
  const auto model = Model::load(options.model, options.configuration);
  NamedArrays inputs;
  for (const std::string& argument : options.inputs) {
    std::string name;
    MultiArray array = loadInput(*model, argument, name);
    // A repeated --input with the same name replaces the earlier array.
    inputs[name] = std::move(array);
  }
  // States not given start at zeros and carry over between repeated predictions.
  for (const FeatureDescription& state : model->description().states) {
    if (!inputs.count(state.name)) {
      inputs[state.name] = MultiArray(state.shape, state.type);
    }
  }
  NamedArrays outputs;
  double totalMs = 0;
  // Starts above any real duration so the first run sets bestMs; repeat is at least 1 after
  // parsing, so the mean below never divides by zero.
  double bestMs = 1e300;
  for (int k = 0; k < options.repeat; ++k) {
    const auto start = std::chrono::steady_clock::now();
    outputs = model->predict(inputs);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    totalMs += ms;
    bestMs = std::min(bestMs, ms);
  }
  for (const auto& [name, array] : outputs) {
    if (options.outputDir.empty()) {
      out << name << ": " << elementTypeName(array.elementType()) << " " << shapeText(array.shape())
          << " = " << leadingValues(array) << "\n";
      continue;
    }
    // Called for each written output; an existing folder is left as it is.
    std::filesystem::create_directories(options.outputDir);
    const std::string path =
        (std::filesystem::path(options.outputDir) / (name + (options.raw ? ".bin" : ".npy")))
            .string();
    // --raw writes NAME.bin with no header, otherwise NAME.npy.
    options.raw ? writeRaw(path, array) : writeNpy(path, array);
    out << name << ": " << elementTypeName(array.elementType()) << " " << shapeText(array.shape())
        << " -> " << path << "\n";
  }
  // The timing line appears only when there was more than one run.
  if (options.repeat > 1) {
    out << "predictions: " << options.repeat << ", mean " << totalMs / options.repeat
        << " ms, best " << bestMs << " ms\n";
  }
  return 0;
}

}  // namespace

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // --help anywhere, even after a command or as an option's value, prints the usage and succeeds
  // before any other check.
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    out << kUsage;
    return 0;
  }
  // Every command needs at least a command word and a path; fewer arguments is bad usage.
  if (args.size() < 2) {
    err << kUsage;
    return 2;
  }
  try {
    // A describe or compile with the wrong argument count falls through to the predict check and
    // ends as bad usage.
    if (args[0] == "describe" && args.size() == 2) {
      return describe(args[1], out);
    }
    if (args[0] == "compile" && args.size() == 3) {
      out << compileModelPackage(args[1], args[2]) << "\n";
      return 0;
    }
    if (args[0] != "predict") {
      err << kUsage;
      return 2;
    }
    PredictOptions options;
    options.model = args[1];
    for (std::size_t k = 2; k < args.size(); ++k) {
      const std::string& a = args[k];
      // An option that needs a value but is the last argument falls to the unknown-option branch.
      const bool hasValue = k + 1 < args.size();
      if (a == "--raw") {
        options.raw = true;
      } else if (a == "--input" && hasValue) {
        options.inputs.push_back(args[++k]);
      } else if (a == "--output-dir" && hasValue) {
        options.outputDir = args[++k];
      } else if (a == "--repeat" && hasValue) {
        // Zero becomes one run and counts above the int range are held at its maximum.
        options.repeat = static_cast<int>(std::clamp<std::int64_t>(
            parseCount(args[++k], "--repeat count"), 1, std::numeric_limits<int>::max()));
      } else if (a == "--threads" && hasValue) {
        // Capped at 1024 threads; zero passes through unchanged.
        options.configuration.threadCount = static_cast<int>(
            std::min<std::int64_t>(parseCount(args[++k], "--threads count"), 1024));
      } else if (a == "--function" && hasValue) {
        options.configuration.functionName = args[++k];
      } else {
        err << "unknown option '" << a << "'\n" << kUsage;
        return 2;
      }
    }
    return predict(options, out);
  } catch (const std::exception& error) {
    err << "model-runtime: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace modelruntime
