/*
 * Implements the lstm, gru and rnn operators of the runtime's operator table. Each operator has a
 * parse step that reads string, bool and float params and declares inputs in a fixed order, which
 * fixes the kernel's input indices, and a kernel that checks shapes, sizes the outputs and then
 * takes one of two paths. The reference path runs every time step over the whole batch with plain
 * products. The parallel path computes the input projections of a block of steps across the thread
 * pool, then lets each slice of the batch run its own time loop on one thread. Both paths keep
 * their per-run state in the context's scratch vector, which is resized on each call.
 */
#include "ModelRuntime/operators/Recurrent.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "ModelRuntime/operators/Gemm.h"
#include "ModelRuntime/operators/VectorMath.h"

namespace modelruntime {

namespace {

// Activation functions that activation names in the params can select; apply and activateRow
// evaluate them.
enum class Act { sigmoid, tanh, relu, linear, hardSigmoid };

// Scalar activation. hardSigmoid is 0.2x + 0.5 clamped to [0, 1], so x = 1 gives 0.7 and x = 3
// gives 1.
float apply(Act act, float x) {
  switch (act) {
    case Act::sigmoid:
      return 1.0f / (1.0f + std::exp(-x));
    case Act::tanh:
      return std::tanh(x);
    case Act::relu:
      return x > 0 ? x : 0.0f;
    case Act::linear:
      return x;
    case Act::hardSigmoid:
      return std::fmin(std::fmax(0.2f * x + 0.5f, 0.0f), 1.0f);
  }
  // Reached only for a value outside the enumerators; such a value passes x through unchanged.
  return x;
}

// Parsed attributes of one lstm node, shared read-only by every call of its kernel and by all pool
// threads during a call.
struct LstmAttributes : Attributes {
  // Constant weights of each direction, packed once at load where the CPU runs packed products.
  std::array<PackedMatrix, 2> inputWeights;
  // Left empty when packLstmWeights declines to pack; the kernel checks values.empty() and then
  // multiplies by the weight tensors directly.
  std::array<PackedMatrix, 2> recurrentWeights;
  // 2 only for "bidirectional"; the second direction always runs backwards in time.
  int directions = 1;
  // True only for a single "reverse" direction, so a bidirectional node has reverse false.
  bool reverse = false;
  bool outputSequence = false;
  Act recurrent = Act::sigmoid;
  Act cell = Act::tanh;
  Act output = Act::tanh;
  // When unset the cell state is never clamped; when set, c is clamped to [-clip, clip] before the
  // output gate reads it.
  std::optional<float> clip;
};

// Maps an activation name to Act. "scaled_tanh" maps to plain tanh with no scaling. Any other name
// reaches node.fail, and the function has no return after that call.
Act parseActivation(const NodeBuilder& node, std::string_view name, std::string fallback) {
  const std::string text = node.stringParam(name, fallback);
  if (text == "sigmoid") {
    return Act::sigmoid;
  }
  if (text == "tanh" || text == "scaled_tanh") {
    return Act::tanh;
  }
  if (text == "relu") {
    return Act::relu;
  }
  if (text == "linear") {
    return Act::linear;
  }
  if (text == "hard_sigmoid") {
    return Act::hardSigmoid;
  }
  node.fail("unknown activation '" + text + "'");
}

// Packs the weights when all are constant fp32 matrices of matching shapes; otherwise the kernel
// multiplies the inputs as they come.
void packLstmWeights(const NodeBuilder& node, LstmAttributes& a) {
  // Without CPU support for packed products nothing is packed, and the kernel takes its unpacked
  // path.
  if (!cpuHasPackedProducts()) {
    return;
  }
  // The backward constants are looked up only for bidirectional nodes; for one direction slots 2
  // and 3 stay null and the loops below never reach them.
  const bool both = a.directions == 2;
  const std::array<const Tensor*, 4> weights{
      node.constantOrNull("weight_ih"), node.constantOrNull("weight_hh"),
      both ? node.constantOrNull("weight_ih_back") : nullptr,
      both ? node.constantOrNull("weight_hh_back") : nullptr};
  const Tensor* wih = weights[0];
  // The forward input weight fixes H and I: shape [4H, I], rows divisible by 4, not empty. For
  // example [512, 64] gives H = 128 and I = 64.
  if (!wih || !wih->isFloat() || wih->shape.size() != 2 || wih->shape[0] % 4 != 0 ||
      wih->count() == 0) {
    return;
  }
  const std::int64_t H = wih->shape[0] / 4;
  const std::int64_t I = wih->shape[1];
  // Every direction's pair must be constant and fp32, with weight_ih shaped like the forward one
  // and weight_hh shaped [4H, H]. If any check fails, nothing is packed at all, so both directions
  // always use the same path.
  for (int k = 0; k < a.directions; ++k) {
    const Tensor* ih = weights[static_cast<std::size_t>(2 * k)];
    const Tensor* hh = weights[static_cast<std::size_t>(2 * k + 1)];
    if (!ih || !hh || !ih->isFloat() || !hh->isFloat() || ih->shape != wih->shape ||
        hh->shape != Shape{4 * H, H}) {
      return;
    }
  }
  // Packing runs only after every check has passed, so a direction is never left half packed.
  for (int k = 0; k < a.directions; ++k) {
    const auto at = static_cast<std::size_t>(k);
    packColumns(weights[2 * at]->f.data(), 4 * H, I, I, a.inputWeights[at]);
    packColumns(weights[2 * at + 1]->f.data(), 4 * H, H, H, a.recurrentWeights[at]);
  }
}

// Input order: x, initial_h, initial_c, weight_ih, weight_hh, bias, peephole, then the same four
// parameters of the backward direction.
std::unique_ptr<Attributes> parseLstm(NodeBuilder& node) {
  // The order of the node.input calls below defines the kernel's in[] indices: 0 x, 1 initial_h, 2
  // initial_c, 3 weight_ih, 4 weight_hh, 5 bias, 6 peephole, then 7 to 10 for the backward
  // weight_ih, weight_hh, bias and peephole.
  auto a = std::make_unique<LstmAttributes>();
  const std::string direction = node.stringParam("direction", std::string("forward"));
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
    node.fail("unknown direction '" + direction + "'");
  }
  a->directions = direction == "bidirectional" ? 2 : 1;
  a->reverse = direction == "reverse";
  a->outputSequence = node.boolParam("output_sequence", false);
  a->recurrent = parseActivation(node, "recurrent_activation", "sigmoid");
  a->cell = parseActivation(node, "cell_activation", "tanh");
  a->output = parseActivation(node, "activation", "tanh");
  // clip is read only when present, so its absence leaves the optional empty rather than setting a
  // default bound.
  if (node.has("clip")) {
    a->clip = node.floatParam("clip");
  }
  // The second argument marks the input as required: names whose first seven letters are "initial"
  // are optional, so x and both weights are required.
  for (const char* name : {"x", "initial_h", "initial_c", "weight_ih", "weight_hh"}) {
    node.input(name, std::string_view(name).substr(0, 7) != "initial");
  }
  node.input("bias", false);
  node.input("peephole", false);
  const bool both = a->directions == 2;
  // The backward weights are required only for bidirectional nodes; they are still declared
  // otherwise so that the later indices do not shift.
  node.input("weight_ih_back", both);
  node.input("weight_hh_back", both);
  node.input("bias_back", false);
  node.input("peephole_back", false);
  // The three outputs are the sequence, the final h and the final c, in the order the kernel
  // writes out[0..2].
  if (node.outputCount() != 3) {
    node.fail("lstm has three outputs");
  }
  // Packing runs last, after the inputs are declared and the output count is checked.
  packLstmWeights(node, *a);
  return a;
}

// Tensors of one direction; bias (4H values) and peephole (3H values, for the i, f and o gates)
// may be null.
struct Direction {
  const Tensor* wih;
  const Tensor* whh;
  const Tensor* bias;
  const Tensor* peephole;
};

// Runs one direction over all steps; writes h at each step into `sequence` (column offset
// `column` of width H in rows of width `rowWidth`) in input-time or processing order.
void runDirection(const LstmAttributes& a, const Direction& d, const Tensor& x, std::int64_t H,
                  bool backwards, bool inputAligned, float* h, float* c, float* sequence,
                  std::int64_t rowWidth, std::int64_t column, float* gates, bool reference) {
  // x is [T, B, I], time-major, so step t's batch rows start at t·B·I.
  const std::int64_t T = x.shape[0];
  const std::int64_t B = x.shape[1];
  const std::int64_t I = x.shape[2];
  for (std::int64_t step = 0; step < T; ++step) {
    const std::int64_t t = backwards ? T - 1 - step : step;
    for (std::int64_t b = 0; b < B; ++b) {
      // Gates start as the bias, or zero; the products below then add onto them (scale 1.0).
      for (std::int64_t g = 0; g < 4 * H; ++g) {
        gates[b * 4 * H + g] = d.bias ? d.bias->f[g] : 0.0f;
      }
    }
    // Adds x_t·W_ihᵀ and then h·W_hhᵀ, giving B rows of 4H pre-activations in the gate order i, f,
    // o, z.
    gemm({B, 4 * H, I, false, true}, x.f.data() + t * B * I, I, d.wih->f.data(), I, 1.0f, gates,
         4 * H, reference);
    gemm({B, 4 * H, H, false, true}, h, H, d.whh->f.data(), H, 1.0f, gates, 4 * H, reference);
    for (std::int64_t b = 0; b < B; ++b) {
      float* gate = gates + b * 4 * H;
      for (std::int64_t j = 0; j < H; ++j) {
        // The input and forget peepholes read the previous cell, and the output peephole reads the
        // new one, so o is computed only after cNew.
        const float cPrev = c[b * H + j];
        const float pi = d.peephole ? d.peephole->f[j] : 0.0f;
        const float pf = d.peephole ? d.peephole->f[H + j] : 0.0f;
        const float po = d.peephole ? d.peephole->f[2 * H + j] : 0.0f;
        const float i = apply(a.recurrent, gate[j] + pi * cPrev);
        const float f = apply(a.recurrent, gate[H + j] + pf * cPrev);
        const float z = apply(a.cell, gate[3 * H + j]);
        float cNew = f * cPrev + i * z;
        if (a.clip) {
          cNew = std::clamp(cNew, -*a.clip, *a.clip);
        }
        const float o = apply(a.recurrent, gate[2 * H + j] + po * cNew);
        // c and h are overwritten in place, so the next step's recurrent product reads this step's
        // h.
        c[b * H + j] = cNew;
        h[b * H + j] = o * apply(a.output, cNew);
      }
    }
    if (sequence) {
      // For bidirectional output, rows follow input time so both directions line up per time step;
      // otherwise rows follow processing order, so a reverse run writes its last input time in row
      // 0.
      const std::int64_t row = inputAligned ? t : step;
      for (std::int64_t b = 0; b < B; ++b) {
        std::copy_n(h + b * H, H, sequence + (row * B + b) * rowWidth + column);
      }
    }
  }
}

// y = act(x) over n values; `y` may be `x`. Sigmoid and tanh run on the vectorised sigmoid,
// tanh as 2·sigmoid(2x) - 1.
void activateRow(Act act, const float* x, float* y, std::int64_t n) {
  // On the tanh path, y receives 2x before any value of x is needed again, so y may alias x.
  if (act == Act::sigmoid) {
    sigmoidRow(x, y, n);
  } else if (act == Act::tanh) {
    for (std::int64_t j = 0; j < n; ++j) {
      y[j] = 2.0f * x[j];
    }
    sigmoidRow(y, y, n);
    for (std::int64_t j = 0; j < n; ++j) {
      y[j] = 2.0f * y[j] - 1.0f;
    }
  } else {
    for (std::int64_t j = 0; j < n; ++j) {
      y[j] = apply(act, x[j]);
    }
  }
}

// One step of one sequence: `gates` holds the pre-activations (blocks i, f, o, z of H values)
// and is overwritten; c and h are updated in place.
void lstmCell(const LstmAttributes& a, const float* peephole, float* gates, float* c, float* h,
              std::int64_t H) {
  // The four gate blocks of one row, H values each, in the same i, f, o, z order as the weights.
  float* i = gates;
  float* f = gates + H;
  float* o = gates + 2 * H;
  float* z = gates + 3 * H;
  if (peephole) {
    for (std::int64_t j = 0; j < H; ++j) {
      i[j] += peephole[j] * c[j];
      f[j] += peephole[H + j] * c[j];
    }
  }
  // Without peepholes o does not wait for the new cell.
  activateRow(a.recurrent, i, i, peephole ? 2 * H : 3 * H);
  activateRow(a.cell, z, z, H);
  for (std::int64_t j = 0; j < H; ++j) {
    // c is updated in place, and the output peephole and the output activation below both read the
    // new value.
    c[j] = f[j] * c[j] + i[j] * z[j];
  }
  if (a.clip) {
    for (std::int64_t j = 0; j < H; ++j) {
      c[j] = std::clamp(c[j], -*a.clip, *a.clip);
    }
  }
  if (peephole) {
    for (std::int64_t j = 0; j < H; ++j) {
      o[j] += peephole[2 * H + j] * c[j];
    }
    activateRow(a.recurrent, o, o, H);
  }
  // z is no longer needed, so it receives act(c), and then h = o ⊙ act(c).
  activateRow(a.output, c, z, H);
  for (std::int64_t j = 0; j < H; ++j) {
    h[j] = o[j] * z[j];
  }
}

// The time loops run block by block of steps, each block's input projections made first in one
// product over the pool: the projections of a block fill about this many floats per direction,
// however long the sequence.
constexpr std::int64_t kBlockValues = std::int64_t{1} << 20;

// Steps per block: 2^20 divided by the floats one step needs, clamped to [1, T]. For B = 8 and
// width 4H = 512, each step needs 4096 floats, so 256 steps fit; a sequence of 100 steps gives
// 100.
std::int64_t blockSteps(std::int64_t T, std::int64_t valuesPerStep) {
  return std::clamp<std::int64_t>(kBlockValues / std::max<std::int64_t>(valuesPerStep, 1), 1,
                                  std::max<std::int64_t>(T, 1));
}

// The first input time of processing steps [begin, end).
std::int64_t firstTime(bool backwards, std::int64_t T, std::int64_t begin, std::int64_t end) {
  // For backward processing, steps [begin, end) cover input times [T − end, T − begin). With T =
  // 10 and steps [0, 4), the times are 6 to 9 and the result is 6.
  return backwards ? T - end : begin;
}

// `to` (rows t·B + b of `width` values for input times [t0, t0 + steps)) = bias + x·Wᵀ, with W
// as packed when given, across the pool.
void projectInputs(ThreadPool& pool, const Tensor& x, std::int64_t t0, std::int64_t steps,
                   const Tensor* bias, const PackedMatrix* packed, const Tensor& weights, float* to,
                   std::int64_t width) {
  const std::int64_t B = x.shape[1];
  const std::int64_t I = x.shape[2];
  const std::int64_t rows = steps * B;
  const float* from = x.f.data() + t0 * B * I;
  // The packed path adds the bias through the product's output stage; otherwise the rows are first
  // filled with the bias or zeros, and the unpacked product adds onto them.
  if (packed && !packed->values.empty()) {
    ProductOutput output;
    output.bias = bias ? bias->f.data() : nullptr;
    parallelGemm(rows, from, I, *packed, to, width, output, false, pool);
    return;
  }
  // Grain is about 16384 floats of rows per task: width 512 gives 32 rows, and a width above 16384
  // still gives 1.
  pool.parallelFor(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(width, 1)),
                   [&](std::int64_t begin, std::int64_t end) {
                     for (std::int64_t row = begin; row < end; ++row) {
                       if (bias) {
                         std::copy_n(bias->f.data(), width, to + row * width);
                       } else {
                         std::fill_n(to + row * width, width, 0.0f);
                       }
                     }
                   });
  parallelGemm({rows, width, I, false, true}, from, I, weights.f.data(), I, 1.0f, to, width, false,
               pool);
}

