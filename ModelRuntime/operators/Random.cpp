/*
 * Registers four sampling operators that fill a tensor with uniform, normal, Bernoulli or
 * categorical draws. At load, each parse function reads and checks the node's parameters into an
 * attributes object that also owns a Seeding. At prediction, the matching kernel sizes the output,
 * asks that Seeding for a fresh mt19937 and writes one draw per element, as Fp32 or Int32
 * according to the declared output type. The first three operators take their shape from a
 * run-time integer tensor, while random_categorical keeps x's shape with its last axis replaced by
 * size. The table at the end pairs each op name with its parser and kernel.
 */
#include "ModelRuntime/operators/Random.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>

namespace modelruntime {

namespace {

// Every run draws from a generator seeded afresh. A seed of 0 or more gives the same values on
// every prediction; a negative seed (-1 by default) a new stream each run, from a base taken from
// the system's entropy at load and a run counter (no system call while predicting).
class Seeding {
 public:
  // The entropy source is read once here, when the attributes are built at load. A non-negative
  // seed leaves base_ at 0 because generator() then never reads it.
  explicit Seeding(std::int64_t seed) : seed_(seed), base_(seed < 0 ? std::random_device{}() : 0) {}
  // Copies are deleted; the class holds an atomic counter, which cannot be copied either.
  Seeding(const Seeding&) = delete;
  Seeding& operator=(const Seeding&) = delete;

