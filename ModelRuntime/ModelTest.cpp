// Loading, describing and predicting with whole models written by the model-folder writer:
// output backings, strided inputs, optional inputs, async and batch prediction, load errors.

#include "ModelRuntime/Model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/Tensor.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/SteadyState.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

using Version = ModelFolderWriter::TextVersion;

// y = x · Wᵀ + b with W = [[1, 2, 3, 4], [0, 1, 0, -1], [0.5, 0.5, 0.5, 0.5]], b = [0.5, 0, -1.5],
// and z = relu(y).
std::string writeLinearModel(const TestFolder& folder, Version version, const std::string& opset) {
  // Writes a model folder in the given text version and opset and returns its path. It has input x
  // [2, 4], constants W and b, and outputs y and z.
  ModelFolderWriter w(version, opset);
  w.input("x", "fp32", {2, 4});
  w.constant("w", "fp32", {3, 4}, {1, 2, 3, 4, 0, 1, 0, -1, 0.5, 0.5, 0.5, 0.5});
  w.constant("b", "fp32", {3}, {0.5, 0, -1.5});
  w.op("linear", {{"y", "fp32", {2, 3}}}, {{"x", "x"}, {"weight", "w"}, {"bias", "b"}});
  w.op("relu", {{"z", "fp32", {2, 3}}}, {{"x", "y"}});
  w.output("y");
  w.output("z");
  w.userMetadata("author.key", "value");
  const std::string path = folder.file("linear.mlmodelc");
  w.write(path);
  return path;
}

// Row 0 of x is [1, 0, -1, 2] and row 1 is [0, 0, 1, 1], stored row-major.
const std::vector<float> kInput{1, 0, -1, 2, 0, 0, 1, 1};
// Row 0: 1 - 3 + 8 + 0.5 = 6.5, then 0 + 0 + 0 - 2 = -2, then 0.5 - 0.5 + 1 - 1.5 = -0.5. Row 1: 3
// + 4 + 0.5 = 7.5, -1, and 0.5 + 0.5 - 1.5 = -0.5.
const std::vector<float> kExpectedY{6.5, -2, -0.5, 7.5, -1, -0.5};

TEST(ModelTest, PredictsInBothTextVersions) {
  // Each pass writes the same program in the other text version with a matching opset, and the
  // same results are expected from both.
  for (const auto& [version, opset] :
       {std::pair{Version::v1_0, "ios16"}, std::pair{Version::v1_3, "ios18"}}) {
    TestFolder folder;
    auto model = Model::load(writeLinearModel(folder, version, opset));
    const auto out = model->predict({{"x", MultiArray::fromFloats({2, 4}, kInput)}});
    ASSERT_EQ(out.at("y").shape(), (std::vector<std::int64_t>{2, 3}));
    const auto y = out.at("y").toFloats();
    const auto z = out.at("z").toFloats();
    for (std::size_t k = 0; k < y.size(); ++k) {
      EXPECT_FLOAT_EQ(y[k], kExpectedY[k]);
      // z is relu(y), so negatives become 0: z row 0 is [6.5, 0, 0].
      EXPECT_FLOAT_EQ(z[k], std::max(0.0f, kExpectedY[k]));
    }
  }
}

TEST(ModelTest, DescribesInputsOutputsAndMetadata) {
  TestFolder folder;
  ModelConfiguration config;
  config.computeUnits = ComputeUnits::cpuOnly;
  auto model = Model::load(writeLinearModel(folder, Version::v1_3, "ios17"), config);
  const ModelDescription& d = model->description();
  ASSERT_EQ(d.inputs.size(), 1u);
  EXPECT_EQ(d.inputs[0].name, "x");
  EXPECT_EQ(d.inputs[0].shape, (std::vector<std::int64_t>{2, 4}));
  ASSERT_EQ(d.outputs.size(), 2u);
  // Outputs keep their declaration order, y then z.
  EXPECT_EQ(d.outputs[1].name, "z");
  EXPECT_EQ(d.outputs[1].type, ElementType::Float32);
  EXPECT_EQ(d.metadata.at("author.key"), "value");
  // The configuration passed to load is reported back unchanged.
  EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuOnly);
}

TEST(ModelTest, OutputShapesLeftOutOfTheSchemaComeFromTheProgram) {
  TestFolder folder;
  const auto model = folder.path() / "flex.mlmodelc";
  std::filesystem::create_directories(model);
  // ? marks a dimension the program leaves open.
  std::ofstream(model / "model.mil")
      << "program(1.0)\n{\n    func main<ios17>(tensor<fp32, [?, 2]> x) {\n"
         "            tensor<fp32, [?, 2]> y = relu(x = x)[name = tensor<string, []>(\"y\")];\n"
         "        } -> (y);\n}";
  // The output schema gives y an empty shape "[]" and type Float16, while the program types y as
  // fp32 [?, 2].
  std::ofstream(model / "metadata.json") << R"([{
      "inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 2]",
                       "hasShapeFlexibility": "1", "shapeRange": "[[1, 8], [2, 2]]"}],
      "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float16", "shape": "[]"}]}])";
  const ModelDescription d = Model::load(model.string())->description();
  ASSERT_EQ(d.outputs.size(), 1u);
  // The shape comes from the program, with ? reported as -1.
  EXPECT_EQ(d.outputs[0].shape, (std::vector<std::int64_t>{-1, 2}));
  EXPECT_EQ(d.outputs[0].type, ElementType::Float16) << "the schema's element type stays";
}

