#pragma once
// Names of the model bundles inside the hub repositories, per engine family.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VoxtrelAudio/Repo.h"

namespace voxtrel {
struct SortformerConfig;
}  // namespace voxtrel

namespace voxtrel::ModelNames {

namespace Diarizer {

// The streaming pair: segmentation and the speaker embedding used for voiceprints.
inline constexpr std::string_view kSegmentation = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view kEmbedding = "wespeaker_v2.mlmodelc";
// The offline pipeline (variant "offline").
inline constexpr std::string_view kOfflineVariant = "offline";
inline constexpr std::string_view kOfflineSegmentation = "Segmentation.mlmodelc";
inline constexpr std::string_view kOfflineFbank = "FBank.mlmodelc";
inline constexpr std::string_view kOfflineEmbedding = "Embedding.mlmodelc";
inline constexpr std::string_view kOfflinePldaRho = "PldaRho.mlmodelc";
inline constexpr std::string_view kOfflinePldaParameters = "plda-parameters.json";

std::set<std::string> streamingModels();
std::set<std::string> offlineModels();

}  // namespace Diarizer

namespace Nemotron3 {

inline constexpr std::string_view kSilenceEmbedding = "learnable_sil_emb.bin";
inline constexpr std::string_view kPreEncodeProjection = "pre_encode_proj_t.bin";

std::set<std::string> assets();

}  // namespace Nemotron3

namespace LSEEND {

enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array kAllVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                            Variant::dihard3};
inline constexpr Variant kDefaultVariant = Variant::dihard3;

// "ami", "ch", "dih2", "dih3".
std::string_view code(Variant variant);
// "ls_eend_" + code.
std::string description(Variant variant);

// Raw values 1 to 5.
enum class StepSize { step100ms = 1, step200ms, step300ms, step400ms, step500ms };
inline constexpr StepSize kDefaultStepSize = StepSize::step100ms;

// "100ms" to "500ms".
std::string description(StepSize step);
// The step whose raw value is `rawValue`, if any.
std::optional<StepSize> stepSize(long long rawValue);

// "ls_eend_<code>_<step>", the model name without folder and extension.
std::string name(Variant variant, StepSize step);
// "<step>/ls_eend_<code>_<step>.mlmodelc", below the variant's sub path in the repository.
std::string modelPath(Variant variant, StepSize step);

}  // namespace LSEEND

namespace Sortformer {

enum class Variant {
  fastV2,
  fastV2_1,
  balancedV2,
  balancedV2_1,
  highContextV2,
  highContextV2_1,
  efficientV2_1
};
inline constexpr Variant kDefaultVariant = Variant::fastV2_1;

enum class ModelPrecision { fp16, palettized };

// Bundle name of a variant, for example "SortformerNvidiaLow_v2.1".
std::string_view name(Variant variant);
// Precision folder: "v3/fp16" or "v3/palettized".
std::string_view folder(ModelPrecision precision);
// folder + "/" + name + ".mlmodelc".
std::string bundle(Variant variant, ModelPrecision precision);
// The bundle of the configuration's variant and precision; absent without a variant.
std::optional<std::string> bundle(const SortformerConfig& config);

// Every fp16 bundle.
std::set<std::string> fp16Bundles();

}  // namespace Sortformer

// Files a repository needs for a variant: names relative to the repository's local folder,
// ".mlmodelc" entries being compiled model folders.
//  - diarizer: the offline set for variant "offline", else the streaming pair;
//  - sortformer, nemotron3Diarization: the file the variant names, else every fp16 bundle or the
//    Nemotron 3 asset pair;
//  - LS-EEND cases: the file the variant names, else every step of every variant;
//  - repositories the diarization engines do not use: the variant's file if given, else none.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace voxtrel::ModelNames
