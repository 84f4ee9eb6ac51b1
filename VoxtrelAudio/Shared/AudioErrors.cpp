/*
 * Maps each audio error case to its own enumerator spelling and to a readable message built from
 * the associated values. The `caseName` overloads return fixed names. The `describe` overloads
 * read positional values through `mervane::textAt`, and cases that carry no values ignore them.
 * Both return an empty result when the switch gets a value outside the listed enumerators.
 */
#include "VoxtrelAudio/Shared/AudioErrors.h"

#include <variant>

namespace voxtrel {

std::string_view caseName(AudioConverterErrorCase code) {
  switch (code) {
    case AudioConverterErrorCase::conversionFailed:
      return "conversionFailed";
    case AudioConverterErrorCase::sampleBufferCopyFailed:
      return "sampleBufferCopyFailed";
    case AudioConverterErrorCase::failedToCreateConverter:
      return "failedToCreateConverter";
    case AudioConverterErrorCase::failedToCreateBuffer:
      return "failedToCreateBuffer";
    case AudioConverterErrorCase::sampleBufferFormatMissing:
      return "sampleBufferFormatMissing";
    case AudioConverterErrorCase::failedToCreateSourceFormat:
      return "failedToCreateSourceFormat";
  }
  // Reached only for a value that matches no enumerator, such as one cast from an integer.
  return {};
}

std::string describe(AudioConverterErrorCase code, const mervane::ErrorValues& values) {
  switch (code) {
    case AudioConverterErrorCase::conversionFailed: {
      const std::string inner = mervane::textAt(values, 0);
      // A missing or blank first value becomes "Unknown error".
      return "Audio conversion failed: " + (inner.empty() ? std::string("Unknown error") : inner);
    }
    case AudioConverterErrorCase::sampleBufferCopyFailed: {
      std::string status;
      if (!values.empty()) {
        // The status may arrive as an integer or as text. An int64 is printed in decimal and
        // anything else goes through `textAt`. With no values the message reads "(status: )".
        const auto* number = std::get_if<std::int64_t>(&values[0].value);
        status = number ? std::to_string(*number) : mervane::textAt(values, 0);
      }
      return "Failed to copy samples from CMSampleBuffer (status: " + status + ")";
    }
    case AudioConverterErrorCase::failedToCreateConverter:
      return "Failed to create audio converter";
    case AudioConverterErrorCase::failedToCreateBuffer:
      return "Failed to create conversion buffer";
    case AudioConverterErrorCase::sampleBufferFormatMissing:
      return "Sample buffer is missing a valid audio format description.";
    case AudioConverterErrorCase::failedToCreateSourceFormat:
      return "Failed to create a source audio format description for CMSampleBuffer.";
  }
  return {};
}

std::string_view caseName(AudioSourceErrorCase code) {
  switch (code) {
    case AudioSourceErrorCase::processingFailed:
      return "processingFailed";
  }
  return {};
}

std::string describe(AudioSourceErrorCase code, const mervane::ErrorValues& values) {
  switch (code) {
    case AudioSourceErrorCase::processingFailed:
      return "Processing failed: " + mervane::textAt(values, 0);
  }
  return {};
}

}  // namespace voxtrel
