/*
 * Builds the relative file names each model repository needs, from fixed names in the header and
 * enum-to-string switches. getRequiredModelNames returns, per repository, either the single file
 * the caller's variant names or a default set. The Sortformer default lists every variant at fp16,
 * and the LS-EEND default lists every variant at every step from 1 to 5.
 */
#include "VoxtrelAudio/ModelNames.h"

#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"

namespace voxtrel::ModelNames {

namespace Diarizer {

std::set<std::string> streamingModels() {
  return {std::string(kSegmentation), std::string(kEmbedding)};
}

std::set<std::string> offlineModels() {
  return {std::string(kOfflineSegmentation), std::string(kOfflineFbank),
          std::string(kOfflineEmbedding), std::string(kOfflinePldaRho),
          std::string(kOfflinePldaParameters)};
}

}  // namespace Diarizer

namespace Nemotron3 {

std::set<std::string> assets() {
  return {std::string(kSilenceEmbedding), std::string(kPreEncodeProjection)};
}

}  // namespace Nemotron3

namespace LSEEND {

std::string_view code(Variant variant) {
  switch (variant) {
    case Variant::ami:
      return "ami";
    case Variant::callhome:
      return "ch";
    case Variant::dihard2:
      return "dih2";
    case Variant::dihard3:
      return "dih3";
  }
  // Reached only for a value that matches no case; it returns the code of kDefaultVariant,
  // dihard3.
  return "dih3";
}

std::string description(Variant variant) {
  return "ls_eend_" + std::string(code(variant));
}

std::string description(StepSize step) {
  // The raw value times 100: step300ms, raw value 3, gives "300ms".
  return std::to_string(static_cast<int>(step) * 100) + "ms";
}

std::optional<StepSize> stepSize(long long rawValue) {
  // Only 1 to 5 map to enumerators; 0 and 6 give nullopt.
  if (rawValue < 1 || rawValue > 5) {
    return std::nullopt;
  }
  return static_cast<StepSize>(rawValue);
}

std::string name(Variant variant, StepSize step) {
  return description(variant) + "_" + description(step);
}

std::string modelPath(Variant variant, StepSize step) {
  // For example, dihard2 at step 5 gives "500ms/ls_eend_dih2_500ms.mlmodelc".
  return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

}  // namespace LSEEND

namespace Sortformer {

std::string_view name(Variant variant) {
  switch (variant) {
    case Variant::fastV2:
      return "Sortformer_v2";
    case Variant::fastV2_1:
      return "Sortformer_v2.1";
    case Variant::balancedV2:
      return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1:
      return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2:
      return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1:
      return "SortformerNvidiaHigh_v2.1";
    case Variant::efficientV2_1:
      return "SortformerEfficient_v2.1";
  }
  // The fallback for a value matching no case is the name of fastV2_1, which is kDefaultVariant.
  return "Sortformer_v2.1";
}

std::string_view folder(ModelPrecision precision) {
  switch (precision) {
    case ModelPrecision::fp16:
      return "v3/fp16";
    case ModelPrecision::palettized:
      return "v3/palettized";
  }
  // The fallback for a value matching no case is the fp16 folder.
  return "v3/fp16";
}

std::string bundle(Variant variant, ModelPrecision precision) {
  return std::string(folder(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

std::optional<std::string> bundle(const SortformerConfig& config) {
  // Without a variant there is no bundle name, whatever the precision.
  if (!config.modelVariant) {
    return std::nullopt;
  }
  return bundle(*config.modelVariant, config.precision);
}

std::set<std::string> fp16Bundles() {
  std::set<std::string> bundles;
  // The seven enumerators are written out here because the enum cannot be iterated, so the set has
  // seven bundles.
  for (auto variant :
       {Variant::fastV2, Variant::fastV2_1, Variant::balancedV2, Variant::balancedV2_1,
        Variant::highContextV2, Variant::highContextV2_1, Variant::efficientV2_1}) {
    bundles.insert(bundle(variant, ModelPrecision::fp16));
  }
  return bundles;
}

}  // namespace Sortformer

namespace {

std::set<std::string> everyLseendModel() {
  std::set<std::string> paths;
  for (auto variant : LSEEND::kAllVariants) {
    for (long long step = 1; step <= 5; ++step) {
      // stepSize returns a value for each of 1 to 5, so the dereference always has one; 4 variants
      // × 5 steps give 20 distinct paths.
      paths.insert(LSEEND::modelPath(variant, *LSEEND::stepSize(step)));
    }
  }
  return paths;
}

}  // namespace

std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (repo) {
    case Repo::diarizer:
      // Any variant other than "offline", including none, selects the streaming pair.
      return variant == Diarizer::kOfflineVariant ? Diarizer::offlineModels()
                                                  : Diarizer::streamingModels();
    case Repo::sortformer:
      // A given variant is returned as the only name, without checking it against the known
      // bundles.
      return variant ? std::set<std::string>{*variant} : Sortformer::fp16Bundles();
    case Repo::nemotron3Diarization:
      return variant ? std::set<std::string>{*variant} : Nemotron3::assets();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
      // All four LS-EEND repositories share one default: every variant at every step.
      return variant ? std::set<std::string>{*variant} : everyLseendModel();
    case Repo::speechRecognition:
    case Repo::voiceActivity:
    case Repo::speechSynthesis:
      // Without a variant these repositories return an empty set.
      return variant ? std::set<std::string>{*variant} : std::set<std::string>{};
  }
  // Reached only for a repo value that matches no case.
  return {};
}

}  // namespace voxtrel::ModelNames
