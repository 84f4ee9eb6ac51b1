#pragma once
// Reads `metadata.json`: the input/output schema, optional inputs, flexible shapes, creator
// metadata and the default function name.

#include <string>

#include "ModelRuntime/Model.h"

namespace modelruntime {

struct ModelMetadata {
  ModelDescription description;
  std::string defaultFunctionName;
  bool present = false;
};

// Missing file: `present` false. Malformed file: a load error naming it.
ModelMetadata readModelMetadata(const std::string& path);

}  // namespace modelruntime
