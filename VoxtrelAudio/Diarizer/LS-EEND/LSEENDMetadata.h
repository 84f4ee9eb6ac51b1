#pragma once
// The sizes and layout of an LS-EEND network, decoded from the JSON text of the model's "config"
// metadata entry (snake-case keys, all required). Derived sizes are member functions so that
// frame and hop arithmetic is written once. A plain value. Lengths in samples or frames as named.

#include <string>

namespace voxtrel {

struct LSEENDMetadata {
  int chunkSize = 0;                  // output frames per chunk
  float frameDurationSeconds = 0.0f;  // seconds per output frame
  int maxSpeakers = 0;                // speaker columns of the output
  int sampleRate = 0;                 // input sample rate (Hz)
  int maxNspks = 0;                   // speaker slots of the decoder state
  int hopLength = 0;                  // mel hop in samples
  int winLength = 0;                  // mel window in samples
  int nMels = 0;                      // mel bands
  int contextSize = 0;                // mel frames of context on each side
  int subsampling = 0;                // mel frames per output frame
  int convDelay = 0;                  // output frames of start-up delay
  int nUnits = 0;                     // model width
  int nHeads = 0;                     // attention heads
  int encNLayers = 0;                 // encoder layers
  int decNLayers = 0;                 // decoder layers
  int convKernelSize = 0;             // encoder convolution kernel

  // Decodes the "config" JSON text. Throws LSEENDError(initializationFailed) naming the first
  // missing or mistyped key, or the first size the engine cannot work with.
  static LSEENDMetadata decode(const std::string& json);
  // The JSON text `decode` reads (snake-case keys).
  std::string encode() const;

  // Mel frames of one model input: (chunkSize − 1) × subsampling + 2 × contextSize + 1.
  int melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  // The smallest power of two ≥ winLength.
  int nFFT() const;
  int headDim() const { return nUnits / nHeads; }
  // Audio samples of one chunk: chunkSize × subsampling × hopLength.
  int chunkSamples() const { return chunkSize * subsampling * hopLength; }

  // Throws LSEENDError(initializationFailed) naming the first unusable size.
  void validate() const;

  bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace voxtrel
