#pragma once
// Names of the model bundles inside the hub repositories, per engine family.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace voxtrel::ModelNames {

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

}  // namespace Sortformer

}  // namespace voxtrel::ModelNames
