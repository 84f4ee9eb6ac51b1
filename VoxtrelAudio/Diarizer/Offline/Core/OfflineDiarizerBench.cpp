// Speed and memory of the offline pipeline with networks of the published models' shapes and
// sizes (random weights): seconds per hour of audio with 1 and all threads, the share of each
// network, GFLOP/s of the embedding network against the OpenBLAS sgemm peak measured in the same
// run, what further speakers of a window add (their features are the first one's), and the peak
// resident memory of a whole run.
//
// usage: OfflineDiarizerBench [--seconds N] [--threads a,b,...] [--hours H]
//   --seconds  audio length of the timed pipeline run (default 120)
//   --threads  thread counts to time (default 1 and all)
//   --segmentation-threads  threads of the segmentation network (default: as the others)
//   --hours    instead: one whole run over H hours (the last thread count), then the peak memory
//              (run one length per process: the peak is the process's)
//   --light-embedding  with --hours: an embedding network of the same inputs and output but
//              almost no work, so that long recordings finish soon; what grows with the length
//              (windows, masks, embeddings) is the same, the ResNet's fixed working set is not

#include <cblas.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "VoxtrelAudio/Diarizer/Offline/Testing/RealShapeNetworks.h"
#include "VoxtrelAudio/ModelNames.h"

namespace voxtrel {
namespace {

namespace names = ModelNames::Diarizer;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Speech-like noise made on the fly (no recording in memory): a pseudo-random carrier whose
// loudness changes every few seconds.
class SyntheticSource final : public AudioSampleSource {
 public:
  explicit SyntheticSource(std::int64_t samples) : samples_(samples) {}
  std::int64_t sampleCount() const override { return samples_; }
  std::int64_t copySamples(float* destination, std::int64_t offset,
                           std::int64_t count) const override {
    offset = std::max<std::int64_t>(offset, 0);
    const std::int64_t n = std::max<std::int64_t>(0, std::min(count, samples_ - offset));
    for (std::int64_t i = 0; i < n; ++i) {
      const auto t = static_cast<std::uint64_t>(offset + i);
      std::uint64_t h = t * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
      const float noise = static_cast<float>(h % 2001) / 1000.0f - 1.0f;
      const float loudness = 0.05f + 0.1f * static_cast<float>((t / 56000) % 4);
      destination[i] = loudness * noise;
    }
    return n;
  }

