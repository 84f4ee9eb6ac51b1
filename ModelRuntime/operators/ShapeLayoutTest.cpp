// Shape, layout, gather and slice-update operators: the worked examples of the format reference
// and index arithmetic checked against direct loops.

#include <gtest/gtest.h>

#include <array>

#include <functional>

#include <filesystem>
#include <fstream>

#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

// The values equal their indices, so every expected list in the slice cases below is exactly the
// list of indices the slice keeps.
const HarnessTensor kRange5{"fp32", {5}, {0, 1, 2, 3, 4}};

// One single-axis slice_by_index case: bounds, stride, the three masks, and the values expected
// from kRange5.
struct SliceCase {
  std::int64_t begin, end, stride;
  bool beginMask, endMask, squeeze;
  std::vector<float> expected;
};

TEST(ShapeLayoutTest, SliceByIndexWorkedExamples) {
  // Traced on length 5. [1,4) gives 1,2,3. Begin -2 wraps to 3 and the end mask runs to the end:
  // 3,4. A -1 stride with both masks walks the whole axis backward: 4..0. 3 down to, but
  // excluding, 0 gives 3,2,1. Begin -1 is index 4, and squeeze keeps that one element as a rank-0
  // result. End 10 is clamped to 5, so stride 2 gives 0,2,4.
  const std::vector<SliceCase> cases{{1, 4, 1, false, false, false, {1, 2, 3}},
                                     {-2, 0, 1, false, true, false, {3, 4}},
                                     {0, 0, -1, true, true, false, {4, 3, 2, 1, 0}},
                                     {3, 0, -1, false, false, false, {3, 2, 1}},
                                     {-1, 0, 1, false, false, true, {4}},
                                     {0, 10, 2, false, false, false, {0, 2, 4}}};
  for (const SliceCase& c : cases) {
    const auto out = OperatorHarness("slice_by_index")
                         .input("x", kRange5)
                         .ints("begin", {c.begin})
                         .ints("end", {c.end})
                         .ints("stride", {c.stride})
                         .bools("begin_mask", {c.beginMask})
                         .bools("end_mask", {c.endMask})
                         .bools("squeeze_mask", {c.squeeze})
                         .runOne("fp32", c.squeeze ? 0 : 1);
    // The streamed begin:end:stride identifies which case failed, since all cases share this one
    // test.
    EXPECT_EQ(out.values, c.expected) << c.begin << ":" << c.end << ":" << c.stride;
    EXPECT_EQ(out.shape.size(), c.squeeze ? 0u : 1u);
  }
}

// The same shape list is read differently by the two opsets, so one case runs under each and one
// is shown to fail.
TEST(ShapeLayoutTest, ReshapeZerosFollowTheOpset) {
  const HarnessTensor x{"fp32", {2, 50}, randomValues(100, 1)};
  const auto ios17 = OperatorHarness("reshape", "ios17")
                         .input("x", x)
                         .ints("shape", {1, 0, -1, 0})
                         .runOne("fp32", 4);
  // The expected {1,1,2,50} has 1 and 50 where the zeros stand. The -1 then resolves to 100 /
  // (1·1·50) = 2.
  EXPECT_EQ(ios17.shape, (std::vector<std::int64_t>{1, 1, 2, 50}));
  // Reshape keeps row-major element order, so the values must come back unchanged.
  EXPECT_EQ(ios17.values, x.values);
  // Under ios16 a zero copies the dimension at its own index. The zero at index 3 has no such
  // dimension in a rank-2 input, so the same shape must throw.
  EXPECT_THROW(OperatorHarness("reshape", "ios16")
                   .input("x", x)
                   .ints("shape", {1, 0, -1, 0})
                   .runOne("fp32", 4),
               ModelRuntimeError);
  // Under ios16, {0,2,-1} on {2,3,4} gives 0 → 2, then 2, then -1 → 24 / (2·2) = 6.
  const auto ios16 = OperatorHarness("reshape", "ios16")
                         .input("x", {"fp32", {2, 3, 4}, randomValues(24, 2)})
                         .ints("shape", {0, 2, -1})
                         .runOne("fp32", 3);
  EXPECT_EQ(ios16.shape, (std::vector<std::int64_t>{2, 2, 6}))
      << "a zero copies the dimension at its own index";
}