// Runs body(direction, first, count) for slices of the batch in every direction, independent
// sequences each with its own time loop, spread over the pool's threads.
template <typename Body>
void forEachSequenceSlice(ThreadPool& pool, std::int64_t directions, std::int64_t B, Body&& body) {
  // The pool's threads are split between directions, with at most one slice per batch row and at
  // least one per direction. For 8 threads, D = 2 and B = 10 there are 4 slices per direction, and
  // task t runs direction t / 4.
  const std::int64_t slices =
      std::clamp<std::int64_t>(pool.threadCount() / directions, 1, std::max<std::int64_t>(B, 1));
  pool.parallelFor(directions * slices, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t task = begin; task < end; ++task) {
      // Integer division splits the batch evenly into contiguous ranges. With B = 10 and 4 slices,
      // the bounds are 0, 2, 5, 7, 10, so the counts are 2, 3, 2, 3. Empty slices are skipped.
      const std::int64_t first = B * (task % slices) / slices;
      const std::int64_t count = B * (task % slices + 1) / slices - first;
      if (count > 0) {
        body(task / slices, first, count);
      }
    }
  });
}

// Shapes and inputs of one lstm call as the kernel reads them: T steps, batch B, input width I,
// hidden size H, D directions. h0 and c0 are null when no initial state is given.
struct LstmRun {
  const Tensor* x;
  std::int64_t T, B, I, H, D;
  std::array<Direction, 2> directions;
  const Tensor* h0;
  const Tensor* c0;
};

