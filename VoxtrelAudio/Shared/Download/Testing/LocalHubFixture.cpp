/*
 * Writes repository files into a "hub" folder under the fixture's scratch folder and starts a
 * LocalHub serving that folder. A file added as repository R and path P is written to hub/R/P,
 * which the hub lists and serves as that repository's file.
 */
#include "VoxtrelAudio/Shared/Download/Testing/LocalHubFixture.h"

#include "ModelRuntime/Testing/ModelFolderWriter.h"

namespace voxtrel::testing {

namespace fs = std::filesystem;

namespace {

// The first 64 bytes of every weight file form its header and stay zero, apart from the version
// byte set below.
constexpr std::size_t kWeightHeaderBytes = 64;

}  // namespace

// Any root the caller passed is replaced, so the hub always serves this fixture's own "hub"
// folder.
LocalHubFixture::LocalHubFixture(HubOptions options) {
  fs::create_directories(scratch());
  options.root = top_.path() / "hub";
  fs::create_directories(options.root);
  hub_ = std::make_unique<LocalHub>(std::move(options));
}

LocalHubFixture::~LocalHubFixture() {
  // The hub stops here, before the scratch folder and the files it serves are removed.
  hub_.reset();
}

fs::path LocalHubFixture::repositoryFolder(std::string_view repository) const {
  return top_.path() / "hub" / repository;
}

void LocalHubFixture::addFile(std::string_view repository, std::string_view path,
                              std::string_view bytes) {
  top_.write((fs::path("hub") / repository / path).string(), bytes);
}

void LocalHubFixture::addCompiledModel(std::string_view repository, std::string_view path,
                                       std::size_t weightBytes) {
  const std::string folder(path);
  addFile(repository, folder + "/coremldata.bin", modelruntime::compiledDescriptionBytes());
  // A weight file header (no blobs, version 2), then bytes that differ between models.
  std::string weights(weightBytes, '\0');
  for (std::size_t i = kWeightHeaderBytes; i < weights.size(); ++i) {
    // Filler depends on the byte index and the folder name's length. For example, at i = 64 with
    // the folder "a/m" (3 characters), (64·131 + 3) % 251 = 104. Models whose paths differ in
    // length therefore get different bytes.
    weights[i] = static_cast<char>((i * 131 + folder.size()) % 251);
  }
  // Byte 4 holds the header version. A weight file of 4 bytes or fewer stays all zero.
  if (weights.size() > 4) {
    weights[4] = 2;
  }
  addFile(repository, folder + "/weights/weight.bin", weights);
}

}  // namespace voxtrel::testing
