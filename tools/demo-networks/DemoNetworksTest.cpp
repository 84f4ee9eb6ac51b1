/*
 * Exercises the demonstration networks that writeDemoRepositories puts into a scratch hub folder,
 * written once for the suite. Every model is loaded on the CPU, checked against the interface and
 * metadata the loaders expect, and run once. A synthetic two-voice recording goes through each
 * diarization network or engine, and each result becomes a Track of per-frame slot probabilities
 * that expectSeparated judges against truthAt. Embedding tests compare cosine distances between
 * clips of the two voices and run the offline clustering on them. repository works only after
 * SetUpTestSuite has set hub_.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Common/Base64.h"
#include "Common/Testing/ScratchFolder.h"
#include "ModelRuntime/Model.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Models.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/AHCClustering.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/PLDATransform.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxClustering.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Repo.h"
#include "VoxtrelAudio/Shared/AudioMelSpectrogram.h"
#include "tools/demo-networks/DemoRepositories.h"

namespace mervane::demo {
namespace {

namespace fs = std::filesystem;
namespace names = voxtrel::ModelNames;
using modelruntime::ElementType;
using modelruntime::Model;
using modelruntime::MultiArray;
using modelruntime::NamedArrays;
using voxtrel::Repo;

// Sample rate in Hz of all synthetic audio; seconds times this rate give sample indices.
constexpr int kRate = 16000;

// Voice A at 110 Hz from 0 to 3 s, silence, voice B at 220 Hz from 4 to 7 s, silence to 8.5 s.
constexpr double kVoiceAStart = 0.0, kVoiceAEnd = 3.0, kVoiceBStart = 4.0, kVoiceBEnd = 7.0;
// 8.5 s at 16 kHz is 136000 samples; the stretch after voice B holds only noise.
constexpr double kRecordingEnd = 8.5;
// Frames this close to a change are not judged.
constexpr double kMargin = 0.35;

// A harmonic voice whose pitch wanders ±10 % around `pitch` once a second, with harmonic h at
// amplitude 1/h up to 3.5 kHz; a thin voice has its harmonics below 300 Hz at a tenth of that.
void addVoice(std::vector<float>& samples, double pitch, double start, double end,
              bool thin = false) {
  // Phase is accumulated sample by sample because the pitch changes over time; sin(2π f t)
  // computed directly would not follow the wandering pitch.
  double phase = 0;
  for (auto i = static_cast<std::size_t>(start * kRate); i < static_cast<std::size_t>(end * kRate);
       ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The momentary pitch is pitch × (1 + 0.1 sin 2πt), so 110 Hz wanders between 99 and 121 Hz
    // with a 1 s period.
    phase += 2 * std::numbers::pi * pitch * (1 + 0.1 * std::sin(2 * std::numbers::pi * t)) / kRate;
    double value = 0;
    // At 110 Hz this sums harmonics 1 to 31 (31 × 110 = 3410 Hz), and at 220 Hz harmonics 1 to 15;
    // the cap uses the base pitch, not the wandering one.
    for (int h = 1; h * pitch < 3500; ++h) {
      // For a thin voice at 110 Hz only harmonics 1 and 2 (110 and 220 Hz) are cut to a tenth.
      value += std::sin(h * phase) / h * (thin && h * pitch < 300 ? 0.1 : 1.0);
    }
    // The sample is overwritten, not added to, so two voices must not overlap in time.
    samples[i] = static_cast<float>(0.1 * value);
  }
}

// The two voices over a room's noise floor (white noise at about -55 dBFS); with `sameLowPitch`
// voice B is a thin voice at voice A's pitch.
std::vector<float> twoVoices(bool sameLowPitch = false) {
  // Zeros first, so the stretches outside the voices hold only the noise added below.
  std::vector<float> samples(static_cast<std::size_t>(kRecordingEnd * kRate), 0.0f);
  addVoice(samples, 110, kVoiceAStart, kVoiceAEnd);
  addVoice(samples, sameLowPitch ? 110 : 220, kVoiceBStart, kVoiceBEnd, sameLowPitch);
  // A fixed seed makes the noise, and so every test's input, the same on every run.
  std::minstd_rand noise(7);
  // Uniform noise of ±0.003 has an RMS of 0.003/√3 ≈ 0.0017, about −55 dBFS.
  std::uniform_real_distribution<float> level(-0.003f, 0.003f);
  for (float& sample : samples) {
    sample += level(noise);
  }
  return samples;
}

// unclear covers times within kMargin of a change and times outside every interval; the checks
// skip such frames.
enum class Truth { voiceA, voiceB, silence, unclear };

Truth truthAt(double t) {
  const auto inside = [t](double start, double end) {
    // Strict on both sides: with kMargin 0.35 voice A is judged only in (0.35, 2.65) s, and t =
    // 3.2 s falls in no interval and is unclear.
    return t > start + kMargin && t < end - kMargin;
  };
  if (inside(kVoiceAStart, kVoiceAEnd))
    return Truth::voiceA;
  if (inside(kVoiceBStart, kVoiceBEnd))
    return Truth::voiceB;
  // The last silence ends at kRecordingEnd, so times past 8.15 s, including any padding a test
  // adds, are unclear.
  if (inside(kVoiceAEnd, kVoiceBStart) || inside(kVoiceBEnd, kRecordingEnd))
    return Truth::silence;
  return Truth::unclear;
}

// Per-frame speaker probabilities with the time of each frame.
struct Track {
  // times and probabilities are parallel; add keeps them the same length.
  std::vector<double> times;
  std::vector<std::vector<float>> probabilities;

  void add(double time, std::vector<float> row) {
    times.push_back(time);
    probabilities.push_back(std::move(row));
  }
};

// The slot a voice is heard in: the most frequent active slot over its frames.
int dominantSlot(const Track& track, Truth voice) {
  std::map<int, int> counts;
  // Only frames whose truth is the given voice are counted.
  for (std::size_t f = 0; f < track.times.size(); ++f) {
    if (truthAt(track.times[f]) != voice)
      continue;
    const auto& row = track.probabilities[f];
    const auto best = std::max_element(row.begin(), row.end()) - row.begin();
    // A frame counts only if its most likely slot is above 0.5; frames with no confident slot add
    // nothing.
    if (row[best] > 0.5f)
      ++counts[static_cast<int>(best)];
  }
  int slot = -1, most = 0;
  // Ties go to the lower slot, since the map runs in ascending order and only a strictly larger
  // count replaces; no counted frame leaves −1.
  for (const auto& [s, n] : counts) {
    if (n > most) {
      slot = s;
      most = n;
    }
  }
  return slot;
}

// Voice A lands in one slot, voice B in another, silence in none, on at least 90 % of the judged
// frames of each.
void expectSeparated(const Track& track) {
  const int slotA = dominantSlot(track, Truth::voiceA);
  const int slotB = dominantSlot(track, Truth::voiceB);
  // A voice with no confident frame fails here, before the per-frame checks.
  ASSERT_GE(slotA, 0);
  ASSERT_GE(slotB, 0);
  EXPECT_NE(slotA, slotB);
  std::map<Truth, std::pair<int, int>> right;  // judged frames, frames as expected
  for (std::size_t f = 0; f < track.times.size(); ++f) {
    const Truth truth = truthAt(track.times[f]);
    if (truth == Truth::unclear)
      continue;
    const auto& row = track.probabilities[f];
    bool expected = true;
    // A frame is right only if every slot is on exactly where expected: for silence no slot may
    // exceed 0.5, and for a voice only its dominant slot may.
    for (std::size_t s = 0; s < row.size(); ++s) {
      const bool shouldSpeak = (truth == Truth::voiceA && static_cast<int>(s) == slotA) ||
                               (truth == Truth::voiceB && static_cast<int>(s) == slotB);
      expected = expected && (row[s] > 0.5f) == shouldSpeak;
    }
    ++right[truth].first;
    right[truth].second += expected ? 1 : 0;
  }
  for (const Truth truth : {Truth::voiceA, Truth::voiceB, Truth::silence}) {
    const auto [judged, correct] = right[truth];
    // Each of the three truths must have judged frames, so a track too short to reach a stretch
    // fails instead of passing on nothing.
    ASSERT_GT(judged, 0);
    EXPECT_GE(correct, 0.9 * judged) << "truth " << static_cast<int>(truth);
  }
}

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  const double dot = std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
  const double na = std::sqrt(std::inner_product(a.begin(), a.end(), a.begin(), 0.0));
  const double nb = std::sqrt(std::inner_product(b.begin(), b.end(), b.begin(), 0.0));
  // One minus the cosine of the angle: 0 for the same direction, 1 for orthogonal and 2 for
  // opposite vectors.
  return static_cast<float>(1.0 - dot / (na * nb));
}

MultiArray lengthArray(int value) {
  // One Int32 value of shape {1}, the form every *_lengths input takes.
  MultiArray array({1}, ElementType::Int32);
  const std::int32_t v = value;
  array.assignInts({&v, 1});
  return array;
}

std::vector<float> row(const MultiArray& array, std::int64_t index, std::int64_t width) {
  const auto values = array.toFloats();
  // Slices row index of a flattened array whose last dimension is width: row(a, 2, 4) gives
  // elements 8 to 11. The whole array is converted to floats on each call.
  return {values.begin() + index * width, values.begin() + (index + 1) * width};
}

class DemoNetworksTest : public ::testing::Test {
 public:
  // Forced to the CPU, so results do not depend on which compute units the machine has.
  static std::unique_ptr<Model> load(const fs::path& folder) {
    modelruntime::ModelConfiguration configuration;
    configuration.computeUnits = modelruntime::ComputeUnits::cpuOnly;
    return Model::load(folder.string(), configuration);
  }

 protected:
  static void SetUpTestSuite() {
    // Kept through a static pointer so the folder lives from the suite's first test to its last
    // and is written only once.
    hub_ = new mervane::testing::ScratchFolder();
    writeDemoRepositories(hub_->path());
  }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  // Every model and file path in these tests is resolved under this folder.
  static fs::path repository(Repo repo) { return hub_->path() / voxtrel::remotePath(repo); }
  // Sortformer's slot probabilities over `samples`, chunk by chunk with an empty cache and FIFO.
  static Track sortformerTrack(const std::vector<float>& samples);

  static inline mervane::testing::ScratchFolder* hub_ = nullptr;
};

using Features = std::map<std::string, std::vector<std::int64_t>>;

struct ModelCase {
  std::string name;
  Repo repo;
  std::string path;
  // Shapes as the model declares them, compared exactly; a flexible batch dimension appears at its
  // declared value.
  Features inputs;  // declared (default) shapes
  // Shapes after a prediction with batch 2 wherever the batch is flexible, which is why some
  // outputs start with 2.
  Features outputs;
};

// Every other input and output is Float32.
bool isInt32(const std::string& name) {
  // Only these length inputs and outputs use Int32; any other name must be Float32.
  return name == "chunk_lengths" || name == "spkcache_lengths" || name == "fifo_lengths" ||
         name == "chunk_pre_encoder_lengths";
}

Features streamingInputs(std::int64_t chunkMel, std::int64_t cache, std::int64_t fifo) {
  // Mel chunks have 128 bands, cache and FIFO rows are 512 wide, and every length is a one-element
  // array.
  return {{"chunk", {1, chunkMel, 128}}, {"chunk_lengths", {1}},   {"spkcache", {1, cache, 512}},
          {"spkcache_lengths", {1}},     {"fifo", {1, fifo, 512}}, {"fifo_lengths", {1}}};
}

fs::path sortformerBundle() {
  // bundle returns an optional, and the configuration used here must yield a bundle.
  return *names::Sortformer::bundle(voxtrel::SortformerConfig::balancedV2_1());
}

fs::path nemotronModel(const voxtrel::Nemotron3Config& config) {
  return fs::path(config.hubSubdirectory()) / config.modelFileName;
}

fs::path lseendModel(names::LSEEND::StepSize step) {
  return fs::path(*voxtrel::subPath(Repo::lseendDihard3)) /
         names::LSEEND::modelPath(names::LSEEND::kDefaultVariant, step);
}

std::vector<ModelCase> modelCases() {
  // State inputs shared by both LS-EEND step sizes; each also comes back as an output named with
  // "_new".
  const Features lseendStates{{"enc_kv", {1, 1, 1, 4, 4}},      {"enc_scale", {1, 1}},
                              {"enc_conv_cache", {1, 1, 4, 4}}, {"cnn_window", {1, 4, 2}},
                              {"dec_kv", {1, 4, 1, 4, 4}},      {"dec_scale", {1, 1}}};
  auto lseend = [&](names::LSEEND::StepSize step) {
    const auto chunk = static_cast<std::int64_t>(step);
    auto inputs = lseendStates;
    // A step of c frames needs (c − 1) × 10 + 15 mel frames: 15 for c = 1, 55 for c = 5.
    inputs["features"] = {1, (chunk - 1) * 10 + 15, 128};
    inputs["valid_mask"] = {1, chunk};
    Features outputs{{"probs", {1, chunk, 4}}};
    for (const auto& [name, shape] : lseendStates) {
      // Each new state has the shape of its input, so one prediction's states can feed the next.
      outputs[name + "_new"] = shape;
    }
    return ModelCase{"LSEEND" + names::LSEEND::description(step), Repo::lseendDihard3,
                     lseendModel(step).string(), inputs, outputs};
  };
  // Streaming outputs hold cache rows, then FIFO rows, then the chunk's rows at one per 8 mel
  // frames: Sortformer 188 + 188 + 112/8 = 390, NemotronLow 264 + 264 + 13 = 541, NemotronFast128
  // 264 + 40 + 132 = 436, with eight 10 ms rows per coarse row (541 × 8 = 4328).
  return {
      {"Segmentation",
       Repo::diarizer,
       std::string(names::Diarizer::kOfflineSegmentation),
       {{"audio", {1, 1, 160000}}},
       {{"segments", {2, 589, 7}}}},
      {"FBank",
       Repo::diarizer,
       std::string(names::Diarizer::kOfflineFbank),
       {{"audio", {1, 1, 160000}}},
       {{"fbank_features", {1, 589, 82}}}},
      {"Embedding",
       Repo::diarizer,
       std::string(names::Diarizer::kOfflineEmbedding),
       {{"fbank_features", {1, 589, 82}}, {"weights", {1, 589}}},
       {{"embedding", {1, 256}}}},
      {"PldaRho",
       Repo::diarizer,
       std::string(names::Diarizer::kOfflinePldaRho),
       {{"embeddings", {1, 256}}},
       {{"rho", {2, 128}}}},
      {"VoiceprintSegmentation",
       Repo::diarizer,
       std::string(names::Diarizer::kSegmentation),
       {{"audio", {1, 1, 160000}}},
       {{"segments", {1, 589, 7}}}},
      {"VoiceprintEmbedding",
       Repo::diarizer,
       std::string(names::Diarizer::kEmbedding),
       {{"waveform", {3, 160000}}, {"mask", {3, 589}}},
       {{"embedding", {3, 256}}}},
      {"Sortformer",
       Repo::sortformer,
       sortformerBundle().string(),
       streamingInputs(112, 188, 188),
       {{"speaker_preds", {1, 390, 4}},
        {"chunk_pre_encoder_lengths", {1}},
        {"chunk_pre_encoder_embs", {1, 14, 512}}}},
      {"NemotronLow",
       Repo::nemotron3Diarization,
       nemotronModel(voxtrel::Nemotron3Config::low()).string(),
       streamingInputs(104, 264, 264),
       {{"speaker_preds", {1, 541, 8}},
        {"speaker_preds_10ms", {1, 4328, 8}},
        {"chunk_pre_encode_embs", {1, 13, 512}}}},
      {"NemotronFast128",
       Repo::nemotron3Diarization,
       nemotronModel(voxtrel::Nemotron3Config::fast128()).string(),
       streamingInputs(1056, 264, 40),
       {{"speaker_preds", {1, 436, 8}},
        {"speaker_preds_10ms", {1, 3488, 8}},
        {"chunk_pre_encode_embs", {1, 132, 512}}}},
      lseend(names::LSEEND::StepSize::step100ms),
      lseend(names::LSEEND::StepSize::step500ms),
  };
}

// The declared inputs and outputs are those of the real networks, and a prediction on inputs of
// the declared shapes (a batch of two where the batch is flexible) gives every output, finite.
TEST_F(DemoNetworksTest, EveryModelHasTheRealInterfaceAndAnswers) {
  for (const auto& c : modelCases()) {
    SCOPED_TRACE(c.name);
    const fs::path folder = repository(c.repo) / c.path;
    // The bundle's data file must exist, so a missing model fails here rather than inside load.
    ASSERT_TRUE(fs::exists(folder / "coremldata.bin"));
    const auto model = load(folder);
    const auto& description = model->description();
    for (const auto* features : {&description.inputs, &description.outputs}) {
      for (const auto& feature : *features) {
        // The isInt32 rule is applied to inputs and outputs alike.
        EXPECT_EQ(feature.type, isInt32(feature.name) ? ElementType::Int32 : ElementType::Float32)
            << feature.name;
      }
    }
    Features declared;
    for (const auto& input : description.inputs) {
      declared[input.name] = input.shape;
    }
    // The map comparison also fails on any extra or missing input name.
    EXPECT_EQ(declared, c.inputs);
    NamedArrays inputs;
    for (const auto& input : description.inputs) {
      auto shape = input.shape;
      // A non-empty shape range marks a flexible first dimension, which is set to 2 to exercise
      // batching.
      if (!input.shapeRange.empty()) {
        shape[0] = 2;
      }
      MultiArray array(shape, input.type);
      // Float inputs get a small fixed sine pattern of amplitude 0.05; Int32 inputs are left as
      // constructed.
      if (input.type == ElementType::Float32) {
        std::vector<float> values(static_cast<std::size_t>(array.count()));
        for (std::size_t i = 0; i < values.size(); ++i) {
          values[i] = 0.05f * std::sin(0.37f * static_cast<float>(i));
        }
        array.assignFloats(values);
      }
      inputs.emplace(input.name, std::move(array));
    }
    const auto outputs = model->predict(inputs);
    // The counts must match, so an unexpected extra output fails too.
    ASSERT_EQ(outputs.size(), c.outputs.size());
    for (const auto& [name, shape] : c.outputs) {
      ASSERT_TRUE(outputs.count(name)) << name;
      EXPECT_EQ(outputs.at(name).shape(), shape) << name;
      for (const float value : outputs.at(name).toFloats()) {
        // One non-finite value anywhere in an output ends the case.
        ASSERT_TRUE(std::isfinite(value)) << name;
      }
    }
  }
}

TEST_F(DemoNetworksTest, ServesEveryFileTheLoadersAskFor) {
  EXPECT_TRUE(fs::exists(repository(Repo::diarizer) / names::Diarizer::kOfflinePldaParameters));
  EXPECT_TRUE(
      fs::exists(repository(Repo::nemotron3Diarization) / names::Nemotron3::kSilenceEmbedding));
  // The silence embedding must be exactly 512 float32 values, 2048 bytes.
  EXPECT_EQ(
      fs::file_size(repository(Repo::nemotron3Diarization) / names::Nemotron3::kSilenceEmbedding),
      512 * sizeof(float));
  const auto sortformer = load(repository(Repo::sortformer) / sortformerBundle());
  const auto& metadata = sortformer->description().metadata;
  // Left context, chunk and right context add up to 1 + 6 + 7 = 14, the row count declared above
  // for chunk_pre_encoder_embs.
  EXPECT_EQ(metadata.at("chunk_len"), "6");
  EXPECT_EQ(metadata.at("chunk_left_context"), "1");
  EXPECT_EQ(metadata.at("chunk_right_context"), "7");
  EXPECT_EQ(metadata.at("fifo_len"), "188");
  EXPECT_EQ(metadata.at("spkcache_len"), "188");
  const auto lseend =
      load(repository(Repo::lseendDihard3) / lseendModel(names::LSEEND::kDefaultStepSize));
  // The default LS-EEND model's config JSON must carry a chunk size of 1.
  EXPECT_NE(lseend->description().metadata.at("config").find("\"chunk_size\":1"),
            std::string::npos);
}

// The offline segmentation gives each voice its own local speaker and silence none.
TEST_F(DemoNetworksTest, SegmentationSeparatesTwoVoices) {
  auto samples = twoVoices();
  // The network takes exactly 10 s (160000 samples), so the 8.5 s recording is padded with zeros,
  // which truthAt treats as unclear.
  samples.resize(160000, 0.0f);
  const auto model = load(repository(Repo::diarizer) / names::Diarizer::kOfflineSegmentation);
  const auto outputs = model->predict({{"audio", MultiArray::fromFloats({1, 1, 160000}, samples)}});
  const auto& segments = outputs.at("segments");
  Track track;
  for (std::int64_t f = 0; f < 589; ++f) {
    // Each of the 589 frames has 7 scores; columns 1 to 3 are exponentiated into the three speaker
    // probabilities, and the other columns are not read.
    const auto scores = row(segments, f, 7);
    std::vector<float> speakers;
    for (int s = 1; s <= 3; ++s) {
      speakers.push_back(std::exp(scores[s]));
    }
    // The 589 frames span 10 s, each stamped at its centre: frame 0 at about 8.5 ms.
    track.add((f + 0.5) * 10.0 / 589, speakers);
  }
  expectSeparated(track);
}

// Sortformer, chunk by chunk with an empty cache and FIFO: each voice keeps one slot, also two
// voices of one low pitch, a full and a thin one.
TEST_F(DemoNetworksTest, SortformerSeparatesTwoVoices) {
  for (const bool sameLowPitch : {false, true}) {
    SCOPED_TRACE(sameLowPitch ? "one low pitch" : "two pitches");
    // Both variants go through the same chunked track, once with two pitches and once with a full
    // and a thin voice at 110 Hz.
    expectSeparated(sortformerTrack(twoVoices(sameLowPitch)));
  }
}

Track DemoNetworksTest::sortformerTrack(const std::vector<float>& samples) {
  const auto config = voxtrel::SortformerConfig::balancedV2_1();
  voxtrel::AudioMelSpectrogram mel(voxtrel::AudioMelSpectrogramOptions::sortformerStreaming());
  // Mel frames of 128 values each, stored frame after frame.
  const auto spectrogram = mel.computeFlatTransposed(samples);
  const auto model = load(repository(Repo::sortformer) / sortformerBundle());
  const int chunkMel = config.chunkMelFrames();
  Track track;
  // Chunks do not overlap, and trailing mel frames short of a full chunk are dropped.
  for (int start = 0; start + chunkMel <= spectrogram.melLength; start += chunkMel) {
    std::vector<float> chunk(spectrogram.mel.begin() + start * 128,
                             spectrogram.mel.begin() + (start + chunkMel) * 128);
    // With cache and FIFO lengths of 0 only the chunk's rows carry predictions, and they come
    // first.
    const auto outputs =
        model->predict({{"chunk", MultiArray::fromFloats({1, chunkMel, 128}, chunk)},
                        {"chunk_lengths", lengthArray(chunkMel)},
                        {"spkcache", MultiArray({1, 188, 512}, ElementType::Float32)},
                        {"spkcache_lengths", lengthArray(0)},
                        {"fifo", MultiArray({1, 188, 512}, ElementType::Float32)},
                        {"fifo_lengths", lengthArray(0)}});
    // Eight mel frames make one output frame: a chunk of 112 mel frames gives 14 rows.
    EXPECT_EQ(outputs.at("chunk_pre_encoder_lengths").intAt(0), chunkMel / 8);
    for (int r = 0; r < chunkMel / 8; ++r) {
      // Row r of the chunk at start is output frame start/8 + r, 80 ms each; the chunk at mel
      // frame 112 begins at 1.12 s.
      track.add((start / 8 + r) * 0.08, row(outputs.at("speaker_preds"), r, 4));
    }
  }
  return track;
}

// Embedding rows of a loud voiced frame heard in `slot`, in the layout the networks write: the
// lowest pitch bucket's share times fullness, the voiced share of each pitch bucket, the voicing,
// the log power, 1 for a row (not padding). Slots 0 and 1 are the lowest bucket, full and thin;
// slot s > 1 is bucket s - 1.
std::vector<float> evidenceRows(std::int64_t rows, std::int64_t slot) {
  // Each row is 512 wide, and only its first seven values carry evidence.
  std::vector<float> values(static_cast<std::size_t>(rows * 512), 0.0f);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Value 0 is set only for slot 0, marking the lowest bucket as full.
    values[r * 512] = slot == 0 ? 1.0f : 0.0f;
    // Slots 0 and 1 both mark value 1, the lowest bucket; slot 2 marks value 2, slot 3 value 3.
    values[r * 512 + std::max<std::int64_t>(slot, 1)] = 1.0f;
    values[r * 512 + 4] = 1.0f;  // voicing
    values[r * 512 + 5] = 0.0f;  // log power, well above silence
    values[r * 512 + 6] = 1.0f;
  }
  return values;
}

// Predictions come for the valid cache rows, then the valid FIFO rows, then the chunk's rows;
// rows beyond the valid lengths play no part.
TEST_F(DemoNetworksTest, SortformerPacksCacheFifoAndChunkRows) {
  const auto model = load(repository(Repo::sortformer) / sortformerBundle());
  // A chunk length of 0 leaves only the 20 cache rows (slot 0) and the 20 FIFO rows (slot 1) to
  // predict.
  const auto outputs =
      model->predict({{"chunk", MultiArray({1, 112, 128}, ElementType::Float32)},
                      {"chunk_lengths", lengthArray(0)},
                      {"spkcache", MultiArray::fromFloats({1, 188, 512}, evidenceRows(188, 0))},
                      {"spkcache_lengths", lengthArray(20)},
                      {"fifo", MultiArray::fromFloats({1, 188, 512}, evidenceRows(188, 1))},
                      {"fifo_lengths", lengthArray(20)}});
  const auto& preds = outputs.at("speaker_preds");
  // Rows 0–19 come from the cache and must be slot 0, rows 20–39 from the FIFO and must be slot 1;
  // three rows on each side of the border are skipped.
  for (std::int64_t r = 0; r < 40; ++r) {
    if (r >= 17 && r < 23) {
      continue;  // averaged across the border
    }
    const auto probabilities = row(preds, r, 4);
    const auto expected = r < 20 ? 0 : 1;
    EXPECT_GT(probabilities[expected], 0.9f) << "row " << r;
    // Index 1 − expected is the other of slots 0 and 1; slots 2 and 3 are not checked.
    EXPECT_LT(probabilities[1 - expected], 0.1f) << "row " << r;
  }
}

// Nemotron 3 "low": the 10 ms predictions repeat the 80 ms ones, and each voice keeps one slot.
TEST_F(DemoNetworksTest, Nemotron3SeparatesTwoVoices) {
  const auto config = voxtrel::Nemotron3Config::low();
  // Mel options for whole recordings, cut into chunks of the low configuration's size below.
  voxtrel::AudioMelSpectrogram mel(voxtrel::AudioMelSpectrogramOptions::nemotron3WholeRecording());
  const auto spectrogram = mel.computeFlatTransposed(twoVoices());
  const auto model = load(repository(Repo::nemotron3Diarization) / nemotronModel(config));
  const int chunkMel = config.chunkMelFrames();
  Track track;
  for (int start = 0; start + chunkMel <= spectrogram.melLength; start += chunkMel) {
    std::vector<float> chunk(spectrogram.mel.begin() + start * 128,
                             spectrogram.mel.begin() + (start + chunkMel) * 128);
    const auto outputs = model->predict(
        {{"chunk", MultiArray::fromFloats({1, chunkMel, 128}, chunk)},
         {"chunk_lengths", lengthArray(chunkMel)},
         {"spkcache", MultiArray({1, config.spkcacheLen, 512}, ElementType::Float32)},
         {"spkcache_lengths", lengthArray(0)},
         {"fifo", MultiArray({1, config.fifoLen, 512}, ElementType::Float32)},
         {"fifo_lengths", lengthArray(0)}});
    for (int r = 0; r < chunkMel / 8; ++r) {
      const auto coarse = row(outputs.at("speaker_preds"), r, 8);
      // Row 8r + 7 is the last of the eight 10 ms rows under coarse row r; only that one is
      // compared, and it must be equal exactly.
      EXPECT_EQ(row(outputs.at("speaker_preds_10ms"), 8 * r + 7, 8), coarse);
      // Timed like the Sortformer track, 80 ms per coarse row.
      track.add((start / 8 + r) * 0.08, coarse);
    }
  }
  expectSeparated(track);
}

// The Nemotron 3 engine itself over both bundles: live "low" chunk by chunk, with its cache and
// FIFO carried from chunk to chunk, and whole-recording "fast128"; 10 ms frames.
TEST_F(DemoNetworksTest, Nemotron3EngineSeparatesTwoVoicesLiveAndWhole) {
  const auto samples = twoVoices();
  const auto folder = repository(Repo::nemotron3Diarization);
  for (const auto& config :
       {voxtrel::Nemotron3Config::low(), voxtrel::Nemotron3Config::fast128()}) {
    SCOPED_TRACE(config.modelFileName);
    voxtrel::Nemotron3Diarizer diarizer(
        config, voxtrel::Nemotron3Models::loadFolders(config, folder / nemotronModel(config),
                                                      folder, voxtrel::ComputeUnits::cpuOnly));
    std::vector<float> probabilities;
    // The low configuration is recognised by its chunk length and streamed; any other
    // configuration runs over the whole recording at once.
    if (config.chunkLen == voxtrel::Nemotron3Config::low().chunkLen) {
      // Audio goes in 0.1 s pieces (1600 samples), the last one shorter when the length is not a
      // multiple; 136000 samples make exactly 85 pieces.
      for (std::size_t at = 0; at < samples.size(); at += 1600) {
        diarizer.appendAudio(
            std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
        // Each call returns the chunks completed so far; finishStream then returns the rest.
        for (const auto& chunk : diarizer.processBufferedAudio()) {
          probabilities.insert(probabilities.end(), chunk.probabilities.begin(),
                               chunk.probabilities.end());
        }
      }
      for (const auto& chunk : diarizer.finishStream()) {
        probabilities.insert(probabilities.end(), chunk.probabilities.begin(),
                             chunk.probabilities.end());
      }
    } else {
      probabilities = diarizer.processComplete(samples).probabilities;
    }
    Track track;
    // Probabilities come 8 per 10 ms frame, and frame f is stamped at its start, f × 0.01 s.
    for (std::size_t f = 0; f * 8 < probabilities.size(); ++f) {
      track.add(static_cast<double>(f) * 0.01,
                {probabilities.begin() + f * 8, probabilities.begin() + (f + 1) * 8});
    }
    expectSeparated(track);
  }
}

// LS-EEND at 100 ms: mel values in base-10 less their running mean, as the engine feeds them,
// and each prediction's state fed to the next.
TEST_F(DemoNetworksTest, LSEENDSeparatesTwoVoices) {
  voxtrel::AudioMelSpectrogram mel(
      voxtrel::AudioMelSpectrogramOptions::lsEend(kRate, 128, 160, 400));
  auto spectrogram = mel.computeFlatTransposed(twoVoices());
  std::vector<double> mean(128, 0.0);
  for (int f = 0; f < spectrogram.melLength; ++f) {
    for (int b = 0; b < 128; ++b) {
      float& value = spectrogram.mel[f * 128 + b];
      // 0.43429446 is log10(e), which turns natural-log mel values into base 10.
      value *= 0.43429446f;
      // Running mean of the band over frames 0 to f, updated in place, so every value of the first
      // frame becomes 0.
      mean[b] += (value - mean[b]) / (f + 1);
      value -= static_cast<float>(mean[b]);
    }
  }
  const auto model =
      load(repository(Repo::lseendDihard3) / lseendModel(names::LSEEND::kDefaultStepSize));
  // One valid step per prediction; every other input except features is built from the model's
  // description at its declared shape.
  NamedArrays inputs{{"valid_mask", MultiArray::fromFloats({1, 1}, std::vector<float>{1.0f})}};
  for (const auto& input : model->description().inputs) {
    if (input.name != "features" && input.name != "valid_mask") {
      inputs.emplace(input.name, MultiArray(input.shape, ElementType::Float32));
    }
  }
  Track track;
  // Windows of 15 mel frames advance by 10, one per 100 ms step, and the last window must fit
  // entirely.
  for (int t = 0; t * 10 + 15 <= spectrogram.melLength; ++t) {
    std::vector<float> window(spectrogram.mel.begin() + t * 10 * 128,
                              spectrogram.mel.begin() + (t * 10 + 15) * 128);
    inputs.insert_or_assign("features", MultiArray::fromFloats({1, 15, 128}, window));
    const auto outputs = model->predict(inputs);
    // Stamped at the window's centre: 7.5 frames of 10 ms put it 0.075 s after t × 0.1.
    track.add(t * 0.1 + 0.075, row(outputs.at("probs"), 0, 4));
    // Every input with a matching "_new" output is replaced by it; features and valid_mask have
    // none and keep their values.
    for (auto& [name, value] : inputs) {
      if (outputs.count(name + "_new")) {
        value = outputs.at(name + "_new");
      }
    }
  }
  expectSeparated(track);
}

std::vector<float> clip(const std::vector<float>& samples, double start, double end) {
  // Half-open sample range [start, end) of the recording; clip(s, 0.0, 1.5) holds 24000 samples.
  return {samples.begin() + static_cast<std::ptrdiff_t>(start * kRate),
          samples.begin() + static_cast<std::ptrdiff_t>(end * kRate)};
}

// Repeats `audio` to 10 s, as the voiceprint path does with short clips.
std::vector<float> tiled(const std::vector<float>& audio) {
  std::vector<float> window(160000);
  for (std::size_t i = 0; i < window.size(); ++i) {
    // Wraps around: a 24000-sample clip repeats six and two-thirds times to fill 160000.
    window[i] = audio[i % audio.size()];
  }
  return window;
}

// Six clips, three of each voice, each tiled to 10 s.
std::vector<std::vector<float>> voiceClips() {
  const auto samples = twoVoices();
  // The order matters: indices 0–2 are voice A and 3–5 voice B, which the checks tell apart by
  // index < 3.
  return {tiled(clip(samples, 0.0, 1.5)), tiled(clip(samples, 1.5, 3.0)),
          tiled(clip(samples, 0.5, 2.5)), tiled(clip(samples, 4.0, 5.5)),
          tiled(clip(samples, 5.5, 7.0)), tiled(clip(samples, 4.5, 6.5))};
}

// Embeddings of the offline path: the filterbank network, then the embedding network under a
// full mask.
std::vector<std::vector<float>> offlineEmbeddings(const fs::path& diarizer,
                                                  const std::vector<std::vector<float>>& clips) {
  const auto fbank = DemoNetworksTest::load(diarizer / names::Diarizer::kOfflineFbank);
  const auto embedding = DemoNetworksTest::load(diarizer / names::Diarizer::kOfflineEmbedding);
  // All 589 filterbank frames weigh fully, so the whole tiled clip shapes the embedding.
  const std::vector<float> fullMask(589, 1.0f);
  std::vector<std::vector<float>> embeddings;
  for (const auto& audio : clips) {
    const auto features =
        fbank->predict({{"audio", MultiArray::fromFloats({1, 1, 160000}, audio)}});
    embeddings.push_back(embedding
                             ->predict({{"fbank_features", features.at("fbank_features")},
                                        {"weights", MultiArray::fromFloats({1, 589}, fullMask)}})
                             .at("embedding")
                             .toFloats());
  }
  return embeddings;
}

// Voiceprints: the clip in the first row of the voiceprint network, under a full mask.
std::vector<std::vector<float>> voiceprintEmbeddings(const fs::path& diarizer,
                                                     const std::vector<std::vector<float>>& clips) {
  const auto voiceprint = DemoNetworksTest::load(diarizer / names::Diarizer::kEmbedding);
  std::vector<std::vector<float>> embeddings;
  for (const auto& audio : clips) {
    // The network takes a batch of three; the clip goes into row 0 with a full mask, rows 1 and 2
    // stay silent under a zero mask, and only row 0's embedding is kept.
    std::vector<float> waveform(3 * 160000, 0.0f), mask(3 * 589, 0.0f);
    std::copy(audio.begin(), audio.end(), waveform.begin());
    std::fill(mask.begin(), mask.begin() + 589, 1.0f);
    embeddings.push_back(
        row(voiceprint
                ->predict({{"waveform", MultiArray::fromFloats({3, 160000}, waveform)},
                           {"mask", MultiArray::fromFloats({3, 589}, mask)}})
                .at("embedding"),
            0, 256));
  }
  return embeddings;
}

// Both embedding paths: the same voice close (under the live verification limit 0.35), distinct
// voices far apart.
TEST_F(DemoNetworksTest, EmbeddingsKeepVoicesApart) {
  const auto clips = voiceClips();
  const auto diarizer = repository(Repo::diarizer);
  for (const auto& e :
       {offlineEmbeddings(diarizer, clips), voiceprintEmbeddings(diarizer, clips)}) {
    // All 15 pairs of the six clips are compared in each path.
    for (std::size_t a = 0; a < e.size(); ++a) {
      for (std::size_t b = a + 1; b < e.size(); ++b) {
        const bool sameVoice = (a < 3) == (b < 3);
        if (sameVoice) {
          // Clips of the same voice must be closer than 0.2, clips of different voices farther
          // than 0.6.
          EXPECT_LT(cosineDistance(e[a], e[b]), 0.2f) << a << " " << b;
        } else {
          EXPECT_GT(cosineDistance(e[a], e[b]), 0.6f) << a << " " << b;
        }
      }
    }
  }
}

// psi as the offline loader reads it from plda-parameters.json.
std::vector<double> pldaPsi(const fs::path& file) {
  std::ifstream in(file);
  const auto json = nlohmann::json::parse(in);
  // psi is stored as base64 bytes under tensors.psi.data_base64.
  const auto bytes =
      mervane::decodeBase64(json["tensors"]["psi"]["data_base64"].get<std::string>());
  std::vector<double> psi;
  // Bytes are read as 4-byte floats in host order; a failed decode gives an empty psi, and a
  // trailing partial value is dropped.
  for (std::size_t at = 0; bytes && at + 4 <= bytes->size(); at += 4) {
    float value = 0;
    std::memcpy(&value, bytes->data() + at, 4);
    psi.push_back(value);
  }
  return psi;
}

// The offline clustering over the demonstration embeddings: the agglomerative warm start at the
// default threshold and VBx on the PLDA features both find the two voices.
TEST_F(DemoNetworksTest, OfflineClusteringFindsTheTwoVoices) {
  const auto diarizer = repository(Repo::diarizer);
  const auto embeddings = offlineEmbeddings(diarizer, voiceClips());
  const auto plda = load(diarizer / names::Diarizer::kOfflinePldaRho);
  voxtrel::PLDATransform transform(
      [&](const std::vector<float>& rows, int batch) -> std::optional<std::vector<float>> {
        return plda->predict({{"embeddings", MultiArray::fromFloats({batch, 256}, rows)}})
            .at("rho")
            .toFloats();
      },
      pldaPsi(diarizer / names::Diarizer::kOfflinePldaParameters));
  // 128 psi values, the width of one rho row in the declared {2, 128} output.
  ASSERT_EQ(transform.psi().size(), 128u);

  std::vector<std::vector<double>> features;
  for (const auto& e : embeddings) {
    // The clustering takes doubles, so each float embedding is widened.
    features.emplace_back(e.begin(), e.end());
  }
  const auto config = voxtrel::OfflineDiarizerConfig::defaultConfig();
  // The agglomerative pass alone, at the configuration's default threshold, must already split
  // clips 0–2 from clips 3–5.
  const auto warmStart = voxtrel::AHCClustering().cluster(features, config.clustering.threshold);
  const std::vector<int> twoVoices{0, 0, 0, 1, 1, 1};
  EXPECT_EQ(warmStart, twoVoices);
  // VBx starts from the warm-start labels over the PLDA features, and its only hard clustering
  // must keep the same split.
  const auto refined =
      voxtrel::VBxClustering(config, transform).refine(transform.transform(embeddings), warmStart);
  ASSERT_EQ(refined.hardClusters.size(), 1u);
  EXPECT_EQ(refined.hardClusters[0], twoVoices);
}

}  // namespace
}  // namespace mervane::demo
