#pragma once
// Model input arrays kept for reuse, keyed by a text naming their purpose and shape
// ("offline_segmentation_audio_32_160000"), so a long recording refills one array per shape
// instead of allocating one per batch. Not thread-safe: one pool belongs to one worker.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ModelRuntime/MultiArray.h"

namespace voxtrel {

class OfflineArrayPool {
 public:
  // The Float32 array kept under `key`, made (zero-filled) on first use. A key seen again with
  // another shape gets a new array.
  modelruntime::MultiArray& array(const std::string& key, const std::vector<std::int64_t>& shape);

 private:
  std::map<std::string, modelruntime::MultiArray> arrays_;
};

}  // namespace voxtrel
