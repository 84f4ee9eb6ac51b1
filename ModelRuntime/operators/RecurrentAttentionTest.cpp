// lstm (all directions, peepholes, clip; the fast kernel against the reference one, also from
// two threads at once), gru and rnn (the fast kernel against the reference one), gru (reset
// placement, input bias) and scaled_dot_product_attention (float and bool masks) against
// double-precision loops.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <thread>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

// Logistic function in double precision, used by both reference recurrences.
double sigmoid(double x) {
  return 1 / (1 + std::exp(-x));
}

// Weights of one lstm direction, laid out as the op's constants. wih is [4H, I] and whh is [4H,
// H], with gate blocks in the order input, forget, output and cell candidate (g[0] to g[3] below).
// bias is [4H], and peephole is [3H] holding the input, forget and output gate terms.
struct LstmWeights {
  std::vector<float> wih, whh, bias, peephole;
};

// One direction over x [T, B, I] in processing order; returns h per step and the final h, c.
std::vector<std::vector<double>> referenceLstm(const std::vector<float>& x, std::int64_t T,
                                               std::int64_t B, std::int64_t I, std::int64_t H,
                                               const LstmWeights& w, bool backwards, double clip,
                                               std::vector<double>& h, std::vector<double>& c) {
  // steps is indexed by input time t, so in a backwards pass steps[t] is the state after consuming
  // inputs T-1 down to t. h and c are read as the initial state and are left holding the final
  // one.
  std::vector<std::vector<double>> steps(T);
  for (std::int64_t s = 0; s < T; ++s) {
    // Processing step s visits time T-1-s when running backwards; e.g. with T = 5, step 0 reads
    // time 4.
    const std::int64_t t = backwards ? T - 1 - s : s;
    std::vector<double> hNew(B * H), cNew(B * H);
    for (std::int64_t b = 0; b < B; ++b) {
      for (std::int64_t j = 0; j < H; ++j) {
        double g[4];
        for (int q = 0; q < 4; ++q) {
          // Each gate q starts from its bias and adds row q*H+j of both weight matrices, applied
          // to x at time t and to this batch row's previous h.
          double sum = w.bias[q * H + j];
          for (std::int64_t k = 0; k < I; ++k)
            sum += w.wih[(q * H + j) * I + k] * x[(t * B + b) * I + k];
          for (std::int64_t k = 0; k < H; ++k)
            sum += w.whh[(q * H + j) * H + k] * h[b * H + k];
          g[q] = sum;
        }
        // The input and forget peepholes see the previous cell, while the output gate's peephole
        // below sees the new, possibly clipped cell.
        const double cPrev = c[b * H + j];
        const double i = sigmoid(g[0] + w.peephole[j] * cPrev);
        const double f = sigmoid(g[1] + w.peephole[H + j] * cPrev);
        double cell = f * cPrev + i * std::tanh(g[3]);
        // A clip of 0 means no clipping. Otherwise the cell is bounded before it feeds the output
        // gate and tanh, so both see the clamped value.
        if (clip > 0)
          cell = std::clamp(cell, -clip, clip);
        const double o = sigmoid(g[2] + w.peephole[2 * H + j] * cell);
        cNew[b * H + j] = cell;
        hNew[b * H + j] = o * std::tanh(cell);
      }
    }
    // The whole batch is computed from the old h and c before they are replaced, so no batch row
    // reads a half-updated state.
    h = hNew;
    c = cNew;
    steps[t] = h;
  }
  return steps;
}

// Each tensor draws from its own seed (seed to seed+3), so callers that step the seed by 4 never
// reuse one. All values use the bounds -0.5 and 0.5.
LstmWeights randomWeights(std::int64_t I, std::int64_t H, unsigned seed) {
  return {randomValues(4 * H * I, seed, -0.5f, 0.5f),
          randomValues(4 * H * H, seed + 1, -0.5f, 0.5f),
          randomValues(4 * H, seed + 2, -0.5f, 0.5f), randomValues(3 * H, seed + 3, -0.5f, 0.5f)};
}

