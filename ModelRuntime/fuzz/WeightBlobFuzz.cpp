// Fuzz target: weight blob store. The first bytes choose the record offset, element type and
// element count; the rest is the file. Reads must succeed or fail with a load error.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/WeightFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) {
    return 0;
  }
  std::uint32_t offset = 0;
  std::uint16_t count = 0;
  std::memcpy(&offset, data, 4);
  std::memcpy(&count, data + 4, 2);
  const auto type = static_cast<modelruntime::DType>(data[6] % 22);
  std::vector<std::byte> file(size - 8);
  if (!file.empty()) {
    std::memcpy(file.data(), data + 8, file.size());
  }
  try {
    const modelruntime::WeightFile weights("fuzz.bin", std::move(file));
    weights.read(offset % 4096, type, {count});
  } catch (const modelruntime::ModelRuntimeError&) {
  }
  return 0;
}
