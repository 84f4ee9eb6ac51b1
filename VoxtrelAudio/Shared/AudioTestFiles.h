#pragma once
// Test support: a private scratch folder per test and encoded audio files made in it with the
// installed ffmpeg.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/Testing/ScratchFolder.h"

namespace voxtrel::testing {

using mervane::testing::ScratchFolder;

// True when an ffmpeg program is on the PATH.
bool haveFfmpeg();

// Runs ffmpeg with `arguments` (after "-y -loglevel error"); throws std::runtime_error with its
// standard error when it fails.
void runFfmpeg(const std::vector<std::string>& arguments);

// Encodes audio described by an ffmpeg "aevalsrc" expression list ("0.5*sin(2*PI*440*t)|0")
// into `output`; `codecArguments` choose the encoder ("-c:a", "flac").
void encodeExpression(const std::filesystem::path& output, const std::string& expressions,
                      int sampleRate, double seconds,
                      const std::vector<std::string>& codecArguments);

// Writes raw little-endian floats.
void writeRawFloats(const std::filesystem::path& output, const std::vector<float>& samples);

// A 16-bit PCM WAV file with a 44-byte header and the interleaved `samples` (none by default);
// the header declares `sampleRate` whatever it is.
void writeWav(const std::filesystem::path& output, int sampleRate, int channels,
              const std::vector<std::int16_t>& samples = {});

}  // namespace voxtrel::testing
