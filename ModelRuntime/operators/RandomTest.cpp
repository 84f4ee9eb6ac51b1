// Random operators: sample statistics within generous bounds, bounds respected, and seeds that
// repeat (or, at -1, do not repeat) their values across predictions of one model and across loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

// Sample statistics of one output, both accumulated in double.
struct Moments {
  double mean = 0;
  double variance = 0;
};

Moments momentsOf(const std::vector<float>& values) {
  Moments m;
  for (float v : values) {
    m.mean += v;
  }
  m.mean /= static_cast<double>(values.size());
  for (float v : values) {
    m.variance += (v - m.mean) * (v - m.mean);
  }
  // The unbiased n - 1 divisor; callers pass 20000 values.
  m.variance /= static_cast<double>(values.size() - 1);
  return m;
}

// One operator configuration, with the moments and value range its 20000 draws must show.
struct DrawCase {
  std::string op;
  std::vector<std::pair<std::string, float>> params;
  double mean;
  double variance;
  double low;  // every value in [low, high)
  double high;
  bool integral;  // every value a whole number
};

TEST(RandomTest, DrawsHaveTheRequestedShapeBoundsAndMoments) {
  const double inf = std::numeric_limits<double>::infinity();
  // Expected variances follow from the distributions: uniform on [-2, 3] gives 5^2 / 12 = 25/12,
  // and Bernoulli with p = 0.3 gives 0.3 × 0.7 = 0.21. The upper bounds -2.5, 0.5 and 1.5 act as
  // strict bounds that still admit the exact degenerate values -3, 0 and 1.
  const std::vector<DrawCase> cases{
      {"random_uniform", {{"low", -2}, {"high", 3}}, 0.5, 25.0 / 12, -2, 3, false},
      {"random_uniform", {}, 0.5, 1.0 / 12, 0, 1, false},
      {"random_normal", {{"mean", 1.5f}, {"stddev", 2}}, 1.5, 4, -inf, inf, false},
      {"random_normal", {{"mean", -3}, {"stddev", 0}}, -3, 0, -3, -2.5, false},
      {"random_bernoulli", {{"prob", 0.3f}}, 0.3, 0.21, 0, 1.5, true},
      {"random_bernoulli", {{"prob", 0}}, 0, 0, 0, 0.5, true},
      {"random_bernoulli", {{"prob", 1}}, 1, 0, 1, 1.5, true},
  };
  for (const DrawCase& c : cases) {
    OperatorHarness harness(c.op);
    // A [100, 200] shape with seed 42 gives 20000 reproducible draws.
    harness.input("shape", {"int32", {2}, {100, 200}}).intScalar("seed", 42);
    for (const auto& [name, value] : c.params) {
      harness.floatScalar(name, value);
    }
    const auto out = harness.runOne("fp32", 2);
    const std::string label = c.op + " mean " + std::to_string(c.mean);
    ASSERT_EQ(out.shape, (std::vector<std::int64_t>{100, 200})) << label;
    const Moments m = momentsOf(out.values);
    // 20000 draws: the standard error of the mean is under 1% of the deviation.
    EXPECT_NEAR(m.mean, c.mean, 0.05 * std::sqrt(c.variance) + 1e-9) << label;
    // Variance is allowed a 10% relative error; the +1e-9 on both tolerances absorbs rounding in
    // the zero-variance cases.
    EXPECT_NEAR(m.variance, c.variance, 0.1 * c.variance + 1e-9) << label;
    for (float v : out.values) {
      // For uniform cases this also checks that high itself never appears.
      ASSERT_TRUE(v >= c.low && v < c.high) << label << ": " << v;
      ASSERT_TRUE(!c.integral || v == std::floor(v)) << label << ": " << v;
    }
  }
}

