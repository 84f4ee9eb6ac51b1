// Operators against the reference inputs and outputs of the ONNX test data (Debian package
// libonnx-testdata): each case reads the node's attributes and tensors, maps them to the
// equivalent operator here, and compares every output element.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "ModelRuntime/Testing/OnnxTensorFile.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

// One loaded case: the parsed node plus its input and output tensors in file order.
struct OnnxCase {
  OnnxNode node;
  std::vector<OnnxTensor> inputs;
  std::vector<OnnxTensor> outputs;
};

// Every case of the ONNX test data; the whole suite is skipped when the package is missing.
class OnnxReferenceTest : public ::testing::Test {
 protected:
  // onnxTestDataRoot yields nothing when the package is absent, and each test is then skipped
  // instead of failing.
  void SetUp() override {
    if (!onnxTestDataRoot()) {
      GTEST_SKIP() << "libonnx-testdata is not installed";
    }
  }
};

// Reads model.onnx plus the numbered input_k.pb and output_k.pb files of test_data_set_0, stopping
// each list at the first missing number, so other data sets are never read.
OnnxCase loadCase(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(*onnxTestDataRoot()) / name;
  OnnxCase c;
  c.node = readOnnxNode((dir / "model.onnx").string());
  for (int k = 0;; ++k) {
    const auto path = dir / "test_data_set_0" / ("input_" + std::to_string(k) + ".pb");
    if (!std::filesystem::exists(path)) {
      break;
    }
    c.inputs.push_back(readOnnxTensor(path.string()));
  }
  for (int k = 0;; ++k) {
    const auto path = dir / "test_data_set_0" / ("output_" + std::to_string(k) + ".pb");
    if (!std::filesystem::exists(path)) {
      break;
    }
    c.outputs.push_back(readOnnxTensor(path.string()));
  }
  return c;
}

// Narrows the stored doubles to fp32 harness values of the same shape.
HarnessTensor floats(const OnnxTensor& t) {
  return {"fp32", t.shape, std::vector<float>(t.values.begin(), t.values.end())};
}

// Integer tensors travel as float values tagged int32, each first clamped to [INT_MIN / 2, INT_MAX
// / 2].
HarnessTensor ints(const OnnxTensor& t) {
  std::vector<float> values;
  for (double v : t.values) {
    values.push_back(static_cast<float>(std::clamp<double>(v, INT_MIN / 2, INT_MAX / 2)));
  }
  return {"int32", t.shape, values};
}

// Same clamp as ints, for values used as operator parameters rather than as tensors.
std::vector<std::int64_t> intValues(const OnnxTensor& t) {
  std::vector<std::int64_t> values;
  for (double v : t.values) {
    values.push_back(static_cast<std::int64_t>(std::clamp<double>(v, INT_MIN / 2, INT_MAX / 2)));
  }
  return values;
}

// A shape mismatch is reported but the element comparison still runs; tolerance defaults to 1e-4.
void expectOutput(const HarnessResult& actual, const OnnxTensor& expected, const std::string& label,
                  double tolerance = 1e-4) {
  EXPECT_EQ(actual.shape, expected.shape) << label;
  expectClose(actual.values, expected.values, tolerance, label);
}

// ONNX pads list all begins then all ends; the runtime wants (before, after) per axis.
std::vector<std::int64_t> pairedPads(const std::vector<std::int64_t>& pads) {
  std::vector<std::int64_t> paired;
  const std::size_t n = pads.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    paired.push_back(pads[k]);
    paired.push_back(pads[n + k]);
  }
  return paired;
}

// A missing auto_pad counts as NOTSET, and NOTSET or any unlisted mode maps to custom.
std::string padTypeOf(const OnnxNode& node) {
  const auto it = node.attributes.find("auto_pad");
  const std::string mode = it == node.attributes.end() ? "NOTSET" : it->second.text;
  return mode == "SAME_UPPER"   ? "same"
         : mode == "SAME_LOWER" ? "same_lower"
         : mode == "VALID"      ? "valid"
                                : "custom";
}

