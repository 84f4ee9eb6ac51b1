#pragma once
// Identity of the model repositories on the hub and of their local cache folders. A plain
// enumeration with value accessors; thread-safe (no state).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace voxtrel {

enum class Repo {
  diarizer,
  sortformer,
  nemotron3Diarization,
  lseendAmi,
  lseendCallHome,
  lseendDihard2,
  lseendDihard3,
  speechRecognition,
  voiceActivity,
  speechSynthesis,
};

inline constexpr std::array kAllRepos = {
    Repo::diarizer,        Repo::sortformer,        Repo::nemotron3Diarization,
    Repo::lseendAmi,       Repo::lseendCallHome,    Repo::lseendDihard2,
    Repo::lseendDihard3,   Repo::speechRecognition, Repo::voiceActivity,
    Repo::speechSynthesis,
};

// "VoxtrelInference/" + the repository name, plus the sub path for repositories that live in a
// folder of a shared hub repository ("VoxtrelInference/ls-eend-coreml/optimized/ami").
std::string_view rawValue(Repo repo);
// rawValue less the "VoxtrelInference/" prefix.
std::string_view name(Repo repo);
// The repository on the hub that holds the files.
std::string remotePath(Repo repo);
// Folder inside the hub repository that holds this case's files; absent for whole repositories.
std::optional<std::string> subPath(Repo repo);
// The local cache folder below the models root (name with every "-coreml" removed by default).
std::string folderName(Repo repo);
// The hub revision the cache is filled from: a pinned commit or "main".
std::string_view revision(Repo repo);

}  // namespace voxtrel
