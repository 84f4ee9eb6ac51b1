/*
 * Wraps libsoxr for mono 32-bit float audio at its very-high-quality setting. resampleMono
 * converts a whole buffer with one soxr_oneshot call. SoxrResampler keeps a soxr_t in its Impl
 * across calls: process is called repeatedly, then drain until it returns 0. Both paths check the
 * rates first and rethrow any soxr error string as std::runtime_error.
 */
#include "VoxtrelAudio/Shared/SoxrResampler.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace voxtrel {

namespace {

soxr_quality_spec_t veryHighQuality() {
  return soxr_quality_spec(SOXR_VHQ, 0);
}

soxr_io_spec_t floatMono() {
  return soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
}

void checkRates(double fromRateHz, double toRateHz) {
  // The negated comparisons also reject NaN, since NaN > 0 is false. isfinite rejects infinities.
  if (!(fromRateHz > 0) || !(toRateHz > 0) || !std::isfinite(fromRateHz) ||
      !std::isfinite(toRateHz)) {
    throw std::runtime_error("Invalid sample rates " + std::to_string(fromRateHz) + " → " +
                             std::to_string(toRateHz));
  }
}

}  // namespace

std::vector<float> resampleMono(std::span<const float> input, double fromRateHz, double toRateHz) {
  checkRates(fromRateHz, toRateHz);
  if (input.empty()) {
    return {};
  }
  // Example: 480 samples from 48000 Hz to 16000 Hz gives ceil(480·16000/48000) = 160, so the
  // buffer holds 161. The spare sample absorbs rounding, and the buffer is trimmed to what soxr
  // actually produced.
  const double expected = std::ceil(static_cast<double>(input.size()) * toRateHz / fromRateHz);
  std::vector<float> output(static_cast<std::size_t>(expected) + 1);
  const soxr_io_spec_t io = floatMono();
  const soxr_quality_spec_t quality = veryHighQuality();
  std::size_t produced = 0;
  const soxr_error_t error =
      soxr_oneshot(fromRateHz, toRateHz, 1, input.data(), input.size(), nullptr, output.data(),
                   output.size(), &produced, &io, &quality, nullptr);
  if (error != nullptr) {
    throw std::runtime_error(error);
  }
  output.resize(produced);
  return output;
}

struct SoxrResampler::Impl {
  soxr_t soxr = nullptr;
  // Because Impl owns the handle, it is also released if the constructor throws after soxr_create.
  ~Impl() { soxr_delete(soxr); }
};

SoxrResampler::SoxrResampler(double fromRateHz, double toRateHz) : impl_(std::make_unique<Impl>()) {
  checkRates(fromRateHz, toRateHz);
  const soxr_io_spec_t io = floatMono();
  const soxr_quality_spec_t quality = veryHighQuality();
  soxr_error_t error = nullptr;
  impl_->soxr = soxr_create(fromRateHz, toRateHz, 1, &error, &io, &quality, nullptr);
  // Both the error string and a null handle count as failure. Without an error string, a fixed
  // message is used.
  if (error != nullptr || impl_->soxr == nullptr) {
    throw std::runtime_error(error ? error : "resampler not created");
  }
}

SoxrResampler::~SoxrResampler() = default;

SoxrResampler::Step SoxrResampler::process(std::span<const float> input, std::span<float> output) {
  Step step;
  // A null input would mean the end of the stream; an empty chunk is not that.
  static const float noInput = 0.0f;
  const float* data = input.empty() ? &noInput : input.data();
  const soxr_error_t error = soxr_process(impl_->soxr, data, input.size(), &step.consumed,
                                          output.data(), output.size(), &step.produced);
  if (error != nullptr) {
    throw std::runtime_error(error);
  }
  return step;
}

std::size_t SoxrResampler::drain(std::span<float> output) {
  std::size_t produced = 0;
  // A null input of length zero tells soxr the stream has ended, so it flushes its buffered
  // samples into `output`. A small output needs repeated calls until 0 comes back.
  const soxr_error_t error =
      soxr_process(impl_->soxr, nullptr, 0, nullptr, output.data(), output.size(), &produced);
  if (error != nullptr) {
    throw std::runtime_error(error);
  }
  return produced;
}

}  // namespace voxtrel
