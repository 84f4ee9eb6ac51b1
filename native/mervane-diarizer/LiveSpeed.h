#pragma once
// How fast the live Nemotron 3 engine runs on this machine, as a real-time factor: seconds of
// work per second of audio (above 1 the engine falls behind). `measureRealTimeFactor` times a
// few model steps of a loaded bundle on silence; `LiveSpeedRecords` keeps such measurements in a
// small JSON file beside the models ("live-speed.json"), keyed by preset, thread count and CPU
// identity, so that a live start can trust a measurement made at warm-up and a cache copied from
// another machine is measured afresh.
//
// File: {"measurements":[{"preset":"low","threads":2,"cpu":"...","realTimeFactor":2.4}, ...]}.
// A missing or malformed file reads as empty. Not thread-safe; one owner.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LiveMachine.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

namespace voxtrel {
class Nemotron3Models;
}

namespace mervane::diarizer {

struct LiveSpeedMeasurement {
  std::string preset;
  int threads = 0;
  std::string cpu;
  double realTimeFactor = 0;

  bool operator==(const LiveSpeedMeasurement&) const = default;
};

class LiveSpeedRecords {
 public:
  static constexpr const char* kFileName = "live-speed.json";

  // The records of `folder / kFileName`.
  explicit LiveSpeedRecords(std::filesystem::path folder);

  std::optional<double> find(const std::string& preset, const LiveMachine& machine) const;
  // Replaces the measurement of the same key and rewrites the file (atomically); a failure to
  // write is ignored, the measurement then lives only for this run.
  void record(const std::string& preset, const LiveMachine& machine, double realTimeFactor);

  const std::vector<LiveSpeedMeasurement>& measurements() const { return measurements_; }

 private:
  std::filesystem::path file_;
  std::vector<LiveSpeedMeasurement> measurements_;
};

// Real-time factor of `config` on `models`: one untimed step, then timed steps on silence until
// at least two steps and one second of work (at most eight steps). Throws the engine's errors.
double measureRealTimeFactor(const voxtrel::Nemotron3Config& config,
                             std::shared_ptr<voxtrel::Nemotron3Models> models);

}  // namespace mervane::diarizer
