/*
 * Parses, serialises and checks the LS-EEND model config. A table of member pointers drives both
 * decode and encode over the fifteen integer keys, and frame_duration_seconds is handled on its
 * own. decode ends with validate, so any malformed, missing or out-of-range value throws
 * initializationFailed.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDMetadata.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "VoxtrelAudio/Diarizer/LS-EEND/LSEENDError.h"

namespace voxtrel {

namespace {

using Json = nlohmann::json;

constexpr const char* kFrameDurationKey = "frame_duration_seconds";

// The integer fields and their keys, in field order.
constexpr std::array<std::pair<const char*, int LSEENDMetadata::*>, 15> kIntegerFields = {{
    {"chunk_size", &LSEENDMetadata::chunkSize},
    {"max_speakers", &LSEENDMetadata::maxSpeakers},
    {"sample_rate", &LSEENDMetadata::sampleRate},
    {"max_nspks", &LSEENDMetadata::maxNspks},
    {"hop_length", &LSEENDMetadata::hopLength},
    {"win_length", &LSEENDMetadata::winLength},
    {"n_mels", &LSEENDMetadata::nMels},
    {"context_size", &LSEENDMetadata::contextSize},
    {"subsampling", &LSEENDMetadata::subsampling},
    {"conv_delay", &LSEENDMetadata::convDelay},
    {"n_units", &LSEENDMetadata::nUnits},
    {"n_heads", &LSEENDMetadata::nHeads},
    {"enc_n_layers", &LSEENDMetadata::encNLayers},
    {"dec_n_layers", &LSEENDMetadata::decNLayers},
    {"conv_kernel_size", &LSEENDMetadata::convKernelSize},
}};

[[noreturn]] void fail(const std::string& reason) {
  throw LSEENDError::initializationFailed("Invalid `config` in model metadata: " + reason);
}

const Json& member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    fail("key \"" + std::string(key) + "\" is missing");
  }
  return *it;
}

int integerMember(const Json& object, const char* key) {
  const Json& value = member(object, key);
  // The range is checked in 64 bits before narrowing, so a value such as 3000000000 fails instead
  // of wrapping.
  if (!value.is_number_integer() || value.get<std::int64_t>() < std::numeric_limits<int>::min() ||
      value.get<std::int64_t>() > std::numeric_limits<int>::max()) {
    fail("key \"" + std::string(key) + "\" is not an integer");
  }
  return value.get<int>();
}

void requireAtLeast(int value, int minimum, const char* key) {
  if (value < minimum) {
    fail(std::string(key) + " must be at least " + std::to_string(minimum) + ", got " +
         std::to_string(value));
  }
}

}  // namespace

LSEENDMetadata LSEENDMetadata::decode(const std::string& json) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so fails here.
  const Json object = Json::parse(json, nullptr, false);
  if (!object.is_object()) {
    fail("not a JSON object");
  }
  LSEENDMetadata metadata;
  for (const auto& [key, field] : kIntegerFields) {
    metadata.*field = integerMember(object, key);
  }
  const Json& duration = member(object, kFrameDurationKey);
  if (!duration.is_number()) {
    fail("key \"" + std::string(kFrameDurationKey) + "\" is not a number");
  }
  // Any JSON number is accepted, integers included, and stored as a float.
  metadata.frameDurationSeconds = duration.get<float>();
  metadata.validate();
  return metadata;
}

std::string LSEENDMetadata::encode() const {
  Json object = Json::object();
  for (const auto& [key, field] : kIntegerFields) {
    object[key] = this->*field;
  }
  object[kFrameDurationKey] = frameDurationSeconds;
  return object.dump();
}

int LSEENDMetadata::nFFT() const {
  int size = 1;
  // nFFT is the smallest power of two not below winLength, capped at 2^30. For example, 400 gives
  // 512, and a winLength of 1 or less gives 1.
  while (size < winLength && size <= std::numeric_limits<int>::max() / 2) {
    size *= 2;
  }
  return size;
}

void LSEENDMetadata::validate() const {
  for (const auto& [key, field] : kIntegerFields) {
    // Only context_size, conv_delay and max_speakers may be zero; every other integer must be at
    // least 1.
    const bool mayBeZero = field == &LSEENDMetadata::contextSize ||
                           field == &LSEENDMetadata::convDelay ||
                           field == &LSEENDMetadata::maxSpeakers;
    requireAtLeast(this->*field, mayBeZero ? 0 : 1, key);
  }
  // The negated comparison also rejects NaN, and the isfinite check rejects infinity.
  if (!(frameDurationSeconds > 0.0f) || !std::isfinite(frameDurationSeconds)) {
    fail("frame_duration_seconds must be positive");
  }
  // nHeads is at least 1 by this point, so the modulo is defined.
  if (nUnits % nHeads != 0) {
    fail("n_units (" + std::to_string(nUnits) + ") is not a multiple of n_heads (" +
         std::to_string(nHeads) + ")");
  }
  // The queues slide by whole chunks; their context may not be negative.
  if (2 * static_cast<std::int64_t>(contextSize) + 1 < subsampling) {
    fail("2 × context_size + 1 must cover subsampling");
  }
  if (hopLength > nFFT() || winLength > nFFT()) {
    fail("hop_length and win_length must fit the FFT of the window");
  }
  // For example, chunkSize 100, subsampling 10, contextSize 7 and nMels 80 give (1000 + 15) × 80 =
  // 81200 mel values, well under the limit.
  constexpr std::int64_t kLimit = std::numeric_limits<int>::max() / 4;
  const std::int64_t melValues =
      (static_cast<std::int64_t>(chunkSize) * subsampling + 2LL * contextSize + 1) * nMels;
  const std::int64_t samples = static_cast<std::int64_t>(chunkSize) * subsampling * hopLength;
  if (melValues > kLimit || samples > kLimit) {
    fail("chunk too large");
  }
}

}  // namespace voxtrel
