#include "ModelRuntime/operators/Detection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace modelruntime {

namespace {

// non_maximum_suppression(boxes [B, N, 4], scores [B, N, K]) selects, per batch, boxes greedily
// by descending score, where a box's score is its highest class score (ties: lower index first).
// Boxes are (center_x, center_y, width, height). A box is a candidate when its score is greater
// than score_threshold; a selected box removes every remaining candidate whose intersection over
// union with it is greater than iou_threshold (with per_class_suppression, only candidates whose
// highest-scoring class is the same). Outputs: boxes [B, max_boxes, 4] and scores
// [B, max_boxes, K] of the selected boxes in selection order, zero-padded; indices
// [B, max_boxes] into N, padded with -1; valid_num [B], the count selected.
struct SuppressionAttributes : Attributes {
  std::int64_t maxBoxes = 0;
  bool perClass = false;
};

std::unique_ptr<Attributes> parseSuppression(NodeBuilder& node) {
  node.input("boxes");
  node.input("scores");
  node.input("iou_threshold");
  node.input("score_threshold");
  if (node.outputCount() != 4) {
    node.fail("declares " + std::to_string(node.outputCount()) + " outputs, not 4");
  }
  auto a = std::make_unique<SuppressionAttributes>();
  a->maxBoxes = node.intParam("max_boxes");
  if (a->maxBoxes < 1) {
    node.fail("max_boxes must be positive");
  }
  a->perClass = node.boolParam("per_class_suppression", false);
  return a;
}

struct Corners {
  double left, top, right, bottom;
};

Corners cornersOf(const float* box) {
  const double halfWidth = std::fabs(static_cast<double>(box[2])) / 2;
  const double halfHeight = std::fabs(static_cast<double>(box[3])) / 2;
  return {box[0] - halfWidth, box[1] - halfHeight, box[0] + halfWidth, box[1] + halfHeight};
}

double intersectionOverUnion(const float* first, const float* second) {
  const Corners a = cornersOf(first);
  const Corners b = cornersOf(second);
  const double width = std::min(a.right, b.right) - std::max(a.left, b.left);
  const double height = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (!(width > 0 && height > 0)) {
    return 0;
  }
  const double intersection = width * height;
  const double areaA = (a.right - a.left) * (a.bottom - a.top);
  const double areaB = (b.right - b.left) * (b.bottom - b.top);
  const double uni = areaA + areaB - intersection;
  return uni > 0 ? intersection / uni : 0;
}

void suppressionKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                       ExecContext& context) {
  const auto& a = static_cast<const SuppressionAttributes&>(attributes);
  const Tensor& boxes = *in[0];
  const Tensor& scores = *in[1];
  if (!boxes.isFloat() || !scores.isFloat()) {
    kernelFail("non_maximum_suppression", "boxes and scores must be floating point");
  }
  if (boxes.shape.size() != 3 || boxes.shape[2] != 4) {
    kernelFail("non_maximum_suppression", "boxes must have shape [B, N, 4]");
  }
  if (scores.shape.size() != 3 || scores.shape[0] != boxes.shape[0] ||
      scores.shape[1] != boxes.shape[1] || scores.shape[2] < 1) {
    kernelFail("non_maximum_suppression", "scores must have shape [B, N, K] matching boxes");
  }
  if (in[2]->count() != 1 || in[3]->count() != 1) {
    kernelFail("non_maximum_suppression", "thresholds must be scalars");
  }
  const double iouThreshold = in[2]->floatAt(0);
  const double scoreThreshold = in[3]->floatAt(0);
  const std::int64_t batches = boxes.shape[0];
  const std::int64_t n = boxes.shape[1];
  const std::int64_t k = scores.shape[2];
  Tensor& keptBoxes = *out[0];
  Tensor& keptScores = *out[1];
  Tensor& indices = *out[2];
  Tensor& validNum = *out[3];
  keptBoxes.resize(DType::Fp32, {batches, a.maxBoxes, 4});
  keptScores.resize(DType::Fp32, {batches, a.maxBoxes, k});
  indices.resize(DType::Int32, {batches, a.maxBoxes});
  validNum.resize(DType::Int32, {batches});
  std::fill(keptBoxes.f.begin(), keptBoxes.f.end(), 0.0f);
  std::fill(keptScores.f.begin(), keptScores.f.end(), 0.0f);
  std::fill(indices.i.begin(), indices.i.end(), -1);
  // Per box: its best score while it is still a candidate (-inf once taken or suppressed), and
  // its best class.
  context.scratch.resize(static_cast<std::size_t>(2 * n));
  float* best = context.scratch.data();
  float* bestClass = best + n;
  constexpr float kGone = -std::numeric_limits<float>::infinity();
  for (std::int64_t b = 0; b < batches; ++b) {
    const float* boxRows = boxes.f.data() + b * n * 4;
    const float* scoreRows = scores.f.data() + b * n * k;
    for (std::int64_t j = 0; j < n; ++j) {
      const float* row = scoreRows + j * k;
      const std::int64_t top = std::max_element(row, row + k) - row;
      best[j] = row[top] > scoreThreshold ? row[top] : kGone;
      bestClass[j] = static_cast<float>(top);
    }
    std::int64_t kept = 0;
    while (kept < a.maxBoxes) {
      const std::int64_t pick = std::max_element(best, best + n) - best;
      if (n == 0 || best[pick] == kGone) {
        break;
      }
      best[pick] = kGone;
      const float* pickBox = boxRows + pick * 4;
      std::copy_n(pickBox, 4, keptBoxes.f.data() + (b * a.maxBoxes + kept) * 4);
      std::copy_n(scoreRows + pick * k, k, keptScores.f.data() + (b * a.maxBoxes + kept) * k);
      indices.i[b * a.maxBoxes + kept] = static_cast<std::int32_t>(pick);
      ++kept;
      for (std::int64_t j = 0; j < n; ++j) {
        if (best[j] != kGone && (!a.perClass || bestClass[j] == bestClass[pick]) &&
            intersectionOverUnion(pickBox, boxRows + j * 4) > iouThreshold) {
          best[j] = kGone;
        }
      }
    }
    validNum.i[b] = static_cast<std::int32_t>(kept);
  }
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"non_maximum_suppression", parseSuppression, suppressionKernel},
});

}  // namespace

std::span<const OperatorEntry> detectionOperators() {
  return kTable;
}

}  // namespace modelruntime
