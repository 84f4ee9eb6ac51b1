#pragma once
// Self-attention written as converters write it, for benchmark networks of the real shape: the
// scores of each head as their own matmul, scaled by real_div or mul, a relative-position term
// (its own product with per-layer position projections, then the pad, reshape and slice shift)
// added, masks from the valid lengths filled by select or added, a softmax and a second matmul.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ModelRuntime/Testing/ModelFolderWriter.h"

namespace modelruntime {

// Makes a weight constant of a shape and returns its name.
using WeightMaker = std::function<std::string(const std::vector<std::int64_t>& shape)>;

struct AttentionForm {
  std::int64_t queries = 0, keys = 0, width = 0, heads = 0;
  // Bool, true where a score is masked, broadcasting to [1, heads, queries, keys]: filled with
  // -10000 before the softmax and with 0 after it. Empty for none.
  std::string masked;
  // Float added to the scaled scores (the same broadcast). Empty for none.
  std::string additive;
  // Scores are (q + u)·kᵀ + shift((q + v)·pᵀ) divided by √(width / heads), with per-layer
  // position projections p of 2 · keys − 1 relative positions; else q·kᵀ times 1/√(width / heads).
  bool relativePositions = false;
};

// Writes the attention of `query` ([1, queries, width]) over `key` and `value` ([1, keys, width]),
// its heads merged back: returns the name of the [1, queries, width] result. Every name it makes
// starts with `prefix`.
std::string writeConverterAttention(ModelFolderWriter& w, const std::string& prefix,
                                    const AttentionForm& form, const std::string& query,
                                    const std::string& key, const std::string& value,
                                    const WeightMaker& weight);

// Multiply-adds (counted twice) of the attention's products that its result needs: scores,
// values and, with relative positions, one position product per score (the converter's
// product over all 2 · keys − 1 positions does about twice that).
double converterAttentionFlops(const AttentionForm& form);

// A stretch of a packed sequence and the int32 [1] value holding how many of its frames are
// valid, counted in `unit`s per frame (a length in input frames of a subsampled stretch).
struct ValidStretch {
  std::int64_t frames = 0;
  std::string length;
  std::int64_t unit = 1;
};

struct SequenceMasks {
  std::string masked;      // bool [1, 1, T, T]: true where the query or the key frame is padding
  std::string maskedKeys;  // bool [1, 1, 1, T]: true where the key frame is padding
  std::string keyBias;     // fp32 [1, 1, 1, T]: -10000 for padding keys, else 0
};

// The masks converters compute from the lengths of the stretches of a packed sequence.
SequenceMasks writeSequenceMasks(ModelFolderWriter& w, const std::string& prefix,
                                 const std::vector<ValidStretch>& stretches);

}  // namespace modelruntime
