// non_maximum_suppression against a sort-then-suppress loop in double precision.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

// Expected contents of the four outputs, flattened in row-major order as doubles: boxes, scores,
// indices and valid counts.
struct Selection {
  std::vector<double> boxes;
  std::vector<double> scores;
  std::vector<double> indices;
  std::vector<double> valid;
};

// Treats each box as centre x, centre y, width and height. The overlap is the smaller right edge
// minus the larger left edge, and likewise vertically. For {0,0,2,2} and {0.2,0,2,2}: w = 1 −
// (−0.8) = 1.8 and h = 2, so inter = 3.6 and IoU = 3.6 / (4 + 4 − 3.6) ≈ 0.818.
double iou(const float* a, const float* b) {
  const double w = std::min(a[0] + a[2] / 2.0, b[0] + b[2] / 2.0) -
                   std::max(a[0] - a[2] / 2.0, b[0] - b[2] / 2.0);
  const double h = std::min(a[1] + a[3] / 2.0, b[1] + b[3] / 2.0) -
                   std::max(a[1] - a[3] / 2.0, b[1] - b[3] / 2.0);
  // Boxes that are disjoint or only touching give 0, which also avoids a negative area.
  if (w <= 0 || h <= 0) {
    return 0;
  }
  const double inter = w * h;
  return inter / (double{a[2]} * a[3] + double{b[2]} * b[3] - inter);
}

// Greedy suppression, done per batch. Each box is ranked by its best class score, and boxes are
// taken in descending order until maxBoxes are kept or a score falls to the threshold. A box is
// dropped if it overlaps a kept box by more than the IoU threshold.
Selection reference(const std::vector<float>& boxes, const std::vector<float>& scores,
                    std::int64_t batches, std::int64_t n, std::int64_t k, double iouThreshold,
                    double scoreThreshold, std::int64_t maxBoxes, bool perClass) {
  Selection s;
  for (std::int64_t b = 0; b < batches; ++b) {
    std::vector<double> best(n);
    std::vector<std::int64_t> label(n);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t c = 0; c < k; ++c) {
        const double v = scores[(b * n + j) * k + c];
        // On equal class scores the first maximum wins, so ties go to the lower class index.
        if (c == 0 || v > best[j]) {
          best[j] = v;
          label[j] = c;
        }
      }
    }
    std::vector<std::int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps equal best scores in box-index order. The operator must break ties the
    // same way, or the exact comparisons fail.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int64_t x, std::int64_t y) { return best[x] > best[y]; });
    std::vector<std::int64_t> kept;
    for (std::int64_t j : order) {
      // Because the scores are sorted, the first box at or below the threshold ends the scan. The
      // comparison `<=` drops boxes whose score equals the threshold.
      if (static_cast<std::int64_t>(kept.size()) == maxBoxes || best[j] <= scoreThreshold) {
        break;
      }
      bool suppressed = false;
      for (std::int64_t q : kept) {
        suppressed =
            suppressed || ((!perClass || label[q] == label[j]) &&
                           iou(&boxes[(b * n + q) * 4], &boxes[(b * n + j) * 4]) > iouThreshold);
      }
      if (!suppressed) {
        kept.push_back(j);
      }
    }
    // Pads each batch to maxBoxes slots: unused slots get zero boxes and scores and an index of
    // -1.
    for (std::int64_t slot = 0; slot < maxBoxes; ++slot) {
      const bool used = slot < static_cast<std::int64_t>(kept.size());
      for (int d = 0; d < 4; ++d) {
        s.boxes.push_back(used ? boxes[(b * n + kept[slot]) * 4 + d] : 0.0);
      }
      for (std::int64_t c = 0; c < k; ++c) {
        s.scores.push_back(used ? scores[(b * n + kept[slot]) * k + c] : 0.0);
      }
      s.indices.push_back(used ? static_cast<double>(kept[slot]) : -1.0);
    }
    s.valid.push_back(static_cast<double>(kept.size()));
  }
  return s;
}

