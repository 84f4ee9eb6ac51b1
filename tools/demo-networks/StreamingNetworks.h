#pragma once
// Demonstration networks of the three streaming engines, with the input and output names,
// shapes, element types and metadata their loaders and engines read. Each turns log-mel frames
// into speaker slots by pitch bucket (VoiceFeatures.h); Sortformer and Nemotron 3 split the
// lowest bucket in two by how full the voices sound there, each row's share decided over the
// rows it is averaged with:
//  - Sortformer and Nemotron 3: an encoder frame (8 mel frames) becomes a 512-wide embedding row
//    holding its slot evidence and log power; the probabilities of every packed row (valid cache
//    rows, valid FIFO rows, then the chunk's rows) come from those rows averaged over 7
//    neighbouring rows, so cache and FIFO frames are scored like fresh ones;
//  - LS-EEND: each output frame averages the power of its own mel window; the convolution cache
//    carries the slot evidence of the previous 0.4 s, which the frame's probabilities average
//    with its own; the other state tensors pass through unchanged.

#include <filesystem>
#include <vector>

#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Config.h"
#include "VoxtrelAudio/Diarizer/Sortformer/SortformerConfig.h"
#include "VoxtrelAudio/ModelNames.h"

namespace mervane::demo {

// Pitch bounds (Hz) of the streaming slots: below 140 Hz (two slots for Sortformer and
// Nemotron 3: full, then thin voices), to 250 Hz, to 400 Hz; the other slots stay silent.
const std::vector<float>& streamingPitchBounds();

void writeSortformerNetwork(const std::filesystem::path& folder,
                            const voxtrel::SortformerConfig& config);
// The monolithic graph of `config`.
void writeNemotron3Network(const std::filesystem::path& folder,
                           const voxtrel::Nemotron3Config& config);
// The learnable silence embedding the Nemotron 3 bundle ships: 512 zeros.
void writeNemotron3SilenceEmbedding(const std::filesystem::path& file);

// LS-EEND with 16 kHz audio, 128 mel bands, 0.1 s frames (10 mel frames each, 7 frames of
// context on each side) and as many frames per chunk as the step has tenths of a second.
void writeLSEENDNetwork(const std::filesystem::path& folder,
                        voxtrel::ModelNames::LSEEND::StepSize step);

}  // namespace mervane::demo
