#pragma once
// The on-device recogniser's installed models and the settings that pick one. A model folder
// under the model root is named for its locale ("en-us") and holds the acoustic model folder of
// the same name, "<locale>.lm.bin" and a pronunciation dictionary ("*.dict"). Value types and
// pure functions over the file system; thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::speech {

struct SpeechModel {
  std::string localeId;  // folder name, "en-us"
  std::filesystem::path acousticModel;
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;

  bool operator==(const SpeechModel&) const = default;
};

enum class SpeechEngine { analyzer, classic };

// Read once at start-up from the environment.
struct SpeechSettings {
  // "language_REGION" as in LC_ALL, LC_MESSAGES or LANG ("en_US").
  std::string localeIdentifier = "en_US";
  std::filesystem::path modelRoot = "/usr/share/pocketsphinx/model";
  SpeechEngine engine = SpeechEngine::analyzer;

  // LC_ALL, then LC_MESSAGES, then LANG (the first one set and not empty); "C" and "POSIX" name
  // no language and keep the default. MERVANE_SPEECH_MODEL_ROOT moves the model root;
  // MERVANE_SPEECH_ENGINE=sf starts streams on the classic engine.
  static SpeechSettings fromEnvironment();
};

// "en_US.UTF-8@euro" → "en_US"; nothing for a locale that names no language ("C", "POSIX", "").
std::optional<std::string> localeFromPosixName(std::string_view name);

// Every complete model folder under `root`, sorted by locale.
std::vector<SpeechModel> installedModels(const std::filesystem::path& root);

// The model for a locale: the folder of that language and region ("en_US" → "en-us"), else the
// first folder of the same language.
std::optional<SpeechModel> modelForLocale(const std::vector<SpeechModel>& models,
                                          std::string_view localeIdentifier);

// Speech-recognition permission as the host knows it. There is no system prompt here: the
// recogniser may be used whenever one of its models is installed.
enum class SpeechAuthorization { notDetermined = 0, denied = 1, restricted = 2, authorized = 3 };

SpeechAuthorization authorizationStatus(const std::filesystem::path& modelRoot);

}  // namespace mervane::speech