TEST(RecurrentTest, BidirectionalLstmAlignsTheBackwardHalfToInputTime) {
  const std::int64_t T = 5, B = 2, I = 3, H = 4;
  const auto x = randomValues(T * B * I, 21);
  const LstmWeights fw = randomWeights(I, H, 30), bw = randomWeights(I, H, 40);
  const auto h0 = randomValues(B * 2 * H, 50), c0 = randomValues(B * 2 * H, 51);
  // Clip 0 leaves the attribute unset, so the run with no clip attribute and a run with a clamped
  // cell are both checked.
  for (double clip : {0.0, 0.3}) {
    OperatorHarness op("lstm");
    op.input("x", {"fp32", {T, B, I}, x})
        .input("initial_h", {"fp32", {B, 2 * H}, h0})
        .input("initial_c", {"fp32", {B, 2 * H}, c0})
        .constant("weight_ih", {"fp32", {4 * H, I}, fw.wih})
        .constant("weight_hh", {"fp32", {4 * H, H}, fw.whh})
        .constant("bias", {"fp32", {4 * H}, fw.bias})
        .constant("peephole", {"fp32", {3 * H}, fw.peephole})
        .constant("weight_ih_back", {"fp32", {4 * H, I}, bw.wih})
        .constant("weight_hh_back", {"fp32", {4 * H, H}, bw.whh})
        .constant("bias_back", {"fp32", {4 * H}, bw.bias})
        .constant("peephole_back", {"fp32", {3 * H}, bw.peephole})
        .text("direction", "bidirectional")
        .boolScalar("output_sequence", true);
    if (clip > 0) {
      op.floatScalar("clip", static_cast<float>(clip));
    }
    // The requested outputs are the sequence, the final h and the final c, each given as a dtype
    // and a rank.
    const auto out = op.run({{"fp32", 3}, {"fp32", 2}, {"fp32", 2}});
    std::vector<double> hf(B * H), cf(B * H), hb(B * H), cb(B * H);
    // Initial states are [B, 2H]. Columns [0, H) of each batch row belong to the forward direction
    // and columns [H, 2H) to the backward one.
    for (std::int64_t b = 0; b < B; ++b) {
      for (std::int64_t j = 0; j < H; ++j) {
        hf[b * H + j] = h0[b * 2 * H + j];
        cf[b * H + j] = c0[b * 2 * H + j];
        hb[b * H + j] = h0[b * 2 * H + H + j];
        cb[b * H + j] = c0[b * 2 * H + H + j];
      }
    }
    const auto forward = referenceLstm(x, T, B, I, H, fw, false, clip, hf, cf);
    const auto backward = referenceLstm(x, T, B, I, H, bw, true, clip, hb, cb);
    std::vector<double> sequence, hn, cn;
    // Both halves of output row t come from the same input time, because referenceLstm stores the
    // backward states by input time.
    for (std::int64_t t = 0; t < T; ++t) {
      for (std::int64_t b = 0; b < B; ++b) {
        for (std::int64_t j = 0; j < H; ++j)
          sequence.push_back(forward[t][b * H + j]);
        for (std::int64_t j = 0; j < H; ++j)
          sequence.push_back(backward[t][b * H + j]);
      }
    }
    // h_n and c_n use the same forward-then-backward split per batch row as the initial states.
    for (std::int64_t b = 0; b < B; ++b) {
      for (std::int64_t j = 0; j < H; ++j)
        hn.push_back(hf[b * H + j]), cn.push_back(cf[b * H + j]);
      for (std::int64_t j = 0; j < H; ++j)
        hn.push_back(hb[b * H + j]), cn.push_back(cb[b * H + j]);
    }
    EXPECT_EQ(out[0].shape, (std::vector<std::int64_t>{T, B, 2 * H}));
    expectClose(out[0].values, sequence, 1e-5, "output");
    expectClose(out[1].values, hn, 1e-5, "h_n");
    expectClose(out[2].values, cn, 1e-5, "c_n");
  }
}

