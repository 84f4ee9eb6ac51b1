#pragma once
// Reads `metadata.json`: the input/output schema, optional inputs, flexible shapes, creator
// metadata and the default function name.

#include <map>
#include <string>

#include "ModelRuntime/Model.h"

namespace modelruntime {

struct FunctionSchema {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
};

struct ModelMetadata {
  ModelDescription description;  // creator metadata, and the schemas of the default function
  std::string defaultFunctionName;
  std::map<std::string, FunctionSchema> functions;  // schemas of each function, when listed
  bool present = false;
};

// Missing file: `present` false. Malformed file: a load error naming it.
ModelMetadata readModelMetadata(const std::string& path);

}  // namespace modelruntime
