/*
 * Creates each demonstration repository folder under a hub root and fills it with generated
 * networks. writeDemoRepositories resolves each repository's folder through repository(), which
 * also creates it, then hands that folder to one writer per engine. The writers only combine paths
 * and call the network writers, so each file's location comes from the voxtrel path and name
 * helpers.
 */
#include "tools/demo-networks/DemoRepositories.h"

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Repo.h"
#include "tools/demo-networks/OfflineNetworks.h"
#include "tools/demo-networks/StreamingNetworks.h"

namespace mervane::demo {

namespace fs = std::filesystem;
namespace names = voxtrel::ModelNames;

namespace {

// Batch size of the offline segmentation network; the streaming copy below is written with batch
// 1.
constexpr std::int64_t kSegmentationBatch = 32;

// Joins the hub root with the repository's remote path and creates any missing directories, so the
// writers can put files straight into it.
fs::path repository(const fs::path& hubRoot, voxtrel::Repo repo) {
  const fs::path folder = hubRoot / voxtrel::remotePath(repo);
  fs::create_directories(folder);
  return folder;
}

void writeDiarizer(const fs::path& folder) {
  writeSegmentationNetwork(folder / names::Diarizer::kOfflineSegmentation, kSegmentationBatch);
  writeFbankNetwork(folder / names::Diarizer::kOfflineFbank);
  writeEmbeddingNetwork(folder / names::Diarizer::kOfflineEmbedding);
  writePldaRhoNetwork(folder / names::Diarizer::kOfflinePldaRho);
  writePldaParameters(folder / names::Diarizer::kOfflinePldaParameters);
  // The same segmentation builder again, here with batch 1 and under the streaming name.
  writeSegmentationNetwork(folder / names::Diarizer::kSegmentation, 1);
  writeVoiceprintEmbeddingNetwork(folder / names::Diarizer::kEmbedding);
}

void writeNemotron3(const fs::path& folder) {
  for (const auto& config :
       {voxtrel::Nemotron3Config::low(), voxtrel::Nemotron3Config::fast128()}) {
    // Each configuration goes under its own hub subdirectory, using the configuration's own model
    // file name.
    writeNemotron3Network(folder / config.hubSubdirectory() / config.modelFileName, config);
  }
  writeNemotron3SilenceEmbedding(folder / names::Nemotron3::kSilenceEmbedding);
}

void writeLSEEND(const fs::path& folder) {
  const auto variant = names::LSEEND::kDefaultVariant;
  // The optional result is dereferenced without a check, so this repository must have a subpath.
  const fs::path sub = *voxtrel::subPath(voxtrel::Repo::lseendDihard3);
  // Raw values 1 through 5 are each mapped by stepSize to a step, and each step gets its own
  // network and path.
  for (long long raw = 1; raw <= 5; ++raw) {
    const auto step = *names::LSEEND::stepSize(raw);
    writeLSEENDNetwork(folder / sub / names::LSEEND::modelPath(variant, step), step);
  }
}

}  // namespace

void writeDemoRepositories(const fs::path& hubRoot) {
  writeDiarizer(repository(hubRoot, voxtrel::Repo::diarizer));
  // One configuration decides both the bundle path and the network written into it.
  const auto sortformer = voxtrel::SortformerConfig::balancedV2_1();
  writeSortformerNetwork(
      repository(hubRoot, voxtrel::Repo::sortformer) / *names::Sortformer::bundle(sortformer),
      sortformer);
  writeNemotron3(repository(hubRoot, voxtrel::Repo::nemotron3Diarization));
  writeLSEEND(repository(hubRoot, voxtrel::Repo::lseendDihard3));
}

}  // namespace mervane::demo
