// Speed and memory of the Nemotron 3 diarizer on networks of the real model's size and shape:
// inputs, outputs and packed order as the published monolithic graph, a linear pre-encoder
// (8 stacked mel frames → 512), a 17-layer conformer (width 512, 8 heads, feed-forward 2048,
// depthwise kernel 9) and an 18-layer transformer (width 192, 8 heads, feed-forward 768) over the
// packed cache + FIFO + chunk sequence, and sigmoid heads for 8 speakers at 80 ms and 10 ms;
// random fp16 weights, compute units `all`.
//
// Each network is written twice: with one scaled_dot_product_attention per layer (plain), and as
// converters write attention (converter): masks computed from the valid lengths, relative
// positions with their own products and shift in the conformer, an added key mask in the
// transformer.
//
// Prints the resident memory of a one-hour live stream (small test network: the diarizer's own
// buffers do not depend on the network's size); then, for live `low` on 1, 2, 4 and all threads
// (or the counts given) and for whole-file `fast128` on all threads, in both forms: the
// real-time factor, the achieved GFLOP/s (of the products the form's result needs) and its ratio
// to the OpenBLAS sgemm peak measured right after it with the same thread count; then the same per
// processor-second (time of all the process's threads), which a machine busy with other work
// disturbs less. A length of 0 skips that part.
//
// usage: Nemotron3Bench [live seconds per thread count = 12] [offline seconds = 120]
//                       [memory-stream seconds = 3600] [thread counts, e.g. 4,8]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "ModelRuntime/Testing/ConverterAttention.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

namespace voxtrel {
namespace {

namespace fs = std::filesystem;
using modelruntime::ModelFolderWriter;
using Clock = std::chrono::steady_clock;

struct Encoder {
  std::int64_t layers, width, heads, feedForward, kernel;
};
constexpr Encoder kConformer{17, 512, 8, 2048, 9};
constexpr Encoder kTransformer{18, 192, 8, 768, 0};

double linearFlops(double rows, double in, double out) {
  return 2.0 * rows * in * out;
}

// How the attention is written: as one scaled_dot_product_attention per layer over every frame,
// or as converters write it, with the masks of the valid lengths and, in the conformer, relative
// positions.
enum class Form { plain, converter };

modelruntime::AttentionForm attentionForm(const Encoder& e, std::int64_t frames, Form form) {
  return {frames, frames, e.width, e.heads, "", "", form == Form::converter && e.kernel != 0};
}

// Per layer over `frames` frames, all of them queries and keys.
double layerFlops(const Encoder& e, std::int64_t frames, Form form) {
  const double feedForward =
      linearFlops(frames, e.width, e.feedForward) + linearFlops(frames, e.feedForward, e.width);
  const double attention = 4 * linearFlops(frames, e.width, e.width) +
                           modelruntime::converterAttentionFlops(attentionForm(e, frames, form));
  const double conv = e.kernel == 0 ? 0.0
                                    : linearFlops(frames, e.width, 2 * e.width) +
                                          2.0 * frames * e.width * e.kernel +
                                          linearFlops(frames, e.width, e.width);
  return (e.kernel == 0 ? 1 : 2) * feedForward + attention + conv;
}

double chunkFlops(const Nemotron3Config& c, Form form) {
  const std::int64_t packed = c.packedFrames();
  return linearFlops(c.chunkEncFrames(), 1024, 512) +
         kConformer.layers * layerFlops(kConformer, packed, form) + linearFlops(packed, 512, 192) +
         kTransformer.layers * layerFlops(kTransformer, packed, form) +
         linearFlops(packed, 192, 72);
}

class NetworkWriter {
 public:
  NetworkWriter(const Nemotron3Config& config, Form form) : c_(config), form_(form), engine_(7) {}