// Each direction and slice of the batch is an independent sequence: each runs its own time loop
// on one thread with the small recurrent product, block by block of steps, after the block's
// input projections. Scratch holds the projections of a block (rows t·B + b, one region per
// direction), then h and c of every direction, then each row's gates of the current step (the
// packed product writes them beside its projections, which it adds).
void lstmParallel(const LstmAttributes& a, const LstmRun& r, Tensor& sequence, Tensor& hn,
                  Tensor& cn, ExecContext& context) {
  // Scratch size, for D = 2, B = 8, H = 128 and T = 1000 (steps = 256): 2·1,048,576 projection
  // floats, plus 4096 floats of state, plus 8192 gate floats.
  const std::int64_t T = r.T, B = r.B, H = r.H, D = r.D;
  const std::int64_t width = 4 * H;
  const std::int64_t steps = blockSteps(T, B * width);
  const std::int64_t blockValues = steps * B * width;
  std::vector<float>& scratch = context.scratch;
  scratch.resize(static_cast<std::size_t>(D * blockValues + 2 * D * B * H + D * B * width));
  float* projected = scratch.data();
  float* hState = projected + D * blockValues;
  float* cState = hState + D * B * H;
  float* stepGates = cState + D * B * H;
  // Initial states arrive as [B, D·H] (index b·D·H + k·H + j) and are regrouped direction-major,
  // (k·B + b)·H, so that each slice's rows are contiguous.
  for (std::int64_t k = 0; k < D; ++k) {
    for (std::int64_t b = 0; b < B; ++b) {
      for (std::int64_t j = 0; j < H; ++j) {
        const std::int64_t from = b * D * H + k * H + j;
        hState[(k * B + b) * H + j] = r.h0 ? r.h0->f[from] : 0.0f;
        cState[(k * B + b) * H + j] = r.c0 ? r.c0->f[from] : 0.0f;
      }
    }
  }
  ThreadPool& pool = context.pool;
  // Blocks go in processing order. For backward directions each block covers input times counted
  // down from the end, and the state carries over from one block to the next.
  for (std::int64_t begin = 0; begin < T; begin += steps) {
    const std::int64_t end = std::min(T, begin + steps);
    // All projections of a block are finished before any time loop starts, because
    // forEachSequenceSlice runs only after projectInputs returns.
    for (std::int64_t k = 0; k < D; ++k) {
      const auto at = static_cast<std::size_t>(k);
      projectInputs(pool, *r.x, firstTime(a.reverse || k == 1, T, begin, end), end - begin,
                    r.directions[at].bias, &a.inputWeights[at], *r.directions[at].wih,
                    projected + k * blockValues, width);
    }
    // Tasks touch disjoint rows of the state, the projections, the step gates and the sequence, so
    // they run concurrently without locks.
    forEachSequenceSlice(pool, D, B, [&](std::int64_t k, std::int64_t first, std::int64_t count) {
      const auto at = static_cast<std::size_t>(k);
      const PackedMatrix& packed = a.recurrentWeights[at];
      const Direction& d = r.directions[at];
      const float* peephole = d.peephole ? d.peephole->f.data() : nullptr;
      float* h = hState + (k * B + first) * H;
      float* c = cState + (k * B + first) * H;
      const bool backwards = a.reverse || k == 1;
      const std::int64_t t0 = firstTime(backwards, T, begin, end);
      for (std::int64_t step = begin; step < end; ++step) {
        const std::int64_t t = backwards ? T - 1 - step : step;
        // Row (t − t0)·B + first of this direction's projection region. Backward steps walk this
        // region from its last row to its first.
        float* gates = projected + k * blockValues + ((t - t0) * B + first) * width;
        // With packed weights the projections become the product's residual, and the sum lands in
        // stepGates; otherwise h·W_hhᵀ is added onto the projections in place.
        if (!packed.values.empty()) {
          ProductOutput output;
          output.residual = gates;
          gates = stepGates + (k * B + first) * width;
          packedGemm(count, h, H, {packed.values.data(), packed.k, packed.n}, gates, width, output,
                     false);
        } else {
          gemm({count, width, H, false, true}, h, H, d.whh->f.data(), H, 1.0f, gates, width, false);
        }
        for (std::int64_t b = 0; b < count; ++b) {
          lstmCell(a, peephole, gates + b * width, c + b * H, h + b * H, H);
        }
        if (a.outputSequence) {
          // The sequence is [T, B, D·H], with direction k in columns k·H to k·H + H. Rows follow
          // input time for bidirectional output and processing order otherwise, as in
          // runDirection.
          const std::int64_t row = D == 2 ? t : step;
          for (std::int64_t b = 0; b < count; ++b) {
            std::copy_n(h + b * H, H, sequence.f.data() + ((row * B + first + b) * D + k) * H);
          }
        }
      }
    });
  }
  // Final states go back from direction-major scratch to the [B, D·H] layout of hn and cn.
  for (std::int64_t k = 0; k < D; ++k) {
    for (std::int64_t b = 0; b < B; ++b) {
      std::copy_n(hState + (k * B + b) * H, H, hn.f.data() + (b * D + k) * H);
      std::copy_n(cState + (k * B + b) * H, H, cn.f.data() + (b * D + k) * H);
    }
  }
}