TEST(ModelTest, ReadsStridedInputsAndWritesStridedBackings) {
  TestFolder folder;
  auto model = Model::load(writeLinearModel(folder, Version::v1_3, "ios17"));
  // x stored transposed: element (r, c) at c * 2 + r.
  std::vector<float> transposed(8);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) {
      transposed[c * 2 + r] = kInput[r * 4 + c];
    }
  }
  // Strides {1, 2} put element (r, c) at r + 2c, matching the transposed fill: (1, 3) is read from
  // index 7.
  MultiArray x = MultiArray::wrap(transposed.data(), {2, 4}, ElementType::Float32, {1, 2});
  // y written into a column-major Float32 buffer with padding between columns.
  std::vector<float> storage(12, -99);
  // Strides {1, 4} put (r, c) at r + 4c. Only indexes 0, 1, 4, 5, 8 and 9 get written, and the
  // rest keep -99.
  MultiArray backing = MultiArray::wrap(storage.data(), {2, 3}, ElementType::Float32, {1, 4});
  const auto out = model->predict({{"x", x}}, {{"y", backing}});
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_FLOAT_EQ(storage[c * 4 + r], kExpectedY[r * 3 + c]);
    }
  }
  // Index 2 is padding between columns and must stay untouched.
  EXPECT_FLOAT_EQ(storage[2], -99);
  // The returned y points into the caller's storage rather than at a separate buffer.
  EXPECT_EQ(out.at("y").data(), storage.data());
}

