/*
 * Maps each `Repo` case to its hub identity and its local cache folder. `rawValue` holds the one
 * text per case, and `name`, `remotePath` and `subPath` are cut from it. A new case therefore
 * needs a `rawValue` of the form organisation + repository, optionally + '/' + sub path. The four
 * ls-eend cases share one hub repository and differ only in the folder inside it.
 */
#include "VoxtrelAudio/Repo.h"

namespace voxtrel {

namespace {

constexpr std::string_view kOrganisation = "VoxtrelInference/";
constexpr std::string_view kLseendRepository = "VoxtrelInference/ls-eend-coreml";

// Removes every occurrence of the suffix, not just a trailing one. For example,
// "speech-recognition-coreml" becomes "speech-recognition".
std::string withoutCoremlSuffixes(std::string_view text) {
  constexpr std::string_view suffix = "-coreml";
  std::string result(text);
  // After an erase, the search resumes at the erase position rather than past it, because the
  // following text has shifted into that position.
  for (auto at = result.find(suffix); at != std::string::npos; at = result.find(suffix, at)) {
    result.erase(at, suffix.size());
  }
  return result;
}

}  // namespace

std::string_view rawValue(Repo repo) {
  switch (repo) {
    case Repo::diarizer:
      return "VoxtrelInference/speaker-diarization-coreml";
    case Repo::sortformer:
      return "VoxtrelInference/diar-streaming-sortformer-coreml";
    case Repo::nemotron3Diarization:
      return "VoxtrelInference/nemotron-3-diarization-coreml";
    case Repo::lseendAmi:
      return "VoxtrelInference/ls-eend-coreml/optimized/ami";
    case Repo::lseendCallHome:
      return "VoxtrelInference/ls-eend-coreml/optimized/ch";
    case Repo::lseendDihard2:
      return "VoxtrelInference/ls-eend-coreml/optimized/dih2";
    case Repo::lseendDihard3:
      return "VoxtrelInference/ls-eend-coreml/optimized/dih3";
    case Repo::speechRecognition:
      return "VoxtrelInference/speech-recognition-coreml";
    case Repo::voiceActivity:
      return "VoxtrelInference/voice-activity-coreml";
    case Repo::speechSynthesis:
      return "VoxtrelInference/speech-synthesis-coreml";
  }
  // Reached only for values outside the enumeration.
  return "";
}

std::string_view name(Repo repo) {
  // Relies on every `rawValue` starting with the organisation prefix. For example,
  // "VoxtrelInference/ls-eend-coreml/optimized/ami" gives "ls-eend-coreml/optimized/ami".
  return rawValue(repo).substr(kOrganisation.size());
}

std::string remotePath(Repo repo) {
  switch (repo) {
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
      return std::string(kLseendRepository);
    default:
      return std::string(rawValue(repo));
  }
}

std::optional<std::string> subPath(Repo repo) {
  switch (repo) {
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
      // The +1 skips the '/' after the shared repository, so lseendAmi gives "optimized/ami".
      return std::string(rawValue(repo).substr(kLseendRepository.size() + 1));
    default:
      return std::nullopt;
  }
}

std::string folderName(Repo repo) {
  switch (repo) {
    // These cases are named explicitly because the default rule would give
    // "diar-streaming-sortformer" and "ls-eend/optimized/ami".
    case Repo::sortformer:
      return "sortformer";
    case Repo::lseendAmi:
      return "ls-eend/ami";
    case Repo::lseendCallHome:
      return "ls-eend/ch";
    case Repo::lseendDihard2:
      return "ls-eend/dih2";
    case Repo::lseendDihard3:
      return "ls-eend/dih3";
    default:
      return withoutCoremlSuffixes(name(repo));
  }
}

std::string_view revision(Repo repo) {
  // Only the diarizer is pinned to a fixed commit text. Every other case follows "main".
  return repo == Repo::diarizer ? "df2625ac79a7ac6b65ad868fee6d80f320da4232" : "main";
}

}  // namespace voxtrel