TEST(RecurrentTest, ReverseLstmOutputsInProcessingOrder) {
  const std::int64_t T = 4, B = 1, I = 2, H = 3;
  const auto x = randomValues(T * B * I, 60);
  LstmWeights w = randomWeights(I, H, 70);
  // No peephole constant is passed to the op, so the reference runs with zero peepholes. No
  // initial states are passed either, so both start from zero.
  w.peephole.assign(3 * H, 0);
  const auto out = OperatorHarness("lstm")
                       .input("x", {"fp32", {T, B, I}, x})
                       .constant("weight_ih", {"fp32", {4 * H, I}, w.wih})
                       .constant("weight_hh", {"fp32", {4 * H, H}, w.whh})
                       .constant("bias", {"fp32", {4 * H}, w.bias})
                       .text("direction", "reverse")
                       .boolScalar("output_sequence", true)
                       .run({{"fp32", 3}, {"fp32", 2}, {"fp32", 2}});
  std::vector<double> h(B * H, 0), c(B * H, 0);
  const auto steps = referenceLstm(x, T, B, I, H, w, true, 0, h, c);
  std::vector<double> expected;
  // steps[T-1-k] is the state after the k-th processed step, so expected lists states in
  // processing order. The op's first output row is the state after reading x[T-1].
  for (std::int64_t k = 0; k < T; ++k) {
    expected.insert(expected.end(), steps[T - 1 - k].begin(), steps[T - 1 - k].end());
  }
  expectClose(out[0].values, expected, 1e-5, "reverse output");
}

// Runs `op` with the fast and with the reference kernels, expects the same shapes and values
// within float rounding, and returns the fast outputs.
std::vector<HarnessResult> runFastAndReference(
    OperatorHarness& op, const std::vector<std::pair<std::string, int>>& outputs) {
  // The second argument of run selects the reference kernels. Both runs use the same harness and
  // therefore the same inputs.
  const auto fast = op.run(outputs);
  const auto reference = op.run(outputs, true);
  EXPECT_EQ(fast.size(), reference.size());
  // The loop is bounded by both sizes, so a count mismatch, already reported above, does not read
  // past either vector.
  for (std::size_t k = 0; k < fast.size() && k < reference.size(); ++k) {
    EXPECT_EQ(fast[k].shape, reference[k].shape);
    expectClose(fast[k].values,
                std::vector<double>(reference[k].values.begin(), reference[k].values.end()), 2e-5,
                "output " + std::to_string(k));
  }
  return fast;
}

// The fast lstm kernel (every step's input in one product, directions and batch slices on the
// pool's threads, packed constant weights or weights given at run time) against the reference
// kernel, case by case.
struct LstmCase {
  const char* name;
  std::int64_t T, B, I, H;
  const char* direction;
  // When set, initial_h and initial_c of shape [B, D*H] are passed; otherwise they are omitted.
  bool initialStates;
  bool peephole;
  bool outputSequence;
  // Chooses whether weight_ih and weight_hh are constants or run-time inputs. bias and peephole
  // are always constants.
  bool constantWeights;
  // A value above 0 is passed as the clip attribute.
  float clip;  // 0: none
  const char* recurrentActivation;
  const char* cellActivation;
  const char* outputActivation;
};

// The cases vary the step count, odd batch sizes, directions, peepholes, clip, activations and
// where the weights come from. The last case runs 250 steps with H = 64.
constexpr LstmCase kLstmCases[] = {
    {"one step, batch of one", 1, 1, 3, 5, "forward", false, false, true, true, 0, "sigmoid",
     "tanh", "tanh"},
    {"odd batch, both directions, initial states", 7, 3, 4, 9, "bidirectional", true, false, true,
     true, 0, "sigmoid", "tanh", "tanh"},
    {"reverse with peepholes", 6, 5, 2, 12, "reverse", true, true, true, true, 0, "sigmoid", "tanh",
     "tanh"},
    {"last state only, peepholes and clip", 5, 1, 5, 3, "bidirectional", false, true, false, true,
     0.4f, "sigmoid", "tanh", "tanh"},
    {"hidden size past the vector width", 9, 7, 6, 17, "forward", true, false, true, true, 0,
     "sigmoid", "tanh", "tanh"},
    {"other activations", 4, 3, 3, 6, "bidirectional", true, false, true, true, 0, "hard_sigmoid",
     "relu", "linear"},
    {"weights given at run time", 8, 5, 3, 7, "bidirectional", true, true, true, false, 0.8f,
     "sigmoid", "tanh", "tanh"},
    {"more steps than one block of projections", 250, 17, 5, 64, "bidirectional", true, false, true,
     true, 0, "sigmoid", "tanh", "tanh"},
};