// Writers and readers walk any layout: a 2×3×2 view stored with its axes reversed, of each
// element type, and a dense array whose size-1 axis carries an arbitrary stride.
TEST(ModelTest, MultiArraysWriteAndReadThroughTheirStrides) {
  const std::vector<float> values{1, -2, 3, 4, 5, -6, 7, 8, 9, 10, 11, -12};
  for (const ElementType type : {ElementType::Float32, ElementType::Float16, ElementType::Int32}) {
    SCOPED_TRACE(std::string(elementTypeName(type)));
    std::vector<std::int32_t> storage(12, 0);  // 4 bytes an element holds every type
    // Strides {1, 2, 6} reverse the axes: element (i, j, k) lives at i + 2j + 6k. The largest, (1,
    // 2, 1), is at 11, still inside the 12 elements.
    MultiArray view = MultiArray::wrap(storage.data(), {2, 3, 2}, type, {1, 2, 6});
    view.assignFloats(values);
    EXPECT_EQ(view.toFloats(), values);
    // These strides differ from row-major {6, 2, 1}, so the view is not dense.
    EXPECT_FALSE(view.isDense());
    // floatAt takes a row-major position, here 11, and resolves it through the strides.
    EXPECT_EQ(view.floatAt(11), values[11]);
    if (type == ElementType::Int32) {
      // Element (i, j, k), row-major position 6i + 2j + k, lies at i + 2j + 6k.
      EXPECT_EQ(storage[1 + 2 * 2 + 6 * 1], -12);
      EXPECT_EQ(storage[0 + 2 * 1 + 6 * 0], 3);
    }
  }
  std::vector<std::int32_t> ints(6, 0);
  // A size-1 axis adds no offset, so its stride of 99 does not matter, and {2, 99, 1} counts as
  // dense like row-major {2, 2, 1}.
  MultiArray column = MultiArray::wrap(ints.data(), {3, 1, 2}, ElementType::Int32, {2, 99, 1});
  EXPECT_TRUE(column.isDense());
  column.assignInts(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ints, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  std::vector<std::int32_t> strided(12, 0);
  // Strides {4, 2} place (i, j) at 4i + 2j, every other int32. The sixth value, at (2, 1), goes to
  // index 10, and odd indexes stay 0.
  MultiArray everyOther = MultiArray::wrap(strided.data(), {3, 2}, ElementType::Int32, {4, 2});
  everyOther.assignInts(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(strided, (std::vector<std::int32_t>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
}

TEST(ModelTest, RejectedBackingLeavesCallerAbleToRetry) {
  TestFolder folder;
  auto model = Model::load(writeLinearModel(folder, Version::v1_3, "ios17"));
  const NamedArrays inputs{{"x", MultiArray::fromFloats({2, 4}, kInput)}};
  MultiArray good({2, 3}, ElementType::Float32);
  // Three backings that must be refused: z with the wrong shape, z with the wrong element type,
  // and a name that is no output. Each call also passes a valid y backing.
  const std::vector<std::pair<std::string, MultiArray>> bad{
      {"z", MultiArray({3, 2}, ElementType::Float32)},
      {"z", MultiArray({2, 3}, ElementType::Float16)},
      {"nope", MultiArray({2, 3}, ElementType::Float32)}};
  for (const auto& [name, array] : bad) {
    try {
      model->predict(inputs, {{"y", good}, {name, array}});
      FAIL() << "backing for " << name << " accepted";
    } catch (const ModelRuntimeError& error) {
      EXPECT_EQ(error.code(), ModelRuntimeErrorCase::outputBackingRejected);
    }
    // good must still hold 0 after each failed call, so the refusal comes before any output is
    // written.
    EXPECT_FLOAT_EQ(good.toFloats()[0], 0.0f) << "a rejected call wrote a backing";
  }
  // After three refusals, a plain call still gives the expected y.
  const auto out = model->predict(inputs);
  EXPECT_FLOAT_EQ(out.at("y").toFloats()[0], kExpectedY[0]);
}

TEST(ModelTest, Float16OutputBackingAndFloat16Input) {
  TestFolder folder;
  ModelFolderWriter w;
  w.input("x", "fp16", {3});
  // y = x · x elementwise, in fp16 throughout.
  w.op("mul", {{"y", "fp16", {3}}}, {{"x", "x"}, {"y", "x"}});
  w.output("y");
  w.write(folder.file("sq.mlmodelc"));
  auto model = Model::load(folder.file("sq.mlmodelc"));
  std::vector<std::uint16_t> in{floatToHalf(1.5f), floatToHalf(-2), floatToHalf(300)};
  std::vector<std::uint16_t> out(3);
  model->predict({{"x", MultiArray::wrap(in.data(), {3}, ElementType::Float16)}},
                 {{"y", MultiArray::wrap(out.data(), {3}, ElementType::Float16)}});
  EXPECT_EQ(halfToFloat(out[0]), 2.25f);
  EXPECT_EQ(halfToFloat(out[1]), 4.0f);
  // 1.5² = 2.25 and (-2)² = 4 are exact. 300² = 90000 exceeds the fp16 maximum of 65504, so the
  // result is infinity.
  EXPECT_EQ(halfToFloat(out[2]), std::numeric_limits<float>::infinity()) << "90000 overflows fp16";
}

TEST(ModelTest, Float16ResultsKeepFp32PrecisionUnlessRoundingIsAsked) {
  TestFolder folder;
  ModelFolderWriter w;
  w.input("x", "fp16", {2});
  w.constant("tiny", "fp32", {}, {0.00048828125f});  // half an fp16 step above 1
  w.op("add", {{"sum", "fp16", {2}}}, {{"x", "x"}, {"y", "tiny"}});
  // String constant naming the target type for cast.
  w.constantString("to32", "fp32");
  w.op("cast", {{"y", "fp32", {2}}}, {{"x", "sum"}, {"dtype", "to32"}});
  // The same sum of constants only, evaluated once at load.
  w.constant("c", "fp32", {2}, {1, 5});
  // The same addition as sum, but from constants c and tiny only, so it depends on no input.
  w.op("add", {{"folded", "fp16", {2}}}, {{"x", "c"}, {"y", "tiny"}});
  w.op("cast", {{"z", "fp32", {2}}}, {{"x", "folded"}, {"dtype", "to32"}});
  w.output("y");
  w.output("z");
  w.write(folder.file("r.mlmodelc"));
  const NamedArrays inputs{{"x", MultiArray::fromFloats({2}, std::vector<float>{1, 3})}};
  const auto full = Model::load(folder.file("r.mlmodelc"))->predict(inputs);
  // Without rounding, the fp16-typed sums keep their fp32 values 1 + 2^-11 and 3 + 2^-11.
  EXPECT_EQ(full.at("y").toFloats(), (std::vector<float>{1.00048828125f, 3.00048828125f}));
  EXPECT_EQ(full.at("z").toFloats(), (std::vector<float>{1.00048828125f, 5.00048828125f}));
  ModelConfiguration config;
  config.roundFloat16Results = true;
  const auto rounded = Model::load(folder.file("r.mlmodelc"), config)->predict(inputs);
  // 1 + 2^-11 lies midway between 1 and 1 + 2^-10 and goes to 1, whose last bit is even. 3 + 2^-11
  // is only a quarter of the 2^-9 spacing near 3, so it rounds down.
  EXPECT_EQ(rounded.at("y").toFloats(), (std::vector<float>{1.0f, 3.0f})) << "ties round to even";
  // 5 + 2^-11 is well under half the 2^-8 spacing near 5, so the constant-only sum also rounds to
  // 5.
  EXPECT_EQ(rounded.at("z").toFloats(), (std::vector<float>{1.0f, 5.0f})) << "folded at load";
}

TEST(ModelTest, OptionalInputTakesItsDefault) {
  TestFolder folder;
  ModelFolderWriter w;
  w.input("x", "fp32", {2});
  // offset is optional with default -1.5. Left out, it gives y = [1 - 1.5, 2 - 1.5] = [-0.5, 0.5].
  w.input("offset", "fp32", {2}, true, -1.5f);
  w.op("add", {{"y", "fp32", {2}}}, {{"x", "x"}, {"y", "offset"}});
  w.output("y");
  w.write(folder.file("opt.mlmodelc"));
  auto model = Model::load(folder.file("opt.mlmodelc"));
  EXPECT_TRUE(model->description().inputs[1].isOptional);
  const auto out = model->predict({{"x", MultiArray::fromFloats({2}, std::vector<float>{1, 2})}});
  EXPECT_EQ(out.at("y").toFloats(), (std::vector<float>{-0.5f, 0.5f}));
}

TEST(ModelTest, AsyncAndBatchPredictions) {
  TestFolder folder;
  auto model = Model::load(writeLinearModel(folder, Version::v1_3, "ios17"));
  std::vector<NamedArrays> batch;
  // Sample k adds k to x[0,0], whose weight in y[0,0] is 1, so y[0,0] becomes 6.5 + k.
  for (int k = 0; k < 3; ++k) {
    std::vector<float> x(kInput);
    x[0] += static_cast<float>(k);
    batch.push_back({{"x", MultiArray::fromFloats({2, 4}, x)}});
  }
  // Started before the batch but checked after it, against sample 1.
  auto pending = model->predictAsync(batch[1]);
  // Shape [3] does not fit x. The failure is held in the future and raised by get().
  auto refused = model->predictAsync({{"x", MultiArray({3}, ElementType::Float32)}});
  // predictBatch returns one result per sample, in sample order.
  const auto results = model->predictBatch(batch);
  ASSERT_EQ(results.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(results[k].at("y").toFloats()[0], kExpectedY[0] + static_cast<float>(k));
  }
  EXPECT_FLOAT_EQ(pending.get().at("y").toFloats()[0], kExpectedY[0] + 1);
  EXPECT_THROW(refused.get(), ModelRuntimeError);
}

TEST(ModelTest, AsyncCompletionsArriveInOrderAndUnloadingAnswersThemAll) {
  TestFolder folder;
  auto model = Model::load(writeLinearModel(folder, Version::v1_3, "ios17"));
  std::mutex mutex;
  std::vector<float> firstOutputs;
  // The callbacks touch errors and firstOutputs only while holding the mutex.
  int errors = 0;
  for (int k = 0; k < 20; ++k) {
    std::vector<float> x(kInput);
    x[0] += static_cast<float>(k);
    NamedArrays inputs{{"x", MultiArray::fromFloats({2, 4}, x)}};
    // Call 7 has no inputs, so its callback must get an error and empty outputs.
    if (k == 7) {
      inputs = {};
    }
    // Each callback records y[0,0], so the order of firstOutputs is the order the callbacks ran.
    model->predictAsync(std::move(inputs), [&](NamedArrays outputs, std::exception_ptr error) {
      std::scoped_lock lock(mutex);
      if (error) {
        ++errors;
        EXPECT_TRUE(outputs.empty());
      } else {
        firstOutputs.push_back(outputs.at("y").toFloats()[0]);
      }
    });
  }
  // The model is destroyed before the checks, which expect all 20 callbacks to have run by then.
  model.reset();
  EXPECT_EQ(errors, 1);
  ASSERT_EQ(firstOutputs.size(), 19u);
  for (std::size_t k = 0; k < firstOutputs.size(); ++k) {
    // Call 7 left a gap, so entries from 7 onward came from call k + 1. Entry 7 is 6.5 + 8 = 14.5.
    const float shift = static_cast<float>(k < 7 ? k : k + 1);
    EXPECT_FLOAT_EQ(firstOutputs[k], kExpectedY[0] + shift) << k;
  }
}

TEST(ModelTest, RejectsBadInputs) {
  TestFolder folder;
  auto model = Model::load(writeLinearModel(folder, Version::v1_3, "ios17"));
  // The cases are: no inputs, the wrong shape [2, 5], the right element count but rank 1 ([8]),
  // and an unknown extra input. Each must be invalidInput.
  const std::vector<NamedArrays> cases{
      {},
      {{"x", MultiArray({2, 5}, ElementType::Float32)}},
      {{"x", MultiArray({8}, ElementType::Float32)}},
      {{"x", MultiArray({2, 4}, ElementType::Float32)},
       {"extra", MultiArray({1}, ElementType::Float32)}},
  };
  for (const NamedArrays& inputs : cases) {
    try {
      model->predict(inputs);
      FAIL() << "accepted bad inputs";
    } catch (const ModelRuntimeError& error) {
      EXPECT_EQ(error.code(), ModelRuntimeErrorCase::invalidInput) << error.what();
    }
  }
}

TEST(ModelTest, FlexibleInputsKeepToTheirRangesAndEnumeratedShapes) {
  TestFolder folder;
  ModelFolderWriter w;
  // a has a free first axis; b is free on both axes.
  w.input("a", "fp32", {-1, 2});
  w.input("b", "fp32", {-1, -1});
  w.op("add", {{"y", "fp32", {-1, -1}}}, {{"x", "a"}, {"y", "b"}});
  w.output("y");
  // a's first axis may run from 1 to 3, and its second must be 2.
  w.shapeRange("a", {{1, 3}, {2, 2}});
  // b must be one of these three shapes.
  w.enumeratedShapes("b", {{1, 2}, {2, 2}, {1, 1}});
  const std::string path = folder.file("flexible.mlmodelc");
  w.write(path);
  auto model = Model::load(path);
  EXPECT_EQ(model->description().inputs.at(0).shapeRange.size(), 2u);
  EXPECT_EQ(model->description().inputs.at(1).enumeratedShapes.size(), 3u);
  struct Case {
    std::vector<std::int64_t> a, b;
    bool accepted;
  };
  // a = 4 is above 3, a = 0 is below 1, b [3, 2] is not listed, and a of rank 3 fits no range, so
  // all four are refused. [1, 2] plus [1, 1] is accepted.
  for (const Case& c : std::vector<Case>{{{3, 2}, {1, 2}, true},
                                         {{2, 2}, {2, 2}, true},
                                         {{1, 2}, {1, 1}, true},
                                         {{4, 2}, {1, 2}, false},
                                         {{0, 2}, {1, 2}, false},
                                         {{3, 2}, {3, 2}, false},
                                         {{3, 2, 1}, {1, 2}, false}}) {
    const NamedArrays inputs{{"a", MultiArray(c.a, ElementType::Float32)},
                             {"b", MultiArray(c.b, ElementType::Float32)}};
    if (c.accepted) {
      EXPECT_NO_THROW(model->predict(inputs)) << shapeText(c.a) << shapeText(c.b);
    } else {
      EXPECT_THROW(model->predict(inputs), ModelRuntimeError) << shapeText(c.a) << shapeText(c.b);
    }
  }

  // Enumerated shapes of two inputs are taken at one common position.
  ModelFolderWriter paired;
  paired.input("a", "fp32", {-1, 2});
  paired.input("b", "fp32", {-1, 2});
  paired.op("add", {{"y", "fp32", {-1, 2}}}, {{"x", "a"}, {"y", "b"}});
  paired.output("y");
  // Positions 0, 1 and 2 pair a [1, 2] with b [2, 2], a [2, 2] with b [1, 2], and [1, 2] with [1,
  // 2].
  paired.enumeratedShapes("a", {{1, 2}, {2, 2}, {1, 2}});
  paired.enumeratedShapes("b", {{2, 2}, {1, 2}, {1, 2}});
  paired.write(folder.file("paired.mlmodelc"));
  auto pairedModel = Model::load(folder.file("paired.mlmodelc"));
  auto run = [&](std::vector<std::int64_t> a, std::vector<std::int64_t> b) {
    return pairedModel->predict({{"a", MultiArray(std::move(a), ElementType::Float32)},
                                 {"b", MultiArray(std::move(b), ElementType::Float32)}});
  };
  EXPECT_NO_THROW(run({1, 2}, {2, 2}));
  EXPECT_NO_THROW(run({2, 2}, {1, 2}));
  EXPECT_NO_THROW(run({1, 2}, {1, 2}));
  // a [2, 2] is listed only at position 1 and b [2, 2] only at position 0. With no shared
  // position, the pair is refused.
  EXPECT_THROW(run({2, 2}, {2, 2}), ModelRuntimeError);
}

// A program declaring its default shapes, as a range-flexible model may: every value inside
// follows the input's size.
TEST(ModelTest, FlexibleInputsRunThroughValuesDeclaredWithTheDefaultShape) {
  TestFolder folder;
  ModelFolderWriter w;
  // Every value is declared with the default [1, 3] shape, while the range lets the second axis
  // run from 1 to 8.
  w.input("x", "fp32", {1, 3});
  w.constantInts("axis", "int32", {}, {-1});
  w.op("softmax", {{"p", "fp32", {1, 3}}}, {{"x", "x"}, {"axis", "axis"}});
  w.constantInts("axes", "int32", {1}, {-1});
  w.constantInts("keep", "bool", {}, {1});
  w.op("reduce_sum", {{"total", "fp32", {1, 1}}},
       {{"x", "p"}, {"axes", "axes"}, {"keep_dims", "keep"}});
  w.output("p");
  w.output("total");
  w.shapeRange("x", {{1, 1}, {1, 8}});
  w.write(folder.file("softmax.mlmodelc"));
  ModelConfiguration cpuOnly;
  cpuOnly.computeUnits = ComputeUnits::cpuOnly;
  auto model = Model::load(folder.file("softmax.mlmodelc"), cpuOnly);
  // The description keeps the declared [1, 3] shape.
  EXPECT_EQ(model->description().outputs.at(0).shape, (std::vector<std::int64_t>{1, 3}));
  for (const std::int64_t n : {1, 3, 8}) {
    const auto outputs =
        model->predict({{"x", MultiArray::fromFloats({1, n}, std::vector<float>(n, 0.5f))}});
    EXPECT_EQ(outputs.at("p").shape(), (std::vector<std::int64_t>{1, n}));
    // Equal inputs give each of the n entries 1/n, so their sum, total, is 1.
    EXPECT_NEAR(outputs.at("p").floatAt(0), 1.0 / n, 1e-6);
    EXPECT_NEAR(outputs.at("total").floatAt(0), 1.0, 1e-5);
  }
  // 9 is above the range's upper bound of 8, and [3] has the wrong rank.
  EXPECT_THROW(
      model->predict({{"x", MultiArray(std::vector<std::int64_t>{1, 9}, ElementType::Float32)}}),
      ModelRuntimeError);
  EXPECT_THROW(
      model->predict({{"x", MultiArray(std::vector<std::int64_t>{3}, ElementType::Float32)}}),
      ModelRuntimeError);
}

// A malformed model.mil and the text its load error must contain.
struct LoadErrorCase {
  std::string program;
  std::string expected;  // text the error must contain
};

TEST(ModelTest, LoadErrorsNameFileLineAndProblem) {
  // Forty size-1 dimensions, a rank the expected errors refuse with "more than".
  std::string fortyOnes = "1";
  for (int k = 1; k < 40; ++k) {
    fortyOnes += ", 1";
  }
  // Cases in order: unknown operator, unknown value, unknown element type, a two-element literal
  // typed [3], and a blob running past the end of weight.bin. Then a path outside the folder, a
  // string whose closing quote is escaped, and cond with an empty or a dict pred. Last come a
  // 40-dimension blob shape, a directory as the weight file, and a 40-deep literal.
  const std::vector<LoadErrorCase> cases{
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [2]> y = frobnicate(x = x)[name = string(\"y\")];\n"
       "        } -> (y);\n}",
       "frobnicate (model.mil:4, opset ios17)"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [2]> y = relu(x = q)[name = string(\"y\")];\n"
       "        } -> (y);\n}",
       "model.mil:4: unknown value 'q'"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp99, [2]> y = relu(x = x)[name = string(\"y\")];\n"
       "        } -> (y);\n}",
       "model.mil:4: unknown element type 'fp99'"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [3]> w = const()[name = string(\"w\"), val = tensor<fp32, "
       "[3]>([1, 2])];\n"
       "        } -> (x);\n}",
       "model.mil:4: literal has shape [2] but its type says [3]"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [16]> w = const()[name = string(\"w\"), val = tensor<fp32, [16]>("
       "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
       "        } -> (x);\n}",
       "weight.bin: blob data outside the file"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [16]> w = const()[name = string(\"w\"), val = tensor<fp32, [16]>("
       "BLOBFILE(path = string(\"@model_path/../secret.bin\"), offset = uint64(64)))];\n"
       "        } -> (x);\n}",
       "leaves the model folder"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\\\")];\n",
       "unterminated string"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [2]> y = cond(pred = ())[name = string(\"c\")]\n"
       "                {\n                } -> (x)\n                {\n                } -> (x);\n"
       "        } -> (y);\n}",
       "model.mil:4: cond needs one pred"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [2]> y = cond(pred = dict<string, string>({{\"a\", \"b\"}}))"
       "[name = string(\"c\")]\n"
       "                {\n                } -> (x)\n                {\n                } -> (x);\n"
       "        } -> (y);\n}",
       "model.mil:4: cond takes tensors only"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [" +
           fortyOnes + "]> w = const()[name = string(\"w\"), val = tensor<fp32, [" + fortyOnes +
           "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = "
           "uint64(64)))];\n"
           "        } -> (x);\n}",
       "model.mil:4: const: shape: more than"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [2]> w = const()[name = string(\"w\"), val = tensor<fp32, [2]>("
       "BLOBFILE(path = string(\"@model_path/weights\"), offset = uint64(64)))];\n"
       "        } -> (x);\n}",
       "weights: cannot open the weight file"},
      {"program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2]> x) {\n"
       "            tensor<fp32, [" +
           fortyOnes + "]> w = const()[name = string(\"w\"), val = tensor<fp32, [" + fortyOnes +
           "]>(" + std::string(40, '[') + "1" + std::string(40, ']') + ")];\n        } -> (x);\n}",
       "model.mil:4: shape: more than"},
  };
  for (const LoadErrorCase& c : cases) {
    // Each case gets a fresh folder with the same weight file, so only model.mil differs.
    TestFolder folder;
    const auto model = folder.path() / "m.mlmodelc";
    std::filesystem::create_directories(model / "weights");
    std::ofstream(model / "model.mil") << c.program;
    // The blob file comes to 64 + 24 + 40 = 128 bytes.
    std::ofstream blob(model / "weights" / "weight.bin", std::ios::binary);
    const char header[64] = {1, 0, 0, 0, 2};
    blob.write(header, 64);
    blob.write("\xEF\xBE\xAD\xDE\x02\0\0\0\x40\0\0\0\0\0\0\0\x80\0\0\0\0\0\0\0", 24);
    blob.write(std::string(40, '\0').data(), 40);
    blob.close();
    try {
      Model::load(model.string());
      FAIL() << "loaded: " << c.expected;
    } catch (const ModelRuntimeError& error) {
      // Only the presence of the expected text anywhere in what() is checked.
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
}

TEST(ModelTest, MultiFunctionProgramsRunTheChosenOrDefaultFunction) {
  TestFolder folder;
  const auto model = folder.path() / "multi.mlmodelc";
  std::filesystem::create_directories(model);
  // Two functions: double_it adds x to itself, and negate multiplies by m, the hex float -0x1p+0,
  // that is -1.
  std::ofstream(model / "model.mil")
      << "program(1.3)\n{\n"
         "    func double_it<ios18>(tensor<fp32, [2]> x) {\n"
         "            tensor<fp32, [2]> y = add(x = x, y = x)[name = string(\"y\")];\n"
         "        } -> (y);\n"
         "    func negate<ios18>(tensor<fp32, [2]> x) {\n"
         "            fp32 m = const()[name = string(\"m\"), val = fp32(-0x1p+0)];\n"
         "            tensor<fp32, [2]> y = mul(x = x, y = m)[name = string(\"y\")];\n"
         "        } -> (y);\n}";
  // defaultFunctionName picks negate. The functions list gives double_it its own schemas, with a
  // shape range and a Float16 output. User metadata sits at the top level.
  std::ofstream(model / "metadata.json") << R"([{"defaultFunctionName": "negate",
      "inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[2]"}],
      "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float32", "shape": "[2]"}],
      "functions": [{"name": "double_it",
        "inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[2]",
                         "hasShapeFlexibility": "1", "shapeRange": "[[2, 2]]"}],
        "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float16",
                          "shape": "[2]"}]}],
      "userDefinedMetadata": {"com.example.note": "shared"}}])";
  // Loading must succeed with this file holding arbitrary text.
  std::ofstream(model / "coremldata.bin") << "not read";
  const NamedArrays inputs{{"x", MultiArray::fromFloats({2}, std::vector<float>{1, -2})}};
  auto byDefault = Model::load(model.string());
  EXPECT_EQ(byDefault->description().functionName, "negate");
  // negate of [1, -2] is [-1, 2].
  EXPECT_EQ(byDefault->predict(inputs).at("y").toFloats(), (std::vector<float>{-1, 2}));
  ModelConfiguration config;
  config.functionName = "double_it";
  auto chosen = Model::load(model.string(), config);
  // double_it of [1, -2] is [2, -4].
  EXPECT_EQ(chosen->predict(inputs).at("y").toFloats(), (std::vector<float>{2, -4}));
  // Its own schema from the function list; the creator metadata belongs to the whole model.
  EXPECT_EQ(chosen->description().inputs.at(0).shapeRange.size(), 1u);
  EXPECT_EQ(chosen->description().outputs.at(0).type, ElementType::Float16);
  EXPECT_EQ(chosen->description().metadata.at("com.example.note"), "shared");
  EXPECT_EQ(byDefault->description().metadata.at("com.example.note"), "shared");
  // A function name the program lacks fails the load.
  config.functionName = "missing";
  EXPECT_THROW(Model::load(model.string(), config), ModelRuntimeError);
}

TEST(ModelTest, StatesAreReadAndUpdatedInPlace) {
  TestFolder folder;
  const auto model = folder.path() / "state.mlmodelc";
  std::filesystem::create_directories(model);
  // total += x; y = total (read after the write sees the new value).
  std::ofstream(model / "model.mil")
      << "program(1.3)\n{\n"
         "    func main<ios18>(state<tensor<fp32, [2]>> total, tensor<fp32, [2]> x) {\n"
         "            tensor<fp32, [2]> old = read_state(input = total)[name = string(\"r\")];\n"
         "            tensor<fp32, [2]> sum = add(x = old, y = x)[name = string(\"a\")];\n"
         "            write_state(data = sum, input = total)[name = string(\"w\")];\n"
         "            tensor<fp32, [2]> y = read_state(input = total)[name = string(\"r2\")];\n"
         "        } -> (y);\n}";
  auto m = Model::load(model.string());
  // total is declared as a state, so it is listed under states and inputs holds only x.
  ASSERT_EQ(m->description().states.size(), 1u);
  EXPECT_EQ(m->description().states[0].name, "total");
  EXPECT_EQ(m->description().inputs.size(), 1u);
  // The caller's buffer backs the state and starts at [0, 0].
  std::vector<float> total{0, 0};
  const NamedArrays inputs{{"x", MultiArray::fromFloats({2}, std::vector<float>{1.5f, -2})},
                           {"total", MultiArray::wrap(total.data(), {2}, ElementType::Float32)}};
  // Each step adds x to total in place and returns it: step 2 gives [3, -4], and step 3 gives
  // [4.5, -6].
  for (int step = 1; step <= 3; ++step) {
    const auto y = m->predict(inputs).at("y").toFloats();
    EXPECT_EQ(y, (std::vector<float>{1.5f * step, -2.0f * step}));
    EXPECT_EQ(total, y) << "the state advances in the caller's array";
  }
  // A call whose backing is refused leaves the state as it was, so the retry advances it once.
  EXPECT_THROW(m->predict(inputs, {{"y", MultiArray({3}, ElementType::Float32)}}),
               ModelRuntimeError);
  // Still step 3's value, [3 · 1.5, 3 · -2].
  EXPECT_EQ(total, (std::vector<float>{4.5f, -6}));
  EXPECT_THROW(m->predict({{"x", inputs.at("x")}}), ModelRuntimeError) << "a state is required";
}

// The state is written from x alone; a prediction with x unchanged still writes it over
// whatever state the caller passes.
TEST(ModelTest, AStateWrittenFromUnchangedInputsIsWrittenEveryPrediction) {
  TestFolder folder;
  const auto model = folder.path() / "state.mlmodelc";
  std::filesystem::create_directories(model);
  std::ofstream(model / "model.mil")
      << "program(1.3)\n{\n"
         "    func main<ios18>(state<tensor<fp32, [2]>> last, tensor<fp32, [2]> x, "
         "tensor<fp32, [2]> y) {\n"
         "            tensor<fp32, [2]> r = relu(x = x)[name = string(\"r\")];\n"
         "            write_state(data = r, input = last)[name = string(\"w\")];\n"
         "            tensor<fp32, [2]> now = read_state(input = last)[name = string(\"n\")];\n"
         "            tensor<fp32, [2]> z = add(x = now, y = y)[name = string(\"a\")];\n"
         "        } -> (z);\n}";
  auto m = Model::load(model.string());
  // x is the same every pass, and only y changes between predictions.
  const MultiArray x = MultiArray::fromFloats({2}, std::vector<float>{1, -2});
  for (float y : {0.0f, 1.0f, 2.0f}) {
    // last starts at [5, 5] each pass, and relu(x) = [1, 0] must replace it whatever y is.
    std::vector<float> last{5, 5};
    const auto z = m->predict({{"x", x},
                               {"y", MultiArray::fromFloats({2}, std::vector<float>{y, y})},
                               {"last", MultiArray::wrap(last.data(), {2}, ElementType::Float32)}})
                       .at("z")
                       .toFloats();
    EXPECT_EQ(last, (std::vector<float>{1, 0})) << "y " << y;
    // z reads the state after the write, so z = [1 + y, 0 + y].
    EXPECT_EQ(z, (std::vector<float>{1 + y, y})) << "y " << y;
  }
}

TEST(ModelTest, WhileLoopAndCondRunTheirBlocks) {
  TestFolder folder;
  const auto model = folder.path() / "loop.mlmodelc";
  std::filesystem::create_directories(model);
  // acc doubles n times; y = acc - x when n > 1, else acc.
  std::ofstream(model / "model.mil") << R"(program(1.3)
{
    func main<ios17>(tensor<int32, [1]> n, tensor<fp32, [2]> x) {
            tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
            tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];
            tensor<int32, [1]> i_out, tensor<fp32, [2]> acc_out = while_loop(loop_vars = (zero, x))[name = string("loop")]
                (tensor<int32, [1]> i_c, tensor<fp32, [2]> acc_c) {
                    tensor<bool, [1]> keep = less(x = i_c, y = n)[name = string("keep")];
                } -> (keep)
                (tensor<int32, [1]> i_b, tensor<fp32, [2]> acc_b) {
                    tensor<fp32, [2]> acc_n = add(x = acc_b, y = acc_b)[name = string("acc_n")];
                    tensor<int32, [1]> i_n = add(x = i_b, y = one)[name = string("i_n")];
                } -> (i_n, acc_n);
            tensor<bool, [1]> big = greater(x = n, y = one)[name = string("big")];
            tensor<fp32, [2]> y = cond(pred = big)[name = string("c")]
                {
                    tensor<fp32, [2]> less_x = sub(x = acc_out, y = x)[name = string("less_x")];
                } -> (less_x)
                {
                } -> (acc_out);
        } -> (y, i_out);
})";
  auto m = Model::load(model.string());
  const std::vector<float> x{1.5f, -1};
  // acc ends as x · 2^n, and y subtracts x once when n > 1. n = 0 gives scale 1, n = 1 gives 2,
  // and n = 3 gives 8 - 1 = 7, so y = [10.5, -7].
  for (int n : {0, 1, 3}) {
    MultiArray count({1}, ElementType::Int32);
    count.assignInts(std::vector<std::int32_t>{n});
    const NamedArrays inputs{{"n", count}, {"x", MultiArray::fromFloats({2}, x)}};
    const auto out = m->predict(inputs);
    // Expects steadyStateAllocations to report 0 for these inputs.
    EXPECT_EQ(steadyStateAllocations(model.string(), inputs), 0) << n;
    const float scale = static_cast<float>(1 << n) - (n > 1 ? 1.0f : 0.0f);
    EXPECT_EQ(out.at("y").toFloats(), (std::vector<float>{1.5f * scale, -scale})) << n;
    // The counter leaves the loop equal to n.
    EXPECT_EQ(out.at("i_out").intAt(0), n);
  }
}

TEST(ModelTest, APredictionHoldingMoreThanItsByteLimitFails) {
  TestFolder folder;
  const auto model = folder.path() / "grow.mlmodelc";
  std::filesystem::create_directories(model);
  // acc doubles its length n times.
  std::ofstream(model / "model.mil") << R"(program(1.3)
{
    func main<ios17>(tensor<int32, [1]> n, tensor<fp32, [4]> x) {
            tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
            tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];
            tensor<int32, []> axis = const()[name = string("axis"), val = tensor<int32, []>(0)];
            tensor<bool, []> no = const()[name = string("no"), val = tensor<bool, []>(false)];
            tensor<int32, [1]> i_out, tensor<fp32, [?]> acc_out = while_loop(loop_vars = (zero, x))[name = string("loop")]
                (tensor<int32, [1]> i_c, tensor<fp32, [?]> acc_c) {
                    tensor<bool, [1]> keep = less(x = i_c, y = n)[name = string("keep")];
                } -> (keep)
                (tensor<int32, [1]> i_b, tensor<fp32, [?]> acc_b) {
                    tensor<fp32, [?]> acc_n = concat(values = (acc_b, acc_b), axis = axis, interleave = no)[name = string("acc_n")];
                    tensor<int32, [1]> i_n = add(x = i_b, y = one)[name = string("i_n")];
                } -> (i_n, acc_n);
        } -> (acc_out);
})";
  ModelConfiguration configuration;
  // 1 << 20 is 1048576 bytes, the figure the error message must name.
  configuration.maxPredictionBytes = 1 << 20;
  auto m = Model::load(model.string(), configuration);
  const auto inputs = [](int n) {
    MultiArray count({1}, ElementType::Int32);
    count.assignInts(std::vector<std::int32_t>{n});
    return NamedArrays{{"n", count}, {"x", MultiArray::fromFloats({4}, std::vector<float>(4, 1))}};
  };
  // n = 10 gives 4 · 2^10 = 4096 floats, 16 KiB.
  EXPECT_EQ(m->predict(inputs(10)).at("acc_out").count(), 4 << 10);
  try {
    m->predict(inputs(20));  // 16 MiB for acc alone
    FAIL() << "no error";
  } catch (const ModelRuntimeError& error) {
    EXPECT_EQ(error.code(), ModelRuntimeErrorCase::predictionFailed);
    // The message names the limit in bytes.
    EXPECT_NE(std::string(error.what()).find("need more than 1048576 bytes"), std::string::npos)
        << error.what();
  }
  // n = 3 gives 4 · 2^3 = 32 elements, and the earlier failure leaves the model usable.
  EXPECT_EQ(m->predict(inputs(3)).at("acc_out").count(), 32) << "the model still predicts";
}

TEST(ModelTest, MissingProgramIsALoadError) {
  TestFolder folder;
  try {
    // An empty folder has no model.mil, and the load error must name that file.
    Model::load(folder.path().string());
    FAIL();
  } catch (const ModelRuntimeError& error) {
    EXPECT_EQ(error.code(), ModelRuntimeErrorCase::loadFailed);
    EXPECT_NE(std::string(error.what()).find("model.mil"), std::string::npos);
  }
}

}  // namespace
}  // namespace modelruntime
