#pragma once
// Test support around the local hub: a private scratch folder (removed at the end), repository
// files written into the hub's folder, and the hub itself, started at construction and stopped at
// destruction. Not thread-safe; one test drives one fixture.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHub.h"

namespace voxtrel::testing {

class LocalHubFixture {
 public:
  explicit LocalHubFixture(HubOptions options = {});
  ~LocalHubFixture();
  LocalHubFixture(const LocalHubFixture&) = delete;
  LocalHubFixture& operator=(const LocalHubFixture&) = delete;

  LocalHub& hub() { return *hub_; }
  // A folder of the test's own, beside (not inside) the hub's folder.
  std::filesystem::path scratch() const { return top_.path() / "scratch"; }
  // The hub's copy of a repository ("VoxtrelInference/name").
  std::filesystem::path repositoryFolder(std::string_view repository) const;

  // Writes a file of a repository on the hub.
  void addFile(std::string_view repository, std::string_view path, std::string_view bytes);
  // Writes a compiled model folder (coremldata.bin and a weight file of `weightBytes` bytes).
  void addCompiledModel(std::string_view repository, std::string_view path,
                        std::size_t weightBytes = 4096);

 private:
  mervane::testing::ScratchFolder top_;
  std::unique_ptr<LocalHub> hub_;
};

}  // namespace voxtrel::testing
