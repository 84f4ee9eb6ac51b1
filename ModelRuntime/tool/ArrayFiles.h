#pragma once
// Array files of the command-line tool: NumPy `.npy` (little-endian float32, float16 or int32,
// C order) and raw little-endian arrays whose shape and type come from elsewhere.

#include <string>

#include "ModelRuntime/MultiArray.h"

namespace modelruntime {

// Reads a `.npy` file; throws ModelRuntimeError(invalidInput) naming the file on bad content.
MultiArray readNpy(const std::string& path);
// Reads `count(shape)` raw little-endian elements of `type`; the file size must match exactly.
MultiArray readRaw(const std::string& path, const std::vector<std::int64_t>& shape,
                   ElementType type);
void writeNpy(const std::string& path, const MultiArray& array);
void writeRaw(const std::string& path, const MultiArray& array);

}  // namespace modelruntime
