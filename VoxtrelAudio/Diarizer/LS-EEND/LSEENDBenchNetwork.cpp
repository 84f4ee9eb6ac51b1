/*
 * Builds a randomly weighted program with the inputs, outputs, state tensors and metadata of an
 * LS-EEND model, at a size set by LSEENDMetadata, for benchmarking. write returns the number of
 * weight elements. NetworkBuilder emits the program one op at a time into a single
 * ModelFolderWriter, and each helper returns its result's variable name so calls can nest. write
 * declares the inputs and shared named constants, then runs a mel splice convolution, encoder
 * layers, a look-ahead convolution, decoder layers over speaker slots and a sigmoid readout.
 * Per-layer states are split off the inputs and stacked back as outputs.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDBenchNetwork.h"

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDInput.h"
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDModel.h"

namespace voxtrel::bench {

namespace {

using modelruntime::ModelFolderWriter;
using Shape = std::vector<std::int64_t>;
using Names = std::vector<std::string>;
namespace names = LSEENDFeatureNames;

// Every activation is declared fp32, while weight() stores its values as fp16 constants.
constexpr const char* kType = "fp32";

// Writes the program statement by statement; every helper returns its result's variable.
class NetworkBuilder {
 public:
  explicit NetworkBuilder(const LSEENDMetadata& m)
      : m_(m), units_(m.nUnits), heads_(m.nHeads), headDim_(m.headDim()) {}

  long long write(const std::filesystem::path& folder);

 private:
  // A 1-D int32 constant whose length is values.size(), used for shapes, permutations, begins and
  // sizes.
  std::string ints(const std::string& name, const Shape& values) {
    return w_.constantInts(name, "int32", {static_cast<std::int64_t>(values.size())}, values);
  }
  // A 0-D int32 constant, used for split counts and axes.
  std::string scalar(const std::string& name, std::int64_t value) {
    return w_.constantInts(name, "int32", {}, {value});
  }
  // Returns the name of one of the two bool constants that write declares, not a new constant.
  std::string flag(bool value) { return value ? "yes" : "no"; }
  // Draws each element uniformly from [−scale, scale] and adds the element count to parameters_.
  // Every weight comes from the one engine in call order, so reordering calls changes all later
  // values.
  std::string weight(const std::string& name, const Shape& shape, float scale) {
    std::int64_t count = 1;
    for (const auto d : shape) {
      count *= d;
    }
    std::uniform_real_distribution<float> draw(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) {
      v = draw(engine_);
    }
    parameters_ += count;
    return w_.constant(name, "fp16", shape, values);
  }
  std::string op(const std::string& type, const std::string& out, const Shape& shape,
                 const std::vector<ModelFolderWriter::Arg>& args) {
    w_.op(type, {{out, kType, shape}}, args);
    return out;
  }
  // Weight is [outDim, in] and bias is [outDim], both drawn with scale 1/√in; for example in = 256
  // gives 0.0625.
  std::string linear(const std::string& x, const std::string& out, Shape shape, std::int64_t in) {
    const std::int64_t outDim = shape.back();
    const float scale = 1.0f / std::sqrt(static_cast<float>(in));
    return op("linear", out, shape,
              {{"x", x},
               {"weight", weight(out + "_w", {outDim, in}, scale)},
               {"bias", weight(out + "_b", {outDim}, scale)}});
  }
  // Layer norm over the last axis, with gamma drawn in ±1 and beta in ±0.1.
  std::string norm(const std::string& x, const std::string& out, const Shape& shape) {
    const std::int64_t width = shape.back();
    return op("layer_norm", out, shape,
              {{"x", x},
               {"axes", "last_axis"},
               {"gamma", weight(out + "_g", {width}, 1.0f)},
               {"beta", weight(out + "_beta", {width}, 0.1f)}});
  }
  std::string reshape(const std::string& x, const std::string& out, const Shape& shape) {
    return op("reshape", out, shape, {{"x", x}, {"shape", ints(out + "_shape", shape)}});
  }
  std::string transpose(const std::string& x, const std::string& out, const Shape& shape,
                        const Shape& perm) {
    return op("transpose", out, shape, {{"x", x}, {"perm", ints(out + "_perm", perm)}});
  }
  std::string binary(const std::string& type, const std::string& x, const std::string& y,
                     const std::string& out, const Shape& shape) {
    return op(type, out, shape, {{"x", x}, {"y", y}});
  }
  std::string matmul(const std::string& x, const std::string& y, const std::string& out,
                     const Shape& shape, bool transposeX, bool transposeY) {
    return op(
        "matmul", out, shape,
        {{"x", x}, {"y", y}, {"transpose_x", flag(transposeX)}, {"transpose_y", flag(transposeY)}});
  }
  // The layers' slices of a stacked state tensor, each reshaped to `shape`.
  Names unstack(const std::string& state, std::int64_t layers, const Shape& slice,
                const Shape& shape) {
    // Splits the state along axis 0 into `layers` pieces named state_0, state_1 and so on, each
    // declared with the `slice` shape. The state's first axis must therefore hold exactly that
    // many slices.
    std::vector<ModelFolderWriter::Declared> parts;
    for (std::int64_t l = 0; l < layers; ++l) {
      parts.push_back({state + "_" + std::to_string(l), kType, slice});
    }
    w_.op("split", parts,
          {{"x", state}, {"axis", "axis0"}, {"num_splits", scalar(state + "_n", layers)}});
    Names shaped;
    for (const auto& part : parts) {
      shaped.push_back(reshape(part.name, part.name + "_r", shape));
    }
    return shaped;
  }
  // Undoes unstack: each part is reshaped back to `slice` and joined along axis 0, so the new
  // state has the same shape as the input state.
  void stack(const Names& parts, const Shape& slice, const std::string& out, const Shape& shape) {
    Names sliced;
    for (const auto& part : parts) {
      sliced.push_back(reshape(part, part + "_s", slice));
    }
    op("concat", out, shape, {{"values", sliced}, {"axis", "axis0"}, {"interleave", "no"}});
  }
  // Retention over time, one step per row: kv ← γ·kv + kᵀv, scale ← γ·scale + 1,
  // out = q·kv ÷ scale. q, k, v are [B, H, T, D]; kv [B, H, D, D].
  std::string retention(const std::string& p, const std::string& q, const std::string& k,
                        const std::string& v, const std::string& kv, const std::string& scale,
                        const Shape& heads, std::string& kvOut, std::string& scaleOut) {
    // The decay constant is [1, H, 1, 1], so it scales each head's [D, D] state by that head's own
    // γ.
    const Shape state = {heads[0], heads[1], headDim_, headDim_};
    const std::string decayed = binary("mul", kv, "decay", p + "kv_decayed", state);
    // With transpose_x, k [.., T, D] times v [.., T, D] gives [.., D, D] and sums over the T axis
    // in a single product.
    const std::string update = matmul(k, v, p + "kv_update", state, true, false);
    kvOut = binary("add", decayed, update, p + "kv_next", state);
    // The scale is one [1, 1] value decayed by the scalar 0.96875, not by each head's γ.
    const std::string scaled = binary("mul", scale, "decay_scalar", p + "scale_decayed", {1, 1});
    scaleOut = binary("add", scaled, "one", p + "scale_next", {1, 1});
    // The read uses the already updated kv, so this chunk's own keys and values count.
    const std::string read = matmul(q, kvOut, p + "ret", heads, false, false);
    const std::string normalised = binary("real_div", read, scaleOut, p + "ret_n", heads);
    // This layer norm has no gamma or beta.
    return op("layer_norm", p + "ret_gn", heads, {{"x", normalised}, {"axes", "last_axis"}});
  }
  // Query, key and value projections of `n`, split into heads and laid out by `perm`.
  Names projectHeads(const std::string& n, const std::string& p, const Names& parts,
                     const Shape& rows, const Shape& split, const Shape& heads, const Shape& perm) {
    Names projected;
    for (const std::string& part : parts) {
      // Example for the encoder query: [1, T, U] → linear → reshape [1, T, H, D] → transpose {0,
      // 2, 1, 3} → [1, H, T, D].
      const std::string flat = linear(n, p + part, rows, units_);
      projected.push_back(
          transpose(reshape(flat, p + part + "_r", split), p + part + "_h", heads, perm));
    }
    return projected;
  }
  // Pre-norm feed-forward: widen to 4U, apply SiLU, project back to U, and add the input as a
  // residual.
  std::string feedForward(const std::string& p, const std::string& x, const Shape& shape) {
    Shape wide = shape;
    wide.back() = 4 * units_;
    const std::string n = norm(x, p + "ff_n", shape);
    const std::string h =
        op("silu", p + "ff_a", wide, {{"x", linear(n, p + "ff_h", wide, units_)}});
    return binary("add", x, linear(h, p + "ff_o", shape, 4 * units_), p + "ff_r", shape);
  }
  std::string encoderLayer(std::int64_t l, const std::string& x, const std::string& kv,
                           const std::string& scale, const std::string& cache, Names& outs);
  std::string decoderLayer(std::int64_t l, const std::string& a, const std::string& kv,
                           const std::string& scale, Names& outs);

  LSEENDMetadata m_;
  std::int64_t units_, heads_, headDim_;
  ModelFolderWriter w_;
  std::mt19937 engine_{11};
  long long parameters_ = 0;
};

std::string NetworkBuilder::encoderLayer(std::int64_t l, const std::string& x,
                                         const std::string& kv, const std::string& scale,
                                         const std::string& cache, Names& outs) {
  // The per-layer prefix keeps every variable and constant name unique across layers.
  const std::string p = "enc" + std::to_string(l) + "_";
  const std::int64_t T = m_.chunkSize, K = m_.convKernelSize;
  const Shape rows = {1, T, units_}, split = {1, T, heads_, headDim_},
              heads = {1, heads_, T, headDim_};
  // The normed input feeds the q, k and v projections and also the gate at the next step.
  const std::string n = norm(x, p + "n", rows);
  const Names qkv = projectHeads(n, p, {"q", "k", "v"}, rows, split, heads, {0, 2, 1, 3});
  std::string kvOut, scaleOut;
  const std::string read = retention(p, qkv[0], qkv[1], qkv[2], kv, scale, heads, kvOut, scaleOut);
  // The transpose {0, 2, 1, 3} undoes the head layout, and the reshape merges the heads back into
  // U units.
  const std::string merged =
      reshape(transpose(read, p + "ret_t", split, {0, 2, 1, 3}), p + "ret_m", rows);
  const std::string gate = op("silu", p + "gate", rows, {{"x", linear(n, p + "g", rows, units_)}});
  const std::string gated = binary("mul", merged, gate, p + "gated", rows);
  const std::string r1 = binary("add", x, linear(gated, p + "o", rows, units_), p + "r1", rows);
  const std::string r2 = feedForward(p, r1, rows);

  // Convolution module over the cached frames followed by this chunk.
  const Shape channels = {1, units_, T};
  // The convolutions below work channels-first, so the normed rows are turned into [1, U, T].
  const std::string ct = transpose(norm(r2, p + "cn", rows), p + "ct", channels, {0, 2, 1});
  const float pointwise = 1.0f / std::sqrt(static_cast<float>(units_));
  // This pointwise convolution doubles the channels to 2U. The split gives halves ga and gb, and
  // glu = ga · sigmoid(gb).
  const std::string pw1 = op("conv", p + "pw1", {1, 2 * units_, T},
                             {{"x", ct},
                              {"weight", weight(p + "pw1_w", {2 * units_, units_, 1}, pointwise)},
                              {"pad_type", "valid"}});
  w_.op("split", {{p + "ga", kType, channels}, {p + "gb", kType, channels}},
        {{"x", pw1}, {"axis", "axis1"}, {"num_splits", "two"}});
  const std::string glu = binary(
      "mul", p + "ga", op("sigmoid", p + "gs", channels, {{"x", p + "gb"}}), p + "glu", channels);
  // Joins the K cached frames and the T new ones into K + T frames.
  const Shape window = {1, units_, K + T};
  const std::string joined =
      op("concat", p + "cat", window,
         {{"values", Names{cache, glu}}, {"axis", "axis2"}, {"interleave", "no"}});
  // Depthwise convolution, because groups = U via the "width_groups" constant. A valid kernel of K
  // gives K + T − K + 1 = T + 1 frames, and the slice below keeps the last T.
  const std::string depthwise = op("conv", p + "dw", {1, units_, T + 1},
                                   {{"x", joined},
                                    {"weight", weight(p + "dw_w", {units_, 1, K}, 0.3f)},
                                    {"pad_type", "valid"},
                                    {"groups", "width_groups"}});
  const std::string recent = op("slice_by_size", p + "dw_t", channels,
                                {{"x", depthwise},
                                 {"begin", ints(p + "dw_b", {0, 0, 1})},
                                 {"size", ints(p + "dw_s", {1, units_, T})}});
  // The next cache is the last K frames of the join. For example, K = 15 and T = 1 keep frames
  // 1..15 and drop the oldest.
  const std::string nextCache = op("slice_by_size", p + "cache_next", {1, units_, K},
                                   {{"x", joined},
                                    {"begin", ints(p + "cache_b", {0, 0, T})},
                                    {"size", ints(p + "cache_s", {1, units_, K})}});
  const std::string act = op("silu", p + "dw_a", channels, {{"x", recent}});
  const std::string pw2 = op("conv", p + "pw2", channels,
                             {{"x", act},
                              {"weight", weight(p + "pw2_w", {units_, units_, 1}, pointwise)},
                              {"pad_type", "valid"}});
  const std::string r3 =
      binary("add", r2, transpose(pw2, p + "pw2_t", rows, {0, 2, 1}), p + "r3", rows);
  // The cache goes back to the [1, K, U] layout of the input state, matching what stack expects.
  outs = {kvOut, scaleOut, transpose(nextCache, p + "cache_t", {1, K, units_}, {0, 2, 1})};
  return norm(r3, p + "out", rows);
}

std::string NetworkBuilder::decoderLayer(std::int64_t l, const std::string& a,
                                         const std::string& kv, const std::string& scale,
                                         Names& outs) {
  const std::string p = "dec" + std::to_string(l) + "_";
  const std::int64_t T = m_.chunkSize, S = m_.maxNspks;
  // Each frame carries S slot vectors of U units.
  const Shape rows = {T, S, units_}, split = {T, S, heads_, headDim_};
  // Retention over time, per speaker slot: [S, H, T, D].
  const Shape slotHeads = {S, heads_, T, headDim_};
  const std::string n = norm(a, p + "n", rows);
  // The permutation {1, 2, 0, 3} turns [T, S, H, D] into [S, H, T, D], so retention runs over time
  // separately for each slot. At 627, {2, 0, 1, 3} undoes it.
  const Names qkv = projectHeads(n, p, {"q", "k", "v"}, rows, split, slotHeads, {1, 2, 0, 3});
  std::string kvOut, scaleOut;
  const std::string read =
      retention(p, qkv[0], qkv[1], qkv[2], kv, scale, slotHeads, kvOut, scaleOut);
  const std::string merged =
      reshape(transpose(read, p + "ret_t", split, {2, 0, 1, 3}), p + "ret_m", rows);
  const std::string r1 = binary("add", a, linear(merged, p + "o", rows, units_), p + "r1", rows);
  // Attention across the slots of each frame: [T, H, S, D].
  const Shape frameHeads = {T, heads_, S, headDim_};
  const std::string n2 = norm(r1, p + "an", rows);
  // Here {0, 2, 1, 3} gives [T, H, S, D], so attention mixes the slots within one frame.
  const Names aqkv = projectHeads(n2, p, {"aq", "ak", "av"}, rows, split, frameHeads, {0, 2, 1, 3});
  const Shape scores = {T, heads_, S, S};
  const std::string raw = matmul(aqkv[0], aqkv[1], p + "scores", scores, false, true);
  // Scores are scaled by 1/√D, and the softmax runs over the last axis, which holds the keys.
  const std::string scaled = binary("mul", raw, "attention_scale", p + "scores_s", scores);
  const std::string weights =
      op("softmax", p + "attn", scores, {{"x", scaled}, {"axis", "minus1"}});
  const std::string mixed = matmul(weights, aqkv[2], p + "mixed", frameHeads, false, false);
  const std::string back =
      reshape(transpose(mixed, p + "mixed_t", split, {0, 2, 1, 3}), p + "mixed_m", rows);
  const std::string r2 = binary("add", r1, linear(back, p + "ao", rows, units_), p + "r2", rows);
  outs = {kvOut, scaleOut};
  return norm(feedForward(p, r2, rows), p + "out", rows);
}

long long NetworkBuilder::write(const std::filesystem::path& folder) {
  const std::int64_t T = m_.chunkSize, S = m_.maxNspks, K = m_.convKernelSize;
  // The look-ahead window holds 2 × convDelay earlier frames, 18 with the real-size metadata.
  const std::int64_t delay = 2 * m_.convDelay;
  // The state object is used only for the shapes of the state inputs and the stacked outputs.
  const LSEENDState state(m_);
  w_.input(std::string(names::kFeatures), kType, {1, m_.melFrames(), m_.nMels});
  w_.input(std::string(names::kValidMask), kType, {1, T});
  w_.input(std::string(names::kEncKv), kType, state.encRetKv.shape());
  w_.input(std::string(names::kEncScale), kType, state.encRetScale.shape());
  w_.input(std::string(names::kEncConvCache), kType, state.encConvCache.shape());
  w_.input(std::string(names::kCnnWindow), kType, state.cnnWindow.shape());
  w_.input(std::string(names::kDecKv), kType, state.decRetKv.shape());
  w_.input(std::string(names::kDecScale), kType, state.decRetScale.shape());
  // Shared constants that the helpers refer to by name: axes, split counts, bool flags, the
  // padding mode and the retention decays.
  ints("last_axis", {-1});
  scalar("axis0", 0);
  scalar("axis1", 1);
  scalar("axis2", 2);
  scalar("minus1", -1);
  scalar("two", 2);
  scalar("width_groups", units_);
  w_.constantInts("yes", "bool", {}, {1});
  w_.constantInts("no", "bool", {}, {0});
  w_.constantString("valid", "valid");
  w_.constant("one", kType, {}, {1.0f});
  // 0.96875 = 1 − 2^−5, the same value as head 0's decay.
  w_.constant("decay_scalar", kType, {}, {0.96875f});
  w_.constant("attention_scale", kType, {}, {1.0f / std::sqrt(static_cast<float>(headDim_))});
  std::vector<float> decays;
  for (std::int64_t h = 0; h < heads_; ++h) {
    // γ_h = 1 − 2^(−5−h): head 0 gets 0.96875 and head 3 gets 0.99609375, so later heads remember
    // longer.
    decays.push_back(1.0f - std::pow(2.0f, -5.0f - static_cast<float>(h)));
  }
  w_.constant("decay", kType, {1, heads_, 1, 1}, decays);

  // Spliced mel frames: one strided convolution over 2 × context + 1 frames per output frame.
  const std::int64_t span = 2 * m_.contextSize + 1;
  const std::string melT =
      transpose(std::string(names::kFeatures), "mel_t", {1, m_.nMels, m_.melFrames()}, {0, 2, 1});
  // With valid padding the output length is floor((melFrames − span) ÷ subsampling) + 1, and that
  // must equal T for the declared shape.
  const std::string spliced =
      op("conv", "splice", {1, units_, T},
         {{"x", melT},
          {"weight", weight("splice_w", {units_, m_.nMels, span},
                            1.0f / std::sqrt(static_cast<float>(m_.nMels * span)))},
          {"strides", ints("splice_stride", {m_.subsampling})},
          {"pad_type", "valid"}});
  std::string x =
      norm(transpose(spliced, "splice_t", {1, T, units_}, {0, 2, 1}), "in_n", {1, T, units_});

  const Names kvs = unstack(std::string(names::kEncKv), m_.encNLayers,
                            {1, 1, heads_, headDim_, headDim_}, {1, heads_, headDim_, headDim_});
  const Names scales = unstack(std::string(names::kEncScale), m_.encNLayers, {1, 1}, {1, 1});
  const Names caches =
      unstack(std::string(names::kEncConvCache), m_.encNLayers, {1, 1, K, units_}, {1, K, units_});
  Names kvOut, scaleOut, cacheOut;
  for (std::int64_t l = 0; l < m_.encNLayers; ++l) {
    // The input cache is [1, K, U]; it is transposed to [1, U, K] so it can be joined
    // channels-first.
    const std::string cacheT =
        transpose(caches[static_cast<std::size_t>(l)], "enc_cache_t" + std::to_string(l),
                  {1, units_, K}, {0, 2, 1});
    Names outs;
    x = encoderLayer(l, x, kvs[static_cast<std::size_t>(l)], scales[static_cast<std::size_t>(l)],
                     cacheT, outs);
    kvOut.push_back(outs[0]);
    scaleOut.push_back(outs[1]);
    cacheOut.push_back(outs[2]);
  }
  stack(kvOut, {1, 1, heads_, headDim_, headDim_}, "enc_kv_new", state.encRetKv.shape());
  stack(scaleOut, {1, 1}, "enc_scale_new", state.encRetScale.shape());
  stack(cacheOut, {1, 1, K, units_}, "enc_conv_cache_new", state.encConvCache.shape());

  // Look-ahead convolution over the window of recent frames.
  const std::string xt = transpose(x, "x_t", {1, units_, T}, {0, 2, 1});
  // Joins the 2 × convDelay stored frames and the T new ones. The next window is the last `delay`
  // frames, starting at T. A valid kernel of delay + 1 then yields T outputs; with delay 18 and T
  // 1 that is 19 frames and one output.
  const std::string frames = op("concat", "cnn_frames", {1, units_, delay + T},
                                {{"values", Names{std::string(names::kCnnWindow), xt}},
                                 {"axis", "axis2"},
                                 {"interleave", "no"}});
  op("slice_by_size", "cnn_window_new", {1, units_, delay},
     {{"x", frames},
      {"begin", ints("cnn_b", {0, 0, T})},
      {"size", ints("cnn_s", {1, units_, delay})}});
  const std::string looked =
      op("conv", "cnn", {1, units_, T},
         {{"x", frames},
          {"weight", weight("cnn_w", {units_, units_, delay + 1},
                            1.0f / std::sqrt(static_cast<float>(units_ * (delay + 1))))},
          {"bias", weight("cnn_bias", {units_}, 0.1f)},
          {"pad_type", "valid"}});
  // The mask is reshaped to [1, T, 1], so each frame's mask value multiplies all of its units.
  const std::string mask = reshape(std::string(names::kValidMask), "mask_r", {1, T, 1});
  const std::string y = binary("mul", transpose(looked, "cnn_t", {1, T, units_}, {0, 2, 1}), mask,
                               "embedding", {1, T, units_});

  // Attractors: one per slot and frame, refined by the decoder.
  const std::string perFrame = reshape(y, "embedding_r", {T, 1, units_});
  // [T, 1, U] plus slot queries [1, S, U] broadcasts to one starting attractor per frame and slot.
  std::string a = binary("add", perFrame, weight("slot_queries", {1, S, units_}, 0.5f),
                         "attractors", {T, S, units_});
  const Names decKvs = unstack(std::string(names::kDecKv), m_.decNLayers,
                               {1, S, heads_, headDim_, headDim_}, {S, heads_, headDim_, headDim_});
  const Names decScales = unstack(std::string(names::kDecScale), m_.decNLayers, {1, 1}, {1, 1});
  Names decKvOut, decScaleOut;
  for (std::int64_t l = 0; l < m_.decNLayers; ++l) {
    Names outs;
    a = decoderLayer(l, a, decKvs[static_cast<std::size_t>(l)],
                     decScales[static_cast<std::size_t>(l)], outs);
    decKvOut.push_back(outs[0]);
    decScaleOut.push_back(outs[1]);
  }
  stack(decKvOut, {1, S, heads_, headDim_, headDim_}, "dec_kv_new", state.decRetKv.shape());
  stack(decScaleOut, {1, 1}, "dec_scale_new", state.decRetScale.shape());

  // With transpose_y, logits[t, 0, s] is the dot product of frame t's embedding with attractor s.
  const std::string logits = matmul(perFrame, a, "logits", {T, 1, S}, false, true);
  const std::string probs = op("sigmoid", "probs_all", {T, 1, S}, {{"x", logits}});
  // [T, 1, S] is reshaped to [1, T, maxSpeakers], so the element counts match only when maxNspks
  // equals maxSpeakers (both 8 at real size).
  reshape(probs, std::string(names::kProbs), {1, T, m_.maxSpeakers});

  w_.output(std::string(names::kProbs));
  // Each state input's name plus the suffix must spell one of the variables that stack wrote, such
  // as "enc_kv_new".
  for (const auto input : names::kStates) {
    w_.output(std::string(input) + std::string(names::kNewStateSuffix));
  }
  // The encoded metadata is stored under LSEENDModel's config key alongside the program.
  w_.userMetadata(LSEENDModel::kConfigKey, m_.encode());
  w_.writeCompiled(folder.string());
  // This counts every drawn element, including biases, norm gammas and betas, and the slot
  // queries.
  return parameters_;
}

}  // namespace

LSEENDMetadata realSizeMetadata() {
  // At 8000 Hz a hop of 80 gives 100 mel frames per second, and subsampling by 10 gives 10 frames
  // per second, matching the 0.1 s frame duration. Each chunk is a single frame.
  return {.chunkSize = 1,
          .frameDurationSeconds = 0.1f,
          .maxSpeakers = 8,
          .sampleRate = 8000,
          .maxNspks = 8,
          .hopLength = 80,
          .winLength = 200,
          .nMels = 23,
          .contextSize = 7,
          .subsampling = 10,
          .convDelay = 9,
          .nUnits = 256,
          .nHeads = 4,
          .encNLayers = 4,
          .decNLayers = 2,
          .convKernelSize = 15};
}

long long writeRealSizeNetwork(const std::filesystem::path& folder,
                               const LSEENDMetadata& metadata) {
  // Each call builds a fresh builder whose engine starts at seed 11, so the same metadata always
  // gives the same weights.
  return NetworkBuilder(metadata).write(folder);
}

}  // namespace voxtrel::bench
