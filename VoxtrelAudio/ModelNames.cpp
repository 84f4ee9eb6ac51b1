#include "VoxtrelAudio/ModelNames.h"

namespace voxtrel::ModelNames {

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
  return "dih3";
}

std::string description(Variant variant) {
  return "ls_eend_" + std::string(code(variant));
}

std::string description(StepSize step) {
  return std::to_string(static_cast<int>(step) * 100) + "ms";
}

std::optional<StepSize> stepSize(long long rawValue) {
  if (rawValue < 1 || rawValue > 5) {
    return std::nullopt;
  }
  return static_cast<StepSize>(rawValue);
}

std::string name(Variant variant, StepSize step) {
  return description(variant) + "_" + description(step);
}

std::string modelPath(Variant variant, StepSize step) {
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
  return "Sortformer_v2.1";
}

std::string_view folder(ModelPrecision precision) {
  switch (precision) {
    case ModelPrecision::fp16:
      return "v3/fp16";
    case ModelPrecision::palettized:
      return "v3/palettized";
  }
  return "v3/fp16";
}

std::string bundle(Variant variant, ModelPrecision precision) {
  return std::string(folder(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

}  // namespace Sortformer

}  // namespace voxtrel::ModelNames