TEST(RecurrentTest, FastLstmMatchesTheReferenceKernel) {
  unsigned seed = 100;
  for (const LstmCase& c : kLstmCases) {
    SCOPED_TRACE(c.name);
    // D is the number of directions and multiplies the state width: initial states and outputs are
    // D*H wide.
    const bool both = std::string_view(c.direction) == "bidirectional";
    const std::int64_t D = both ? 2 : 1;
    OperatorHarness op("lstm");
    op.input("x", {"fp32", {c.T, c.B, c.I}, randomValues(c.T * c.B * c.I, ++seed)});
    if (c.initialStates) {
      op.input("initial_h", {"fp32", {c.B, D * c.H}, randomValues(c.B * D * c.H, ++seed)})
          .input("initial_c", {"fp32", {c.B, D * c.H}, randomValues(c.B * D * c.H, ++seed)});
    }
    // The backward weights carry the _back suffix and are added only in bidirectional cases;
    // reverse cases use the unsuffixed names.
    for (const std::string suffix : {"", "_back"}) {
      if (suffix.empty() || both) {
        // seed += 4 skips the four seeds randomWeights consumes, so no two tensors share a seed.
        const LstmWeights w = randomWeights(c.I, c.H, seed += 4);
        const HarnessTensor wih{"fp32", {4 * c.H, c.I}, w.wih};
        const HarnessTensor whh{"fp32", {4 * c.H, c.H}, w.whh};
        if (c.constantWeights) {
          op.constant("weight_ih" + suffix, wih).constant("weight_hh" + suffix, whh);
        } else {
          op.input("weight_ih" + suffix, wih).input("weight_hh" + suffix, whh);
        }
        op.constant("bias" + suffix, {"fp32", {4 * c.H}, w.bias});
        if (c.peephole) {
          op.constant("peephole" + suffix, {"fp32", {3 * c.H}, w.peephole});
        }
      }
    }
    op.text("direction", c.direction)
        .boolScalar("output_sequence", c.outputSequence)
        .text("recurrent_activation", c.recurrentActivation)
        .text("cell_activation", c.cellActivation)
        .text("activation", c.outputActivation);
    if (c.clip > 0) {
      op.floatScalar("clip", c.clip);
    }
    // Without output_sequence, the first output keeps a time axis of length 1.
    const auto fast = runFastAndReference(op, {{"fp32", 3}, {"fp32", 2}, {"fp32", 2}});
    EXPECT_EQ(fast.at(0).shape,
              (std::vector<std::int64_t>{c.outputSequence ? c.T : 1, c.B, D * c.H}));
  }
}

// The fast gru and rnn kernels (one input product, batch slices on the pool) against the
// reference kernel, case by case.
struct GruCase {
  const char* name;
  const char* op;
  std::int64_t T, B, I, H;
  const char* direction;
  bool initialState;
  // This is sent as reset_after, which is set only for gru.
  bool resetAfter;
  // When set, both bias and input_bias are added, each of size [G*H].
  bool biases;
  bool outputSequence;
  const char* activation;
};

constexpr GruCase kGruCases[] = {
    {"one step, batch of one", "gru", 1, 1, 3, 5, "forward", false, false, true, true, "tanh"},
    {"reset before the product, odd batch", "gru", 6, 5, 4, 11, "reverse", true, false, true, true,
     "tanh"},
    {"reset after the product, last state only", "gru", 5, 3, 2, 9, "forward", true, true, true,
     false, "tanh"},
    {"no biases", "gru", 4, 2, 3, 6, "forward", false, false, false, true, "tanh"},
    {"rnn", "rnn", 7, 3, 4, 10, "reverse", true, false, true, true, "tanh"},
    {"rnn with relu", "rnn", 5, 4, 3, 17, "forward", false, false, true, true, "relu"},
    {"more steps than one block of projections", "gru", 330, 17, 5, 64, "reverse", true, false,
     true, true, "tanh"},
};