// The two ways of joining a and b are built to give the same flat values with different shapes:
// interleaving along axis 0 alternates rows a0,b0,a1,b1 into {4,2}, while plain concat on axis -1
// puts each a-row before its b-row in {2,4}.
TEST(ShapeLayoutTest, ConcatInterleaveSplitAndStack) {
  const HarnessTensor a{"fp32", {2, 2}, {1, 2, 3, 4}};
  const HarnessTensor b{"fp32", {2, 2}, {5, 6, 7, 8}};
  const auto interleaved = OperatorHarness("concat")
                               .inputs("values", {a, b})
                               .intScalar("axis", 0)
                               .boolScalar("interleave", true)
                               .runOne("fp32", 2);
  EXPECT_EQ(interleaved.values, (std::vector<float>{1, 2, 5, 6, 3, 4, 7, 8}));
  const auto joined =
      OperatorHarness("concat").inputs("values", {a, b}).intScalar("axis", -1).runOne("fp32", 2);
  EXPECT_EQ(joined.values, (std::vector<float>{1, 2, 5, 6, 3, 4, 7, 8}));
  EXPECT_EQ(joined.shape, (std::vector<std::int64_t>{2, 4}));
  const HarnessTensor x{"fp32", {2, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  // Split sizes {2,3} must sum to the length 5 of axis 1. Each piece takes those columns from both
  // rows, so piece 0 is {2,2} and piece 1 is {2,3}.
  const auto pieces = OperatorHarness("split")
                          .input("x", x)
                          .intScalar("axis", 1)
                          .ints("split_sizes", {2, 3})
                          .run({{"fp32", 2}, {"fp32", 2}});
  EXPECT_EQ(pieces[0].values, (std::vector<float>{0, 1, 5, 6}));
  EXPECT_EQ(pieces[1].values, (std::vector<float>{2, 3, 4, 7, 8, 9}));
  // Stacking on axis 1 gives out[i][k] = input k, row i, so rows come out a0,b0,a1,b1: the same
  // flat order as the interleave above.
  const auto stacked =
      OperatorHarness("stack").inputs("values", {a, b}).intScalar("axis", 1).runOne("fp32", 3);
  EXPECT_EQ(stacked.shape, (std::vector<std::int64_t>{2, 2, 2}));
  EXPECT_EQ(stacked.values, (std::vector<float>{1, 2, 5, 6, 3, 4, 7, 8}));
}

// Transposes large enough to be split across the harness's threads, so that a split starts in
// the middle of the outer coordinates: rows kept contiguous, and rows gathered with a stride.
TEST(ShapeLayoutTest, LargeTransposesSplitByRowsKeepEveryElement) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> perm;
  };
  // With perm {1,0,2}, the 200-element last axis stays contiguous. With perm {2,1,0}, every output
  // row gathers elements a whole input plane apart.
  for (const Case& c : {Case{{64, 3, 200}, {1, 0, 2}}, Case{{300, 5, 40}, {2, 1, 0}}}) {
    const auto x = randomValues(c.shape[0] * c.shape[1] * c.shape[2], 4);
    const auto t = OperatorHarness("transpose")
                       .input("x", {"fp32", c.shape, x})
                       .ints("perm", c.perm)
                       .runOne("fp32", 3);
    // Output dimension k is input dimension perm[k], e.g. {300,5,40} with {2,1,0} gives
    // {40,5,300}.
    std::vector<std::int64_t> shape(3);
    for (std::size_t k = 0; k < 3; ++k) {
      shape[k] = c.shape[static_cast<std::size_t>(c.perm[k])];
    }
    ASSERT_EQ(t.shape, shape);
    std::int64_t mismatches = 0;
    std::array<std::int64_t, 3> at{};
    for (at[0] = 0; at[0] < shape[0]; ++at[0]) {
      for (at[1] = 0; at[1] < shape[1]; ++at[1]) {
        for (at[2] = 0; at[2] < shape[2]; ++at[2]) {
          std::array<std::int64_t, 3> source{};
          for (std::size_t k = 0; k < 3; ++k) {
            // This inverts the permutation: output coordinate k came from input axis perm[k].
            source[static_cast<std::size_t>(c.perm[k])] = at[k];
          }
          // Both offsets are row-major, each using its own tensor's shape.
          const auto from = (source[0] * c.shape[1] + source[1]) * c.shape[2] + source[2];
          const auto to = (at[0] * shape[1] + at[1]) * shape[2] + at[2];
          // Counting mismatches keeps a failure to one report instead of one per element among
          // tens of thousands.
          mismatches += t.values[static_cast<std::size_t>(to)] != x[static_cast<std::size_t>(from)];
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(ShapeLayoutTest, TransposeExpandSqueezeTileAndSlidingWindows) {
  const auto x = randomValues(2 * 3 * 4, 9);
  // The perm entry -2 wraps to axis 1 of a rank-3 input, so perm {2,0,1} gives shape {4,2,3}.
  const auto t = OperatorHarness("transpose")
                     .input("x", {"fp32", {2, 3, 4}, x})
                     .ints("perm", {2, 0, -2})
                     .runOne("fp32", 3);
  ASSERT_EQ(t.shape, (std::vector<std::int64_t>{4, 2, 3}));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 3; ++k) {
        // Output [i][j][k] is input [j][k][i], written out as flat row-major offsets.
        EXPECT_EQ(t.values[(i * 2 + j) * 3 + k], x[(j * 3 + k) * 4 + i]);
      }
    }
  }
  // Axes count against the rank-4 result, so -1 appends a trailing unit and 0 prepends one:
  // {1,2,3,1}.
  const auto e = OperatorHarness("expand_dims")
                     .input("x", {"fp32", {2, 3}, randomValues(6, 1)})
                     .ints("axes", {-1, 0})
                     .runOne("fp32", 4);
  EXPECT_EQ(e.shape, (std::vector<std::int64_t>{1, 2, 3, 1}));
  // Axis 0 has size 1 and is removed. Axis 1 has size 2 and stays even though it is listed. Axis 2
  // is not listed, so it stays: {2,1,3}.
  const auto s = OperatorHarness("squeeze")
                     .input("x", {"fp32", {1, 2, 1, 3}, randomValues(6, 1)})
                     .ints("axes", {0, 1})
                     .runOne("fp32", 3);
  EXPECT_EQ(s.shape, (std::vector<std::int64_t>{2, 1, 3})) << "non-unit listed axes are kept";
  // Reps {1,2} keep the rows and repeat each row's contents twice along the columns.
  const auto tiled = OperatorHarness("tile")
                         .input("x", {"fp32", {2, 2}, {1, 2, 3, 4}})
                         .ints("reps", {1, 2})
                         .runOne("fp32", 2);
  EXPECT_EQ(tiled.values, (std::vector<float>{1, 2, 1, 2, 3, 4, 3, 4}));
  // On length 6 with size 3 and stride 2, windows start at 0 and 2. Starting at 4 would need index
  // 6, so the count is (6 − 3) / 2 + 1 = 2.
  const auto windows = OperatorHarness("sliding_windows")
                           .input("x", {"fp32", {1, 6}, {0, 1, 2, 3, 4, 5}})
                           .intScalar("axis", 1)
                           .intScalar("size", 3)
                           .intScalar("stride", 2)
                           .runOne("fp32", 3);
  EXPECT_EQ(windows.shape, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(windows.values, (std::vector<float>{0, 1, 2, 2, 3, 4}));
}

// Index -1 wraps to row 2 (5,6), 0 reads 1,2, 7 clamps to the last row (5,6), and 1 reads 3,4. The
// {2,2} index shape is followed by the row length, giving {2,2,2}.
TEST(ShapeLayoutTest, GatherWrapsNegativeAndClampsOutOfRangeIndices) {
  const HarnessTensor x{"fp32", {3, 2}, {1, 2, 3, 4, 5, 6}};
  const auto out = OperatorHarness("gather")
                       .input("x", x)
                       .input("indices", {"int32", {2, 2}, {-1, 0, 7, 1}})
                       .intScalar("axis", 0)
                       .runOne("fp32", 3);
  EXPECT_EQ(out.shape, (std::vector<std::int64_t>{2, 2, 2}));
  EXPECT_EQ(out.values, (std::vector<float>{5, 6, 1, 2, 5, 6, 3, 4}));
  // With validate_indices set under ios17, the same out-of-range 7 must throw instead of clamping.
  EXPECT_THROW(OperatorHarness("gather", "ios17")
                   .input("x", x)
                   .input("indices", {"int32", {1}, {7}})
                   .boolScalar("validate_indices", true)
                   .runOne("fp32", 2),
               ModelRuntimeError);
  // Along axis 1, row r takes column indices[r]: row 0 column 1 is 2, row 1 column 0 is 3, row 2
  // column 1 is 6.
  const auto along = OperatorHarness("gather_along_axis")
                         .input("x", x)
                         .input("indices", {"int32", {3, 1}, {1, 0, 1}})
                         .intScalar("axis", 1)
                         .runOne("fp32", 2);
  EXPECT_EQ(along.values, (std::vector<float>{2, 3, 6}));
}

// Axis 0 does not exist on a rank-0 tensor, so each operator must fail with predictionFailed. The
// message must name the operator and the out-of-range axis.
TEST(ShapeLayoutTest, AxisOperatorsOnScalarsFailThePrediction) {
  const HarnessTensor scalar{"fp32", {}, {2}};
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"cumsum",
       [&] {
         OperatorHarness("cumsum").input("x", scalar).intScalar("axis", 0).runOne("fp32", 0);
       }},
      {"gather",
       [&] {
         OperatorHarness("gather")
             .input("x", scalar)
             .input("indices", {"int32", {1}, {0}})
             .intScalar("axis", 0)
             .runOne("fp32", 1);
       }},
  };
  for (const auto& [op, run] : cases) {
    // ASSERT_TRUE returns from the whole test when nothing was thrown, before error is
    // dereferenced.
    const auto error = thrownBy(run);
    ASSERT_TRUE(error) << op;
    EXPECT_EQ(error->code, ModelRuntimeErrorCase::predictionFailed) << error->message;
    EXPECT_NE(error->message.find(op), std::string::npos) << error->message;
    EXPECT_NE(error->message.find("beyond the tensor's dimensions"), std::string::npos)
        << error->message;
  }
}

// The begin, end and stride select rows 0–1 and columns 1 and 3, a {2,2} region matching update.
// Its values land row by row: (0,1)=1, (0,3)=2, (1,1)=3, (1,3)=4.
TEST(ShapeLayoutTest, SliceUpdateReplacesTheAddressedSlice) {
  const auto out = OperatorHarness("slice_update", "ios18")
                       .input("x", {"fp32", {2, 4}, std::vector<float>(8, 0)})
                       .input("update", {"fp32", {2, 2}, {1, 2, 3, 4}})
                       .ints("begin", {0, 1})
                       .ints("end", {2, 4})
                       .ints("stride", {1, 2})
                       .runOne("fp32", 2);
  EXPECT_EQ(out.values, (std::vector<float>{0, 1, 0, 2, 0, 3, 0, 4}));
}

TEST(ShapeLayoutTest, PadAndCreation) {
  // The two pad values apply to the last axis, 2 before and 1 after. Reflect mirrors without
  // repeating the edge: 3,2 | 1,2,3,4 | 3.
  const auto reflect = OperatorHarness("pad")
                           .input("x", {"fp32", {1, 4}, {1, 2, 3, 4}})
                           .ints("pad", {2, 1})
                           .text("mode", "reflect")
                           .runOne("fp32", 2);
  EXPECT_EQ(reflect.values, (std::vector<float>{3, 2, 1, 2, 3, 4, 3}));
  // A length-2 axis has only one element to mirror past its edge, so a reflect pad of 2 must
  // throw.
  EXPECT_THROW(OperatorHarness("pad")
                   .input("x", {"fp32", {1, 2}, {1, 2}})
                   .ints("pad", {2, 0})
                   .text("mode", "reflect")
                   .runOne("fp32", 2),
               ModelRuntimeError);
  // End is excluded. From 5 in steps of -1.5, the next value after 0.5 would be -1, which passes
  // 0, so four values remain.
  const auto range = OperatorHarness("range_1d")
                         .input("start", {"fp32", {}, {5}})
                         .input("end", {"fp32", {}, {0}})
                         .input("step", {"fp32", {}, {-1.5f}})
                         .runOne("fp32", 1);
  EXPECT_EQ(range.values, (std::vector<float>{5, 3.5f, 2, 0.5f}));
  // An element is kept when its column minus its row is between -lower and upper, here 0 and 1:
  // the diagonal and the one above it.
  const auto band = OperatorHarness("band_part")
                        .input("x", {"fp32", {3, 3}, std::vector<float>(9, 1)})
                        .intScalar("lower", 0)
                        .intScalar("upper", 1)
                        .runOne("fp32", 2);
  EXPECT_EQ(band.values, (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0, 1}));
  // The shape comes in as an int32 tensor {2,3}, so six elements are filled.
  const auto filled = OperatorHarness("fill")
                          .input("shape", {"int32", {2}, {2, 3}})
                          .floatScalar("value", 0.25f)
                          .runOne("fp32", 2);
  EXPECT_EQ(filled.values, std::vector<float>(6, 0.25f));
  // The declared output type holds when the value parameters are absent or partial.
  const auto zeros = OperatorHarness("fill_like")
                         .input("ref_tensor", {"fp32", {2, 2}, {1, 2, 3, 4}})
                         .runOne("int32", 2);
  // With no value given, int32 zeros are compared through the harness's float values.
  EXPECT_EQ(zeros.values, std::vector<float>(4, 0));
  // With on_value left out, the expected values use 1. Each row is the index's one-hot vector of
  // length 3, with 0.5 off.
  const auto hot = OperatorHarness("one_hot")
                       .input("indices", {"int32", {2}, {0, 2}})
                       .intScalar("one_hot_vector_size", 3)
                       .floatScalar("off_value", 0.5f)
                       .runOne("fp32", 2);
  EXPECT_EQ(hot.values, (std::vector<float>{1, 0.5f, 0.5f, 0.5f, 0.5f, 1}));
}

}  // namespace
}  // namespace modelruntime