struct SuppressionCase {
  float iouThreshold;
  float scoreThreshold;
  std::int64_t maxBoxes;
  bool perClass;
};

TEST(DetectionTest, NonMaximumSuppressionMatchesGreedyReference) {
  // Batch 0: hand-placed boxes in overlapping pairs and clusters; batch 1:
  // random boxes crowded into a small area.
  constexpr std::int64_t kBatches = 2, kBoxes = 12, kClasses = 3;
  // Twelve centre-size boxes, four values each. The list holds near-duplicate pairs (such as the
  // boxes at x 0 and 0.2), clusters around (3,3) and (-4,-4), tall boxes at x 6, and an isolated
  // small box.
  std::vector<float> boxes{0, 0, 2, 2,  0.2f, 0, 2, 2,     3,  3, 2,  2,  0.1f, 0.1f, 2, 2,  3.5f,
                           3, 2, 2, 10, 10,   1, 1, 10.2f, 10, 1, 1,  -4, -4,   3,    1, -4, -4.2f,
                           3, 1, 6, 0,  2,    4, 6, 0.5f,  2,  4, 20, 20, 0.5f, 0.5f};
  // Batch 1 has random centres in [0,4] and sizes in [0.5,3], so most boxes overlap.
  const auto centres = randomValues(kBoxes * 2, 3, 0, 4);
  const auto sizes = randomValues(kBoxes * 2, 4, 0.5f, 3);
  for (std::int64_t j = 0; j < kBoxes; ++j) {
    boxes.insert(boxes.end(), {centres[2 * j], centres[2 * j + 1], sizes[2 * j], sizes[2 * j + 1]});
  }
  const auto scores = randomValues(kBatches * kBoxes * kClasses, 5, 0, 1);
  // The cases cover a limit below the box count, per-class suppression, a loose IoU threshold of
  // 0.9, a high score cut of 0.6, and an IoU threshold of 0 that suppresses any same-class
  // overlap. A score threshold of 1.5 lies above every score in [0,1], so it keeps nothing and
  // gives all padding with a valid count of 0.
  const std::vector<SuppressionCase> cases{{0.5f, 0.1f, 4, false}, {0.5f, 0.1f, 12, true},
                                           {0.9f, 0.0f, 6, false}, {0.3f, 0.6f, 12, false},
                                           {0.0f, 0.2f, 12, true}, {0.5f, 1.5f, 3, false}};
  for (const SuppressionCase& c : cases) {
    const auto out = OperatorHarness("non_maximum_suppression")
                         .input("boxes", {"fp32", {kBatches, kBoxes, 4}, boxes})
                         .input("scores", {"fp32", {kBatches, kBoxes, kClasses}, scores})
                         .floatScalar("iou_threshold", c.iouThreshold)
                         .floatScalar("score_threshold", c.scoreThreshold)
                         .intScalar("max_boxes", c.maxBoxes)
                         .boolScalar("per_class_suppression", c.perClass)
                         .run({{"fp32", 3}, {"fp32", 3}, {"int32", 2}, {"int32", 1}});
    const Selection expected = reference(boxes, scores, kBatches, kBoxes, kClasses, c.iouThreshold,
                                         c.scoreThreshold, c.maxBoxes, c.perClass);
    const std::string label = "iou " + std::to_string(c.iouThreshold) + " score " +
                              std::to_string(c.scoreThreshold) + " max " +
                              std::to_string(c.maxBoxes) + (c.perClass ? " per class" : "");
    EXPECT_EQ(out[0].shape, (std::vector<std::int64_t>{kBatches, c.maxBoxes, 4})) << label;
    EXPECT_EQ(out[1].shape, (std::vector<std::int64_t>{kBatches, c.maxBoxes, kClasses})) << label;
    // A tolerance of 0 works because every output is either a copy of an input value or an
    // integer, so double and float agree exactly.
    expectClose(out[0].values, expected.boxes, 0, label + " boxes");
    expectClose(out[1].values, expected.scores, 0, label + " scores");
    expectClose(out[2].values, expected.indices, 0, label + " indices");
    expectClose(out[3].values, expected.valid, 0, label + " valid_num");
  }
}