TEST(RecurrentTest, FastGruAndRnnMatchTheReferenceKernel) {
  unsigned seed = 400;
  for (const GruCase& c : kGruCases) {
    SCOPED_TRACE(c.name);
    // G is the gate count. gru stacks three gate blocks in its [G*H, ·] weights, and rnn has one.
    const std::int64_t G = std::string_view(c.op) == "gru" ? 3 : 1;
    OperatorHarness op(c.op, "ios18");
    op.input("x", {"fp32", {c.T, c.B, c.I}, randomValues(c.T * c.B * c.I, ++seed)})
        .constant("weight_ih",
                  {"fp32", {G * c.H, c.I}, randomValues(G * c.H * c.I, ++seed, -0.5f, 0.5f)})
        .constant("weight_hh",
                  {"fp32", {G * c.H, c.H}, randomValues(G * c.H * c.H, ++seed, -0.5f, 0.5f)})
        .text("direction", c.direction)
        .boolScalar("output_sequence", c.outputSequence)
        .text("activation", c.activation);
    if (c.initialState) {
      op.input("initial_h", {"fp32", {c.B, c.H}, randomValues(c.B * c.H, ++seed)});
    }
    if (c.biases) {
      op.constant("bias", {"fp32", {G * c.H}, randomValues(G * c.H, ++seed)})
          .constant("input_bias", {"fp32", {G * c.H}, randomValues(G * c.H, ++seed)});
    }
    // reset_after is set only for gru cases.
    if (G == 3) {
      op.boolScalar("reset_after", c.resetAfter);
    }
    const auto fast = runFastAndReference(op, {{"fp32", 3}, {"fp32", 2}});
    EXPECT_EQ(fast.at(0).shape, (std::vector<std::int64_t>{c.outputSequence ? c.T : 1, c.B, c.H}));
  }
}

// One model shared by two threads predicting at once: each result is the one it has alone.
TEST(RecurrentTest, ConcurrentLstmPredictionsKeepTheirOwnResults) {
  // A bidirectional lstm with no peepholes and no initial states, built as a model folder rather
  // than through the harness.
  const std::int64_t T = 12, B = 5, I = 4, H = 10;
  ModelFolderWriter writer;
  writer.input("x", "fp32", {T, B, I});
  std::vector<ModelFolderWriter::Arg> args{{"x", "x"}};
  unsigned seed = 200;
  for (const std::string suffix : {"", "_back"}) {
    const LstmWeights w = randomWeights(I, H, seed += 4);
    args.emplace_back("weight_ih" + suffix,
                      writer.constant("wih" + suffix, "fp32", {4 * H, I}, w.wih));
    args.emplace_back("weight_hh" + suffix,
                      writer.constant("whh" + suffix, "fp32", {4 * H, H}, w.whh));
    args.emplace_back("bias" + suffix, writer.constant("b" + suffix, "fp32", {4 * H}, w.bias));
  }
  args.emplace_back("direction", writer.constantString("direction", "bidirectional"));
  // output_sequence is a rank-0 bool constant holding 1.
  args.emplace_back("output_sequence", writer.constantInts("sequence", "bool", {}, {1}));
  writer.op("lstm",
            {{"y", "fp32", {T, B, 2 * H}}, {"h", "fp32", {B, 2 * H}}, {"c", "fp32", {B, 2 * H}}},
            args);
  // Only y is a model output; h and c are produced but not returned.
  writer.output("y");
  TestFolder folder;
  const std::string path = folder.file("lstm.mlmodelc");
  writer.write(path);
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  configuration.threadCount = 4;  // two slices of the batch per direction
  const auto model = Model::load(path, configuration);
  // The same folder is loaded a second time with reference kernels to supply the expected values.
  configuration.referenceKernels = true;
  const auto referenceModel = Model::load(path, configuration);

  std::vector<MultiArray> inputs;
  std::vector<std::vector<float>> alone;
  // Each input is first predicted alone. That fast result is checked against the reference and
  // then kept as the exact value every concurrent run must reproduce.
  for (unsigned k = 0; k < 2; ++k) {
    MultiArray x({T, B, I}, ElementType::Float32);
    x.assignFloats(randomValues(T * B * I, 300 + k));
    alone.push_back(model->predict({{"x", x}}).at("y").toFloats());
    const auto expected = referenceModel->predict({{"x", x}}).at("y").toFloats();
    expectClose(alone.back(), std::vector<double>(expected.begin(), expected.end()), 2e-5,
                "input " + std::to_string(k));
    inputs.push_back(std::move(x));
  }
  // Each thread counts into its own slot, so no counter is written by both threads.
  std::array<int, 2> mismatches{};
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        // The comparison is exact: a concurrent run must give the same floats as the lone run, not
        // only agree within tolerance.
        if (model->predict({{"x", inputs[k]}}).at("y").toFloats() != alone[k]) {
          ++mismatches[k];
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, (std::array<int, 2>{0, 0}));
}