  // Returns a new engine by value, so each kernel call draws from its own stream and no engine
  // state is shared between runs. Only runs_ is shared, and fetch_add hands each call a distinct
  // run number.
  std::mt19937 generator() const {
    if (seed_ >= 0) {
      // Only the low 32 bits of the seed are used, so seeds 7 and 2^32 + 7 give the same stream.
      return std::mt19937(static_cast<std::uint32_t>(seed_));
    }
    // splitmix64 step: neighbouring run numbers give unrelated seeds.
    std::uint64_t z = base_ + 0x9E3779B97F4A7C15ull * (runs_.fetch_add(1) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Only the low 32 bits of the mixed value seed the engine.
    return std::mt19937(static_cast<std::uint32_t>(z ^ (z >> 31)));
  }

 private:
  std::int64_t seed_;
  std::uint64_t base_;
  // It is mutable so the const generator() can count runs, and atomic so parallel predictions of
  // one model each get a distinct run number.
  mutable std::atomic<std::uint64_t> runs_{0};
};

struct DrawAttributes : Attributes {
  explicit DrawAttributes(std::int64_t seed) : seeding(seed) {}
  Seeding seeding;
  double first = 0;   // low, mean or prob
  double second = 1;  // high or stddev
  // Set from the output's declared dtype at load. When false, values are written as Int32,
  // truncated toward zero.
  bool isFloat = true;
};

// Shared first step of the three shape-driven parsers. It declares the shape input, builds the
// attributes with the seed parameter (default -1, a fresh stream per run) and records the output
// type.
std::unique_ptr<DrawAttributes> parseDraw(NodeBuilder& node) {
  node.input("shape");
  auto a = std::make_unique<DrawAttributes>(node.intParam("seed", -1));
  a->isFloat = isFloatType(node.outputType(0).dtype);
  return a;
}

std::unique_ptr<Attributes> parseUniform(NodeBuilder& node) {
  auto a = parseDraw(node);
  a->first = node.floatParam("low", 0.0f);
  a->second = node.floatParam("high", 1.0f);
  // Writing the test as !(low <= high) makes a NaN bound fail too, and the finite check on the
  // difference rejects infinite bounds. Equal bounds pass, and every draw then comes out as low.
  if (!(a->first <= a->second) || !std::isfinite(a->second - a->first)) {
    node.fail("low and high must be finite with low <= high");
  }
  return a;
}

std::unique_ptr<Attributes> parseNormal(NodeBuilder& node) {
  auto a = parseDraw(node);
  a->first = node.floatParam("mean", 0.0f);
  a->second = node.floatParam("stddev", 1.0f);
  // The negated test also rejects a NaN stddev. A stddev of 0 is allowed and makes every element
  // exactly mean.
  if (!(a->second >= 0) || !std::isfinite(a->first) || !std::isfinite(a->second)) {
    node.fail("stddev must be finite and not negative, mean finite");
  }
  return a;
}

std::unique_ptr<Attributes> parseBernoulli(NodeBuilder& node) {
  auto a = parseDraw(node);
  a->first = node.floatParam("prob", 0.5f);
  // The negated range test also rejects NaN. Probabilities 0 and 1 are allowed and give all zeros
  // or all ones.
  if (!(a->first >= 0 && a->first <= 1)) {
    node.fail("prob must lie in [0, 1]");
  }
  return a;
}

// Sizes `y` by the run-time shape tensor and returns its element count.
std::int64_t sizeByShape(std::string_view op, const Tensor& shapeTensor, bool isFloat, Tensor& y) {
  // A float shape tensor, or any rank other than 1, is refused. An empty shape tensor leaves the
  // element product at 1.
  if (shapeTensor.isFloat() || shapeTensor.shape.size() != 1) {
    kernelFail(op, "shape must be a 1-D integer tensor");
  }
  Shape shape(static_cast<std::size_t>(shapeTensor.count()));
  // The product is kept in double so large dimensions cannot overflow before the cap check. For
  // example, [100000, 100000] gives 1e10, which is above the 2^31 - 1 cap and fails.
  double elements = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    shape[k] = shapeTensor.intAt(static_cast<std::int64_t>(k));
    elements *= static_cast<double>(shape[k]);
    if (shape[k] < 0) {
      kernelFail(op, "negative size in shape");
    }
  }
  if (elements > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    kernelFail(op, "shape too large");
  }
  y.resize(isFloat ? DType::Fp32 : DType::Int32, std::move(shape));
  return y.count();
}

// Writes `draw(engine)` into every element of `y`.
template <typename Draw>
void fillWith(Tensor& y, std::int64_t count, std::mt19937& engine, Draw draw) {
  for (std::int64_t k = 0; k < count; ++k) {
    // The draw happens before the dtype branch, so the engine advances once per element either
    // way. Int outputs truncate toward zero: 2.7 becomes 2 and -1.5 becomes -1.
    const double v = draw(engine);
    if (y.isFloat()) {
      y.f[k] = static_cast<float>(v);
    } else {
      y.i[k] = static_cast<std::int32_t>(v);
    }
  }
}

void uniformKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const DrawAttributes&>(attributes);
  Tensor& y = *out[0];
  const std::int64_t count = sizeByShape("random_uniform", *in[0], a.isFloat, y);
  // The engine is requested only after sizing succeeds, so a shape failure consumes no run number.
  std::mt19937 engine = a.seeding.generator();
  std::uniform_real_distribution<double> distribution(a.first, a.second);
  // Rounding to float may reach `high`, which the interval leaves out.
  const auto below = a.first < a.second
                         ? std::nextafter(static_cast<float>(a.second), static_cast<float>(a.first))
                         : static_cast<float>(a.first);
  fillWith(y, count, engine, [&](std::mt19937& e) {
    // Rounding to float comes before the clamp, so the clamp compares the value that is actually
    // stored.
    return std::min(static_cast<double>(static_cast<float>(distribution(e))),
                    static_cast<double>(below));
  });
}

void normalKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const DrawAttributes&>(attributes);
  Tensor& y = *out[0];
  const std::int64_t count = sizeByShape("random_normal", *in[0], a.isFloat, y);
  std::mt19937 engine = a.seeding.generator();
  std::normal_distribution<double> distribution(0.0, 1.0);
  // Each standard-normal draw is scaled by stddev and shifted by mean.
  fillWith(y, count, engine, [&](std::mt19937& e) { return a.first + a.second * distribution(e); });
}

void bernoulliKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext&) {
  const auto& a = static_cast<const DrawAttributes&>(attributes);
  Tensor& y = *out[0];
  const std::int64_t count = sizeByShape("random_bernoulli", *in[0], a.isFloat, y);
  std::mt19937 engine = a.seeding.generator();
  std::bernoulli_distribution distribution(a.first);
  // Each true/false draw is stored as 1 or 0.
  fillWith(y, count, engine, [&](std::mt19937& e) { return distribution(e) ? 1.0 : 0.0; });
}