// The plain version: one direction after the other, the products step by step.
void lstmReference(const LstmAttributes& a, const LstmRun& r, Tensor& sequence, Tensor& hn,
                   Tensor& cn, ExecContext& context) {
  // Directions run one after the other, reusing the same h, c and gate scratch. Scratch is 6·B·H
  // floats: B·H each for h and c, plus 4·B·H for gates.
  const std::int64_t B = r.B, H = r.H, D = r.D;
  // Scratch holds h and c of the running direction, then the gate pre-activations.
  std::vector<float>& state = context.scratch;
  state.assign(static_cast<std::size_t>(6 * B * H), 0.0f);
  float* gates = state.data() + 2 * B * H;
  for (std::int64_t k = 0; k < D; ++k) {
    float* h = state.data();
    float* c = state.data() + B * H;
    for (std::int64_t b = 0; b < B; ++b) {
      for (std::int64_t j = 0; j < H; ++j) {
        h[b * H + j] = r.h0 ? r.h0->f[b * D * H + k * H + j] : 0.0f;
        c[b * H + j] = r.c0 ? r.c0->f[b * D * H + k * H + j] : 0.0f;
      }
    }
    const bool backwards = a.reverse || k == 1;
    // Column k·H of rows that are D·H wide places each direction in its half of the sequence. A
    // null sequence pointer skips those writes when only the final states are wanted.
    runDirection(a, r.directions[static_cast<std::size_t>(k)], *r.x, H, backwards, D == 2, h, c,
                 a.outputSequence ? sequence.f.data() : nullptr, D * H, k * H, gates,
                 context.reference);
    for (std::int64_t b = 0; b < B; ++b) {
      std::copy_n(h + b * H, H, hn.f.data() + b * D * H + k * H);
      std::copy_n(c + b * H, H, cn.f.data() + b * D * H + k * H);
    }
  }
}

void lstmKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                ExecContext& context) {
  // The attributes are always an LstmAttributes, because kTable pairs lstmKernel with parseLstm.
  const auto& a = static_cast<const LstmAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& wih = *in[3];
  if (x.shape.size() != 3 || wih.shape.size() != 2 || wih.shape[0] % 4 != 0 ||
      wih.shape[1] != x.shape[2]) {
    kernelFail("lstm",
               "x " + shapeText(x.shape) + " does not fit weight_ih " + shapeText(wih.shape));
  }
  // H comes from the forward weight_ih rows divided by 4; in[7..10] may be null for a single
  // direction and are then never read.
  LstmRun r{&x,
            x.shape[0],
            x.shape[1],
            x.shape[2],
            wih.shape[0] / 4,
            a.directions,
            {Direction{in[3], in[4], in[5], in[6]}, Direction{in[7], in[8], in[9], in[10]}},
            in[1],
            in[2]};
  const std::int64_t T = r.T, B = r.B, H = r.H, D = r.D;
  // Shapes are checked per call, not only at parse time, because the weights may be runtime inputs
  // rather than constants.
  for (std::int64_t k = 0; k < D; ++k) {
    const Direction& d = r.directions[static_cast<std::size_t>(k)];
    if (!d.wih || !d.whh || d.wih->shape != wih.shape || d.whh->shape != Shape{4 * H, H} ||
        (d.bias && d.bias->count() != 4 * H) || (d.peephole && d.peephole->count() != 3 * H)) {
      kernelFail("lstm", "weights, bias or peephole have the wrong shape");
    }
  }
  if ((r.h0 && r.h0->count() != B * D * H) || (r.c0 && r.c0->count() != B * D * H)) {
    kernelFail("lstm", "initial states have the wrong shape");
  }
  Tensor& sequence = *out[0];
  Tensor& hn = *out[1];
  Tensor& cn = *out[2];
  // Without output_sequence the sequence output is a single step [1, B, D·H], and the kernel fills
  // it from hn afterwards.
  sequence.resize(DType::Fp32, {a.outputSequence ? T : 1, B, D * H});
  hn.resize(DType::Fp32, {B, D * H});
  cn.resize(DType::Fp32, {B, D * H});
  if (context.reference) {
    lstmReference(a, r, sequence, hn, cn, context);
  } else {
    lstmParallel(a, r, sequence, hn, cn, context);
  }
  // hn has the same B·D·H floats as the one-step sequence, so a plain copy fills it.
  if (!a.outputSequence) {
    std::copy(hn.f.begin(), hn.f.end(), sequence.f.begin());
  }
}

