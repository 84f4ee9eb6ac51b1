/*
 * Writes compiled model folders for a small network with Sortformer's inputs and outputs, whose
 * results tests can compute by hand. writeSortformerShapedNetwork lays down the part every such
 * network shares: the six inputs, the subsampled length, the concatenation of cache, FIFO and
 * chunk frames, and the gather that packs the valid frames at the front. A SortformerNetworkBody
 * supplies only the embedding and probability subgraphs. writeSortformerTestNetwork fills that
 * body with group means and a per-speaker sigmoid, and writeSortformerRepository repeats it for
 * each variant and precision.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerTestNetwork.h"

#include <cmath>
#include <fstream>
#include <string>

#include "ModelRuntime/Testing/ModelFolderWriter.h"

namespace voxtrel::testing {

using modelruntime::ModelFolderWriter;

// Copies config's five chunk and store lengths into metadata, so the written metadata agrees with
// the sizes the network is built from.
SortformerTestNetworkOptions SortformerTestNetworkOptions::matching(
    const SortformerConfig& config) {
  SortformerTestNetworkOptions options;
  options.config = config;
  options.metadata = SortformerModels::EmbeddedConfig{config.chunkLen, config.chunkLeftContext,
                                                      config.chunkRightContext, config.fifoLen,
                                                      config.spkcacheLen};
  return options;
}

// The same sigmoid the network builds; speaker indexes the four-entry arrays, so it must be 0 to
// 3. At mean 0, speaker 0 gives sigmoid(10) ≈ 0.99995, and speaker 3, whose slope is 0, gives
// sigmoid(−3) ≈ 0.047 at every mean.
float sortformerTestProbability(int speaker, float mean) {
  const auto s = static_cast<std::size_t>(speaker);
  return 1.0f / (1.0f + std::exp(-(kSortformerTestSlopes[s] * mean + kSortformerTestOffsets[s])));
}

std::string intConstant(ModelFolderWriter& w, const std::string& name,
                        std::vector<std::int64_t> values) {
  const auto size = static_cast<std::int64_t>(values.size());
  return w.constantInts(name, "int32", {size}, values);
}

std::string intScalar(ModelFolderWriter& w, const std::string& name, std::int64_t value) {
  return w.constantInts(name, "int32", {}, {value});
}

void writeSortformerShapedNetwork(const std::filesystem::path& folder,
                                  const SortformerTestNetworkOptions& options,
                                  const SortformerNetworkBody& body) {
  const auto& config = options.config;
  const std::int64_t melFrames = config.chunkMelFrames();
  const std::int64_t sub = config.subsamplingFactor;
  const std::int64_t dims = config.preEncoderDims;
  const std::int64_t speakers = config.numSpeakers;
  const std::int64_t chunkFrames = melFrames / sub;
  const std::int64_t cache = config.spkcacheLen;
  const std::int64_t fifo = config.fifoLen;
  // Slots in the concatenated input: full cache and FIFO capacities plus the chunk, whatever the
  // valid lengths are.
  const std::int64_t total = cache + fifo + chunkFrames;
  // For example, missingPredictionFrames 2 makes speaker_preds total − 2 frames long, while the
  // probabilities still cover all total slots.
  const std::int64_t slots = total - options.missingPredictionFrames;
  const std::string suffix = options.outputSuffix ? "_out" : "";

  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios17");
  w.input("chunk", "fp32", {1, melFrames, config.melFeatures});
  w.input("chunk_lengths", "int32", {1});
  w.input("spkcache", "fp32", {1, cache, dims});
  w.input("spkcache_lengths", "int32", {1});
  w.input("fifo", "fp32", {1, fifo, dims});
  w.input("fifo_lengths", "int32", {1});

  // The body's embedding subgraph is written first, so its variable exists before the ops below
  // read it.
  const std::string embs = body.embeddings(w);
  const std::string embsName = "chunk_pre_encoder_embs" + suffix;
  // Only the named output is cast; the concat still reads the Float32 body variable, so the
  // probabilities are computed in Float32 either way.
  if (options.float16Embeddings) {
    w.op("cast", {{embsName, "fp16", {1, chunkFrames, dims}}},
         {{"x", embs}, {"dtype", w.constantString("half", "fp16")}});
  } else {
    w.op("identity", {{embsName, "fp32", {1, chunkFrames, dims}}}, {{"x", embs}});
  }

  // Lengths after subsampling: ceil(L / sub).
  w.op("add", {{"rounded_up", "int32", {1}}},
       {{"x", "chunk_lengths"}, {"y", intScalar(w, "sub_m1", sub - 1)}});
  // For chunk_lengths 17 and sub 8: (17 + 7) floor-divided by 8 gives 3.
  const std::string lengthsName = "chunk_pre_encoder_lengths" + suffix;
  w.op("floor_div", {{lengthsName, "int32", {1}}},
       {{"x", "rounded_up"}, {"y", intScalar(w, "sub", sub)}});

  // The chunk's first frame always sits at slot cache + fifo, however many stored frames are
  // valid.
  w.op("concat", {{"frames", "fp32", {1, total, dims}}},
       {{"values", std::vector<std::string>{"spkcache", "fifo", embs}},
        {"axis", intScalar(w, "frame_axis", 1)},
        {"interleave", w.constantInts("no_interleave", "bool", {}, {0})}});
  const std::string probabilities = body.probabilities(w, "frames");

  // Packing: output slot i reads frame slot i, i + cache − C or i + cache + fifo − C − Q, for
  // the valid cache frames, the valid FIFO frames and the chunk frames respectively.
  w.op("range_1d", {{"slots", "int32", {slots}}},
       {{"start", intScalar(w, "zero", 0)},
        {"end", intScalar(w, "slot_count", slots)},
        {"step", intScalar(w, "one", 1)}});
  w.op("add", {{"stored", "int32", {1}}}, {{"x", "spkcache_lengths"}, {"y", "fifo_lengths"}});
  w.op("less", {{"in_cache", "bool", {slots}}}, {{"x", "slots"}, {"y", "spkcache_lengths"}});
  w.op("less", {{"in_fifo", "bool", {slots}}}, {{"x", "slots"}, {"y", "stored"}});
  w.op("sub", {{"fifo_shift", "int32", {1}}},
       {{"x", intScalar(w, "cache_len", cache)}, {"y", "spkcache_lengths"}});
  w.op("sub", {{"chunk_shift", "int32", {1}}},
       {{"x", intScalar(w, "stores_len", cache + fifo)}, {"y", "stored"}});
  w.op("select", {{"later_shift", "int32", {slots}}},
       {{"cond", "in_fifo"}, {"a", "fifo_shift"}, {"b", "chunk_shift"}});
  w.op("select", {{"shift", "int32", {slots}}},
       {{"cond", "in_cache"}, {"a", intConstant(w, "no_shift", {0})}, {"b", "later_shift"}});
  // With cache 4, FIFO 3, two chunk frames, spkcache_lengths 2 and fifo_lengths 1: slots 0 and 1
  // read 0 and 1; slot 2 shifts by 4 − 2 and reads FIFO frame 4; slots 3 and 4 shift by 7 − 3 and
  // read chunk frames 7 and 8.
  w.op("add", {{"sources", "int32", {slots}}}, {{"x", "slots"}, {"y", "shift"}});
  const std::string predsName = "speaker_preds" + suffix;
  w.op("gather", {{predsName, "fp32", {1, slots, speakers}}},
       {{"x", probabilities}, {"indices", "sources"}, {"axis", intScalar(w, "gather_axis", 1)}});

  w.output(predsName);
  w.output(lengthsName);
  w.output(embsName);
  if (options.metadata) {
    const auto& m = *options.metadata;
    w.userMetadata("chunk_len", std::to_string(m.chunkLen));
    w.userMetadata("chunk_left_context", std::to_string(m.chunkLeftContext));
    w.userMetadata("chunk_right_context", std::to_string(m.chunkRightContext));
    w.userMetadata("fifo_len", std::to_string(m.fifoLen));
    w.userMetadata("spkcache_len", std::to_string(m.spkcacheLen));
  }
  w.writeCompiled(folder.string());
}

void writeSortformerTestNetwork(const std::filesystem::path& folder,
                                const SortformerTestNetworkOptions& options) {
  const auto& config = options.config;
  const std::int64_t bands = config.melFeatures;
  const std::int64_t sub = config.subsamplingFactor;
  const std::int64_t chunkFrames = config.chunkMelFrames() / sub;
  const std::int64_t speakers = config.numSpeakers;
  const std::int64_t total = config.spkcacheLen + config.fifoLen + chunkFrames;
  // The lambdas capture config and these locals by reference; writeSortformerShapedNetwork runs
  // them before this function returns.
  SortformerNetworkBody body;
  // The mean of each group of `sub` mel frames, tiled to the embedding width.
  body.embeddings = [&](ModelFolderWriter& w) {
    // Group g holds mel frames g·sub through g·sub + sub − 1.
    w.op("reshape", {{"groups", "fp32", {1, chunkFrames, sub, bands}}},
         {{"x", "chunk"}, {"shape", intConstant(w, "group_shape", {1, chunkFrames, sub, bands})}});
    w.op("reduce_mean", {{"group_means", "fp32", {1, chunkFrames, bands}}},
         {{"x", "groups"},
          {"axes", intConstant(w, "group_axis", {2})},
          {"keep_dims", w.constantInts("drop_axis", "bool", {}, {0})}});
    // Repeats the band means preEncoderDims / bands times, e.g. 4 copies for 128 bands and 512
    // dims, which leaves each row's mean equal to its group's mel mean.
    w.op("tile", {{"embs", "fp32", {1, chunkFrames, config.preEncoderDims}}},
         {{"x", "group_means"},
          {"reps", intConstant(w, "reps", {1, 1, config.preEncoderDims / bands})}});
    return std::string("embs");
  };
  // Every frame slot's probabilities from its embedding mean.
  body.probabilities = [&](ModelFolderWriter& w, const std::string& frames) {
    // Kept as [1, total, 1], so it broadcasts against the [speakers] slopes and offsets into one
    // logit per speaker and slot.
    w.op("reduce_mean", {{"frame_means", "fp32", {1, total, 1}}},
         {{"x", frames},
          {"axes", intConstant(w, "width_axis", {2})},
          {"keep_dims", w.constantInts("keep_axis", "bool", {}, {1})}});
    w.op("mul", {{"scaled", "fp32", {1, total, speakers}}},
         {{"x", "frame_means"},
          {"y", w.constant("slopes", "fp32", {speakers},
                           std::vector<float>(kSortformerTestSlopes.begin(),
                                              kSortformerTestSlopes.end()))}});
    w.op("add", {{"logits", "fp32", {1, total, speakers}}},
         {{"x", "scaled"},
          {"y", w.constant("offsets", "fp32", {speakers},
                           std::vector<float>(kSortformerTestOffsets.begin(),
                                              kSortformerTestOffsets.end()))}});
    w.op("sigmoid", {{"probabilities", "fp32", {1, total, speakers}}}, {{"x", "logits"}});
    return std::string("probabilities");
  };
  writeSortformerShapedNetwork(folder, options, body);
}

void writeSortformerRepository(const std::filesystem::path& repositoryFolder,
                               const std::vector<SortformerConfig::Variant>& variants,
                               const std::vector<SortformerConfig::ModelPrecision>& precisions) {
  // With the default lists, seven variants and two precisions give fourteen folders, each at the
  // path ModelNames::Sortformer::bundle returns.
  for (const auto variant : variants) {
    for (const auto precision : precisions) {
      // Only precision is overridden, so the sizes and metadata follow the variant's preset.
      auto config = SortformerConfig::defaultConfiguration(variant);
      config.precision = precision;
      writeSortformerTestNetwork(
          repositoryFolder / ModelNames::Sortformer::bundle(variant, precision),
          SortformerTestNetworkOptions::matching(config));
    }
  }
}

}  // namespace voxtrel::testing