// random_categorical(x [..., K]) → [..., size]: `size` class indices per row drawn with
// probabilities softmax(x) for "logits" or x / sum(x) for "probs" (which need not sum to 1).
struct CategoricalAttributes : Attributes {
  // The seed defaults to -1 in the parser, as for the other three operators.
  explicit CategoricalAttributes(std::int64_t seed) : seeding(seed) {}
  Seeding seeding;
  std::int64_t size = 1;
  bool logits = true;
  bool isFloat = true;
};

std::unique_ptr<Attributes> parseCategorical(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<CategoricalAttributes>(node.intParam("seed", -1));
  // The number of draws per row, which becomes the output's last dimension.
  a->size = node.intParam("size", 1);
  if (a->size < 1) {
    node.fail("size must be positive");
  }
  const std::string mode = node.stringParam("mode", "logits");
  if (mode != "logits" && mode != "probs") {
    node.fail("unsupported mode '" + mode + "' (logits or probs)");
  }
  // Only the two modes checked above can reach this point, so false means probs.
  a->logits = mode == "logits";
  a->isFloat = isFloatType(node.outputType(0).dtype);
  return a;
}

void categoricalKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                       ExecContext& context) {
  const auto& a = static_cast<const CategoricalAttributes&>(attributes);
  const Tensor& x = *in[0];
  // x needs at least one axis and K of 1 or more along the last axis. If another axis is 0, rows
  // is 0 and the output is empty.
  if (!x.isFloat() || x.shape.empty() || x.shape.back() < 1) {
    kernelFail("random_categorical", "x must be a floating-point [..., K] tensor with K above 0");
  }
  const std::int64_t classes = x.shape.back();
  const std::int64_t rows = x.count() / classes;
  Tensor& y = *out[0];
  Shape shape = x.shape;
  shape.back() = a.size;
  y.resize(a.isFloat ? DType::Fp32 : DType::Int32, std::move(shape));
  // Cumulative weights of the row being drawn from.
  context.scratch.resize(static_cast<std::size_t>(classes));
  float* cumulative = context.scratch.data();
  std::mt19937 engine = a.seeding.generator();
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x.f.data() + r * classes;
    // Subtracting the row maximum keeps exp from overflowing: logits [1000, 1001] become weights
    // [e^-1, 1]. A row of all -infinity logits gives NaN weights and fails below. In probs mode
    // the peak is 0 and the raw values serve as weights.
    const float peak = a.logits ? *std::max_element(row, row + classes) : 0.0f;
    double total = 0;
    for (std::int64_t k = 0; k < classes; ++k) {
      const double weight = a.logits ? std::exp(static_cast<double>(row[k]) - peak) : row[k];
      // !(weight >= 0) catches NaN as well as negative weights.
      if (!(weight >= 0)) {
        kernelFail("random_categorical",
                   "row " + std::to_string(r) + " holds a negative or undefined probability");
      }
      total += weight;
      // Running sums are stored as float. Sampling below uses the float last entry rather than the
      // double total, so every draw falls within the stored table.
      cumulative[k] = static_cast<float>(total);
    }
    if (!(total > 0 && std::isfinite(total))) {
      kernelFail("random_categorical", "row " + std::to_string(r) + " has no finite positive mass");
    }
    const float mass = cumulative[classes - 1];
    std::uniform_real_distribution<float> distribution(0.0f, mass);
    for (std::int64_t s = 0; s < a.size; ++s) {
      // The first class whose cumulative weight exceeds the draw; never a class of weight 0.
      const float u = std::min(distribution(engine), std::nextafter(mass, 0.0f));
      const std::int64_t picked =
          std::upper_bound(cumulative, cumulative + classes, u) - cumulative;
      // The output is row-major, with size draws per row.
      const std::int64_t o = r * a.size + s;
      if (a.isFloat) {
        y.f[o] = static_cast<float>(picked);
      } else {
        y.i[o] = static_cast<std::int32_t>(picked);
      }
    }
  }
}

// Each entry pairs an op name, as models refer to it, with the load-time parser and the kernel
// that reads that parser's attributes.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"random_uniform", parseUniform, uniformKernel},
    {"random_normal", parseNormal, normalKernel},
    {"random_bernoulli", parseBernoulli, bernoulliKernel},
    {"random_categorical", parseCategorical, categoricalKernel},
});

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const OperatorEntry> randomOperators() {
  return kTable;
}

}  // namespace modelruntime
