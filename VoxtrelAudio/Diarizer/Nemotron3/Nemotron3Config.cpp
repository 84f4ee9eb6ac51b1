/*
 * Builds the diarizer configurations. `make` fills the chunk, FIFO and cache fields and leaves the
 * rest at their defaults. Nine monolithic presets and six split presets, the split ones built from
 * a table, all share a speaker cache of 264 frames and no left context. `preset` looks a key up in
 * both tables; a trailing "-int8" is stripped to find the base key, and the bundle's extension is
 * then rewritten to "_int8.mlmodelc". `presetKeys` lists the table keys, monolithic first.
 */
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"

#include <array>

namespace voxtrel {

namespace {

// Speaker-cache length used by every preset built in this file, monolithic and split alike.
constexpr int kCacheLen = 264;
constexpr std::string_view kInt8Suffix = "-int8";
constexpr std::string_view kBundleExtension = ".mlmodelc";

// Takes its arguments in a different order from `make`: left context is fixed at 0 and the cache
// length at kCacheLen. For example, low() gives chunkLen 9, right context 4, FIFO 264 and update
// period 222.
Nemotron3Config monolithic(int chunkLen, int right, int fifoLen, int period, const char* file) {
  return Nemotron3Config::make(chunkLen, 0, right, fifoLen, kCacheLen, period, file);
}

struct SplitPreset {
  std::string_view key;
  int chunkLen;
  std::string_view modelFileName;
};

// These entries differ only in chunk length and file name. The w8a8 variants are separate keys
// with their own files, not suffix forms.
constexpr std::array kSplitPresets = {
    SplitPreset{"fast32-split", 32, "Nemotron3Diarizer_s32_split.mlmodelc"},
    SplitPreset{"fast32-split-w8a8", 32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc"},
    SplitPreset{"c128-split", 128, "Nemotron3Diarizer_c128_split.mlmodelc"},
    SplitPreset{"c128-split-w8a8", 128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc"},
    SplitPreset{"c192-split", 192, "Nemotron3Diarizer_c192_split.mlmodelc"},
    SplitPreset{"c256-split", 256, "Nemotron3Diarizer_c256_split.mlmodelc"},
};

struct MonolithicPreset {
  std::string_view key;
  Nemotron3Config (*make)();
};

constexpr std::array kMonolithicPresets = {
    MonolithicPreset{"offline", &Nemotron3Config::offline},
    MonolithicPreset{"low", &Nemotron3Config::low},
    MonolithicPreset{"verylow", &Nemotron3Config::veryLow},
    MonolithicPreset{"ultra", &Nemotron3Config::ultraLow},
    MonolithicPreset{"fast", &Nemotron3Config::fast},
    MonolithicPreset{"efficient", &Nemotron3Config::efficient},
    MonolithicPreset{"fast24", &Nemotron3Config::fast24},
    MonolithicPreset{"fast32", &Nemotron3Config::fast32},
    MonolithicPreset{"fast128", &Nemotron3Config::fast128},
};

// Matches exactly and case-sensitively and returns nullopt for any unknown key. That includes keys
// still carrying "-int8", because only `preset` strips that suffix.
std::optional<Nemotron3Config> basePreset(std::string_view key) {
  for (const auto& named : kMonolithicPresets) {
    if (named.key == key) {
      return named.make();
    }
  }
  for (const auto& split : kSplitPresets) {
    if (split.key == key) {
      // Every split preset gets left context 0, right context 4, FIFO 40, cache 264, update period
      // 40 and splitGraph set.
      return Nemotron3Config::make(split.chunkLen, 0, 4, 40, kCacheLen, 40,
                                   std::string(split.modelFileName), true);
    }
  }
  return std::nullopt;
}

}  // namespace

Nemotron3Config Nemotron3Config::make(int chunkLen, int chunkLeftContext, int chunkRightContext,
                                      int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                                      std::string modelFileName, bool splitGraph) {
  Nemotron3Config config;
  config.chunkLen = chunkLen;
  config.chunkLeftContext = chunkLeftContext;
  config.chunkRightContext = chunkRightContext;
  config.fifoLen = fifoLen;
  config.spkcacheLen = spkcacheLen;
  config.spkcacheUpdatePeriod = spkcacheUpdatePeriod;
  config.modelFileName = std::move(modelFileName);
  config.splitGraph = splitGraph;
  return config;
}

Nemotron3Config Nemotron3Config::offline() {
  return monolithic(340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc");
}
Nemotron3Config Nemotron3Config::low() {
  return monolithic(9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc");
}
Nemotron3Config Nemotron3Config::veryLow() {
  return monolithic(6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc");
}
Nemotron3Config Nemotron3Config::ultraLow() {
  return monolithic(3, 1, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc");
}
Nemotron3Config Nemotron3Config::fast() {
  return monolithic(9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc");
}
Nemotron3Config Nemotron3Config::efficient() {
  return monolithic(48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc");
}
Nemotron3Config Nemotron3Config::fast24() {
  return monolithic(24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc");
}
Nemotron3Config Nemotron3Config::fast32() {
  return monolithic(32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc");
}
Nemotron3Config Nemotron3Config::fast128() {
  return monolithic(128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc");
}

// The order is the monolithic table, then the split table. No "-int8" keys are generated, although
// `preset` accepts them for either table.
std::vector<std::string_view> Nemotron3Config::presetKeys() {
  std::vector<std::string_view> keys;
  for (const auto& named : kMonolithicPresets) {
    keys.push_back(named.key);
  }
  for (const auto& split : kSplitPresets) {
    keys.push_back(split.key);
  }
  return keys;
}

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view key) {
  // For example, "c128-split-int8" looks up "c128-split", and the last ".mlmodelc" in its file
  // name becomes "_int8.mlmodelc", giving "Nemotron3Diarizer_c128_split_int8.mlmodelc". "-int8"
  // alone leaves an empty base key, which is not found.
  if (key.ends_with(kInt8Suffix)) {
    auto config = basePreset(key.substr(0, key.size() - kInt8Suffix.size()));
    if (!config) {
      return std::nullopt;
    }
    const auto at = config->modelFileName.rfind(kBundleExtension);
    // A name without the extension is returned unchanged but still counts as found.
    if (at != std::string::npos) {
      config->modelFileName.replace(at, kBundleExtension.size(), "_int8.mlmodelc");
    }
    return config;
  }
  return basePreset(key);
}

}  // namespace voxtrel
