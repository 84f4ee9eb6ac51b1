#pragma once
// Configuration of the streaming Sortformer diarizer: chunking in model frames (80 ms each),
// FIFO and speaker-cache capacities, cache-compression tuning, and the fixed mel parameters.
// A plain value; the presets are static functions.

#include <optional>

#include "VoxtrelAudio/ModelNames.h"

namespace voxtrel {

struct SortformerConfig {
  using Variant = ModelNames::Sortformer::Variant;
  using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

  std::optional<Variant> modelVariant;
  ModelPrecision precision = ModelPrecision::fp16;
  int numSpeakers = 4;
  int preEncoderDims = 512;
  int subsamplingFactor = 8;
  int chunkLen = 6;
  int chunkLeftContext = 1;
  int chunkRightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;
  int spkcacheUpdatePeriod = 31;
  int spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  int sampleRate = 16000;
  int melWindow = 400;
  int melStride = 160;
  int melFeatures = 128;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  int maxIndex = 99999;

  // The memberwise initialiser: fixes the model constants and normalises chunkLen (at least 1),
  // spkcacheLen (room for the silence frames of every speaker) and spkcacheUpdatePeriod.
  static SortformerConfig make(std::optional<Variant> modelVariant, ModelPrecision precision,
                               int chunkLen, int chunkLeftContext, int chunkRightContext,
                               int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                               float silenceThreshold = 0.2f, int spkcacheSilFramesPerSpk = 3,
                               float predScoreThreshold = 0.25f, float scoresBoostLatest = 0.05f,
                               float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                               float minPosScoresRate = 0.5f, bool debugMode = false);

  static SortformerConfig defaultPreset();
  static SortformerConfig fastV2();
  static SortformerConfig fastV2_1();
  static SortformerConfig balancedV2();
  static SortformerConfig balancedV2_1();
  static SortformerConfig highContextV2();
  static SortformerConfig highContextV2_1();
  static SortformerConfig efficientV2_1();
  // The preset named like the variant.
  static SortformerConfig defaultConfiguration(Variant variant);

  // Seconds per model frame (0.08).
  double frameDurationSeconds() const {
    return static_cast<double>(subsamplingFactor) * melStride / sampleRate;
  }
  int chunkMelFrames() const {
    return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
  }
  int coreFrames() const { return subsamplingFactor * chunkLen; }
  bool isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
  }

  bool operator==(const SortformerConfig&) const = default;
};

}  // namespace voxtrel