// gru and rnn share one kernel: gate count 3 (r, o, z) for gru, 1 for rnn.
struct GruAttributes : Attributes {
  bool reverse = false;
  bool outputSequence = false;
  bool resetAfter = false;
  Act recurrent = Act::sigmoid;
  Act output = Act::tanh;
  // 3 for gru, 1 for rnn, as set from the op type in parseGru; it is the number of H-row blocks in
  // the weights.
  int gates = 3;
};

// Input order: x, initial_h, weight_ih, weight_hh, bias, input_bias.
std::unique_ptr<Attributes> parseGru(NodeBuilder& node) {
  auto a = std::make_unique<GruAttributes>();
  // gru and rnn share this parser; only the op type separates them.
  a->gates = node.opType() == "gru" ? 3 : 1;
  const std::string direction = node.stringParam("direction", std::string("forward"));
  if (direction != "forward" && direction != "reverse") {
    node.fail("unsupported direction '" + direction + "'");
  }
  a->reverse = direction == "reverse";
  a->outputSequence = node.boolParam("output_sequence", false);
  a->recurrent = parseActivation(node, "recurrent_activation", "sigmoid");
  a->output = parseActivation(node, "activation", "tanh");
  a->resetAfter = node.boolParam("reset_after", false);
  // Input indices: 0 x, 1 initial_h (optional), 2 weight_ih, 3 weight_hh, 4 bias, 5 input_bias;
  // the last two are optional.
  node.input("x");
  node.input("initial_h", false);
  node.input("weight_ih");
  node.input("weight_hh");
  node.input("bias", false);
  node.input("input_bias", false);
  if (node.outputCount() != 2) {
    node.fail(node.opType() + " has two outputs");
  }
  return a;
}

// Inputs and shapes of one gru or rnn call: G gate blocks of H units each. h0, bias and inputBias
// may be null.
struct GruRun {
  const Tensor* x;
  const Tensor* h0;
  const Tensor* wih;
  const Tensor* whh;
  const Tensor* bias;
  const Tensor* inputBias;
  std::int64_t T, B, I, H, G;
};