 private:
  std::int64_t samples_;
};

double sgemmPeakGflops(int threads) {
  openblas_set_num_threads(threads);
  const int n = 1024;
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
  double best = 0;
  for (int k = 0; k < 5; ++k) {
    const auto start = Clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    best = std::max(best, 2.0 * n * n * n / since(start) / 1e9);
  }
  // The runtime splits products over its own pool and expects OpenBLAS single-threaded.
  openblas_set_num_threads(1);
  return best;
}

OfflineDiarizerModels loadModels(const std::filesystem::path& folder, int threads,
                                 int segmentationThreads) {
  modelruntime::ModelConfiguration configuration;
  configuration.threadCount = threads;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  const auto load = [&](std::string_view name) -> CompiledModel {
    return modelruntime::Model::load((folder / name).string(), configuration);
  };
  const auto start = Clock::now();
  OfflineDiarizerModels models;
  configuration.threadCount = segmentationThreads;
  models.segmentationModel = load(names::kOfflineSegmentation);
  configuration.threadCount = threads;
  models.fbankModel = load(names::kOfflineFbank);
  models.embeddingModel = load(names::kOfflineEmbedding);
  models.pldaRhoModel = load(names::kOfflinePldaRho);
  models.pldaPsi = std::vector<double>(128, 1.0);
  models.compilationDuration = since(start);
  return models;
}

// Best of `repeats` runs of `call`, in seconds.
template <typename Call>
double best(int repeats, Call call) {
  double fastest = 1e300;
  for (int k = 0; k < repeats; ++k) {
    const auto start = Clock::now();
    call();
    fastest = std::min(fastest, since(start));
  }
  return fastest;
}

struct NetworkTimes {
  double segmentationPerWindow = 0;
  double fbankPerWindow = 0;
  double embeddingPerCall = 0;
  double embeddingPerExtraSpeaker = 0;
  double pldaPerEmbedding = 0;
};

NetworkTimes timeNetworks(const OfflineDiarizerModels& models) {
  using modelruntime::ElementType;
  using modelruntime::MultiArray;
  NetworkTimes t;
  const MultiArray batch({32, 1, 160000}, ElementType::Float32);
  models.segmentationModel->predict({{"audio", batch}});
  t.segmentationPerWindow = best(2,
                                 [&] {
                                   models.segmentationModel->predict({{"audio", batch}});
                                 }) /
                            32.0;
  const MultiArray audio({1, 1, 160000}, ElementType::Float32);
  const std::vector<modelruntime::NamedArrays> windows(8, {{"audio", audio}});
  const auto features = models.fbankModel->predict({{"audio", audio}}).at("fbank_features");
  t.fbankPerWindow = best(3, [&] { models.fbankModel->predictBatch(windows); }) / 8.0;
  MultiArray louder({1, 1, 160000}, ElementType::Float32);
  louder.assignFloats(std::vector<float>(160000, 0.1f));
  const auto otherFeatures = models.fbankModel->predict({{"audio", louder}}).at("fbank_features");
  MultiArray weights({1, 589}, ElementType::Float32);
  weights.assignFloats(std::vector<float>(589, 1.0f));
  MultiArray otherWeights({1, 589}, ElementType::Float32);
  otherWeights.assignFloats(std::vector<float>(589, 0.5f));
  // The first speaker of a window runs the whole network; the next ones of the same window
  // (same features, other weights) only what reads the weights.
  bool other = false;
  const auto embed = [&](bool newWindow) {
    other = !other;
    models.embeddingModel->predict(
        {{"fbank_features", newWindow && other ? otherFeatures : features},
         {"weights", other ? otherWeights : weights}});
  };
  embed(true);
  t.embeddingPerCall = best(3, [&] { embed(true); });
  t.embeddingPerExtraSpeaker = best(3, [&] { embed(false); });
  const MultiArray embeddings({32, 256}, ElementType::Float32);
  models.pldaRhoModel->predict({{"embeddings", embeddings}});
  t.pldaPerEmbedding = best(5,
                            [&] {
                              models.pldaRhoModel->predict({{"embeddings", embeddings}});
                            }) /
                       32.0;
  return t;
}

long peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

int timeThreads(const std::filesystem::path& folder, const std::vector<int>& threadCounts,
                int seconds, int segmentationThreads) {
  std::printf("segmentation %.2f GFLOP per window, fbank %.2f, embedding %.2f per call\n",
              testing::realShapeSegmentationFlops() / 1e9, testing::realShapeFbankFlops() / 1e9,
              testing::realShapeEmbeddingFlops() / 1e9);
  for (const int threads : threadCounts) {
    const auto models =
        loadModels(folder, threads, segmentationThreads > 0 ? segmentationThreads : threads);
    const NetworkTimes t = timeNetworks(models);
    const double peak = sgemmPeakGflops(threads);
    const double embeddingGflops = testing::realShapeEmbeddingFlops() / t.embeddingPerCall / 1e9;

    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(models);
    const auto source =
        std::make_shared<SyntheticSource>(static_cast<std::int64_t>(seconds) * 16000);
    const auto start = Clock::now();
    const auto prepared = manager.prepare(source);
    const auto result = manager.cluster(prepared);
    const double wall = since(start);
    const double windows = prepared.segmentationChunkCount();
    const double embeddingsPerWindow = prepared.embeddingCount() / windows;

    // Network seconds per hour: 1800 windows, the run's embeddings per window.
    const double hourWindows = 1800.0;
    const double seg = t.segmentationPerWindow * hourWindows;
    const double fbank = t.fbankPerWindow * hourWindows;
    const double emb = hourWindows * (t.embeddingPerCall + std::max(0.0, embeddingsPerWindow - 1) *
                                                               t.embeddingPerExtraSpeaker);
    const double plda = t.pldaPerEmbedding * hourWindows * embeddingsPerWindow;
    const double networks = seg + fbank + emb + plda;
    std::printf(
        "\nthreads %d (segmentation %d)\n"
        "  pipeline over %d s: %.1f s wall (segmentation worker %.1f s, embedding worker %.1f s, "
        "clustering %.2f s), %d windows, %.2f embeddings per window, %zu segments\n"
        "  => %.0f s per hour of audio (%.3f x real time)\n"
        "  networks per hour at that speaker rate: %.0f s; segmentation %.0f s (%.1f%%), fbank "
        "%.0f s (%.1f%%), embedding %.0f s (%.1f%%), plda %.1f s (%.2f%%)\n"
        "  embedding network: %.1f ms per window's first speaker (%.1f GFLOP/s; OpenBLAS sgemm "
        "peak %.1f GFLOP/s; ratio %.2f), %.2f ms per further speaker\n  peak resident memory so "
        "far: %ld MB\n",
        threads, segmentationThreads > 0 ? segmentationThreads : threads, seconds, wall,
        prepared.segmentationSeconds, prepared.embeddingExtractionSeconds,
        result.timings->speakerClusteringSeconds, static_cast<int>(windows), embeddingsPerWindow,
        result.segments.size(), wall * 3600.0 / seconds, wall / seconds, networks, seg,
        100 * seg / networks, fbank, 100 * fbank / networks, emb, 100 * emb / networks, plda,
        100 * plda / networks, t.embeddingPerCall * 1e3, embeddingGflops, peak,
        embeddingGflops / peak, t.embeddingPerExtraSpeaker * 1e3, peakResidentMegabytes());
    std::printf("  networks per hour with every window holding");
    for (int speakers = 1; speakers <= 3; ++speakers) {
      std::printf(
          " %d speaker%s: %.0f s%s", speakers, speakers == 1 ? "" : "s",
          seg + fbank +
              hourWindows * (t.embeddingPerCall + (speakers - 1) * t.embeddingPerExtraSpeaker +
                             speakers * t.pldaPerEmbedding),
          speakers == 3 ? "\n" : ";");
    }
    std::fflush(stdout);
  }
  return 0;
}

int measureMemory(const std::filesystem::path& folder, double hours, int threads,
                  int segmentationThreads) {
  const long beforeModels = peakResidentMegabytes();
  OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
  manager.initialize(
      loadModels(folder, threads, segmentationThreads > 0 ? segmentationThreads : threads));
  const long afterModels = peakResidentMegabytes();
  const auto source =
      std::make_shared<SyntheticSource>(static_cast<std::int64_t>(hours * 3600 * 16000));
  const auto start = Clock::now();
  const auto prepared = manager.prepare(source, 0.0, [](int done, int expected) {
    if (done % 200 == 0) {
      std::fprintf(stderr, "window %d / %d\n", done, expected);
    }
  });
  const long afterPrepare = peakResidentMegabytes();
  const auto result = manager.cluster(prepared);
  std::printf(
      "%.2f h with %d threads: %.0f s (%.3f x real time), %d windows, %d embeddings, "
      "%zu segments\npeak resident memory: %ld MB (before models %ld MB, after loading "
      "%ld MB, after prepare %ld MB)\n",
      hours, threads, since(start), since(start) / (hours * 3600),
      prepared.segmentationChunkCount(), prepared.embeddingCount(), result.segments.size(),
      peakResidentMegabytes(), beforeModels, afterModels, afterPrepare);
  return 0;
}

// Same inputs and output as the embedding network: the mask-weighted mean of the filterbank
// frames, projected to 256 values.
void writeLightEmbedding(const std::filesystem::path& folder) {
  modelruntime::ModelFolderWriter w;
  w.input("fbank_features", "fp32", {1, 998, 80});
  w.input("weights", "fp32", {1, 589});
  w.constantInts("axes", "int32", {1}, {1});
  w.constantInts("keep", "bool", {}, {0});
  w.op("reduce_mean", {{"pooled", "fp32", {1, 80}}},
       {{"x", "fbank_features"}, {"axes", "axes"}, {"keep_dims", "keep"}});
  w.op("reduce_sum", {{"share", "fp32", {1}}},
       {{"x", "weights"}, {"axes", "axes"}, {"keep_dims", "keep"}});
  w.op("mul", {{"scaled", "fp32", {1, 80}}}, {{"x", "pooled"}, {"y", "share"}});
  w.op("linear", {{"embedding", "fp32", {1, 256}}},
       {{"x", "scaled"},
        {"weight", w.constant("w", "fp16", {256, 80}, std::vector<float>(256 * 80, 0.01f))}});
  w.output("embedding");
  w.write(folder.string());
}

int run(int argc, char** argv) {
  int seconds = 120;
  int segmentationThreads = 0;
  bool lightEmbedding = false;
  double hours = 0;
  std::vector<int> threadCounts{
      1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--light-embedding") == 0) {
      lightEmbedding = true;
      continue;
    }
    if (i + 1 >= argc) {
      break;
    }
    if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::max(10, std::atoi(argv[i + 1]));
      ++i;
    } else if (std::strcmp(argv[i], "--segmentation-threads") == 0) {
      segmentationThreads = std::max(1, std::atoi(argv[i + 1]));
      ++i;
    } else if (std::strcmp(argv[i], "--hours") == 0) {
      hours = std::atof(argv[i + 1]);
      ++i;
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threadCounts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) {
        threadCounts.push_back(std::max(1, std::atoi(item.c_str())));
      }
      ++i;
    }
  }
  modelruntime::TestFolder folder;
  std::printf("writing the networks...\n");
  testing::writeRealShapeRepository(folder.path());
  if (lightEmbedding) {
    std::filesystem::remove_all(folder.path() / names::kOfflineEmbedding);
    writeLightEmbedding(folder.path() / names::kOfflineEmbedding);
  }
  return hours > 0 ? measureMemory(folder.path(), hours, threadCounts.back(), segmentationThreads)
                   : timeThreads(folder.path(), threadCounts, seconds, segmentationThreads);
}

}  // namespace
}  // namespace voxtrel

int main(int argc, char** argv) {
  return voxtrel::run(argc, argv);
}
