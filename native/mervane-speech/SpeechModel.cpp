/*
 * Reads the recogniser settings from the environment, scans a model root for complete locale
 * folders, and picks one for a locale. installedModels runs modelInFolder on each subdirectory and
 * sorts the result by locale, so the same-language fallback in modelForLocale is deterministic.
 * authorizationStatus depends only on whether that scan finds anything. File-system calls use the
 * error_code overloads, so a root that cannot be opened gives an empty list instead of throwing.
 */
#include "SpeechModel.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

namespace mervane::speech {

namespace {

namespace fs = std::filesystem;

// Casting through unsigned char keeps bytes above 127 in the range that std::tolower accepts.
std::string lowercase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// An unset variable and one set to "" both come back empty, and callers treat them the same.
std::string_view environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Sorting makes the choice independent of the unspecified directory order: "a.dict" wins over
// "cmudict-en-us.dict".
std::optional<fs::path> dictionaryIn(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> dictionaries;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // A directory named "x.dict" is skipped.
    if (entry.path().extension() == ".dict" && entry.is_regular_file(error)) {
      dictionaries.push_back(entry.path());
    }
  }
  if (dictionaries.empty()) {
    return std::nullopt;
  }
  std::sort(dictionaries.begin(), dictionaries.end());
  return dictionaries.front();
}

std::optional<SpeechModel> modelInFolder(const fs::path& folder) {
  std::error_code error;
  SpeechModel model;
  // For root/en-us this gives the acoustic folder root/en-us/en-us and the language model
  // root/en-us/en-us.lm.bin.
  model.localeId = folder.filename().string();
  model.acousticModel = folder / model.localeId;
  model.languageModel = folder / (model.localeId + ".lm.bin");
  if (!fs::is_directory(model.acousticModel, error) ||
      !fs::is_regular_file(model.languageModel, error)) {
    return std::nullopt;
  }
  auto dictionary = dictionaryIn(folder);
  if (!dictionary) {
    return std::nullopt;
  }
  model.dictionary = *dictionary;
  return model;
}

}  // namespace

SpeechSettings SpeechSettings::fromEnvironment() {
  SpeechSettings settings;
  // The first non-empty variable ends the search even when it names no language. With
  // LC_ALL=C.UTF-8 and LANG=de_DE the locale stays "en_US".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = environmentValue(name);
    if (!value.empty()) {
      if (auto locale = localeFromPosixName(value)) {
        settings.localeIdentifier = *locale;
      }
      break;
    }
  }
  if (const auto root = environmentValue("MERVANE_SPEECH_MODEL_ROOT"); !root.empty()) {
    settings.modelRoot = root;
  }
  // Only the exact value "sf" switches engines. "classic" keeps the analyzer.
  if (environmentValue("MERVANE_SPEECH_ENGINE") == "sf") {
    settings.engine = SpeechEngine::classic;
  }
  return settings;
}

std::optional<std::string> localeFromPosixName(std::string_view name) {
  // Cuts at the first '.' or '@', and npos keeps the whole name. ".UTF-8" becomes "" and gives
  // nothing.
  const auto end = name.find_first_of(".@");
  const auto locale = name.substr(0, end);
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    return std::nullopt;
  }
  return std::string(locale);
}

std::vector<SpeechModel> installedModels(const fs::path& root) {
  std::vector<SpeechModel> models;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (entry.is_directory(error)) {
      if (auto model = modelInFolder(entry.path())) {
        models.push_back(std::move(*model));
      }
    }
  }
  std::sort(models.begin(), models.end(),
            [](const SpeechModel& a, const SpeechModel& b) { return a.localeId < b.localeId; });
  return models;
}

std::optional<SpeechModel> modelForLocale(const std::vector<SpeechModel>& models,
                                          std::string_view localeIdentifier) {
  // "EN_us" becomes "en-us" with language "en". An empty identifier, or one starting with '_' or
  // '-', gives an empty language.
  std::string wanted = lowercase(localeIdentifier);
  std::replace(wanted.begin(), wanted.end(), '_', '-');
  const std::string language = wanted.substr(0, wanted.find('-'));
  if (language.empty()) {
    return std::nullopt;
  }
  const auto exact = std::find_if(models.begin(), models.end(), [&](const SpeechModel& model) {
    return lowercase(model.localeId) == wanted;
  });
  if (exact != models.end()) {
    return *exact;
  }
  // The hyphen requirement stops "e" from matching "en-us". For "fr_BE" over the sorted fr-ca and
  // fr-fr, fr-ca is found first.
  const auto sameLanguage =
      std::find_if(models.begin(), models.end(), [&](const SpeechModel& model) {
        const std::string id = lowercase(model.localeId);
        return id == language || id.starts_with(language + "-");
      });
  if (sameLanguage != models.end()) {
    return *sameLanguage;
  }
  return std::nullopt;
}

// Rescans the disk on every call.
SpeechAuthorization authorizationStatus(const fs::path& modelRoot) {
  return installedModels(modelRoot).empty() ? SpeechAuthorization::restricted
                                            : SpeechAuthorization::authorized;
}

}  // namespace mervane::speech