namespace modelruntime {
namespace {

// A zero-length batch must keep its shape {0,2,3} and produce no values, even with per-channel
// parameters of length 2. Only batch_norm takes mean and variance.
TEST(NormalizationTest, ChannelNormsOfAnEmptyBatchAreEmpty) {
  const HarnessTensor channels{"fp32", {2}, {1, 2}};
  for (const std::string op : {"batch_norm", "instance_norm"}) {
    OperatorHarness harness(op);
    harness.input("x", {"fp32", {0, 2, 3}, {}}).constant("gamma", channels);
    if (op == "batch_norm") {
      harness.constant("mean", channels).constant("variance", channels);
    }
    const auto out = harness.runOne("fp32", 3);
    EXPECT_EQ(out.shape, (std::vector<std::int64_t>{0, 2, 3})) << op;
    EXPECT_TRUE(out.values.empty()) << op;
  }
}

TEST(NormalizationTest, LocalResponseNormAndNonZero) {
  const auto x = randomValues(1 * 5 * 3, 90);
  const auto out = OperatorHarness("local_response_norm")
                       .input("x", {"fp32", {1, 5, 3}, x})
                       .intScalar("size", 4)
                       .floatScalar("alpha", 0.1f)
                       .floatScalar("beta", 0.5f)
                       .floatScalar("k", 2.0f)
                       .runOne("fp32", 3);
  std::vector<double> expected;
  for (int c = 0; c < 5; ++c) {
    for (int p = 0; p < 3; ++p) {
      double sum = 0;
      // Size 4 takes one channel before and two after, clamped to channels 0..4. For channel 0
      // that is channels 0..2.
      for (int j = std::max(0, c - 1); j <= std::min(4, c + 2); ++j) {
        sum += static_cast<double>(x[j * 3 + p]) * x[j * 3 + p];
      }
      // Each value is x / (k + alpha/size · sum)^beta, with k = 2, alpha = 0.1, size = 4 and beta
      // = 0.5. The sum is over the window's squares at the same position.
      expected.push_back(x[c * 3 + p] / std::pow(2.0 + 0.1 / 4 * sum, 0.5));
    }
  }
  expectClose(out.values, expected, 1e-6, "local_response_norm");
  const auto nz = OperatorHarness("non_zero")
                      .input("x", {"fp32", {2, 3}, {0, 1, 0, 2, 0, 3}})
                      .runOne("int32", 2);
  // The three nonzero entries give three rows, each a (row, column) pair in row-major order:
  // (0,1), (1,0), (1,2).
  EXPECT_EQ(nz.shape, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(nz.values, (std::vector<float>{0, 1, 1, 0, 1, 2}));
}

}  // namespace
}  // namespace modelruntime

namespace modelruntime {
namespace {

// The program is written to model.mil inside a model directory and loaded through the public API.
// This exercises reshape_like's list inputs, which the operator harness does not build.
TEST(ShapeLayoutTest, ReshapeLikeJoinsReferenceShapeSlices) {
  TestFolder folder;
  const auto model = folder.path() / "rl.mlmodelc";
  std::filesystem::create_directories(model);
  // Slice a[1:] takes {3,4}, with end mask true so end 2 is ignored. Slice b[0:1] takes {5}.
  // Joined they give {3,4,5}, whose 60 elements match x.
  std::ofstream(model / "model.mil") << R"(program(1.3)
{
    func main<ios16>(tensor<fp32, [2, 3, 4]> a, tensor<fp32, [5, 6]> b, tensor<fp32, [60]> x) {
            int32 b0 = const()[name = string("b0"), val = int32(1)];
            int32 e0 = const()[name = string("e0"), val = int32(2)];
            int32 b1 = const()[name = string("b1"), val = int32(0)];
            int32 e1 = const()[name = string("e1"), val = int32(1)];
            bool m0 = const()[name = string("m0"), val = bool(true)];
            bool m1 = const()[name = string("m1"), val = bool(false)];
            tensor<fp32, [3, 4, 5]> y = reshape_like(begins = (b0, b1), end_masks = (m0, m1), ends = (e0, e1), ref_tensors = (a, b), x = x)[name = string("y")];
        } -> (y);
})";
  auto m = Model::load(model.string());
  // Only the output shape is checked, so the inputs carry no chosen values.
  const auto out = m->predict({{"a", MultiArray({2, 3, 4}, ElementType::Float32)},
                               {"b", MultiArray({5, 6}, ElementType::Float32)},
                               {"x", MultiArray({60}, ElementType::Float32)}});
  EXPECT_EQ(out.at("y").shape(), (std::vector<std::int64_t>{3, 4, 5})) << "a[1:] then b[0:1]";
}

}  // namespace
}  // namespace modelruntime

