#pragma once
// Compiles an `.mlpackage` (Manifest.json, Data/com.apple.CoreML/model.mlmodel, weights/) into an
// `.mlmodelc` folder this runtime loads: the protobuf program is decoded by the runtime's own
// protobuf reader and printed as program text; the weights are copied; metadata.json is written
// from the model description.

#include <string>

namespace modelruntime {

// Writes `<outputFolder>/<package name>.mlmodelc` and returns its path; throws
// ModelRuntimeError(compileFailed) naming the package and the problem.
std::string compileModelPackage(const std::string& packagePath, const std::string& outputFolder);

}  // namespace modelruntime