TEST(DetectionTest, PerClassSuppressionKeepsOverlapsOfOtherClasses) {
  // Two identical boxes whose best classes differ: only per-class suppression keeps both.
  const HarnessTensor boxes{"fp32", {1, 2, 4}, {1, 1, 2, 2, 1, 1, 2, 2}};
  // Box 0 is best in class 0 (0.9) and box 1 is best in class 1 (0.8). Their IoU is 1, so
  // class-blind suppression drops box 1.
  const HarnessTensor scores{"fp32", {1, 2, 2}, {0.9f, 0.1f, 0.2f, 0.8f}};
  for (const bool perClass : {false, true}) {
    const auto out = OperatorHarness("non_maximum_suppression")
                         .input("boxes", boxes)
                         .input("scores", scores)
                         .floatScalar("iou_threshold", 0.5f)
                         .floatScalar("score_threshold", 0.0f)
                         .intScalar("max_boxes", 3)
                         .boolScalar("per_class_suppression", perClass)
                         .run({{"fp32", 3}, {"fp32", 3}, {"int32", 2}, {"int32", 1}});
    EXPECT_EQ(out[2].values,
              (perClass ? std::vector<float>{0, 1, -1} : std::vector<float>{0, -1, -1}));
    EXPECT_EQ(out[3].values, std::vector<float>{perClass ? 2.0f : 1.0f});
  }
}

TEST(DetectionTest, MalformedInputsFailThePredictionAndBadParametersTheLoad) {
  auto run = [](const HarnessTensor& boxes, const HarnessTensor& scores, std::int64_t maxBoxes) {
    OperatorHarness("non_maximum_suppression")
        .input("boxes", boxes)
        .input("scores", scores)
        .floatScalar("iou_threshold", 0.5f)
        .floatScalar("score_threshold", 0.0f)
        .intScalar("max_boxes", maxBoxes)
        .run({{"fp32", 3}, {"fp32", 3}, {"int32", 2}, {"int32", 1}});
  };
  const HarnessTensor boxes{"fp32", {1, 2, 4}, {1, 1, 2, 2, 1, 1, 2, 2}};
  const HarnessTensor scores{"fp32", {1, 2, 1}, {0.5f, 0.4f}};
  // These inputs have a last dimension of 2 instead of 4, or a rank of 2 instead of 3. Each is
  // caught when the prediction runs, not at load.
  for (const HarnessTensor& wrong : {HarnessTensor{"fp32", {1, 2, 2}, {1, 1, 2, 2}},
                                     HarnessTensor{"fp32", {2, 4}, std::vector<float>(8, 1)}}) {
    const auto error = thrownBy([&] { run(wrong, scores, 2); });
    ASSERT_TRUE(error) << "boxes of rank " << wrong.shape.size();
    EXPECT_EQ(error->code, ModelRuntimeErrorCase::predictionFailed) << error->message;
  }
  // The scores tensor describes three boxes against two boxes, which is also a run-time failure.
  const auto mismatch = thrownBy([&] { run(boxes, {"fp32", {1, 3, 1}, {0.5f, 0.4f, 0.3f}}, 2); });
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->code, ModelRuntimeErrorCase::predictionFailed) << mismatch->message;
  // A max_boxes of 0 is rejected while the model loads, and the message names the parameter.
  const auto noBoxes = thrownBy([&] { run(boxes, scores, 0); });
  ASSERT_TRUE(noBoxes);
  EXPECT_EQ(noBoxes->code, ModelRuntimeErrorCase::loadFailed) << noBoxes->message;
  EXPECT_NE(noBoxes->message.find("max_boxes"), std::string::npos) << noBoxes->message;
}

}  // namespace
}  // namespace modelruntime