TEST_F(OnnxReferenceTest, Conv) {
  for (const char* name :
       {"test_basic_conv_with_padding", "test_basic_conv_without_padding",
        "test_conv_with_strides_padding", "test_conv_with_strides_no_padding",
        "test_conv_with_strides_and_asymmetric_padding", "test_conv_with_autopad_same"}) {
    const auto c = loadCase(name);
    // Spatial rank is x's rank less batch and channel; it sizes the default pads (two per axis),
    // strides and dilations.
    const std::size_t spatial = c.inputs[0].shape.size() - 2;
    OperatorHarness h("conv");
    h.input("x", floats(c.inputs[0])).constant("weight", floats(c.inputs[1]));
    // Bias is the optional third input.
    if (c.inputs.size() > 2) {
      h.constant("bias", floats(c.inputs[2]));
    }
    h.text("pad_type", padTypeOf(c.node))
        .ints("pad", pairedPads(c.node.intsOr("pads", std::vector<std::int64_t>(2 * spatial, 0))))
        .ints("strides", c.node.intsOr("strides", std::vector<std::int64_t>(spatial, 1)))
        .ints("dilations", c.node.intsOr("dilations", std::vector<std::int64_t>(spatial, 1)))
        .intScalar("groups", c.node.intOr("group", 1));
    // Runs the same harness with the third runOne argument false and then true, checking both
    // results against the one expected output at rank 4.
    for (bool reference : {false, true}) {
      expectOutput(h.runOne("fp32", 4, reference), c.outputs[0], name);
    }
  }
}

// Gate blocks reordered from the ONNX layout: block b of the result is ONNX block order[b].
// LSTM: ONNX i, o, f, c -> i, f, o, z; peepholes i, o, f -> i, f, o; GRU: z, r, h -> r, o, z.
std::vector<float> reorderGates(const std::vector<double>& values, const std::vector<int>& order) {
  // values must split into order.size() equal blocks; with order {0, 2, 1, 3} and block size 2, [a
  // a b b c c d d] becomes [a a c c b b d d].
  const auto blockSize = static_cast<std::int64_t>(values.size() / order.size());
  std::vector<float> out;
  for (int source : order) {
    for (std::int64_t k = 0; k < blockSize; ++k) {
      out.push_back(static_cast<float>(values[source * blockSize + k]));
    }
  }
  return out;
}

const std::vector<int> kLstmGates{0, 2, 1, 3};
const std::vector<int> kPeepholes{0, 2, 1};
const std::vector<int> kGruGates{1, 2, 0};

// ONNX keeps input and recurrent biases apart; the runtime takes their sum.
std::vector<double> summedBias(const OnnxTensor& b) {
  // Input biases come first, then recurrent ones; [1, 2, 3, 4] has half 2 and gives [4, 6].
  const std::size_t half = b.values.size() / 2;
  std::vector<double> sum(half);
  for (std::size_t k = 0; k < half; ++k) {
    sum[k] = b.values[k] + b.values[half + k];
  }
  return sum;
}

// Compares outputs in the node's order of non-empty output names with `actual`.
void expectNodeOutputs(const OnnxCase& c, const std::vector<HarnessResult>& actual,
                       const std::string& name) {
  // actual is indexed by the node's output slot k and expected files by next, which advances only
  // over named slots; an empty name marks an output the node does not produce. Only values are
  // compared, not shapes.
  std::size_t next = 0;
  for (std::size_t k = 0; k < c.node.outputs.size() && next < c.outputs.size(); ++k) {
    if (!c.node.outputs[k].empty()) {
      expectClose(actual[k].values, c.outputs[next++].values, 1e-4,
                  name + " output " + std::to_string(k));
    }
  }
}

