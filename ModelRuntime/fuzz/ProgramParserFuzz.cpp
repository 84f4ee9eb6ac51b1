// Fuzz target: program text. Any input must parse or fail with a load error; nothing else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/ProgramText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    modelruntime::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size),
                               "fuzz.mil");
  } catch (const modelruntime::ModelRuntimeError&) {
  }
  return 0;
}