// The plain version: the products step by step over the whole batch.
void gruReference(const GruAttributes& a, const GruRun& run, Tensor& sequence, Tensor& hn,
                  ExecContext& context) {
  const Tensor& x = *run.x;
  const Tensor& wih = *run.wih;
  const Tensor& whh = *run.whh;
  const Tensor* bias = run.bias;
  const Tensor* inputBias = run.inputBias;
  const std::int64_t T = run.T, B = run.B, I = run.I, H = run.H, G = run.G;
  // Scratch: h, input projections, recurrent projections.
  std::vector<float>& scratch = context.scratch;
  // B·H floats of h, then B·G·H each for the input and the recurrent projections, all zeroed, so a
  // missing initial state starts h at zero.
  scratch.assign(static_cast<std::size_t>(B * H + 2 * B * G * H), 0.0f);
  float* h = scratch.data();
  float* xp = h + B * H;
  float* hp = xp + B * G * H;
  if (run.h0) {
    std::copy(run.h0->f.begin(), run.h0->f.end(), h);
  }
  // Gate block offsets: r at 0, the candidate o at H, the update z at 2H.
  const std::int64_t r = 0, o = H, z = 2 * H;
  for (std::int64_t step = 0; step < T; ++step) {
    const std::int64_t t = a.reverse ? T - 1 - step : step;
    for (std::int64_t k = 0; k < B * G * H; ++k) {
      // input_bias is added on the input side and bias on the recurrent side; k % (G·H) repeats
      // input_bias for every batch row.
      xp[k] = inputBias ? inputBias->f[k % (G * H)] : 0.0f;
    }
    gemm({B, G * H, I, false, true}, x.f.data() + t * B * I, I, wih.f.data(), I, 1.0f, xp, G * H,
         context.reference);
    if (G == 1) {
      // rnn: h = act(x·W_ihᵀ + h·W_hhᵀ + input_bias + bias). The product adds onto xp, which has
      // width G·H = H.
      gemm({B, H, H, false, true}, h, H, whh.f.data(), H, 1.0f, xp, H, context.reference);
      for (std::int64_t k = 0; k < B * H; ++k) {
        h[k] = apply(a.output, xp[k] + (bias ? bias->f[k % H] : 0.0f));
      }
    } else {
      // r and z see R·h; o sees R_o·(r ⊙ h), or r ⊙ (R_o·h + b_o) with reset_after.
      gemm({B, G * H, H, false, true}, h, H, whh.f.data(), H, 0.0f, hp, G * H, context.reference);
      for (std::int64_t b = 0; b < B; ++b) {
        float* xg = xp + b * G * H;
        float* hg = hp + b * G * H;
        for (std::int64_t j = 0; j < H; ++j) {
          const float bz = bias ? bias->f[z + j] : 0.0f;
          const float br = bias ? bias->f[r + j] : 0.0f;
          // r and z are activated in place in xg, so xg's r block holds the reset gate from here
          // on.
          xg[r + j] = apply(a.recurrent, xg[r + j] + hg[r + j] + br);
          xg[z + j] = apply(a.recurrent, xg[z + j] + hg[z + j] + bz);
        }
        if (!a.resetAfter) {
          // Reuse hg's r block for r ⊙ h, then project it with R_o.
          for (std::int64_t j = 0; j < H; ++j) {
            hg[r + j] = xg[r + j] * h[b * H + j];
          }
          // One 1×H product per batch row writes R_o·(r ⊙ h) over hg's o block, replacing the
          // R_o·h that the full product put there.
          gemm({1, H, H, false, true}, hg + r, H, whh.f.data() + o * H, H, 0.0f, hg + o, H,
               context.reference);
        }
        for (std::int64_t j = 0; j < H; ++j) {
          const float bo = bias ? bias->f[o + j] : 0.0f;
          const float candidate =
              a.resetAfter ? xg[o + j] + xg[r + j] * (hg[o + j] + bo) : xg[o + j] + hg[o + j] + bo;
          const float oj = apply(a.output, candidate);
          // h = (1 − z)·o + z·h_prev, computed per unit, so the old h[b·H + j] is read before it
          // is overwritten.
          h[b * H + j] = (1.0f - xg[z + j]) * oj + xg[z + j] * h[b * H + j];
        }
      }
    }
    if (a.outputSequence) {
      // Rows follow processing order, so a reverse run writes its last input time in row 0.
      std::copy_n(h, B * H, sequence.f.data() + step * B * H);
    }
  }
  std::copy_n(h, B * H, hn.f.data());
  if (!a.outputSequence) {
    std::copy_n(h, B * H, sequence.f.data());
  }
}