TEST_F(OnnxReferenceTest, Lstm) {
  for (const char* name :
       {"test_lstm_defaults", "test_lstm_with_initial_bias", "test_lstm_with_peepholes"}) {
    const auto c = loadCase(name);
    const OnnxTensor& x = c.inputs[0];
    const OnnxTensor& w = c.inputs[1];
    const OnnxTensor& r = c.inputs[2];
    // R has shape [directions, 4H, H], so its last dimension is the hidden size.
    const std::int64_t H = r.shape[2];
    OperatorHarness h("lstm");
    // Each weight tensor is passed whole, which matches a single forward direction, and reordered
    // from ONNX gate order to the runtime's.
    h.input("x", floats(x))
        .constant("weight_ih", {"fp32", {4 * H, x.shape[2]}, reorderGates(w.values, kLstmGates)})
        .constant("weight_hh", {"fp32", {4 * H, H}, reorderGates(r.values, kLstmGates)})
        .text("direction", "forward")
        .boolScalar("output_sequence", true);
    // An empty name in slot 3 means the node omits B even when a fourth file exists.
    if (c.inputs.size() > 3 && !c.node.inputs[3].empty()) {
      h.constant("bias", {"fp32", {4 * H}, reorderGates(summedBias(c.inputs[3]), kLstmGates)});
    }
    // Input 7 is the ONNX peephole tensor P, which only the peephole case supplies.
    if (c.inputs.size() > 7) {
      h.constant("peephole", {"fp32", {3 * H}, reorderGates(c.inputs[7].values, kPeepholes)});
    }
    // Y [T, 1, B, H] and Y_h [1, B, H] hold the same values as the sequence and h_n here.
    expectNodeOutputs(c, h.run({{"fp32", 3}, {"fp32", 2}, {"fp32", 2}}), name);
  }
}

TEST_F(OnnxReferenceTest, GruAndRnn) {
  for (const char* name : {"test_gru_defaults", "test_gru_with_initial_bias",
                           "test_simple_rnn_defaults", "test_simple_rnn_with_initial_bias"}) {
    const auto c = loadCase(name);
    // GRU has three gate blocks reordered by kGruGates; a simple RNN has one block, which order
    // {0} leaves as it is.
    const bool gru = c.node.opType == "GRU";
    const std::vector<int> order = gru ? kGruGates : std::vector<int>{0};
    const OnnxTensor& x = c.inputs[0];
    // H is the last dimension of R, shaped [1, G * H, H]; G scales the first dimension of both
    // weights and the bias.
    const std::int64_t H = c.inputs[2].shape[2];
    const auto G = static_cast<std::int64_t>(order.size());
    OperatorHarness h(gru ? "gru" : "rnn");
    h.input("x", floats(x))
        .constant("weight_ih",
                  {"fp32", {G * H, x.shape[2]}, reorderGates(c.inputs[1].values, order)})
        .constant("weight_hh", {"fp32", {G * H, H}, reorderGates(c.inputs[2].values, order)})
        .boolScalar("output_sequence", true);
    // Unlike the LSTM case, the bias is taken whenever a fourth input file exists, without
    // checking the node's input name.
    if (c.inputs.size() > 3) {
      h.constant("bias", {"fp32", {G * H}, reorderGates(summedBias(c.inputs[3]), order)});
    }
    expectNodeOutputs(c, h.run({{"fp32", 3}, {"fp32", 2}}), name);
  }
}

