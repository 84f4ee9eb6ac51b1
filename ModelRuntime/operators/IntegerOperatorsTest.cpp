// int32 results of the operators that compute through double: exact beyond float precision
// (2^24) and wrapping on overflow like int32 arithmetic.

#include <gtest/gtest.h>

#include <cstdint>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

// Reads every element through intAt, so whole outputs can be compared with EXPECT_EQ.
std::vector<std::int32_t> intsOf(const MultiArray& array) {
  std::vector<std::int32_t> values;
  for (std::int64_t k = 0; k < array.count(); ++k) {
    values.push_back(array.intAt(k));
  }
  return values;
}

TEST(IntegerOperatorsTest, ValuesBeyondFloatPrecisionStayExact) {
  // 2^24 + 1 has no float representation; in float it equals its neighbour 2^24.
  const std::vector<std::int32_t> x{16777216, 16777217, 3};
  ModelFolderWriter w;
  w.input("x", "int32", {3});
  // index and one make scatter add 1 at position 1: 16777217 + 1 = 16777218.
  const auto index = w.constantInts("index", "int32", {1}, {1});
  const auto one = w.constantInts("one", "int32", {1}, {1});
  const auto shape = w.constantInts("shape", "int32", {1}, {2});
  const auto value = w.constantInts("value", "int32", {}, {16777217});
  const auto add = w.constantString("add", "add");
  w.op("cumsum", {{"sums", "int32", {3}}}, {{"x", "x"}});
  // argmax must return 1, and only exact values separate 16777217 from 16777216.
  w.op("reduce_argmax", {{"top", "int32", {}}}, {{"x", "x"}});
  w.op("argsort", {{"order", "int32", {3}}}, {{"x", "x"}});
  w.op("scatter", {{"scattered", "int32", {3}}},
       {{"data", "x"}, {"indices", index}, {"updates", one}, {"mode", add}});
  w.op("fill", {{"filled", "int32", {2}}}, {{"shape", shape}, {"value", value}});
  w.op("cast", {{"cast", "int32", {3}}}, {{"x", "x"}, {"dtype", w.constantString("to", "int32")}});
  // Every computed tensor is declared a model output so predict returns it by name.
  for (const char* name : {"sums", "top", "order", "scattered", "filled", "cast"}) {
    w.output(name);
  }
  TestFolder folder;
  w.write(folder.file("ints.mlmodelc"));
  MultiArray input({3}, ElementType::Int32);
  input.assignInts(x);
  const NamedArrays out = Model::load(folder.file("ints.mlmodelc"))->predict({{"x", input}});
  // The expected sums are 16777216, then 33554433, then 33554436, computed here in int32.
  EXPECT_EQ(intsOf(out.at("sums")),
            (std::vector<std::int32_t>{x[0], x[0] + x[1], x[0] + x[1] + 3}));
  EXPECT_EQ(intsOf(out.at("top")), (std::vector<std::int32_t>{1}));
  // The expected order is descending by value: index 1 (16777217), then 0, then 2.
  EXPECT_EQ(intsOf(out.at("order")), (std::vector<std::int32_t>{1, 0, 2}));
  EXPECT_EQ(intsOf(out.at("scattered")), (std::vector<std::int32_t>{x[0], x[1] + 1, 3}));
  EXPECT_EQ(intsOf(out.at("filled")), (std::vector<std::int32_t>{16777217, 16777217}));
  EXPECT_EQ(intsOf(out.at("cast")), x);
}

TEST(IntegerOperatorsTest, RunningSumsAndScattersWrapLikeInt32Addition) {
  // 2147483520 is 2^31 - 128, exactly representable in float; the harness carries int32 values as
  // floats.
  const std::vector<float> big{2147483520.0f, 2147483520.0f, 1000};
  std::vector<float> sums;
  // Unsigned addition wraps modulo 2^32, so the expected sums mirror int32 wrapping. 2147483520 +
  // 2147483520 becomes -256, then -256 + 1000 = 744.
  std::uint32_t sum = 0;
  for (float v : big) {
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    // -256 and 744 are exact in float, so they can be compared with the harness values.
    sums.push_back(static_cast<float>(static_cast<std::int32_t>(sum)));
  }
  EXPECT_EQ(OperatorHarness("cumsum").input("x", {"int32", {3}, big}).runOne("int32", 1).values,
            sums);
  // Both updates go to index 0: 2147483520 + 2147483520 + 1000 wraps to the same 744 as sums[2],
  // and data[1] stays 7.
  const auto scattered = OperatorHarness("scatter")
                             .input("data", {"int32", {2}, {big[0], 7}})
                             .input("indices", {"int32", {2}, {0, 0}})
                             .input("updates", {"int32", {2}, {big[1], big[2]}})
                             .text("mode", "add")
                             .runOne("int32", 1);
  EXPECT_EQ(scattered.values, (std::vector<float>{sums[2], 7}));
}

}  // namespace
}  // namespace modelruntime