// Draws of `op` (1000 values, or 2 × 500 class indices) from a model with run-time inputs (or
// constant ones), each prediction's output in order.
std::vector<std::vector<float>> draws(const std::string& op, std::int64_t seed, int predictions,
                                      bool constantInputs = false) {
  // Builds a one-op model folder, loads it and predicts with identical feeds each time, so any
  // difference between outputs comes from seeding alone.
  ModelFolderWriter writer;
  std::vector<ModelFolderWriter::Arg> args{
      {"seed", writer.constantInts("seed", "int32", {}, {seed})}};
  NamedArrays feeds;
  std::int64_t rank = 1;
  if (constantInputs) {
    // In the constant path, the model still declares one unused input so that predict has
    // something to feed, while every op argument is a constant.
    writer.input("unused", "fp32", {1});
    feeds["unused"] = MultiArray({1}, ElementType::Float32);
    if (op == "random_categorical") {
      // Two rows of three logits with 500 draws each give 1000 values, the same count as the
      // shape-driven ops.
      args.emplace_back("x", writer.constant("x", "fp32", {2, 3}, {0, 1, 2, 2, 1, 0}));
      args.emplace_back("size", writer.constantInts("size", "int32", {}, {500}));
      rank = 2;
    } else {
      args.emplace_back("shape", writer.constantInts("shape", "int32", {1}, {1000}));
    }
  } else if (op == "random_categorical") {
    writer.input("x", "fp32", {2, 3});
    MultiArray x({2, 3}, ElementType::Float32);
    x.assignFloats(std::vector<float>{0, 1, 2, 2, 1, 0});
    feeds["x"] = x;
    args.emplace_back("x", "x");
    args.emplace_back("size", writer.constantInts("size", "int32", {}, {500}));
    rank = 2;
  } else {
    writer.input("shape", "int32", {1});
    MultiArray shape({1}, ElementType::Int32);
    shape.assignInts(std::vector<std::int32_t>{1000});
    feeds["shape"] = shape;
    args.emplace_back("shape", "shape");
  }
  // The output rank is 2 for categorical and 1 otherwise, with every dimension given as -1.
  writer.op(op, {{"y", "fp32", std::vector<std::int64_t>(rank, -1)}}, args);
  writer.output("y");
  TestFolder folder;
  writer.write(folder.file("random.mlmodelc"));
  auto model = Model::load(folder.file("random.mlmodelc"));
  std::vector<std::vector<float>> results;
  for (int k = 0; k < predictions; ++k) {
    results.push_back(model->predict(feeds).at("y").toFloats());
  }
  return results;
}

TEST(RandomTest, SeedsRepeatAcrossPredictionsAndLoadsAndMinusOneDoesNot) {
  for (const std::string op :
       {"random_uniform", "random_normal", "random_bernoulli", "random_categorical"}) {
    const auto seeded = draws(op, 7, 2);
    EXPECT_EQ(seeded[0], seeded[1]) << op << ": one model, two predictions";
    // A fresh load repeats the values because a non-negative seed alone determines the engine.
    EXPECT_EQ(draws(op, 7, 1)[0], seeded[0]) << op << ": a second load";
    EXPECT_NE(draws(op, 8, 1)[0], seeded[0]) << op << ": another seed";
    const auto fresh = draws(op, -1, 2);
    // Two predictions of one loaded model differ only if the run counter changes the seed between
    // runs, because the entropy base is read once at load.
    EXPECT_NE(fresh[0], fresh[1]) << op << ": seed -1";
    const auto constant = draws(op, -1, 2, true);
    // This also holds when no input changes between runs.
    EXPECT_NE(constant[0], constant[1]) << op << ": seed -1, constant inputs";
  }
}

