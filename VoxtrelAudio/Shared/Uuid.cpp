/*
 * Fills the 16 bytes with libuuid's random generator and renders them in upper-case 8-4-4-4-12
 * text.
 */
#include "VoxtrelAudio/Shared/Uuid.h"

#include <uuid/uuid.h>

namespace voxtrel {

Uuid Uuid::random() {
  Uuid id;
  uuid_generate_random(id.bytes.data());
  return id;
}

std::string Uuid::text() const {
  // 36 characters plus the terminator that uuid_unparse_upper writes.
  char buffer[37];
  uuid_unparse_upper(bytes.data(), buffer);
  return buffer;
}

}  // namespace voxtrel
