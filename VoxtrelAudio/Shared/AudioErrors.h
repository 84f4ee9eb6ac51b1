#pragma once
// Errors of audio input. `AudioConverterError` covers decoding and conversion in memory,
// `AudioSourceError` the disk-backed sample source. `AudioFileError` is the decoder's own failure
// to open or read a file; the in-memory decode passes it on unchanged.

#include <stdexcept>
#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace voxtrel {

// Associated values: conversionFailed (the inner error's description; none when unknown),
// sampleBufferCopyFailed (the status code).
enum class AudioConverterErrorCase {
  conversionFailed,
  sampleBufferCopyFailed,
  failedToCreateConverter,
  failedToCreateBuffer,
  sampleBufferFormatMissing,
  failedToCreateSourceFormat,
};
std::string_view caseName(AudioConverterErrorCase code);
std::string describe(AudioConverterErrorCase code, const mervane::ErrorValues& values);
using AudioConverterError = mervane::ComponentError<AudioConverterErrorCase>;

enum class AudioSourceErrorCase {
  processingFailed,  // (message)
};
std::string_view caseName(AudioSourceErrorCase code);
std::string describe(AudioSourceErrorCase code, const mervane::ErrorValues& values);
using AudioSourceError = mervane::ComponentError<AudioSourceErrorCase>;

class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace voxtrel
