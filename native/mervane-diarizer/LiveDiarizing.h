#pragma once
// What the live session needs of an engine: feed samples, finish, read the timeline between
// feeds. One adapter drives any `Diarizer`; the Nemotron 3 adapter keeps its own timeline.

#include <memory>
#include <optional>
#include <span>

#include "VoxtrelAudio/Diarizer/DiarizerProtocol.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

namespace mervane::diarizer {

class LiveDiarizing {
 public:
  virtual ~LiveDiarizing() = default;
  virtual voxtrel::DiarizerTimeline& timeline() = 0;
  virtual std::optional<int> numSpeakers() const = 0;
  // 16 kHz samples; throws the engine's error.
  virtual void feed(std::span<const float> samples) = 0;
  // Ends the session; never throws.
  virtual void finish() = 0;
};

class ProtocolLiveDiarizer final : public LiveDiarizing {
 public:
  explicit ProtocolLiveDiarizer(std::unique_ptr<voxtrel::Diarizer> inner);

  voxtrel::DiarizerTimeline& timeline() override { return inner_->timeline(); }
  std::optional<int> numSpeakers() const override { return inner_->numSpeakers(); }
  void feed(std::span<const float> samples) override;
  void finish() override;

 private:
  std::unique_ptr<voxtrel::Diarizer> inner_;
};

}  // namespace mervane::diarizer
