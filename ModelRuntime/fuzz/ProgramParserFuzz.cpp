// Fuzz target: program text, parsed and planned (constants folded at load). Any input must load
// or fail with the runtime's own error; nothing else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Plan.h"
#include "ModelRuntime/ProgramText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const modelruntime::OperatorRegistry registry = modelruntime::initOperatorRegistry();
  static modelruntime::ThreadPool pool(1);
  try {
    const modelruntime::Program program = modelruntime::parseProgram(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.mil");
    for (const modelruntime::Function& function : program.functions) {
      modelruntime::buildPlan({function, "/nonexistent", "fuzz.mil"}, registry, pool, false);
    }
  } catch (const modelruntime::ModelRuntimeError&) {
  }
  return 0;
}
