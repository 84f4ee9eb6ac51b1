/*
 * Builds `SortformerConfig` values. `make` copies its tuning arguments into a default-constructed
 * config and clamps three sizes. A file-local helper fills in the arguments shared by every
 * preset, and each named preset supplies only its variant's chunk length, right context, FIFO
 * length and update period. `defaultConfiguration` maps a variant to its preset, and
 * `defaultPreset` is the `fastV2_1` preset. Model constants such as `numSpeakers` and the mel
 * parameters keep their member defaults, and `make` reads `numSpeakers` from them.
 */
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"

#include <algorithm>

namespace voxtrel {

SortformerConfig SortformerConfig::make(std::optional<Variant> modelVariant,
                                        ModelPrecision precision, int chunkLen,
                                        int chunkLeftContext, int chunkRightContext, int fifoLen,
                                        int spkcacheLen, int spkcacheUpdatePeriod,
                                        float silenceThreshold, int spkcacheSilFramesPerSpk,
                                        float predScoreThreshold, float scoresBoostLatest,
                                        float strongBoostRate, float weakBoostRate,
                                        float minPosScoresRate, bool debugMode) {
  SortformerConfig config;
  config.modelVariant = modelVariant;
  config.precision = precision;
  // `chunkLen` is clamped first because the update-period clamp below uses the clamped value, not
  // the argument.
  config.chunkLen = std::max(chunkLen, 1);
  config.chunkLeftContext = chunkLeftContext;
  config.chunkRightContext = chunkRightContext;
  config.fifoLen = fifoLen;
  config.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
  // The cache must hold `spkcacheSilFramesPerSpk + 1` frames for every speaker. With 3 and 4
  // speakers the floor is 16, so the presets' 188 passes unchanged while a request for 5 becomes
  // 16.
  config.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * config.numSpeakers);
  // Clamps the period into [chunkLen, fifoLen + chunkLen]. The max is applied last, so chunkLen
  // wins if the bounds cross. Example: fifoLen 40, chunkLen 6, period 31 gives min(46, 31) = 31,
  // then max(31, 6) = 31. For the high-context presets, min(380, 340) = 340.
  config.spkcacheUpdatePeriod =
      std::max(std::min(fifoLen + config.chunkLen, spkcacheUpdatePeriod), config.chunkLen);
  config.silenceThreshold = silenceThreshold;
  config.predScoreThreshold = predScoreThreshold;
  config.scoresBoostLatest = scoresBoostLatest;
  config.strongBoostRate = strongBoostRate;
  config.weakBoostRate = weakBoostRate;
  config.minPosScoresRate = minPosScoresRate;
  config.debugMode = debugMode;
  return config;
}

namespace {

// Every preset uses fp16, left context 1 and a speaker cache of 188. The remaining tuning values
// take `make`'s defaults.
SortformerConfig preset(SortformerConfig::Variant variant, int chunkLen, int right, int fifoLen,
                        int period) {
  return SortformerConfig::make(variant, SortformerConfig::ModelPrecision::fp16, chunkLen, 1, right,
                                fifoLen, 188, period);
}

}  // namespace

SortformerConfig SortformerConfig::defaultPreset() {
  return fastV2_1();
}
SortformerConfig SortformerConfig::fastV2() {
  return preset(Variant::fastV2, 6, 7, 40, 31);
}
SortformerConfig SortformerConfig::fastV2_1() {
  return preset(Variant::fastV2_1, 6, 7, 40, 31);
}
SortformerConfig SortformerConfig::balancedV2() {
  return preset(Variant::balancedV2, 6, 7, 188, 144);
}
SortformerConfig SortformerConfig::balancedV2_1() {
  return preset(Variant::balancedV2_1, 6, 7, 188, 144);
}
SortformerConfig SortformerConfig::highContextV2() {
  return preset(Variant::highContextV2, 340, 40, 40, 340);
}
SortformerConfig SortformerConfig::highContextV2_1() {
  return preset(Variant::highContextV2_1, 340, 40, 40, 340);
}
SortformerConfig SortformerConfig::efficientV2_1() {
  return preset(Variant::efficientV2_1, 25, 7, 40, 31);
}

// Each enumerator has its own case. The return after the switch is reached only for a value that
// matches no case.
SortformerConfig SortformerConfig::defaultConfiguration(Variant variant) {
  switch (variant) {
    case Variant::fastV2:
      return fastV2();
    case Variant::fastV2_1:
      return fastV2_1();
    case Variant::balancedV2:
      return balancedV2();
    case Variant::balancedV2_1:
      return balancedV2_1();
    case Variant::highContextV2:
      return highContextV2();
    case Variant::highContextV2_1:
      return highContextV2_1();
    case Variant::efficientV2_1:
      return efficientV2_1();
  }
  return defaultPreset();
}

}  // namespace voxtrel
