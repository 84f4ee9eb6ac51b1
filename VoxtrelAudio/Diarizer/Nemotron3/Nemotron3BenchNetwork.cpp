/*
 * Builds a network with the real diarizer's tensor sizes, using random fp16 weights, for timing;
 * nemotron3ChunkFlops counts the matrix-product work of the same layout. NetworkWriter records ops
 * into one ModelFolderWriter. Either the split-graph inputs or the monolithic front end produce
 * the packed sequence. After that come 17 conformer layers of width 512, a projection to 192, and
 * 18 transformer layers. Two sigmoid heads give 8 speaker columns per packed frame, plus 64 values
 * reshaped into 8 sub-frames of 8. Attention is either written out as matmul and softmax or handed
 * to writeConverterAttention. The writer's seeded engine makes the weights depend only on the
 * config, the form and the order of calls.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3BenchNetwork.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ConverterAttention.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

namespace voxtrel::testing {
namespace {

namespace fs = std::filesystem;
using modelruntime::ModelFolderWriter;

// Sizes of one encoder. A kernel of 0 marks a transformer: no convolution module, relu in place of
// silu, and a single full-step feed-forward.
struct Encoder {
  std::int64_t layers, width, heads, feedForward, kernel;
};
constexpr Encoder kConformer{17, 512, 8, 2048, 9};
constexpr Encoder kTransformer{18, 192, 8, 768, 0};

// Two floating-point operations per multiply-add. For example, 100 rows through a 512 → 2048
// linear cost 2 × 100 × 512 × 2048 ≈ 0.21 GFLOP.
double linearFlops(double rows, double in, double out) {
  return 2.0 * rows * in * out;
}

// The shape of a layer's attention over `frames` frames; its masks are the writer's to set.
modelruntime::AttentionForm attentionForm(const Encoder& e, std::int64_t frames,
                                          Nemotron3BenchForm form) {
  // Queries and keys are both the packed frames, and the mask names are left empty. The last flag
  // is set only for the converter form of an encoder that has a kernel.
  return {frames,
          frames,
          e.width,
          e.heads,
          "",
          "",
          form == Nemotron3BenchForm::converter && e.kernel != 0};
}

// Per layer over `frames` frames, all of them queries and keys.
double layerFlops(const Encoder& e, std::int64_t frames, Nemotron3BenchForm form) {
  const double feedForward =
      linearFlops(frames, e.width, e.feedForward) + linearFlops(frames, e.feedForward, e.width);
  // Counts four width × width projections (q, k, v and output) plus what the form's score and
  // weighting products cost.
  const double attention = 4 * linearFlops(frames, e.width, e.width) +
                           modelruntime::converterAttentionFlops(attentionForm(e, frames, form));
  // Counts the pointwise convolution to twice the width, the depthwise convolution (one
  // multiply-add per frame, channel and tap) and the pointwise convolution back. Biases and
  // element-wise steps are not counted.
  const double conv = e.kernel == 0 ? 0.0
                                    : linearFlops(frames, e.width, 2 * e.width) +
                                          2.0 * frames * e.width * e.kernel +
                                          linearFlops(frames, e.width, e.width);
  // A conformer's two feed-forwards are each counted at full cost. Halving their output is
  // element-wise and adds no products.
  return (e.kernel == 0 ? 1 : 2) * feedForward + attention + conv;
}

class NetworkWriter {
 public:
  // The fixed seed means that two writers with the same config and form write the same weights.
  NetworkWriter(const Nemotron3Config& config, Nemotron3BenchForm form)
      : c_(config), form_(form), engine_(7) {}

  void write(const fs::path& folder) {
    const std::int64_t packed = c_.packedFrames();
    // The split graph receives the packed sequence with its attention bias and output mask as
    // inputs. The monolithic graph builds the sequence itself.
    if (c_.splitGraph) {
      w_.input("packed", "fp32", {1, packed, 512});
      w_.input("attn_bias", "fp32", {1, 1, 1, packed});
      w_.input("output_mask", "fp32", {1, packed, 1});
      constants();
    } else {
      monolithicFront();
    }
    std::string x = "packed";
    for (std::int64_t l = 0; l < kConformer.layers; ++l) {
      x = layer(kConformer, x, "c" + std::to_string(l) + "_");
    }
    // Narrows the conformer's 512 columns to the transformer's 192, without a bias.
    w_.op("linear", {{"narrow", "fp32", {1, packed, 192}}},
          {{"x", x}, {"weight", weight("narrow_w", {192, 512})}});
    x = "narrow";
    for (std::int64_t l = 0; l < kTransformer.layers; ++l) {
      x = layer(kTransformer, x, "t" + std::to_string(l) + "_");
    }
    w_.op("linear", {{"preds_l", "fp32", {1, packed, 8}}},
          {{"x", x}, {"weight", weight("head", {8, 192})}});
    // In the split graph the sigmoid writes an intermediate that mask() multiplies into
    // speaker_preds. Otherwise the sigmoid writes speaker_preds directly and mask() adds nothing.
    w_.op("sigmoid", {{masked("preds_s", "speaker_preds"), "fp32", {1, packed, 8}}},
          {{"x", "preds_l"}});
    mask("preds_s", "speaker_preds", 8);
    w_.output("speaker_preds");
    // 64 values per packed frame are 8 sub-frames × 8 speakers. The reshape turns, for example,
    // 100 packed frames into 800 rows of 8.
    w_.op("linear", {{"hires_l", "fp32", {1, packed, 64}}},
          {{"x", x}, {"weight", weight("head10", {64, 192})}});
    w_.op("sigmoid", {{masked("hires_s", "hires_m"), "fp32", {1, packed, 64}}}, {{"x", "hires_l"}});
    mask("hires_s", "hires_m", 64);
    w_.op("reshape", {{"speaker_preds_10ms", "fp32", {1, packed * 8, 8}}},
          {{"x", "hires_m"}, {"shape", ints("hires_shape", {1, packed * 8, 8})}});
    w_.output("speaker_preds_10ms");
    // The folder is written only once every op and output has been recorded.
    w_.write(folder.string());
  }

 private:
  // The monolithic graph's own inputs and pre-encoder; leaves the packed sequence in "packed".
  void monolithicFront() {
    const std::int64_t frames = c_.chunkEncFrames(), packed = c_.packedFrames();
    w_.input("chunk", "fp32", {1, c_.chunkMelFrames(), 128});
    w_.input("chunk_lengths", "int32", {1});
    w_.input("spkcache", "fp32", {1, c_.spkcacheLen, 512});
    w_.input("spkcache_lengths", "int32", {1});
    w_.input("fifo", "fp32", {1, c_.fifoLen, 512});
    w_.input("fifo_lengths", "int32", {1});
    constants();
    // Sequence masks over the speaker cache, the FIFO and the chunk are built only for the
    // converter form. The chunk's length input is given with the subsampling factor.
    if (form_ == Nemotron3BenchForm::converter) {
      masks_ = modelruntime::writeSequenceMasks(w_, "mask_",
                                                {{c_.spkcacheLen, "spkcache_lengths"},
                                                 {c_.fifoLen, "fifo_lengths"},
                                                 {frames, "chunk_lengths", c_.subsamplingFactor}});
    }
    // The element counts must match, so chunkMelFrames × 128 must equal chunkEncFrames × 1024,
    // which means 8 mel frames per encoder frame.
    w_.op("reshape", {{"stacked", "fp32", {1, frames, 1024}}},
          {{"x", "chunk"}, {"shape", ints("stacked_shape", {1, frames, 1024})}});
    // This pre-encoder linear is the only layer that runs on the chunk frames alone, and its
    // result is also a graph output.
    w_.op("linear", {{"chunk_pre_encode_embs", "fp32", {1, frames, 512}}},
          {{"x", "stacked"},
           {"weight", weight("pre", {512, 1024})},
           {"bias", weight("pre_b", {512})}});
    w_.output("chunk_pre_encode_embs");
    // Joins cache, FIFO and chunk along axis 1. The declared packed length must equal spkcacheLen
    // + fifoLen + frames.
    w_.op("concat", {{"packed", "fp32", {1, packed, 512}}},
          {{"values", std::vector<std::string>{"spkcache", "fifo", "chunk_pre_encode_embs"}},
           {"axis", "ax1"}});
  }

  // The split graph zeroes the rows past the valid ones with its output mask: `unmasked` is then
  // an intermediate value, else the result itself.
  std::string masked(const std::string& unmasked, const std::string& result) const {
    return c_.splitGraph ? unmasked : result;
  }
  // output_mask is packed × 1, so the multiply spreads each row's 0 or 1 across all width columns.
  void mask(const std::string& unmasked, const std::string& result, std::int64_t width) {
    if (c_.splitGraph) {
      w_.op("mul", {{result, "fp32", {1, c_.packedFrames(), width}}},
            {{"x", unmasked}, {"y", "output_mask"}});
    }
  }

  std::string ints(const std::string& name, const std::vector<std::int64_t>& v) {
    return w_.constantInts(name, "int32", {static_cast<std::int64_t>(v.size())}, v);
  }

  // Uniform values in [-1, 1) scaled by 1 / √(last dimension). For {2048, 512} that is 1/√512 ≈
  // 0.044. The pointwise convolution weights end in 1 and keep a scale of 1.
  std::string weight(const std::string& name, const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (const auto d : shape) {
      n *= d;
    }
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.back()));
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& v : values) {
      v = d(engine_) * scale;
    }
    return w_.constant(name, "fp16", shape, values);
  }

  // Ops refer to these by name. ax_s picks the last axis for softmax, ty and tn are the transpose
  // flags, perm_h swaps axes 1 and 2 to bring the heads forward, and perm_ct swaps time and
  // channels for the convolutions.
  void constants() {
    ints("ax_last", {-1});
    w_.constant("half", "fp32", {}, {0.5f});
    w_.constantInts("ax1", "int32", {}, {1});
    w_.constantInts("ax_s", "int32", {}, {-1});
    w_.constantInts("two", "int32", {}, {2});
    w_.constantInts("ty", "bool", {}, {1});
    w_.constantInts("tn", "bool", {}, {0});
    w_.constantString("same", "same");
    w_.constantString("valid", "valid");
    ints("perm_h", {0, 2, 1, 3});
    ints("perm_ct", {0, 2, 1});
  }

  void layerNorm(const std::string& in, const std::string& out, std::int64_t width) {
    w_.op("layer_norm", {{out, "fp32", shape(width)}},
          {{"x", in},
           {"axes", "ax_last"},
           {"gamma", weight(out + "_g", {width})},
           {"beta", weight(out + "_b", {width})}});
  }

  // Every per-frame tensor in the encoders has the shape 1 × packed frames × width.
  std::vector<std::int64_t> shape(std::int64_t width) const {
    return {1, c_.packedFrames(), width};
  }

  std::string add(const std::string& a, const std::string& b, const std::string& out,
                  std::int64_t width) {
    w_.op("add", {{out, "fp32", shape(width)}}, {{"x", a}, {"y", b}});
    return out;
  }

  // Pre-norm feed-forward: normalise, expand, relu or silu, project back, optionally halve, then
  // add the input back as a residual.
  std::string feedForward(const Encoder& e, const std::string& in, const std::string& p,
                          bool halfStep) {
    layerNorm(in, p + "n", e.width);
    w_.op("linear", {{p + "h", "fp32", shape(e.feedForward)}},
          {{"x", p + "n"},
           {"weight", weight(p + "w1", {e.feedForward, e.width})},
           {"bias", weight(p + "b1", {e.feedForward})}});
    w_.op(e.kernel == 0 ? "relu" : "silu", {{p + "a", "fp32", shape(e.feedForward)}},
          {{"x", p + "h"}});
    w_.op("linear", {{p + "o", "fp32", shape(e.width)}},
          {{"x", p + "a"},
           {"weight", weight(p + "w2", {e.width, e.feedForward})},
           {"bias", weight(p + "b2", {e.width})}});
    std::string out = p + "o";
    if (halfStep) {
      w_.op("mul", {{p + "s", "fp32", shape(e.width)}}, {{"x", out}, {"y", "half"}});
      out = p + "s";
    }
    return add(in, out, p + "r", e.width);
  }

  std::string attention(const Encoder& e, const std::string& in, const std::string& p) {
    return form_ == Nemotron3BenchForm::plain ? plainAttention(e, in, p)
                                              : converterAttention(e, in, p);
  }

  // The mask follows the graph. The split graph uses its input bias, a monolithic conformer uses
  // the masked-sequence mask, and a monolithic transformer uses the additive key bias.
  std::string converterAttention(const Encoder& e, const std::string& in, const std::string& p) {
    layerNorm(in, p + "n", e.width);
    std::string projected[3];
    const char* names[3] = {"q", "k", "v"};
    for (int i = 0; i < 3; ++i) {
      projected[i] = p + names[i];
      w_.op("linear", {{projected[i], "fp32", shape(e.width)}},
            {{"x", p + "n"}, {"weight", weight(projected[i] + "_w", {e.width, e.width})}});
    }
    modelruntime::AttentionForm form = attentionForm(e, c_.packedFrames(), form_);
    if (c_.splitGraph) {
      form.additive = "attn_bias";
    } else if (e.kernel != 0) {
      form.masked = masks_.masked;
    } else {
      form.additive = masks_.keyBias;
    }
    // Numbers the extra weights that writeConverterAttention asks for (c0, c1, …) in the order it
    // asks.
    int count = 0;
    const std::string merged = modelruntime::writeConverterAttention(
        w_, p, form, projected[0], projected[1], projected[2],
        [&](const std::vector<std::int64_t>& dims) {
          return weight(p + "c" + std::to_string(count++), dims);
        });
    w_.op("linear", {{p + "att", "fp32", shape(e.width)}},
          {{"x", merged}, {"weight", weight(p + "wo", {e.width, e.width})}});
    return add(in, p + "att", p + "r", e.width);
  }

  std::string plainAttention(const Encoder& e, const std::string& in, const std::string& p) {
    // Head width: 512 / 8 = 64 in the conformer and 192 / 8 = 24 in the transformer.
    const std::int64_t t = c_.packedFrames(), dh = e.width / e.heads;
    layerNorm(in, p + "n", e.width);
    const auto heads = ints(p + "hs", {1, t, e.heads, dh});
    std::string projected[3];
    const char* names[3] = {"q", "k", "v"};
    for (int i = 0; i < 3; ++i) {
      const std::string n = p + names[i];
      w_.op("linear", {{n, "fp32", shape(e.width)}},
            {{"x", p + "n"}, {"weight", weight(n + "_w", {e.width, e.width})}});
      w_.op("reshape", {{n + "_r", "fp32", {1, t, e.heads, dh}}}, {{"x", n}, {"shape", heads}});
      w_.op("transpose", {{n + "_t", "fp32", {1, e.heads, t, dh}}},
            {{"x", n + "_r"}, {"perm", "perm_h"}});
      projected[i] = n + "_t";
    }
    // Query × keyᵀ for each head gives a t × t score matrix.
    w_.op("matmul", {{p + "s", "fp32", {1, e.heads, t, t}}},
          {{"x", projected[0]}, {"y", projected[1]}, {"transpose_x", "tn"}, {"transpose_y", "ty"}});
    // Scaling by 1 / √dh, which is 1/8 in the conformer.
    w_.op(
        "mul", {{p + "s2", "fp32", {1, e.heads, t, t}}},
        {{"x", p + "s"},
         {"y", w_.constant(p + "scale", "fp32", {}, {1.0f / std::sqrt(static_cast<float>(dh))})}});
    std::string scores = p + "s2";
    if (c_.splitGraph) {
      // The split graph masks padding keys with its additive bias (0 or -30000).
      w_.op("add", {{p + "s3", "fp32", {1, e.heads, t, t}}}, {{"x", scores}, {"y", "attn_bias"}});
      scores = p + "s3";
    }
    // Softmax over the last axis, so each query's weights over the keys sum to 1.
    w_.op("softmax", {{p + "pr", "fp32", {1, e.heads, t, t}}}, {{"x", scores}, {"axis", "ax_s"}});
    w_.op("matmul", {{p + "o", "fp32", {1, e.heads, t, dh}}},
          {{"x", p + "pr"}, {"y", projected[2]}, {"transpose_x", "tn"}, {"transpose_y", "tn"}});
    // Moves the heads back behind time and merges them into one width-sized row per frame.
    w_.op("transpose", {{p + "o_t", "fp32", {1, t, e.heads, dh}}},
          {{"x", p + "o"}, {"perm", "perm_h"}});
    w_.op("reshape", {{p + "o_r", "fp32", shape(e.width)}},
          {{"x", p + "o_t"}, {"shape", ints(p + "ms", shape(e.width))}});
    w_.op("linear", {{p + "att", "fp32", shape(e.width)}},
          {{"x", p + "o_r"}, {"weight", weight(p + "wo", {e.width, e.width})}});
    return add(in, p + "att", p + "r", e.width);
  }

  // The convolution works channel-first. A pointwise convolution doubles the channels, a gated
  // linear unit halves them, and a depthwise convolution with one group per channel and "same"
  // padding keeps t frames. Silu and a pointwise convolution follow, then a transpose back and the
  // residual.
  std::string convolution(const Encoder& e, const std::string& in, const std::string& p) {
    const std::int64_t t = c_.packedFrames(), width = e.width;
    layerNorm(in, p + "n", width);
    w_.op("transpose", {{p + "in", "fp32", {1, width, t}}}, {{"x", p + "n"}, {"perm", "perm_ct"}});
    w_.op("conv", {{p + "c1", "fp32", {1, 2 * width, t}}},
          {{"x", p + "in"},
           {"weight", weight(p + "pw1", {2 * width, width, 1})},
           {"pad_type", "valid"}});
    w_.op("split", {{p + "ga", "fp32", {1, width, t}}, {p + "gb", "fp32", {1, width, t}}},
          {{"x", p + "c1"}, {"axis", "ax1"}, {"num_splits", "two"}});
    w_.op("sigmoid", {{p + "gs", "fp32", {1, width, t}}}, {{"x", p + "gb"}});
    w_.op("mul", {{p + "glu", "fp32", {1, width, t}}}, {{"x", p + "ga"}, {"y", p + "gs"}});
    w_.op("conv", {{p + "c2", "fp32", {1, width, t}}},
          {{"x", p + "glu"},
           {"weight", weight(p + "dw", {width, 1, e.kernel})},
           {"pad_type", "same"},
           {"groups", w_.constantInts(p + "groups", "int32", {}, {width})}});
    w_.op("silu", {{p + "c3", "fp32", {1, width, t}}}, {{"x", p + "c2"}});
    w_.op(
        "conv", {{p + "c4", "fp32", {1, width, t}}},
        {{"x", p + "c3"}, {"weight", weight(p + "pw2", {width, width, 1})}, {"pad_type", "valid"}});
    w_.op("transpose", {{p + "out", "fp32", shape(width)}}, {{"x", p + "c4"}, {"perm", "perm_ct"}});
    return add(in, p + "out", p + "r", width);
  }

  // A conformer layer (macaron feed-forward, attention, convolution) when the encoder has a
  // kernel, else a pre-norm transformer layer.
  std::string layer(const Encoder& e, const std::string& in, const std::string& p) {
    // Op names take the layer's prefix, so every layer's tensors stay distinct.
    std::string x = in;
    if (e.kernel != 0) {
      x = feedForward(e, x, p + "ff1_", true);
    }
    x = attention(e, x, p + "att_");
    if (e.kernel != 0) {
      x = convolution(e, x, p + "conv_");
    }
    // A transformer has only this feed-forward, at full step. A conformer halves it, as it does
    // the first.
    x = feedForward(e, x, p + "ff2_", e.kernel != 0);
    layerNorm(x, p + "out", e.width);
    return p + "out";
  }

  // masks_ is filled only by the monolithic front end in the converter form. It stays empty in the
  // split graph, which uses attn_bias instead.
  Nemotron3Config c_;
  Nemotron3BenchForm form_;
  modelruntime::SequenceMasks masks_;
  ModelFolderWriter w_;
  std::mt19937 engine_;
};

}  // namespace

void writeNemotron3BenchNetwork(const Nemotron3Config& config, const fs::path& folder,
                                Nemotron3BenchForm form) {
  // A fresh writer each call restarts the engine at its seed, so repeated calls give the same
  // weights.
  NetworkWriter(config, form).write(folder);
}

void writeNemotron3BenchBundle(const Nemotron3Config& config, const fs::path& directory,
                               Nemotron3BenchForm form) {
  // The network goes at the config's model file name inside the directory, next to the assets that
  // writeNemotron3Assets adds.
  writeNemotron3BenchNetwork(config, directory / config.modelFileName, form);
  writeNemotron3Assets(config, directory);
}

// Counts only the matrix products. The pre-encoder runs on the chunk frames and the encoders on
// all packed frames, and the last term is the two heads' 8 + 64 = 72 outputs. Biases, norms,
// softmax and activations are left out.
double nemotron3ChunkFlops(const Nemotron3Config& config, Nemotron3BenchForm form) {
  const std::int64_t packed = config.packedFrames();
  return linearFlops(config.chunkEncFrames(), 1024, 512) +
         kConformer.layers * layerFlops(kConformer, packed, form) + linearFlops(packed, 512, 192) +
         kTransformer.layers * layerFlops(kTransformer, packed, form) +
         linearFlops(packed, 192, 72);
}

}  // namespace voxtrel::testing