// gru in reverse over x [T, B, I], gates r, o, z; returns the states in processing order.
std::vector<double> referenceGru(const std::vector<float>& x, std::int64_t T, std::int64_t B,
                                 std::int64_t I, std::int64_t H, const std::vector<float>& wih,
                                 const std::vector<float>& whh, const std::vector<float>& bias,
                                 const std::vector<float>& inputBias, bool resetAfter) {
  // h starts at zero for every batch row. sequence collects each step's [B, H] states one after
  // another.
  std::vector<double> h(B * H, 0), sequence;
  // Dot product of row `row` of a matrix with n columns and the vector v.
  auto project = [&](const std::vector<float>& w, std::int64_t row, const double* v,
                     std::int64_t n) {
    double sum = 0;
    for (std::int64_t k = 0; k < n; ++k)
      sum += w[row * n + k] * v[k];
    return sum;
  };
  for (std::int64_t s = 0; s < T; ++s) {
    // Always reversed: step 0 reads the last time step.
    const std::int64_t t = T - 1 - s;
    std::vector<double> hNew(B * H);
    for (std::int64_t b = 0; b < B; ++b) {
      std::vector<double> xt(x.begin() + (t * B + b) * I, x.begin() + (t * B + b + 1) * I);
      const double* hb = h.data() + b * H;
      std::vector<double> r(H), rh(H);
      for (std::int64_t j = 0; j < H; ++j) {
        // The reset gate uses weight rows [0, H). For every gate, input_bias joins the input
        // projection and bias joins the recurrent one.
        r[j] = sigmoid(project(wih, j, xt.data(), I) + inputBias[j] + project(whh, j, hb, H) +
                       bias[j]);
        rh[j] = r[j] * hb[j];
      }
      for (std::int64_t j = 0; j < H; ++j) {
        // Gate z uses rows [2H, 3H) and the candidate uses rows [H, 2H). The new state is (1 - z)
        // * tanh(candidate) + z * the old h.
        const double z = sigmoid(project(wih, 2 * H + j, xt.data(), I) + inputBias[2 * H + j] +
                                 project(whh, 2 * H + j, hb, H) + bias[2 * H + j]);
        const double input = project(wih, H + j, xt.data(), I) + inputBias[H + j];
        // With reset_after, r scales the whole recurrent projection including its bias. Otherwise
        // r scales h before the product, and the bias is added afterwards.
        const double recurrent = resetAfter ? r[j] * (project(whh, H + j, hb, H) + bias[H + j])
                                            : project(whh, H + j, rh.data(), H) + bias[H + j];
        hNew[b * H + j] = (1 - z) * std::tanh(input + recurrent) + z * hb[j];
      }
    }
    h = hNew;
    sequence.insert(sequence.end(), h.begin(), h.end());
  }
  return sequence;
}

TEST(RecurrentTest, GruResetPlacementAndInputBiasInReverse) {
  const std::int64_t T = 4, B = 2, I = 3, H = 2;
  const auto x = randomValues(T * B * I, 80);
  const auto wih = randomValues(3 * H * I, 81, -0.6f, 0.6f);
  const auto whh = randomValues(3 * H * H, 82, -0.6f, 0.6f);
  const auto bias = randomValues(3 * H, 83, -0.5f, 0.5f);
  const auto inputBias = randomValues(3 * H, 84, -0.5f, 0.5f);
  for (bool resetAfter : {false, true}) {
    const auto out = OperatorHarness("gru", "ios18")
                         .input("x", {"fp32", {T, B, I}, x})
                         .constant("weight_ih", {"fp32", {3 * H, I}, wih})
                         .constant("weight_hh", {"fp32", {3 * H, H}, whh})
                         .constant("bias", {"fp32", {3 * H}, bias})
                         .constant("input_bias", {"fp32", {3 * H}, inputBias})
                         .boolScalar("reset_after", resetAfter)
                         .text("direction", "reverse")
                         .boolScalar("output_sequence", true)
                         .run({{"fp32", 3}, {"fp32", 2}});
    const auto expected = referenceGru(x, T, B, I, H, wih, whh, bias, inputBias, resetAfter);
    const std::string label = resetAfter ? "reset after" : "reset before";
    expectClose(out[0].values, expected, 1e-5, label);
    // The final state is the last B*H values of the reference sequence, which ends with the state
    // after processing time 0.
    expectClose(out[1].values, std::vector<double>(expected.end() - B * H, expected.end()), 1e-5,
                label + " h_n");
  }
}