// As lstmParallel: slices of the batch run their own time loops on the pool's threads, block by
// block of steps after the block's input projections. Scratch holds the projections of a block
// (rows t·B + b), h, and the recurrent projections of every row.
void gruParallel(const GruAttributes& a, const GruRun& run, Tensor& sequence, Tensor& hn,
                 ExecContext& context) {
  const std::int64_t T = run.T, B = run.B, H = run.H, G = run.G;
  const std::int64_t width = G * H;
  const std::int64_t steps = blockSteps(T, B * width);
  std::vector<float>& scratch = context.scratch;
  // Scratch holds a block of projections (steps·B·width), then h (B·H), then the recurrent
  // products (B·width).
  scratch.resize(static_cast<std::size_t>(steps * B * width + B * H + B * width));
  float* projected = scratch.data();
  float* hState = projected + steps * B * width;
  float* recurrentState = hState + B * H;
  if (run.h0) {
    std::copy(run.h0->f.begin(), run.h0->f.end(), hState);
  } else {
    std::fill_n(hState, B * H, 0.0f);
  }
  // Only one direction exists here, so forEachSequenceSlice is given 1 and its direction argument
  // is ignored.
  const float* whh = run.whh->f.data();
  const std::int64_t r = 0, o = H, z = 2 * H;
  for (std::int64_t begin = 0; begin < T; begin += steps) {
    const std::int64_t end = std::min(T, begin + steps);
    const std::int64_t t0 = firstTime(a.reverse, T, begin, end);
    // No packed weights are passed, so the projections always come from the unpacked product, and
    // input_bias is their bias.
    projectInputs(context.pool, *run.x, t0, end - begin, run.inputBias, nullptr, *run.wih,
                  projected, width);
    forEachSequenceSlice(
        context.pool, 1, B, [&](std::int64_t, std::int64_t first, std::int64_t count) {
          float* h = hState + first * H;
          float* hp = recurrentState + first * width;
          for (std::int64_t step = begin; step < end; ++step) {
            const std::int64_t t = a.reverse ? T - 1 - step : step;
            float* xp = projected + ((t - t0) * B + first) * width;
            // Without reset gates (rnn) the recurrent product adds straight onto the projections.
            gemm({count, width, H, false, true}, h, H, whh, H, G == 1 ? 1.0f : 0.0f,
                 G == 1 ? xp : hp, width, false);
            for (std::int64_t b = 0; b < count; ++b) {
              float* xg = xp + b * width;
              float* hg = hp + b * width;
              // The rnn row is complete after adding bias and activating, with the result written
              // straight into h.
              if (G == 1) {
                for (std::int64_t j = 0; j < H; ++j) {
                  xg[j] += run.bias ? run.bias->f[j] : 0.0f;
                }
                activateRow(a.output, xg, h + b * H, H);
                continue;
              }
              for (std::int64_t j = 0; j < H; ++j) {
                xg[r + j] += hg[r + j] + (run.bias ? run.bias->f[r + j] : 0.0f);
                xg[z + j] += hg[z + j] + (run.bias ? run.bias->f[z + j] : 0.0f);
              }
              activateRow(a.recurrent, xg + r, xg + r, H);
              activateRow(a.recurrent, xg + z, xg + z, H);
              // hg's r block is no longer needed once r has been computed, so it now holds r ⊙ h
              // as input to the slice-wide product below.
              if (!a.resetAfter) {
                // r ⊙ h into hg's r block, projected with R_o below for the whole slice.
                for (std::int64_t j = 0; j < H; ++j) {
                  hg[r + j] = xg[r + j] * h[b * H + j];
                }
              }
            }
            if (G == 3) {
              if (!a.resetAfter) {
                // The slice's r ⊙ h rows, spaced width apart, times R_oᵀ overwrite hg's o blocks.
                // This runs only after every row of the slice has its r.
                gemm({count, H, H, false, true}, hp + r, width, whh + o * H, H, 0.0f, hp + o, width,
                     false);
              }
              for (std::int64_t b = 0; b < count; ++b) {
                float* xg = xp + b * width;
                const float* hg = hp + b * width;
                for (std::int64_t j = 0; j < H; ++j) {
                  const float bo = run.bias ? run.bias->f[o + j] : 0.0f;
                  // Candidate pre-activation: xo + r ⊙ (R_o·h + b_o) with reset_after, otherwise
                  // xo + R_o·(r ⊙ h) + b_o.
                  xg[o + j] += a.resetAfter ? xg[r + j] * (hg[o + j] + bo) : hg[o + j] + bo;
                }
                activateRow(a.output, xg + o, xg + o, H);
                for (std::int64_t j = 0; j < H; ++j) {
                  h[b * H + j] = (1.0f - xg[z + j]) * xg[o + j] + xg[z + j] * h[b * H + j];
                }
              }
            }
            if (a.outputSequence) {
              // This slice's rows of the [T, B, H] sequence, indexed by processing step.
              std::copy_n(h, count * H, sequence.f.data() + (step * B + first) * H);
            }
          }
        });
  }
  // hState holds the state after the last step for the whole batch, since each slice updated its
  // own rows.
  std::copy_n(hState, B * H, hn.f.data());
  if (!a.outputSequence) {
    std::copy_n(hState, B * H, sequence.f.data());
  }
}

void gruKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
               ExecContext& context) {
  const auto& a = static_cast<const GruAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& wih = *in[2];
  const Tensor& whh = *in[3];
  const Tensor* bias = in[4];
  const Tensor* inputBias = in[5];
  // G follows the op type, so weight_ih must have G·H rows: H = rows / 3 for gru and rows for rnn.
  const std::int64_t G = a.gates;
  if (x.shape.size() != 3 || wih.shape.size() != 2 || wih.shape[0] % G != 0 ||
      wih.shape[1] != x.shape[2]) {
    kernelFail("gru",
               "x " + shapeText(x.shape) + " does not fit weight_ih " + shapeText(wih.shape));
  }
  const std::int64_t T = x.shape[0];
  const std::int64_t B = x.shape[1];
  const std::int64_t I = x.shape[2];
  const std::int64_t H = wih.shape[0] / G;
  // initial_h is checked only by its count, B·H, and copied as-is, so its layout must already be
  // [B, H].
  if (whh.shape != Shape{G * H, H} || (bias && bias->count() != G * H) ||
      (inputBias && inputBias->count() != G * H) || (in[1] && in[1]->count() != B * H)) {
    kernelFail("gru", "weights, biases or initial state have the wrong shape");
  }
  Tensor& sequence = *out[0];
  Tensor& hn = *out[1];
  sequence.resize(DType::Fp32, {a.outputSequence ? T : 1, B, H});
  hn.resize(DType::Fp32, {B, H});
  GruRun run{&x, in[1], &wih, &whh, bias, inputBias, T, B, I, H, G};
  if (context.reference) {
    gruReference(a, run, sequence, hn, context);
    return;
  }
  gruParallel(a, run, sequence, hn, context);
}

// gru and rnn share one parser and one kernel; parseGru sets the gate count from the op type.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"lstm", parseLstm, lstmKernel},
    {"gru", parseGru, gruKernel},
    {"rnn", parseGru, gruKernel},
});

}  // namespace

// A view over the static table, which stays valid for the life of the program.
std::span<const OperatorEntry> recurrentOperators() {
  return kTable;
}

}  // namespace modelruntime
