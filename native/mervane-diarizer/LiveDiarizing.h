#pragma once
// What the live session needs of an engine: feed samples, finish, read the timeline between
// feeds. One adapter drives any `Diarizer`; the Nemotron 3 adapter keeps its own timeline.

#include <memory>
#include <optional>
#include <span>

#include "CommandLine.h"
#include "VoxtrelAudio/Diarizer/DiarizerProtocol.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"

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

// Nemotron 3 has no timeline of its own: its 10 ms chunk probabilities go into one kept here.
class NemotronLiveDiarizer final : public LiveDiarizing {
 public:
  NemotronLiveDiarizer(std::shared_ptr<voxtrel::Nemotron3Models> models,
                       const voxtrel::Nemotron3Config& config, const CommandLine& commandLine);

  voxtrel::DiarizerTimeline& timeline() override { return timeline_; }
  std::optional<int> numSpeakers() const override { return numSpeakers_; }
  void feed(std::span<const float> samples) override;
  void finish() override;

 private:
  void add(const std::vector<voxtrel::Nemotron3ChunkResult>& results);

  voxtrel::Nemotron3Diarizer diarizer_;
  voxtrel::DiarizerTimeline timeline_;
  int numSpeakers_;
};

}  // namespace mervane::diarizer
