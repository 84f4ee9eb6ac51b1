/*
 * Writes small compiled networks with the input, state and output names and shapes that
 * LSEENDInput derives from a given metadata. Their outputs are simple, predictable functions of
 * their inputs. Every state output is its input plus a fixed increment, and probs holds the model
 * frame index, each output frame's summed feature window and the valid mask, padded with zero
 * columns. Two metadata sets cover 8 kHz and 16 kHz sizes. Further helpers place such a network at
 * a hub repository path, load it, and generate seeded test audio.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDTestNetwork.h"

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDInput.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDModel.h"

namespace voxtrel::testing {

namespace {

using modelruntime::ModelFolderWriter;
namespace names = LSEENDFeatureNames;
using Shape = std::vector<std::int64_t>;

// Builds owned names from the string_view feature-name constants.
std::string name(std::string_view text) {
  return std::string(text);
}

// A state input and its output: input + increment.
void advanceState(ModelFolderWriter& w, std::string_view input, const Shape& shape,
                  float increment) {
  // The increment is a scalar constant that add broadcasts over the whole state. Naming the result
  // input + kNewStateSuffix pairs it with its input state as that state's new value.
  const std::string step = w.constant(name(input) + "_step", "fp32", {}, {increment});
  w.input(name(input), "fp32", shape);
  const std::string output = name(input) + std::string(names::kNewStateSuffix);
  w.op("add", {{output, "fp32", shape}}, {{"x", name(input)}, {"y", step}});
}

}  // namespace

// chunkSize is the step's own integer value, so each step gets its own chunk length while the rest
// stay fixed. With context 7 and subsampling 10, melFrames is (chunk − 1) × 10 + 15, and 2 × 7 + 1
// = 15 covers the subsampling. Head dimension is 8 / 2 = 4.
LSEENDMetadata narrowbandTestMetadata(ModelNames::LSEEND::StepSize step) {
  return {.chunkSize = static_cast<int>(step),
          .frameDurationSeconds = 0.1f,
          .maxSpeakers = 4,
          .sampleRate = 8000,
          .maxNspks = 5,
          .hopLength = 80,
          .winLength = 200,
          .nMels = 8,
          .contextSize = 7,
          .subsampling = 10,
          .convDelay = 3,
          .nUnits = 8,
          .nHeads = 2,
          .encNLayers = 2,
          .decNLayers = 1,
          .convKernelSize = 3};
}

// Fixed sizes: melFrames = (4 − 1) × 4 + 2 × 5 + 1 = 23, nFFT = 512 for the 400-sample window, and
// head dimension 6 / 3 = 2. There are exactly three speaker columns, so probs needs no padding.
LSEENDMetadata widebandTestMetadata() {
  return {.chunkSize = 4,
          .frameDurationSeconds = 0.04f,
          .maxSpeakers = 3,
          .sampleRate = 16000,
          .maxNspks = 4,
          .hopLength = 160,
          .winLength = 400,
          .nMels = 12,
          .contextSize = 5,
          .subsampling = 4,
          .convDelay = 6,
          .nUnits = 6,
          .nHeads = 3,
          .encNLayers = 1,
          .decNLayers = 2,
          .convKernelSize = 4};
}

// The narrowband entry uses the default step.
std::vector<LSEENDMetadata> lseendTestMetadataSets() {
  return {narrowbandTestMetadata(), widebandTestMetadata()};
}

// Names a set by its sample rate; narrowband adds the description of the step whose value equals
// its chunkSize.
std::string lseendTestMetadataName(const LSEENDMetadata& metadata) {
  return metadata.sampleRate == 8000
             ? "Narrowband" + ModelNames::LSEEND::description(
                                  *ModelNames::LSEEND::stepSize(metadata.chunkSize))
             : "Wideband";
}

void writeLSEENDTestNetwork(const std::filesystem::path& folder, const LSEENDMetadata& m) {
  ModelFolderWriter w;
  const std::int64_t chunk = m.chunkSize, frames = m.melFrames(), speakers = m.maxSpeakers;
  const std::string dt = "fp32";
  // ints makes a one-dimensional int32 constant holding `values`; flag makes a scalar bool
  // constant.
  const auto ints = [&](const std::string& label, const Shape& values) {
    return w.constantInts(label, "int32", {static_cast<std::int64_t>(values.size())}, values);
  };
  const auto flag = [&](const std::string& label, bool value) {
    return w.constantInts(label, "bool", {}, {value ? 1 : 0});
  };

  w.input(name(names::kFeatures), dt, {1, frames, m.nMels});
  w.input(name(names::kValidMask), dt, {1, chunk});
  // State shapes come from an LSEENDState built with the same metadata, so the network declares
  // exactly the shapes LSEENDInput will feed.
  const LSEENDState state(m);
  advanceState(w, names::kEncKv, state.encRetKv.shape(), LSEENDStateIncrements::encKv);
  advanceState(w, names::kEncScale, state.encRetScale.shape(), LSEENDStateIncrements::encScale);
  advanceState(w, names::kEncConvCache, state.encConvCache.shape(),
               LSEENDStateIncrements::encConvCache);
  advanceState(w, names::kCnnWindow, state.cnnWindow.shape(), LSEENDStateIncrements::cnnWindow);
  advanceState(w, names::kDecKv, state.decRetKv.shape(), LSEENDStateIncrements::decKv);
  advanceState(w, names::kDecScale, state.decRetScale.shape(), LSEENDStateIncrements::decScale);

  // Column 0: the model frame index, from the prediction count in enc_scale.
  w.op("reduce_mean", {{"count", dt, {1, 1}}},
       {{"x", name(names::kEncScale)},
        {"axes", ints("all_axes", {0, 1})},
        {"keep_dims", flag("keep", true)}});
  const std::string chunkValue = w.constant("chunk", dt, {}, {static_cast<float>(chunk)});
  // first_frame = count × chunk is the frame index of row 0, and frame_index then adds 0 ..<
  // chunk. For example, with chunk 4 and count 2 the rows hold 8, 9, 10, 11.
  w.op("mul", {{"first_frame", dt, {1, 1}}}, {{"x", "count"}, {"y", chunkValue}});
  std::vector<float> rowIndex(static_cast<std::size_t>(chunk));
  for (std::size_t t = 0; t < rowIndex.size(); ++t) {
    rowIndex[t] = static_cast<float>(t);
  }
  const std::string rows = w.constant("row_index", dt, {1, chunk}, rowIndex);
  w.op("add", {{"frame_index", dt, {1, chunk}}}, {{"x", "first_frame"}, {"y", rows}});

  // Column 1: each output frame's window sum, a band sum followed by a window selection.
  w.op("reduce_sum", {{"band_sum", dt, {1, frames}}},
       {{"x", name(names::kFeatures)},
        {"axes", ints("band_axis", {2})},
        {"keep_dims", flag("drop", false)}});
  // Row t of the [chunk, frames] weight has ones at columns t × subsampling through t ×
  // subsampling + 2 × contextSize. The last row ends at (chunk − 1) × subsampling + 2 ×
  // contextSize = frames − 1, so the windows fit the input exactly. In the wideband set, t = 3
  // covers columns 12 through 22 of 23.
  std::vector<float> window(static_cast<std::size_t>(chunk * frames), 0.0f);
  for (std::int64_t t = 0; t < chunk; ++t) {
    for (std::int64_t j = 0; j <= 2 * m.contextSize; ++j) {
      window[static_cast<std::size_t>(t * frames + t * m.subsampling + j)] = 1.0f;
    }
  }
  const std::string windowWeight = w.constant("window", dt, {chunk, frames}, window);
  // linear multiplies band_sum by the weight, so entry t is the sum over output frame t's window.
  w.op("linear", {{"window_sum", dt, {1, chunk}}}, {{"x", "band_sum"}, {"weight", windowWeight}});

  // probs = [frame index, window sum, mask, zeros...] along the speaker axis.
  const std::string column = ints("column_shape", {1, chunk, 1});
  std::vector<std::string> columns;
  for (const std::string& source :
       std::vector<std::string>{"frame_index", "window_sum", name(names::kValidMask)}) {
    columns.push_back(source + "_column");
    w.op("reshape", {{columns.back(), dt, {1, chunk, 1}}}, {{"x", source}, {"shape", column}});
  }
  // More than three speakers append one zero block for the rest. Fewer keep only the first
  // columns; for example, two speakers keep frame index and window sum and drop the mask.
  if (speakers > 3) {
    columns.push_back(
        w.constant("silent_columns", dt, {1, chunk, speakers - 3},
                   std::vector<float>(static_cast<std::size_t>(chunk * (speakers - 3)))));
  } else {
    columns.resize(static_cast<std::size_t>(speakers));
  }
  // concat on axis 2 with no interleave gives probs the shape [1, chunk, speakers].
  w.op("concat", {{name(names::kProbs), dt, {1, chunk, speakers}}},
       {{"values", columns},
        {"axis", w.constantInts("speaker_axis", "int32", {}, {2})},
        {"interleave", flag("no_interleave", false)}});

  w.output(name(names::kProbs));
  // Exposes every state's advanced value as a model output alongside probs.
  for (const auto input : names::kStates) {
    w.output(std::string(input) + std::string(names::kNewStateSuffix));
  }
  // The config entry holds m.encode(), so a loader decodes the same metadata back.
  w.userMetadata(LSEENDModel::kConfigKey, m.encode());
  w.writeCompiled(folder.string());
}

std::filesystem::path writeLSEENDHubModel(const std::filesystem::path& repositoryFolder,
                                          ModelNames::LSEEND::Variant variant,
                                          ModelNames::LSEEND::StepSize step,
                                          const LSEENDMetadata& metadata) {
  // Uses the same sub-path plus model-path layout that loadFromHuggingFace requests inside a
  // repository folder, so the test hub serves the network where the loader expects it.
  const auto folder = repositoryFolder / subPath(lseendRepo(variant)).value_or("") /
                      ModelNames::LSEEND::modelPath(variant, step);
  writeLSEENDTestNetwork(folder, metadata);
  return folder;
}

std::filesystem::path writeLSEENDHubModel(const std::filesystem::path& repositoryFolder,
                                          ModelNames::LSEEND::Variant variant,
                                          ModelNames::LSEEND::StepSize step) {
  // Defaults to narrowband sizes whose chunkSize matches the step.
  return writeLSEENDHubModel(repositoryFolder, variant, step, narrowbandTestMetadata(step));
}

std::shared_ptr<LSEENDModel> loadLSEENDTestNetwork(const std::filesystem::path& folder,
                                                   const LSEENDMetadata& metadata) {
  writeLSEENDTestNetwork(folder, metadata);
  // Loads with cpuOnly through the path constructor, which runs the config and feature checks.
  return std::make_shared<LSEENDModel>(folder, ComputeUnits::cpuOnly);
}

// Seeded with mt19937, so the same seed gives the same samples. The level changes every 0.3 s
// through 0.2 + 0.6 × k / 2 for k = 0, 1, 2, that is 0.2, 0.5 and 0.8; t = 0.45 s gives k = 1 and
// level 0.5. Two tones, 310 Hz and 1270 Hz at half weight, are scaled by half the level, and
// Gaussian noise with standard deviation 0.05 is added.
std::vector<float> lseendTestAudio(std::size_t count, int sampleRate, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(count);
  const double rate = sampleRate;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = 0.2 + 0.6 * static_cast<double>(static_cast<int>(t / 0.3) % 3) / 2.0;
    const double tones = std::sin(2 * M_PI * 310 * t) + 0.5 * std::sin(2 * M_PI * 1270 * t);
    samples[i] = static_cast<float>(level * 0.5 * tones) + noise(engine);
  }
  return samples;
}

}  // namespace voxtrel::testing

namespace voxtrel {

// gtest finds PrintTo in LSEENDMetadata's namespace and uses it to print a metadata set by its
// test name in assertion messages.
void PrintTo(const LSEENDMetadata& metadata, std::ostream* out) {
  *out << testing::lseendTestMetadataName(metadata);
}

}  // namespace voxtrel