// Small heads, long ones whose query rows the kernel splits into blocks across threads, and
// ones whose keys and values fill several panels of the packed product, the last one partly; in
// the fast kernels and the reference ones.
TEST(AttentionTest, ScaledDotProductAttentionWithMasks) {
  // B batches, L queries, S keys, E the query and key width, and EV the value width.
  struct Case {
    std::int64_t B, L, S, E, EV;
  };
  for (const auto [B, L, S, E, EV] :
       {Case{2, 3, 5, 4, 6}, Case{3, 70, 37, 4, 6}, Case{2, 41, 50, 20, 24}}) {
    for (bool reference : {false, true}) {
      // The inputs use the same seeds in every pass, so the fast and reference runs see identical
      // data.
      const auto q = randomValues(B * L * E, 80), k = randomValues(B * S * E, 81);
      const auto v = randomValues(B * S * EV, 82), fmask = randomValues(L * S, 83, -2, 2);
      std::vector<float> bmask(L * S);
      // The bool mask drops every entry whose flat index is a multiple of 3. No three consecutive
      // entries are all dropped, so every row keeps scores when S >= 5, and its softmax stays
      // finite.
      for (std::int64_t i = 0; i < L * S; ++i) {
        bmask[i] = (i % 3 != 0) ? 1.0f : 0.0f;
      }
      for (bool boolean : {false, true}) {
        const auto out =
            OperatorHarness("scaled_dot_product_attention", "ios18")
                .input("query", {"fp32", {B, L, E}, q})
                .input("key", {"fp32", {B, S, E}, k})
                .input("value", {"fp32", {B, S, EV}, v})
                .input("attn_mask", {boolean ? "bool" : "fp32", {L, S}, boolean ? bmask : fmask})
                .runOne("fp32", 3, reference);
        std::vector<double> expected;
        for (std::int64_t b = 0; b < B; ++b) {
          for (std::int64_t l = 0; l < L; ++l) {
            std::vector<double> score(S);
            double top = -std::numeric_limits<double>::infinity();
            for (std::int64_t s = 0; s < S; ++s) {
              double dot = 0;
              for (std::int64_t e = 0; e < E; ++e)
                dot += q[(b * L + l) * E + e] * k[(b * S + s) * E + e];
              // Scores are scaled by 1/sqrt(E) before masking. A float mask is added to the score,
              // and a false bool entry turns the score into minus infinity.
              dot /= std::sqrt(static_cast<double>(E));
              if (boolean) {
                dot = bmask[l * S + s] != 0 ? dot : -std::numeric_limits<double>::infinity();
              } else {
                dot += fmask[l * S + s];
              }
              score[s] = dot;
              top = std::max(top, dot);
            }
            // Subtracting the row's largest score before exp keeps the sums finite. Masked scores
            // give exp(-inf) = 0.
            double sum = 0;
            for (double& s : score)
              sum += (s = std::exp(s - top));
            for (std::int64_t e = 0; e < EV; ++e) {
              double acc = 0;
              for (std::int64_t s = 0; s < S; ++s)
                acc += score[s] / sum * v[(b * S + s) * EV + e];
              expected.push_back(acc);
            }
          }
        }
        expectClose(out.values, expected, 1e-5,
                    std::string(boolean ? "bool mask" : "float mask") +
                        (reference ? " reference" : "") + " E " + std::to_string(E));
      }
    }
  }
}

TEST(AttentionTest, SoftmaxIsStableForHugeMagnitudes) {
  // The inputs lie near the float limit, so exponentiating them directly would overflow. The
  // expected rows equal softmax taken relative to each row's largest value.
  const auto out = OperatorHarness("softmax")
                       .input("x", {"fp32", {2, 3}, {1e30f, 1e30f, -1e30f, -3e38f, 0, 3e38f}})
                       .intScalar("axis", -1)
                       .runOne("fp32", 2);
  expectClose(out.values, {0.5, 0.5, 0, 0, 0, 1}, 1e-7, "softmax");
}

}  // namespace
}  // namespace modelruntime