  void write(const fs::path& folder) {
    const std::int64_t frames = c_.chunkEncFrames(), packed = c_.packedFrames();
    w_.input("chunk", "fp32", {1, c_.chunkMelFrames(), 128});
    w_.input("chunk_lengths", "int32", {1});
    w_.input("spkcache", "fp32", {1, c_.spkcacheLen, 512});
    w_.input("spkcache_lengths", "int32", {1});
    w_.input("fifo", "fp32", {1, c_.fifoLen, 512});
    w_.input("fifo_lengths", "int32", {1});
    constants();
    if (form_ == Form::converter) {
      masks_ = modelruntime::writeSequenceMasks(w_, "mask_",
                                                {{c_.spkcacheLen, "spkcache_lengths"},
                                                 {c_.fifoLen, "fifo_lengths"},
                                                 {frames, "chunk_lengths", c_.subsamplingFactor}});
    }
    w_.op("reshape", {{"stacked", "fp32", {1, frames, 1024}}},
          {{"x", "chunk"}, {"shape", ints("stacked_shape", {1, frames, 1024})}});
    w_.op("linear", {{"chunk_pre_encode_embs", "fp32", {1, frames, 512}}},
          {{"x", "stacked"},
           {"weight", weight("pre", {512, 1024})},
           {"bias", weight("pre_b", {512})}});
    w_.output("chunk_pre_encode_embs");
    w_.op("concat", {{"packed", "fp32", {1, packed, 512}}},
          {{"values", std::vector<std::string>{"spkcache", "fifo", "chunk_pre_encode_embs"}},
           {"axis", "ax1"}});
    std::string x = "packed";
    for (std::int64_t l = 0; l < kConformer.layers; ++l) {
      x = layer(kConformer, x, "c" + std::to_string(l) + "_");
    }
    w_.op("linear", {{"narrow", "fp32", {1, packed, 192}}},
          {{"x", x}, {"weight", weight("narrow_w", {192, 512})}});
    x = "narrow";
    for (std::int64_t l = 0; l < kTransformer.layers; ++l) {
      x = layer(kTransformer, x, "t" + std::to_string(l) + "_");
    }
    w_.op("linear", {{"preds_l", "fp32", {1, packed, 8}}},
          {{"x", x}, {"weight", weight("head", {8, 192})}});
    w_.op("sigmoid", {{"speaker_preds", "fp32", {1, packed, 8}}}, {{"x", "preds_l"}});
    w_.output("speaker_preds");
    w_.op("linear", {{"hires_l", "fp32", {1, packed, 64}}},
          {{"x", x}, {"weight", weight("head10", {64, 192})}});
    w_.op("sigmoid", {{"hires_s", "fp32", {1, packed, 64}}}, {{"x", "hires_l"}});
    w_.op("reshape", {{"speaker_preds_10ms", "fp32", {1, packed * 8, 8}}},
          {{"x", "hires_s"}, {"shape", ints("hires_shape", {1, packed * 8, 8})}});
    w_.output("speaker_preds_10ms");
    w_.write(folder.string());
  }

 private:
  std::string ints(const std::string& name, const std::vector<std::int64_t>& v) {
    return w_.constantInts(name, "int32", {static_cast<std::int64_t>(v.size())}, v);
  }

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

  std::vector<std::int64_t> shape(std::int64_t width) const {
    return {1, c_.packedFrames(), width};
  }

  std::string add(const std::string& a, const std::string& b, const std::string& out,
                  std::int64_t width) {
    w_.op("add", {{out, "fp32", shape(width)}}, {{"x", a}, {"y", b}});
    return out;
  }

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
    return form_ == Form::plain ? plainAttention(e, in, p) : converterAttention(e, in, p);
  }

  // Relative positions and filled masks in the conformer, an added key mask in the transformer.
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
    (e.kernel != 0 ? form.masked : form.additive) = e.kernel != 0 ? masks_.masked : masks_.keyBias;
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
    w_.op("matmul", {{p + "s", "fp32", {1, e.heads, t, t}}},
          {{"x", projected[0]}, {"y", projected[1]}, {"transpose_x", "tn"}, {"transpose_y", "ty"}});
    w_.op(
        "mul", {{p + "s2", "fp32", {1, e.heads, t, t}}},
        {{"x", p + "s"},
         {"y", w_.constant(p + "scale", "fp32", {}, {1.0f / std::sqrt(static_cast<float>(dh))})}});
    w_.op("softmax", {{p + "pr", "fp32", {1, e.heads, t, t}}}, {{"x", p + "s2"}, {"axis", "ax_s"}});
    w_.op("matmul", {{p + "o", "fp32", {1, e.heads, t, dh}}},
          {{"x", p + "pr"}, {"y", projected[2]}, {"transpose_x", "tn"}, {"transpose_y", "tn"}});
    w_.op("transpose", {{p + "o_t", "fp32", {1, t, e.heads, dh}}},
          {{"x", p + "o"}, {"perm", "perm_h"}});
    w_.op("reshape", {{p + "o_r", "fp32", shape(e.width)}},
          {{"x", p + "o_t"}, {"shape", ints(p + "ms", shape(e.width))}});
    w_.op("linear", {{p + "att", "fp32", shape(e.width)}},
          {{"x", p + "o_r"}, {"weight", weight(p + "wo", {e.width, e.width})}});
    return add(in, p + "att", p + "r", e.width);
  }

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
    std::string x = in;
    if (e.kernel != 0) {
      x = feedForward(e, x, p + "ff1_", true);
    }
    x = attention(e, x, p + "att_");
    if (e.kernel != 0) {
      x = convolution(e, x, p + "conv_");
    }
    x = feedForward(e, x, p + "ff2_", e.kernel != 0);
    layerNorm(x, p + "out", e.width);
    return p + "out";
  }

  Nemotron3Config c_;
  Form form_;
  modelruntime::SequenceMasks masks_;
  ModelFolderWriter w_;
  std::mt19937 engine_;
};