TEST_F(OnnxReferenceTest, SoftmaxAndLayerNorm) {
  for (const char* name : {"test_softmax_axis_0", "test_softmax_axis_1", "test_softmax_axis_2",
                           "test_softmax_default_axis", "test_softmax_negative_axis",
                           "test_softmax_large_number", "test_softmax_example"}) {
    const auto c = loadCase(name);
    // Axis defaults to -1 and is passed as written; the output rank equals the input rank.
    const auto out = OperatorHarness("softmax")
                         .input("x", floats(c.inputs[0]))
                         .intScalar("axis", c.node.intOr("axis", -1))
                         .runOne("fp32", static_cast<int>(c.inputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name :
       {"test_layer_normalization_2d_axis0", "test_layer_normalization_2d_axis1",
        "test_layer_normalization_2d_axis_negative_1", "test_layer_normalization_3d_axis1_epsilon",
        "test_layer_normalization_3d_axis_negative_2_epsilon",
        "test_layer_normalization_4d_axis2"}) {
    const auto c = loadCase(name);
    const auto rank = static_cast<std::int64_t>(c.inputs[0].shape.size());
    // ONNX normalises from axis to the last axis, which is expanded into the explicit axes list
    // the runtime takes; rank 4 with axis -2 gives 2 and then axes {2, 3}.
    std::int64_t axis = c.node.intOr("axis", -1);
    axis = axis < 0 ? axis + rank : axis;
    std::vector<std::int64_t> axes;
    for (std::int64_t k = axis; k < rank; ++k) {
      axes.push_back(k);
    }
    const auto out = OperatorHarness("layer_norm")
                         .input("x", floats(c.inputs[0]))
                         .constant("gamma", floats(c.inputs[1]))
                         .constant("beta", floats(c.inputs[2]))
                         .ints("axes", axes)
                         .floatScalar("epsilon", c.node.floatOr("epsilon", 1e-5f))
                         .runOne("fp32", static_cast<int>(rank));
    expectOutput(out, c.outputs[0], name);
  }
}

TEST_F(OnnxReferenceTest, BatchAndInstanceNorm) {
  for (const char* name : {"test_batchnorm_example", "test_batchnorm_epsilon"}) {
    const auto c = loadCase(name);
    // ONNX orders the inputs X, scale, B, mean, var; the harness binds them by name instead.
    const auto out = OperatorHarness("batch_norm")
                         .input("x", floats(c.inputs[0]))
                         .constant("gamma", floats(c.inputs[1]))
                         .constant("beta", floats(c.inputs[2]))
                         .constant("mean", floats(c.inputs[3]))
                         .constant("variance", floats(c.inputs[4]))
                         .floatScalar("epsilon", c.node.floatOr("epsilon", 1e-5f))
                         .runOne("fp32", static_cast<int>(c.inputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name : {"test_instancenorm_example", "test_instancenorm_epsilon"}) {
    const auto c = loadCase(name);
    // Instance norm gets no mean or variance, and gamma and beta are bound by name.
    const auto out = OperatorHarness("instance_norm")
                         .input("x", floats(c.inputs[0]))
                         .constant("gamma", floats(c.inputs[1]))
                         .constant("beta", floats(c.inputs[2]))
                         .floatScalar("epsilon", c.node.floatOr("epsilon", 1e-5f))
                         .runOne("fp32", static_cast<int>(c.inputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
}

TEST_F(OnnxReferenceTest, GatherAndSlice) {
  for (const char* name : {"test_gather_0", "test_gather_1", "test_gather_2d_indices",
                           "test_gather_negative_indices"}) {
    const auto c = loadCase(name);
    // Output rank comes from the expected output, since gather's rank depends on the indices'
    // rank.
    const auto out = OperatorHarness("gather")
                         .input("x", floats(c.inputs[0]))
                         .input("indices", ints(c.inputs[1]))
                         .intScalar("axis", c.node.intOr("axis", 0))
                         .runOne("fp32", static_cast<int>(c.outputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name : {"test_slice", "test_slice_neg_steps", "test_slice_negative_axes",
                           "test_slice_end_out_of_bounds", "test_slice_start_out_of_bounds",
                           "test_slice_default_steps"}) {
    const auto c = loadCase(name);
    const OnnxTensor& x = c.inputs[0];
    const auto rank = static_cast<std::int64_t>(x.shape.size());
    // Axes left unlisted keep both masks set and are taken whole; listed axes get their start, end
    // and step and clear both masks.
    std::vector<std::int64_t> begin(rank, 0), end(rank, 0), stride(rank, 1);
    std::vector<bool> beginMask(rank, true), endMask(rank, true);
    // ONNX passes starts, ends, axes and steps as input tensors; axes default to 0, 1, … and steps
    // to 1 for each start.
    const auto starts = intValues(c.inputs[1]);
    const auto ends = intValues(c.inputs[2]);
    std::vector<std::int64_t> axes;
    if (c.inputs.size() > 3) {
      axes = intValues(c.inputs[3]);
    } else {
      for (std::size_t k = 0; k < starts.size(); ++k) {
        axes.push_back(static_cast<std::int64_t>(k));
      }
    }
    const auto steps =
        c.inputs.size() > 4 ? intValues(c.inputs[4]) : std::vector<std::int64_t>(starts.size(), 1);
    for (std::size_t k = 0; k < axes.size(); ++k) {
      // Negative axes count from the end: with rank 3, axis -1 becomes 2.
      const std::int64_t axis = axes[k] < 0 ? axes[k] + rank : axes[k];
      begin[axis] = starts[k];
      end[axis] = ends[k];
      stride[axis] = steps[k];
      beginMask[axis] = endMask[axis] = false;
    }
    const auto out = OperatorHarness("slice_by_index")
                         .input("x", floats(x))
                         .ints("begin", begin)
                         .ints("end", end)
                         .ints("stride", stride)
                         .bools("begin_mask", beginMask)
                         .bools("end_mask", endMask)
                         .runOne("fp32", static_cast<int>(rank));
    expectOutput(out, c.outputs[0], name);
  }
}

TEST_F(OnnxReferenceTest, PadModes) {
  // Pairs each case with the runtime mode; ONNX edge padding is the runtime's replicate.
  for (const auto& [name, mode] :
       {std::pair{"test_constant_pad", "constant"}, std::pair{"test_edge_pad", "replicate"},
        std::pair{"test_reflect_pad", "reflect"}}) {
    const auto c = loadCase(name);
    OperatorHarness h("pad");
    h.input("x", floats(c.inputs[0])).ints("pad", pairedPads(intValues(c.inputs[1])));
    h.text("mode", mode);
    // The optional third input holds the constant fill value, and only its first element is used.
    if (c.inputs.size() > 2) {
      h.floatScalar("constant_val", static_cast<float>(c.inputs[2].values.at(0)));
    }
    expectOutput(h.runOne("fp32", static_cast<int>(c.inputs[0].shape.size())), c.outputs[0], name);
  }
}

TEST_F(OnnxReferenceTest, Reductions) {
  const std::vector<std::pair<std::string, std::string>> families{
      {"reduce_sum", "test_reduce_sum_"},
      {"reduce_mean", "test_reduce_mean_"},
      {"reduce_max", "test_reduce_max_"},
      {"reduce_l2_norm", "test_reduce_l2_"},
      {"reduce_sum_square", "test_reduce_sum_square_"}};
  for (const auto& [op, prefix] : families) {
    for (std::string variant :
         {"do_not_keepdims_random", "keepdims_random", "negative_axes_keepdims_random"}) {
      // Some families spell it "keep_dims".
      const auto root = onnxTestDataRoot();
      // When no directory exists under the first spelling, the first "keepdims" (8 characters) is
      // replaced with "keep_dims" before loading.
      if (root && !std::filesystem::exists(std::filesystem::path(*root) / (prefix + variant))) {
        variant.replace(variant.find("keepdims"), 8, "keep_dims");
      }
      const std::string name = prefix + variant;
      const auto c = loadCase(name);
      // Axes come from input 1 when present, else from the node's attribute, else an empty list.
      const auto axes = c.inputs.size() > 1 ? intValues(c.inputs[1]) : c.node.intsOr("axes", {});
      // ONNX keepdims defaults to 1, so dimensions are kept unless the node sets it to 0.
      const bool keep = c.node.intOr("keepdims", 1) != 0;
      const auto out = OperatorHarness(op)
                           .input("x", floats(c.inputs[0]))
                           .ints("axes", axes)
                           .boolScalar("keep_dims", keep)
                           .runOne("fp32", static_cast<int>(c.outputs[0].shape.size()));
      expectOutput(out, c.outputs[0], name);
    }
  }
}

TEST_F(OnnxReferenceTest, CumsumAndTopk) {
  for (const char* name : {"test_cumsum_1d", "test_cumsum_1d_exclusive", "test_cumsum_1d_reverse",
                           "test_cumsum_1d_reverse_exclusive", "test_cumsum_2d_axis_0",
                           "test_cumsum_2d_axis_1", "test_cumsum_2d_negative_axis"}) {
    const auto c = loadCase(name);
    // The axis is the first value of the second input tensor, not an attribute.
    const auto out = OperatorHarness("cumsum")
                         .input("x", floats(c.inputs[0]))
                         .intScalar("axis", intValues(c.inputs[1]).at(0))
                         .boolScalar("exclusive", c.node.intOr("exclusive", 0) != 0)
                         .boolScalar("reverse", c.node.intOr("reverse", 0) != 0)
                         .runOne("fp32", static_cast<int>(c.inputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name : {"test_top_k", "test_top_k_negative_axis", "test_top_k_smallest"}) {
    const auto c = loadCase(name);
    const int rank = static_cast<int>(c.inputs[0].shape.size());
    // ONNX largest = 0 asks for the smallest k, which the runtime expresses as ascending; k is the
    // first value of the second input, and values and indices share the same rank.
    const auto out = OperatorHarness("topk")
                         .input("x", floats(c.inputs[0]))
                         .intScalar("k", intValues(c.inputs[1]).at(0))
                         .intScalar("axis", c.node.intOr("axis", -1))
                         .boolScalar("ascending", c.node.intOr("largest", 1) == 0)
                         .run({{"fp32", rank}, {"int32", rank}});
    expectOutput(out[0], c.outputs[0], std::string(name) + " values");
    expectOutput(out[1], c.outputs[1], std::string(name) + " indices");
  }
}

TEST_F(OnnxReferenceTest, PoolingAndMatmul) {
  for (const char* name :
       {"test_maxpool_1d_default", "test_maxpool_2d_default", "test_maxpool_2d_pads",
        "test_maxpool_2d_strides", "test_maxpool_2d_same_upper", "test_maxpool_2d_same_lower",
        "test_maxpool_2d_ceil", "test_averagepool_2d_default", "test_averagepool_2d_pads",
        "test_averagepool_2d_pads_count_include_pad", "test_averagepool_2d_strides",
        "test_averagepool_2d_same_upper"}) {
    const auto c = loadCase(name);
    const std::size_t spatial = c.inputs[0].shape.size() - 2;
    // opType picks average or max pooling; kernel_shape defaults to an empty list and the output
    // rank is spatial + 2.
    const bool average = c.node.opType == "AveragePool";
    OperatorHarness h(average ? "avg_pool" : "max_pool");
    h.input("x", floats(c.inputs[0]))
        .ints("kernel_sizes", c.node.intsOr("kernel_shape", {}))
        .ints("strides", c.node.intsOr("strides", std::vector<std::int64_t>(spatial, 1)))
        .text("pad_type", padTypeOf(c.node))
        .ints("pad", pairedPads(c.node.intsOr("pads", std::vector<std::int64_t>(2 * spatial, 0))))
        .boolScalar("ceil_mode", c.node.intOr("ceil_mode", 0) != 0);
    if (average) {
      // ONNX count_include_pad defaults to 0, so padding is left out of the average unless the
      // node sets it.
      h.boolScalar("exclude_padding_from_average", c.node.intOr("count_include_pad", 0) == 0);
    }
    expectOutput(h.runOne("fp32", static_cast<int>(spatial + 2)), c.outputs[0], name);
  }
  for (const char* name : {"test_matmul_2d", "test_matmul_3d", "test_matmul_4d"}) {
    const auto c = loadCase(name);
    const auto out = OperatorHarness("matmul")
                         .input("x", floats(c.inputs[0]))
                         .input("y", floats(c.inputs[1]))
                         .runOne("fp32", static_cast<int>(c.outputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
}

}  // namespace
}  // namespace modelruntime

namespace modelruntime {
namespace {

// add and mul pass through; none, a missing attribute and any other value become update.
std::string reductionMode(const OnnxNode& node) {
  const auto it = node.attributes.find("reduction");
  const std::string r = it == node.attributes.end() ? "none" : it->second.text;
  return r == "add" ? "add" : r == "mul" ? "mul" : "update";
}

TEST_F(OnnxReferenceTest, EinsumGatherNdScatterAndOneHot) {
  for (const char* name : {"test_einsum_batch_matmul", "test_einsum_batch_diagonal",
                           "test_einsum_inner_prod", "test_einsum_sum", "test_einsum_transpose"}) {
    const auto c = loadCase(name);
    std::vector<HarnessTensor> values;
    // Every ONNX input goes into the single list-valued input named values, in order.
    for (const OnnxTensor& t : c.inputs) {
      values.push_back(floats(t));
    }
    const auto out = OperatorHarness("einsum")
                         .inputs("values", values)
                         .text("equation", c.node.attributes.at("equation").text)
                         .runOne("fp32", static_cast<int>(c.outputs[0].shape.size()));
    // Einsum results are compared with the looser tolerance of 1e-3.
    expectOutput(out, c.outputs[0], name, 1e-3);
  }
  for (const char* name : {"test_gathernd_example_float32", "test_gathernd_example_int32",
                           "test_gathernd_example_int32_batch_dim1"}) {
    const auto c = loadCase(name);
    // ONNX element type 1 is float; any other type is sent and compared as int32.
    const bool isFloat = c.inputs[0].dataType == 1;
    const auto out =
        OperatorHarness("gather_nd", "ios16")
            .input("x", isFloat ? floats(c.inputs[0]) : ints(c.inputs[0]))
            .input("indices", ints(c.inputs[1]))
            .intScalar("batch_dims", c.node.intOr("batch_dims", 0))
            .runOne(isFloat ? "fp32" : "int32", static_cast<int>(c.outputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name : {"test_scatter_elements_with_axis", "test_scatter_elements_without_axis",
                           "test_scatter_elements_with_negative_indices",
                           "test_scatter_elements_with_duplicate_indices"}) {
    const auto c = loadCase(name);
    // Negative and duplicate indices are passed as given; the reduction attribute picks the mode.
    const auto out = OperatorHarness("scatter_along_axis")
                         .input("data", floats(c.inputs[0]))
                         .input("indices", ints(c.inputs[1]))
                         .input("updates", floats(c.inputs[2]))
                         .intScalar("axis", c.node.intOr("axis", 0))
                         .text("mode", reductionMode(c.node))
                         .runOne("fp32", static_cast<int>(c.outputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name : {"test_scatternd", "test_scatternd_add", "test_scatternd_multiply"}) {
    const auto c = loadCase(name);
    const auto out = OperatorHarness("scatter_nd")
                         .input("data", floats(c.inputs[0]))
                         .input("indices", ints(c.inputs[1]))
                         .input("updates", floats(c.inputs[2]))
                         .text("mode", reductionMode(c.node))
                         .runOne("fp32", static_cast<int>(c.outputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name :
       {"test_onehot_without_axis", "test_onehot_with_axis", "test_onehot_with_negative_axis"}) {
    const auto c = loadCase(name);
    // The ONNX values input is [off, on], so index 0 gives off_value and index 1 on_value; the
    // depth is input 1, sent as an int32 scalar of empty shape.
    const auto& values = c.inputs[2].values;
    const auto out = OperatorHarness("one_hot")
                         .input("indices", ints(c.inputs[0]))
                         .input("one_hot_vector_size",
                                {"int32", {}, {static_cast<float>(c.inputs[1].values.at(0))}})
                         .intScalar("axis", c.node.intOr("axis", -1))
                         .floatScalar("on_value", static_cast<float>(values.at(1)))
                         .floatScalar("off_value", static_cast<float>(values.at(0)))
                         .runOne("fp32", static_cast<int>(c.outputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
}

}  // namespace
}  // namespace modelruntime

namespace modelruntime {
namespace {

TEST_F(OnnxReferenceTest, RearrangeAndResize) {
  for (const char* name :
       {"test_depthtospace_dcr_mode", "test_depthtospace_crd_mode", "test_depthtospace_example",
        "test_spacetodepth", "test_spacetodepth_example"}) {
    const auto c = loadCase(name);
    const auto it = c.node.attributes.find("mode");
    // A missing mode counts as DCR; SpaceToDepth has no CRD mode, so it always takes block_size.
    const bool crd = it != c.node.attributes.end() && it->second.text == "CRD";
    const bool toSpace = c.node.opType == "DepthToSpace";
    // CRD depth-to-space maps to pixel_shuffle with upscale_factor; DCR maps to depth_to_space and
    // SpaceToDepth to space_to_depth, both with block_size.
    const std::string op = toSpace ? (crd ? "pixel_shuffle" : "depth_to_space") : "space_to_depth";
    const auto out =
        OperatorHarness(op, "ios16")
            .input("x", floats(c.inputs[0]))
            .intScalar(crd ? "upscale_factor" : "block_size", c.node.intOr("blocksize", 1))
            .runOne("fp32", 4);
    expectOutput(out, c.outputs[0], name);
  }
  for (const char* name : {"test_reversesequence_batch", "test_reversesequence_time"}) {
    const auto c = loadCase(name);
    // ONNX time_axis defaults to 0 and batch_axis to 1.
    const auto out = OperatorHarness("reverse_sequence")
                         .input("x", floats(c.inputs[0]))
                         .input("lengths", ints(c.inputs[1]))
                         .intScalar("seq_axis", c.node.intOr("time_axis", 0))
                         .intScalar("batch_axis", c.node.intOr("batch_axis", 1))
                         .runOne("fp32", static_cast<int>(c.inputs[0].shape.size()));
    expectOutput(out, c.outputs[0], name);
  }
  // Upsampling by whole factors only: ONNX scales fractional downsampling by the scale itself,
  // not by the ratio of the sizes, which is a different definition.
  for (const char* name :
       {"test_resize_upsample_scales_linear", "test_resize_upsample_scales_linear_align_corners"}) {
    const auto c = loadCase(name);
    const auto it = c.node.attributes.find("coordinate_transformation_mode");
    // Only align_corners selects STRICT_ALIGN_CORNERS below; every other coordinate mode runs as
    // UNALIGN_CORNERS.
    const bool align = it != c.node.attributes.end() && it->second.text == "align_corners";
    // Target height and width come from axes 2 and 3 of the expected output rather than from the
    // scales input.
    const auto& shape = c.outputs[0].shape;
    const auto out = OperatorHarness("resize_bilinear")
                         .input("x", floats(c.inputs[0]))
                         .intScalar("target_size_height", shape[2])
                         .intScalar("target_size_width", shape[3])
                         .text("sampling_mode", align ? "STRICT_ALIGN_CORNERS" : "UNALIGN_CORNERS")
                         .runOne("fp32", 4);
    expectOutput(out, c.outputs[0], name);
  }
}

}  // namespace
}  // namespace modelruntime
