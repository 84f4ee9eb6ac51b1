#pragma once
// Configuration of the Nemotron 3 diarizer: chunking in encoder frames (80 ms; outputs at 10 ms),
// FIFO and speaker-cache sizes, cache-compression tuning, and which compiled network to load.
// A plain value; presets are static functions, `preset(named)` looks them up by key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrel {

struct Nemotron3Config {
  int numSpeakers = 8;
  int preEncoderDims = 512;
  int subsamplingFactor = 8;
  int melFeatures = 128;
  int sampleRate = 16000;
  int upsampleFactor = 8;
  int chunkLen = 0;
  int chunkLeftContext = 0;
  int chunkRightContext = 0;
  int fifoLen = 0;
  int spkcacheLen = 0;
  int spkcacheUpdatePeriod = 0;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  int spkcacheSilFramesPerSpk = 1;
  int maxIndex = 99999;
  bool debugMode = false;
  std::string modelFileName;
  bool splitGraph = false;

  static Nemotron3Config make(int chunkLen, int chunkLeftContext, int chunkRightContext,
                              int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                              std::string modelFileName, bool splitGraph = false);

  static Nemotron3Config offline();
  static Nemotron3Config low();
  static Nemotron3Config veryLow();
  static Nemotron3Config ultraLow();
  static Nemotron3Config fast();
  static Nemotron3Config efficient();
  static Nemotron3Config fast24();
  static Nemotron3Config fast32();
  static Nemotron3Config fast128();

  // The configuration of an exact key ("low", "fast128", "c128-split", "fast32-int8", ...).
  static std::optional<Nemotron3Config> preset(std::string_view key);
  // Every key `preset` knows, apart from the "-int8" forms of the monolithic ones.
  static std::vector<std::string_view> presetKeys();

  int chunkEncFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
  int chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
  int packedFrames() const { return fifoLen + spkcacheLen + chunkEncFrames(); }
  std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
  static constexpr double outputFrameSeconds = 0.01;
  double chunkSeconds() const { return chunkLen * subsamplingFactor * outputFrameSeconds; }
  double latencySeconds() const {
    return (chunkLen + chunkRightContext) * subsamplingFactor * outputFrameSeconds;
  }

  bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace voxtrel