// Processor time of the whole process (every thread), in seconds: on a machine shared with other
// work, the work done per processor-second compares better than per wall-clock second.
double processorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Rate {
  double wall = 0, processor = 0;  // GFLOP per wall-clock second and per processor-second
};

// The best OpenBLAS sgemm rates, with `threads` threads, of the encoder's largest product (packed
// frames × 512 × 2048) and of a square product of 1024.
Rate sgemmPeak(int threads, int packedFrames) {
  openblas_set_num_threads(threads);
  struct Shape {
    int m, k, n;
  };
  Rate best;
  for (const Shape s : {Shape{packedFrames, 512, 2048}, Shape{1024, 1024, 1024}}) {
    const std::vector<float> a(static_cast<std::size_t>(s.m) * s.k, 0.5f);
    const std::vector<float> b(static_cast<std::size_t>(s.k) * s.n, 0.25f);
    std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
    for (int repeat = 0; repeat < 5; ++repeat) {
      const auto start = Clock::now();
      const double processorStart = processorSeconds();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k,
                  b.data(), s.n, 0.0f, c.data(), s.n);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double flops = linearFlops(s.m, s.k, s.n) / 1e9;
      best.wall = std::max(best.wall, flops / seconds);
      best.processor = std::max(best.processor, flops / (processorSeconds() - processorStart));
    }
  }
  return best;
}

std::vector<float> audio(double seconds) {
  std::mt19937 engine(9);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double pitch = (i / 40000) % 2 == 0 ? 170.0 : 390.0;
    samples[i] =
        0.3f * static_cast<float>(std::sin(2 * M_PI * pitch * i / 16000.0)) + noise(engine);
  }
  return samples;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

void writeBundle(const Nemotron3Config& config, Form form, const fs::path& directory) {
  NetworkWriter(config, form).write(directory / config.modelFileName);
  testing::writeNemotron3Assets(config, directory);
}

// `seconds` and `processor` (seconds of all threads) of a run of `flops`.
void printRow(const char* label, const Nemotron3Config& config, int threads, double audioSeconds,
              double seconds, double processor, double flops) {
  const double achieved = flops / seconds / 1e9;
  const Rate peak = sgemmPeak(threads, config.packedFrames());
  std::printf("%-20s %7d %7.1f %7.1f %6.3f %8.1f %7.1f %6.2f %9.1f %8.1f %6.2f\n", label, threads,
              audioSeconds, seconds, seconds / audioSeconds, achieved, peak.wall,
              achieved / peak.wall, flops / processor / 1e9, peak.processor,
              flops / processor / 1e9 / peak.processor);
}

const char* formName(Form form) {
  return form == Form::plain ? "plain" : "converter";
}

// Each thread count runs the plain network and then the converter-form one.
void liveLow(const fs::path& folder, double seconds, const std::vector<int>& threadCounts) {
  const auto config = Nemotron3Config::low();
  for (const Form form : {Form::plain, Form::converter}) {
    writeBundle(config, form, folder / formName(form));
  }
  const auto samples = audio(seconds);
  for (const int threads : threadCounts) {
    for (const Form form : {Form::plain, Form::converter}) {
      openblas_set_num_threads(threads);
      Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, folder / formName(form),
                                                               ComputeUnits::all, threads));
      diarizer.appendAudio(std::span(samples).first(17000));  // warm-up chunk, not timed
      diarizer.processBufferedAudio();
      diarizer.reset();
      int chunks = 0;
      const auto start = Clock::now();
      const double processorStart = processorSeconds();
      for (std::size_t at = 0; at < samples.size(); at += 1600) {  // 100 ms blocks
        diarizer.appendAudio(
            std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
        chunks += static_cast<int>(diarizer.processBufferedAudio().size());
      }
      chunks += static_cast<int>(diarizer.finishStream().size());
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const std::string label = std::string("live low ") + formName(form);
      printRow(label.c_str(), config, threads, seconds, elapsed,
               processorSeconds() - processorStart, chunks * chunkFlops(config, form));
    }
  }
}

