/*
 * Emits through a ModelFolderWriter the operator sequence that converted attention layers use,
 * plus the padding masks derived from packed-sequence lengths, to build benchmark programs.
 * writeConverterAttention splits query, key and value into heads and computes scores in one of two
 * forms. It then applies the optional additive bias and mask, runs softmax and the value product,
 * and merges the heads. Every name either function makes is its prefix plus a fixed suffix, so
 * each call needs its own prefix. writeSequenceMasks produces bool and fp32 tensors shaped to
 * broadcast as AttentionForm::masked and ::additive require.
 */
#include "ModelRuntime/Testing/ConverterAttention.h"

#include <cmath>

namespace modelruntime {

namespace {

// A 1-D int32 constant whose length is the value count, used for shapes, permutations, pads and
// slice bounds.
std::string ints(ModelFolderWriter& w, const std::string& name,
                 const std::vector<std::int64_t>& values) {
  return w.constantInts(name, "int32", {static_cast<std::int64_t>(values.size())}, values);
}

}  // namespace

std::string writeConverterAttention(ModelFolderWriter& w, const std::string& p,
                                    const AttentionForm& form, const std::string& query,
                                    const std::string& key, const std::string& value,
                                    const WeightMaker& weight) {
  // dh is width / heads rounded down, and the reshapes match the input only when heads divides
  // width; width 256 over 4 heads gives dh 64.
  const std::int64_t L = form.queries, S = form.keys, H = form.heads, dh = form.width / H;
  // Swapping axes 1 and 2 is its own inverse, so the same permutation turns [1, rows, H, dh] into
  // [1, H, rows, dh] and back again at the end.
  const std::string swap = ints(w, p + "swap", {0, 2, 1, 3});
  const std::string yes = w.constantInts(p + "yes", "bool", {}, {1});
  const std::string no = w.constantInts(p + "no", "bool", {}, {0});
  const std::vector<std::int64_t> scores{1, H, L, S};
  // split only reshapes and leaves the head axis second; the relative-position path needs this
  // layout to add its [H, dh] biases before transposing.
  auto split = [&](const std::string& x, const std::string& name, std::int64_t rows) {
    w.op("reshape", {{name + "_r", "fp32", {1, rows, H, dh}}},
         {{"x", x}, {"shape", ints(w, name + "_shape", {1, rows, H, dh})}});
    return name + "_r";
  };
  auto heads = [&](const std::string& x, const std::string& name, std::int64_t rows) {
    w.op("transpose", {{name, "fp32", {1, H, rows, dh}}}, {{"x", x}, {"perm", swap}});
    return name;
  };
  auto matmul = [&](const std::string& name, const std::string& x, const std::string& y,
                    bool transposeY, std::vector<std::int64_t> shape) {
    w.op("matmul", {{name, "fp32", std::move(shape)}},
         {{"x", x}, {"y", y}, {"transpose_x", no}, {"transpose_y", transposeY ? yes : no}});
    return name;
  };
  auto binary = [&](const std::string& op, const std::string& name, const std::string& x,
                    const std::string& y) {
    w.op(op, {{name, "fp32", scores}}, {{"x", x}, {"y", y}});
    return name;
  };
  // The query stays untransposed because the two score paths transpose it at different points.
  const std::string q = split(query, p + "q", L);
  const std::string k = heads(split(key, p + "k", S), p + "k_t", S);
  const std::string v = heads(split(value, p + "v", S), p + "v_t", S);
  // The square root of dh, e.g. 8 for dh 64, computed in double and then narrowed to float.
  const auto root = static_cast<float>(std::sqrt(static_cast<double>(dh)));
  std::string s;
  if (form.relativePositions) {
    const std::int64_t P = 2 * S - 1;
    auto biased = [&](const std::string& name) {
      // Each call to weight makes a new constant, so the bias of the ac term and the bias of the
      // bd term are distinct weights.
      w.op("add", {{name, "fp32", {1, L, H, dh}}}, {{"x", q}, {"y", weight({H, dh})}});
      return heads(name, name + "_t", L);
    };
    const std::string ac = matmul(p + "ac", biased(p + "qu"), k, true, scores);
    // P = 2S - 1 relative positions, e.g. S 3 gives P 5, so bd is [1, H, L, 5] before the shift.
    const std::string bd =
        matmul(p + "bd", biased(p + "qv"), weight({1, H, P, dh}), true, {1, H, L, P});
    // The shift converters write for relative positions: pad one column, read the rows as
    // columns, drop the first, read back and keep the first S columns.
    w.op("pad", {{p + "bd_pad", "fp32", {1, H, L, P + 1}}},
         {{"x", bd}, {"pad", ints(w, p + "bd_pads", {0, 0, 0, 0, 0, 0, 1, 0})}});
    // Trace for L = S = 3 and P = 5: padding gives 3 rows of 6, which are read as 6 rows of 3.
    // Dropping the first row leaves 15 values, read back as 3 rows of 5, and the final slice keeps
    // their first 3 columns.
    w.op("reshape", {{p + "bd_rows", "fp32", {1, H, P + 1, L}}},
         {{"x", p + "bd_pad"}, {"shape", ints(w, p + "bd_rows_shape", {1, H, P + 1, L})}});
    w.op("slice_by_index", {{p + "bd_drop", "fp32", {1, H, P, L}}},
         {{"x", p + "bd_rows"},
          {"begin", ints(w, p + "bd_drop_begin", {0, 0, 1, 0})},
          {"end", ints(w, p + "bd_drop_end", {1, H, P + 1, L})}});
    w.op("reshape", {{p + "bd_back", "fp32", {1, H, L, P}}},
         {{"x", p + "bd_drop"}, {"shape", ints(w, p + "bd_back_shape", {1, H, L, P})}});
    w.op("slice_by_index", {{p + "bd_s", "fp32", scores}},
         {{"x", p + "bd_back"},
          {"begin", ints(w, p + "bd_s_begin", {0, 0, 0, 0})},
          {"end", ints(w, p + "bd_s_end", scores)}});
    s = binary("add", p + "sum", ac, p + "bd_s");
    // This path divides by √dh with real_div, while the other multiplies by its reciprocal; each
    // follows the form converters emit.
    s = binary("real_div", p + "scaled", s, w.constant(p + "root", "fp32", {}, {root}));
  } else {
    s = matmul(p + "qk", heads(q, p + "q_t", L), k, true, scores);
    s = binary("mul", p + "scaled", s, w.constant(p + "scale", "fp32", {}, {1.0f / root}));
  }
  if (!form.additive.empty()) {
    s = binary("add", p + "biased", s, form.additive);
  }
  // Filling with -10000 instead of negative infinity keeps a fully masked row finite, so its
  // softmax is uniform; the second select then sets those entries to 0.
  if (!form.masked.empty()) {
    w.op("select", {{p + "filled", "fp32", scores}},
         {{"cond", form.masked}, {"a", w.constant(p + "low", "fp32", {}, {-10000.0f})}, {"b", s}});
    s = p + "filled";
  }
  w.op("softmax", {{p + "probs", "fp32", scores}},
       {{"x", s}, {"axis", w.constantInts(p + "last", "int32", {}, {-1})}});
  s = p + "probs";
  if (!form.masked.empty()) {
    w.op("select", {{p + "zeroed", "fp32", scores}},
         {{"cond", form.masked}, {"a", w.constant(p + "zero", "fp32", {}, {0.0f})}, {"b", s}});
    s = p + "zeroed";
  }
  // Probabilities [1, H, L, S] times values [1, H, S, dh] give [1, H, L, dh]; the heads are then
  // swapped back and merged into width.
  const std::string o = matmul(p + "o", s, v, false, {1, H, L, dh});
  w.op("transpose", {{p + "o_t", "fp32", {1, L, H, dh}}}, {{"x", o}, {"perm", swap}});
  w.op("reshape", {{p + "merged", "fp32", {1, L, form.width}}},
       {{"x", p + "o_t"}, {"shape", ints(w, p + "merged_shape", {1, L, form.width})}});
  return p + "merged";
}

double converterAttentionFlops(const AttentionForm& form) {
  const double L = form.queries, S = form.keys, width = form.width;
  // Example without relative positions: L = S = 100 and width 256 give 2 · 100 · 100 · 256 · 2 =
  // 10,240,000; relative positions add a third product of the same size.
  return 2.0 * L * S * width * (form.relativePositions ? 3 : 2);
}

SequenceMasks writeSequenceMasks(ModelFolderWriter& w, const std::string& prefix,
                                 const std::vector<ValidStretch>& stretches) {
  std::vector<std::string> pieces;
  std::int64_t total = 0;
  for (std::size_t k = 0; k < stretches.size(); ++k) {
    const ValidStretch& stretch = stretches[k];
    const std::string name = prefix + "valid" + std::to_string(k);
    std::vector<std::int64_t> starts;
    // A frame is valid when its start in input positions, f · unit, is below the stretch's length.
    // Frames 4, unit 2 and length 5 give starts 0, 2, 4, 6, so the frames are valid, valid, valid,
    // invalid.
    for (std::int64_t f = 0; f < stretch.frames; ++f) {
      starts.push_back(f * stretch.unit);
    }
    w.op("less", {{name, "bool", {1, stretch.frames}}},
         {{"x", w.constantInts(name + "_starts", "int32", {1, stretch.frames}, starts)},
          {"y", stretch.length}});
    pieces.push_back(name);
    total += stretch.frames;
  }
  const std::string valid = prefix + "valid";
  // The stretches are joined in order along axis 1, so T is the sum of their frame counts.
  w.op("concat", {{valid, "bool", {1, total}}},
       {{"values", pieces},
        {"axis", w.constantInts(prefix + "frame_axis", "int32", {}, {1})},
        {"interleave", w.constantInts(prefix + "no_interleave", "bool", {}, {0})}});
  w.op("reshape", {{prefix + "valid_keys", "bool", {1, 1, 1, total}}},
       {{"x", valid}, {"shape", ints(w, prefix + "keys_shape", {1, 1, 1, total})}});
  w.op("reshape", {{prefix + "valid_queries", "bool", {1, 1, total, 1}}},
       {{"x", valid}, {"shape", ints(w, prefix + "queries_shape", {1, 1, total, 1})}});
  // Broadcasting [1, 1, T, 1] against [1, 1, 1, T] covers every query-key pair, and a pair is
  // valid only when both of its frames are.
  w.op("logical_and", {{prefix + "valid_pairs", "bool", {1, 1, total, total}}},
       {{"x", prefix + "valid_queries"}, {"y", prefix + "valid_keys"}});
  w.op("logical_not", {{prefix + "masked", "bool", {1, 1, total, total}}},
       {{"x", prefix + "valid_pairs"}});
  // Valid keys select 0 and padding keys select -10000, which gives the additive form of the key
  // mask.
  w.op("select", {{prefix + "key_bias", "fp32", {1, 1, 1, total}}},
       {{"cond", prefix + "valid_keys"},
        {"a", w.constant(prefix + "open", "fp32", {}, {0.0f})},
        {"b", w.constant(prefix + "closed", "fp32", {}, {-10000.0f})}});
  w.op("logical_not", {{prefix + "masked_keys", "bool", {1, 1, 1, total}}},
       {{"x", prefix + "valid_keys"}});
  return {prefix + "masked", prefix + "masked_keys", prefix + "key_bias"};
}

}  // namespace modelruntime