namespace modelruntime {
namespace {

// With block {2,2} and no padding, each spatial position of the 2×2 image becomes its own batch
// entry, in order 1,2,3,4.
TEST(RearrangeTest, SpaceToBatchAndBackRoundTrip) {
  const auto blocks = OperatorHarness("space_to_batch")
                          .input("x", {"fp32", {1, 1, 2, 2}, {1, 2, 3, 4}})
                          .ints("block_shape", {2, 2})
                          .constant("paddings", {"int32", {2, 2}, {0, 0, 0, 0}})
                          .runOne("fp32", 4);
  EXPECT_EQ(blocks.shape, (std::vector<std::int64_t>{4, 1, 1, 1}));
  EXPECT_EQ(blocks.values, (std::vector<float>{1, 2, 3, 4}));
  const auto x = randomValues(2 * 3 * 3 * 5, 77);
  // Padding height 3 by 1 before gives 4, and width 5 by 1 after gives 6. Dividing by block {2,3}
  // gives {2,2}, and the batch becomes 2·2·3 = 12.
  const auto padded = OperatorHarness("space_to_batch")
                          .input("x", {"fp32", {2, 3, 3, 5}, x})
                          .ints("block_shape", {2, 3})
                          .constant("paddings", {"int32", {2, 2}, {1, 0, 0, 1}})
                          .runOne("fp32", 4);
  EXPECT_EQ(padded.shape, (std::vector<std::int64_t>{12, 3, 2, 2}));
  // Cropping with the same amounts as the padding must restore the original shape and every value
  // exactly.
  const auto back = OperatorHarness("batch_to_space")
                        .input("x", {"fp32", padded.shape, padded.values})
                        .ints("block_shape", {2, 3})
                        .constant("crops", {"int32", {2, 2}, {1, 0, 0, 1}})
                        .runOne("fp32", 4);
  EXPECT_EQ(back.shape, (std::vector<std::int64_t>{2, 3, 3, 5}));
  EXPECT_EQ(back.values, x);
}

TEST(RearrangeTest, DepthToSpaceAndPixelShuffleWorkedExample) {
  // Channel c holds [2c + 1, 2c + 2].
  std::vector<float> x;
  for (int c = 0; c < 8; ++c) {
    x.push_back(2.0f * c + 1);
    x.push_back(2.0f * c + 2);
  }
  // Eight channels with block 2 give 2 output channels of 2×4. The first 8 values are output
  // channel 0.
  const HarnessTensor input{"fp32", {1, 8, 1, 2}, x};
  // Here channel group i·2 + j fills offset (i, j): row 0 interleaves channels 0 and 2 (1,5,2,6),
  // and row 1 interleaves channels 4 and 6 (9,13,10,14).
  const auto d2s = OperatorHarness("depth_to_space")
                       .input("x", input)
                       .intScalar("block_size", 2)
                       .runOne("fp32", 4);
  EXPECT_EQ(std::vector<float>(d2s.values.begin(), d2s.values.begin() + 8),
            (std::vector<float>{1, 5, 2, 6, 9, 13, 10, 14}));
  // pixel_shuffle instead takes channels c·4 + i·2 + j. Channel 0 therefore reads channels 0 and 1
  // (1,3,2,4), then 2 and 3 (5,7,6,8).
  const auto shuffle = OperatorHarness("pixel_shuffle")
                           .input("x", input)
                           .intScalar("upscale_factor", 2)
                           .runOne("fp32", 4);
  EXPECT_EQ(std::vector<float>(shuffle.values.begin(), shuffle.values.begin() + 8),
            (std::vector<float>{1, 3, 2, 4, 5, 7, 6, 8}));
}

}  // namespace
}  // namespace modelruntime