void offlineFast128(const fs::path& folder, double seconds, int threads) {
  const auto config = Nemotron3Config::fast128();
  const auto samples = audio(seconds);
  for (const Form form : {Form::plain, Form::converter}) {
    writeBundle(config, form, folder / formName(form));
    openblas_set_num_threads(threads);
    Nemotron3Diarizer diarizer(
        config, Nemotron3Models::load(config, folder / formName(form), ComputeUnits::all, threads));
    diarizer.processComplete(std::span(samples).first(16000));
    const double processorStart = processorSeconds();
    const auto result = diarizer.processComplete(samples);
    const double processor = processorSeconds() - processorStart;
    const auto& profile = diarizer.lastProfile();
    const std::string label = std::string("fast128 ") + formName(form);
    printRow(label.c_str(), config, threads, seconds, profile.totalSeconds, processor,
             profile.chunkCount * chunkFlops(config, form));
    std::printf(
        "  %d chunks, %d frames; mel %.2f s, model %.2f s (predict %.2f s), update %.3f s;"
        " one hour extrapolated: %.0f s (goal 180 s)\n",
        profile.chunkCount, result.frameCount, profile.melSeconds, profile.inferenceSeconds,
        profile.predictSeconds, profile.stateUpdateSeconds,
        profile.totalSeconds * 3600.0 / seconds);
  }
}

void streamMemory(const fs::path& folder, double seconds) {
  const auto config = Nemotron3Config::low();
  testing::writeNemotron3Bundle(config, folder);
  Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, folder, ComputeUnits::all));
  const auto minute = audio(60);
  std::printf(
      "one-hour live stream (small network): minute, RSS MB, held samples, held mel frames\n");
  for (int m = 0; m < static_cast<int>(seconds / 60); ++m) {
    for (std::size_t at = 0; at < minute.size(); at += 1600) {
      diarizer.appendAudio(std::span(minute).subspan(at, 1600));
      diarizer.processBufferedAudio();
    }
    if (m % 10 == 0 || m + 1 == static_cast<int>(seconds / 60)) {
      std::printf("  %4d %9.1f %9zu %6zu\n", m + 1, residentMegabytes(),
                  diarizer.frontend().bufferedSamples(), diarizer.frontend().bufferedMelFrames());
    }
  }
}

int run(double liveSeconds, double offlineSeconds, double memorySeconds,
        std::vector<int> threadCounts) {
  modelruntime::TestFolder folder;
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const Form form : {Form::plain, Form::converter}) {
    std::printf(
        "per chunk, %s attention: low %.1f GFLOP (%d packed frames, 0.72 s), fast128 %.1f GFLOP"
        " (%d, 10.24 s)\n",
        formName(form), chunkFlops(Nemotron3Config::low(), form) / 1e9,
        Nemotron3Config::low().packedFrames(), chunkFlops(Nemotron3Config::fast128(), form) / 1e9,
        Nemotron3Config::fast128().packedFrames());
  }
  if (threadCounts.empty()) {
    threadCounts = {1, 2, 4};
    if (all > 4) {
      threadCounts.push_back(all);
    }
  }
  if (memorySeconds > 0) {
    streamMemory(folder.path() / "small", memorySeconds);
  }
  std::printf("%-20s %7s %7s %7s %6s %8s %7s %6s %9s %8s %6s\n", "case", "threads", "audio s",
              "time s", "RTF", "GFLOP/s", "sgemm", "ratio", "GFLOP/cpu", "sgemm", "ratio");
  liveLow(folder.path() / "low", liveSeconds, threadCounts);
  if (offlineSeconds > 0) {
    offlineFast128(folder.path() / "fast128", offlineSeconds, all);
  }
  return 0;
}

}  // namespace
}  // namespace voxtrel

int main(int argc, char** argv) {
  const auto arg = [&](int i, double fallback) { return argc > i ? std::atof(argv[i]) : fallback; };
  std::vector<int> threadCounts;
  if (argc > 4) {
    std::stringstream list(argv[4]);
    for (std::string item; std::getline(list, item, ',');) {
      threadCounts.push_back(std::max(1, std::atoi(item.c_str())));
    }
  }
  return voxtrel::run(arg(1, 12), arg(2, 120), arg(3, 3600), std::move(threadCounts));
}