TEST(RandomTest, CategoricalFrequenciesFollowLogitsOrProbabilities) {
  // Row 0 never draws class 1; probabilities need not sum to 1.
  const std::vector<double> p{0.1, 0, 0.6, 0.3, 0.25, 0.25, 0.25, 0.25};
  std::vector<float> logits;
  std::vector<float> weights;
  for (double v : p) {
    // Logits are log p, with -infinity for p = 0, which the kernel turns into an accepted weight
    // of 0. The probs weights are 4p, so that mode must normalise by the row sum of 4.
    logits.push_back(v > 0 ? static_cast<float>(std::log(v))
                           : -std::numeric_limits<float>::infinity());
    weights.push_back(static_cast<float>(4 * v));
  }
  // With 20000 draws per row, the standard deviation of a class frequency is at most 0.5 /
  // sqrt(20000), about 0.0035, well inside the 0.02 tolerance.
  constexpr std::int64_t kSize = 20000;
  for (const auto& [mode, x] :
       {std::pair{std::string("logits"), logits}, std::pair{std::string("probs"), weights}}) {
    for (const std::string dtype : {"fp32", "int32"}) {
      const auto out = OperatorHarness("random_categorical")
                           .input("x", {"fp32", {2, 4}, x})
                           .text("mode", mode)
                           .intScalar("size", kSize)
                           .intScalar("seed", 3)
                           .runOne(dtype, 2);
      ASSERT_EQ(out.shape, (std::vector<std::int64_t>{2, kSize})) << mode;
      for (std::int64_t row = 0; row < 2; ++row) {
        std::vector<double> counts(4, 0);
        for (std::int64_t s = 0; s < kSize; ++s) {
          const float v = out.values[row * kSize + s];
          // Both dtypes must yield exact whole class indices from 0 to 3.
          ASSERT_TRUE(v == 0 || v == 1 || v == 2 || v == 3) << mode << ": " << v;
          counts[static_cast<std::size_t>(v)] += 1;
        }
        for (std::size_t k = 0; k < 4; ++k) {
          EXPECT_NEAR(counts[k] / kSize, p[row * 4 + k], 0.02)
              << mode << " " << dtype << " row " << row << " class " << k;
        }
      }
    }
  }
}

// Parameter errors arise at load, from the parse functions' node.fail, and input errors arise at
// prediction, from kernelFail.
TEST(RandomTest, BadParametersFailTheLoadAndBadInputsThePrediction) {
  const HarnessTensor shape{"int32", {1}, {10}};
  // Each case holds a word the message must contain, the expected error code and the call that
  // must throw.
  const std::vector<std::tuple<std::string, ModelRuntimeErrorCase, std::function<void()>>> cases{
      {"prob", ModelRuntimeErrorCase::loadFailed,
       [&] {
         OperatorHarness("random_bernoulli")
             .input("shape", shape)
             .floatScalar("prob", 1.5f)
             .runOne("fp32", 1);
       }},
      {"stddev", ModelRuntimeErrorCase::loadFailed,
       [&] {
         OperatorHarness("random_normal")
             .input("shape", shape)
             .floatScalar("stddev", -1)
             .runOne("fp32", 1);
       }},
      {"low", ModelRuntimeErrorCase::loadFailed,
       [&] {
         OperatorHarness("random_uniform")
             .input("shape", shape)
             .floatScalar("low", 2)
             .floatScalar("high", 1)
             .runOne("fp32", 1);
       }},
      {"mode", ModelRuntimeErrorCase::loadFailed,
       [&] {
         OperatorHarness("random_categorical")
             .input("x", {"fp32", {1, 2}, {0, 1}})
             .text("mode", "softmax")
             .runOne("fp32", 2);
       }},
      {"size", ModelRuntimeErrorCase::loadFailed,
       [&] {
         OperatorHarness("random_categorical")
             .input("x", {"fp32", {1, 2}, {0, 1}})
             .intScalar("size", 0)
             .runOne("fp32", 2);
       }},
      {"negative", ModelRuntimeErrorCase::predictionFailed,
       [&] {
         // The -0.1 entry fails the kernel's weight >= 0 test.
         OperatorHarness("random_categorical")
             .input("x", {"fp32", {1, 2}, {0.5f, -0.1f}})
             .text("mode", "probs")
             .runOne("fp32", 2);
       }},
      {"mass", ModelRuntimeErrorCase::predictionFailed,
       [&] {
         // A row of all zeros sums to 0 and has no positive mass.
         OperatorHarness("random_categorical")
             .input("x", {"fp32", {1, 2}, {0, 0}})
             .text("mode", "probs")
             .runOne("fp32", 2);
       }},
      {"negative size", ModelRuntimeErrorCase::predictionFailed,
       [&] {
         // A -1 dimension in the run-time shape.
         OperatorHarness("random_uniform")
             .input("shape", {"int32", {2}, {3, -1}})
             .runOne("fp32", 2);
       }},
  };
  for (const auto& [word, code, run] : cases) {
    const auto error = thrownBy(run);
    ASSERT_TRUE(error) << word;
    EXPECT_EQ(error->code, code) << error->message;
    // The word check ties each case to its own message; for example, "mass" must appear in "has no
    // finite positive mass".
    EXPECT_NE(error->message.find(word), std::string::npos) << error->message;
  }
}

}  // namespace
}  // namespace modelruntime
