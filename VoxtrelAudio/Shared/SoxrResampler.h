#pragma once
// Band-limited sample-rate conversion of mono float audio with libsoxr at its very-high-quality
// setting: whole arrays at once, or a stream fed chunk by chunk. Not thread-safe.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace voxtrel {

// The whole input at `toRateHz`; about input × toRateHz ÷ fromRateHz samples.
// Throws std::runtime_error with the resampler's message on failure.
std::vector<float> resampleMono(std::span<const float> input, double fromRateHz, double toRateHz);

class SoxrResampler {
 public:
  // Throws std::runtime_error when the rates are not usable.
  SoxrResampler(double fromRateHz, double toRateHz);
  ~SoxrResampler();
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  struct Step {
    std::size_t consumed = 0;  // input samples taken
    std::size_t produced = 0;  // output samples written
  };
  // Feeds `input` and writes what is ready to `output`; the caller feeds the rest of the input
  // (input.subspan(consumed)) in the next call. Throws std::runtime_error on failure.
  Step process(std::span<const float> input, std::span<float> output);
  // After the last input: writes the samples still held; 0 once everything is out.
  std::size_t drain(std::span<float> output);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxtrel
