#include "LiveDiarizing.h"

#include "Settings.h"

namespace mervane::diarizer {

ProtocolLiveDiarizer::ProtocolLiveDiarizer(std::unique_ptr<voxtrel::Diarizer> inner)
    : inner_(std::move(inner)) {}

void ProtocolLiveDiarizer::feed(std::span<const float> samples) {
  inner_->addAudio(samples, static_cast<double>(settings::sampleRate));
  inner_->process();
}

void ProtocolLiveDiarizer::finish() {
  try {
    inner_->finalizeSession();
  } catch (const std::exception&) {
    // The session ends either way; the final snapshot shows what the engine had.
  }
}

}  // namespace mervane::diarizer
