/*
 * Writes small model folders that stand in for the Nemotron 3 network in tests, along with their
 * silence-embedding and projection files. The monolithic graph packs cache, FIFO and chunk rows
 * itself, while the split graph takes already packed rows with an attention bias and output mask.
 * Both emit sigmoids of fixed packed columns, scaled by a factor each graph derives from its
 * inputs, so a test can compute the expected outputs with nemotron3Sigmoid.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3TestNetwork.h"

#include <cmath>
#include <fstream>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"

namespace voxtrel::testing {

namespace fs = std::filesystem;
using modelruntime::ModelFolderWriter;

namespace {

// Eight sub-rows of 8 speakers per packed row, later reshaped into 8 rows per packed frame.
constexpr int kHighResColumns = 64;

void writeFloats(const fs::path& file, const std::vector<float>& values) {
  fs::create_directories(file.parent_path());
  // Stores raw native-endian floats with no header, replacing any existing file.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::string ints(ModelFolderWriter& w, const std::string& name,
                 const std::vector<std::int64_t>& values) {
  // A 1-D int32 constant whose length is the value count.
  return w.constantInts(name, "int32", {static_cast<std::int64_t>(values.size())}, values);
}

// out = x[:, :, begin:end] of a [1, rows, width] tensor.
void sliceColumns(ModelFolderWriter& w, const std::string& out, const std::string& x,
                  std::int64_t rows, std::int64_t begin, std::int64_t end) {
  w.op("slice_by_index", {{out, "fp32", {1, rows, end - begin}}},
       {{"x", x},
        {"begin", ints(w, out + "_begin", {0, 0, begin})},
        {"end", ints(w, out + "_end", {1, rows, end})}});
}

// Names the prediction results, narrowing them to the declared output type.
void emit(ModelFolderWriter& w, const std::string& value, const std::string& name,
          const std::vector<std::int64_t>& shape, const std::string& type) {
  if (type == "fp32") {
    w.op("identity", {{name, "fp32", shape}}, {{"x", value}});
  } else {
    w.op("cast", {{name, type, shape}},
         {{"x", value}, {"dtype", w.constantString(name + "_dtype", type)}});
  }
  w.output(name);
}

// speaker_preds and speaker_preds_10ms from the packed rows, each scaled by its own factor.
void writePredictionHeads(ModelFolderWriter& w, std::int64_t packed, const std::string& predsScale,
                          const std::string& highResScale,
                          const Nemotron3TestNetworkOptions& options) {
  sliceColumns(w, "preds_in", "packed", packed, 0, 8);
  w.op("sigmoid", {{"preds_sig", "fp32", {1, packed, 8}}}, {{"x", "preds_in"}});
  w.op("mul", {{"preds", "fp32", {1, packed, 8}}}, {{"x", "preds_sig"}, {"y", predsScale}});
  std::vector<std::int64_t> predsShape{1, packed, 8};
  std::string preds = "preds";
  if (options.rankTwoPredictions) {
    predsShape = {packed, 8};
    w.op("reshape", {{"preds_flat", "fp32", predsShape}},
         {{"x", "preds"}, {"shape", ints(w, "preds_flat_shape", predsShape)}});
    preds = "preds_flat";
  }
  emit(w, preds, "speaker_preds", predsShape, options.outputType);

  // High-res row 8·r + u for speaker s comes from column 8 + 8·u + s of packed row r.
  sliceColumns(w, "hires_in", "packed", packed, 8, 8 + kHighResColumns);
  w.op("sigmoid", {{"hires_sig", "fp32", {1, packed, kHighResColumns}}}, {{"x", "hires_in"}});
  w.op("mul", {{"hires_scaled", "fp32", {1, packed, kHighResColumns}}},
       {{"x", "hires_sig"}, {"y", highResScale}});
  w.op("reshape", {{"hires", "fp32", {1, packed * 8, 8}}},
       {{"x", "hires_scaled"}, {"shape", ints(w, "hires_shape", {1, packed * 8, 8})}});
  emit(w, "hires", "speaker_preds_10ms", {1, packed * 8, 8}, options.outputType);
}

void writeMonolithic(const Nemotron3Config& c, ModelFolderWriter& w,
                     const Nemotron3TestNetworkOptions& options) {
  const std::int64_t cache = c.spkcacheLen, fifo = c.fifoLen, frames = c.chunkEncFrames();
  const std::int64_t packed = c.packedFrames(), width = c.preEncoderDims;
  const std::int64_t stacked = static_cast<std::int64_t>(c.subsamplingFactor) * c.melFeatures;
  w.input("chunk", "fp32", {1, c.chunkMelFrames(), c.melFeatures});
  w.input("chunk_lengths", "int32", {1});
  w.input("spkcache", "fp32", {1, cache, width});
  w.input("spkcache_lengths", "int32", {1});
  w.input("fifo", "fp32", {1, fifo, width});
  w.input("fifo_lengths", "int32", {1});

  // Requires chunkMelFrames to equal encoder frames times subsamplingFactor. Each encoder frame's
  // embedding is then the first preEncoderDims of its stacked mel values.
  w.op("reshape", {{"stacked", "fp32", {1, frames, stacked}}},
       {{"x", "chunk"}, {"shape", ints(w, "stacked_shape", {1, frames, stacked})}});
  sliceColumns(w, "chunk_pre_encode_embs", "stacked", frames, 0, width);
  w.output("chunk_pre_encode_embs");
  // Joins the full zero-padded buffers, so cache rows start at 0, FIFO rows at cache and chunk
  // rows at cache + fifo, whatever the valid lengths.
  w.op("concat", {{"all", "fp32", {1, packed, width}}},
       {{"values", std::vector<std::string>{"spkcache", "fifo", "chunk_pre_encode_embs"}},
        {"axis", w.constantInts("axis1", "int32", {}, {1})},
        {"interleave", w.constantInts("no", "bool", {}, {0})}});

  // Row r of the packed sequence reads row idx[r] of [cache buffer; FIFO buffer; chunk].
  std::vector<std::int64_t> rows(static_cast<std::size_t>(packed));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r] = static_cast<std::int64_t>(r);
  }
  const std::vector<std::int64_t> n{packed};
  const auto r = w.constantInts("rows", "int32", n, rows);
  // For example, with buffers of 16 and 4 rows and lengths 3 and 2: r = 1 reads cache row 1, r = 4
  // reads FIFO row 16 + 1 = 17, and r = 5 reads chunk row 16 + 4 + 0 = 20.
  w.op("sub", {{"after_cache", "int32", n}}, {{"x", r}, {"y", "spkcache_lengths"}});
  w.op("less", {{"in_cache", "bool", n}}, {{"x", r}, {"y", "spkcache_lengths"}});
  w.op("less", {{"in_fifo", "bool", n}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  w.op("add", {{"fifo_row", "int32", n}},
       {{"x", "after_cache"}, {"y", w.constantInts("cache_rows", "int32", {}, {cache})}});
  w.op("sub", {{"after_fifo", "int32", n}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  w.op("add", {{"chunk_row", "int32", n}},
       {{"x", "after_fifo"}, {"y", w.constantInts("stored_rows", "int32", {}, {cache + fifo})}});
  w.op("select", {{"later_row", "int32", n}},
       {{"cond", "in_fifo"}, {"a", "fifo_row"}, {"b", "chunk_row"}});
  w.op("select", {{"any_row", "int32", n}}, {{"cond", "in_cache"}, {"a", r}, {"b", "later_row"}});
  // The minimum keeps indices of trailing rows, which run past the joined tensor, inside it.
  w.op("minimum", {{"row", "int32", n}},
       {{"x", "any_row"}, {"y", w.constantInts("last_row", "int32", {}, {packed - 1})}});
  w.op("gather", {{"gathered", "fp32", {1, packed, width}}},
       {{"x", "all"}, {"indices", "row"}, {"axis", "axis1"}});
  w.op("add", {{"stored_valid", "int32", {1}}}, {{"x", "spkcache_lengths"}, {"y", "fifo_lengths"}});
  w.op("add", {{"valid_rows", "int32", {1}}},
       {{"x", "stored_valid"}, {"y", w.constantInts("chunk_frames", "int32", {}, {frames})}});
  // Rows at or beyond cache length + FIFO length + chunk frames are zeroed.
  w.op("less", {{"valid", "bool", n}}, {{"x", r}, {"y", "valid_rows"}});
  w.op("cast", {{"valid_f", "fp32", n}},
       {{"x", "valid"}, {"dtype", w.constantString("fp32_name", "fp32")}});
  w.op("reshape", {{"row_scale", "fp32", {1, packed, 1}}},
       {{"x", "valid_f"}, {"shape", ints(w, "row_scale_shape", {1, packed, 1})}});
  w.op("mul", {{"packed", "fp32", {1, packed, width}}}, {{"x", "gathered"}, {"y", "row_scale"}});
  std::string scale = w.constant("one", "fp32", {}, {1.0f});
  if (options.failOnPartialChunk) {
    // reshape(chunk, [chunk_lengths, -1]) only works when the length divides the value count.
    w.op("concat", {{"probe_shape", "int32", {2}}},
         {{"values", std::vector<std::string>{"chunk_lengths", ints(w, "rest", {-1})}},
          {"axis", w.constantInts("axis0", "int32", {}, {0})},
          {"interleave", "no"}});
    w.op("reshape", {{"probe", "fp32", {-1, -1}}}, {{"x", "chunk"}, {"shape", "probe_shape"}});
    w.op("reduce_sum", {{"probe_sum", "fp32", {}}}, {{"x", "probe"}, {"keep_dims", "no"}});
    // The probe is multiplied by zero and then 1 is added, so the scale is exactly 1 when the
    // reshape succeeds. The graph still depends on the probe, so a chunk length that does not
    // divide the values fails at run time.
    w.op("mul", {{"probe_zero", "fp32", {}}},
         {{"x", "probe_sum"}, {"y", w.constant("zero", "fp32", {}, {0.0f})}});
    w.op("add", {{"probe_scale", "fp32", {}}}, {{"x", "probe_zero"}, {"y", "one"}});
    scale = "probe_scale";
  }
  writePredictionHeads(w, packed, scale, scale, options);
}

void writeSplit(const Nemotron3Config& c, ModelFolderWriter& w,
                const Nemotron3TestNetworkOptions& options) {
  const std::int64_t packed = c.packedFrames();
  w.input("packed", "fp32", {1, packed, c.preEncoderDims});
  w.input("attn_bias", "fp32", {1, 1, 1, packed});
  w.input("output_mask", "fp32", {1, packed, 1});
  // The high-res scale is attn_bias / 30000 + 1. A bias of 0 gives 1 and a bias of −30000 gives 0,
  // so tests can read the bias they passed back from the outputs.
  w.op("real_div", {{"bias_share", "fp32", {1, 1, 1, packed}}},
       {{"x", "attn_bias"}, {"y", w.constant("bias_unit", "fp32", {}, {30000.0f})}});
  w.op("add", {{"bias_scale", "fp32", {1, 1, 1, packed}}},
       {{"x", "bias_share"}, {"y", w.constant("one", "fp32", {}, {1.0f})}});
  w.op("reshape", {{"hires_scale", "fp32", {1, packed, 1}}},
       {{"x", "bias_scale"}, {"shape", ints(w, "hires_scale_shape", {1, packed, 1})}});
  // Speaker predictions are scaled by output_mask, so masked rows come out as zero.
  writePredictionHeads(w, packed, "output_mask", "hires_scale", options);
}

}  // namespace

float nemotron3Sigmoid(float x) {
  // The same logistic function the graph applies, for computing expected values.
  return 1.0f / (1.0f + std::exp(-x));
}

void writeNemotron3TestNetwork(const Nemotron3Config& config, const fs::path& folder,
                               const Nemotron3TestNetworkOptions& options) {
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios17");
  if (config.splitGraph) {
    writeSplit(config, w, options);
  } else {
    writeMonolithic(config, w, options);
  }
  w.writeCompiled(folder.string());
}

std::vector<float> nemotron3TestSilenceEmbedding(int count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (int d = 0; d < count; ++d) {
    // A ramp from −1 that gains 1 every 256 dimensions, so d = 256 gives 0.
    values[static_cast<std::size_t>(d)] = -1.0f + static_cast<float>(d) / 256.0f;
  }
  return values;
}

void writeNemotron3Assets(const Nemotron3Config& config, const fs::path& folder,
                          const Nemotron3TestNetworkOptions& options) {
  // The count comes from the options, so tests can write a wrongly sized embedding.
  writeFloats(folder / Nemotron3Files::silenceEmbedding,
              nemotron3TestSilenceEmbedding(options.silenceEmbeddingCount));
  if (config.splitGraph) {
    const int width = config.preEncoderDims;
    std::vector<float> projection(static_cast<std::size_t>(Nemotron3Files::projectionRows) * width);
    for (int d = 0; d < width; ++d) {
      // Ones on the diagonal of the first width rows, with every later row zero. This needs
      // projectionRows to be at least width.
      projection[static_cast<std::size_t>(d) * width + d] = 1.0f;
    }
    writeFloats(folder / Nemotron3Files::projection, projection);
  }
}

void writeNemotron3Bundle(const Nemotron3Config& config, const fs::path& directory,
                          const Nemotron3TestNetworkOptions& options) {
  // The model goes under its own file name in the directory, and the assets go at the top level
  // beside it.
  writeNemotron3TestNetwork(config, directory / config.modelFileName, options);
  writeNemotron3Assets(config, directory, options);
}

void writeNemotron3HubRepository(const Nemotron3Config& config, const fs::path& repositoryRoot,
                                 const Nemotron3TestNetworkOptions& options) {
  // Only the model is placed under the hub subdirectory. The assets go at the repository root.
  writeNemotron3TestNetwork(
      config, repositoryRoot / config.hubSubdirectory() / config.modelFileName, options);
  writeNemotron3Assets(config, repositoryRoot, options);
}

void writeNemotron3ReleaseMarker(const fs::path& repositoryFolder, const std::string& text) {
  fs::create_directories(repositoryFolder);
  // Writes the given text as the marker file, creating the folder first.
  std::ofstream(repositoryFolder / Nemotron3Files::releaseMarker, std::ios::trunc) << text;
}

}  // namespace voxtrel::testing
