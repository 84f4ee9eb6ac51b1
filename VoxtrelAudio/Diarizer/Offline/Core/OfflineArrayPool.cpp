/*
 * Hands out one pooled Float32 array per key. When the requested shape differs, the stored array
 * is replaced inside the same map entry, so a reference returned earlier for that key then refers
 * to the new array.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineArrayPool.h"

namespace voxtrel {

modelruntime::MultiArray& OfflineArrayPool::array(const std::string& key,
                                                  const std::vector<std::int64_t>& shape) {
  auto it = arrays_.find(key);
  if (it == arrays_.end() || it->second.shape() != shape) {
    it = arrays_
             .insert_or_assign(key,
                               modelruntime::MultiArray(shape, modelruntime::ElementType::Float32))
             .first;
  }
  return it->second;
}

}  // namespace voxtrel
