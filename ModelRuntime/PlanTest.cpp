// Buffer sharing of the plan: random programs of elementwise operations and conds whose blocks
// read the enclosing values, where values share buffers once their last reader has run, give
// the results of evaluating every statement into a value of its own. Constants only read at load
// are not kept. Activations, scales and residual adds after a linear, the products and softmax
// of attention (with the scales, masks and added terms converters write), the head splits around
// it, and gated linear units fuse into one step only where that cannot change a result. A
// prediction keeps the results of steps that read only inputs unchanged since the previous one.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Plan.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/PlannedSteps.h"
#include "ModelRuntime/Testing/SteadyState.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/Testing/TestValues.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {
namespace {

constexpr std::int64_t kWidth = 4;
using Values = std::vector<std::vector<float>>;

// An operator and the indices of the values it reads (into `names`).
struct Operation {
  std::string op;
  std::vector<std::size_t> args;
};

// A statement: one operation, or a cond choosing between two by the sign of the `flag` input.
struct Statement {
  Operation then;
  std::optional<Operation> otherwise;
};

struct RandomProgram {
  ModelFolderWriter writer;
  std::vector<Statement> statements;
  std::vector<std::string> names;
  std::vector<std::size_t> outputs;
  std::size_t inputCount = 0;
};

const std::vector<std::string> kBinary{"add", "sub", "maximum", "minimum"};

// A random operation on recent values (so that lifetimes are short and buffers are reused
// often), written as `name`.
Operation writeOperation(RandomProgram& p, std::mt19937& random, const std::string& name) {
  auto pick = [&] {
    const std::size_t span = std::min<std::size_t>(p.names.size(), 6);
    return p.names.size() - 1 - random() % span;
  };
  if (random() % 4 == 0) {
    const std::size_t x = pick();
    p.writer.op("relu", {{name, "fp32", {kWidth}}}, {{"x", p.names[x]}});
    return {"relu", {x}};
  }
  const std::string& op = kBinary[random() % kBinary.size()];
  const std::size_t x = pick();
  const std::size_t y = pick();
  p.writer.op(op, {{name, "fp32", {kWidth}}}, {{"x", p.names[x]}, {"y", p.names[y]}});
  return {op, {x, y}};
}

RandomProgram makeProgram(std::mt19937& random, std::size_t inputCount, std::size_t opCount) {
  RandomProgram p;
  p.inputCount = inputCount;
  for (std::size_t k = 0; k < inputCount; ++k) {
    p.names.push_back("in" + std::to_string(k));
    p.writer.input(p.names.back(), "fp32", {kWidth});
  }
  p.writer.input("flag", "int32", {1});
  p.writer.constantInts("zero", "int32", {1}, {0});
  p.writer.op("greater", {{"positive", "bool", {1}}}, {{"x", "flag"}, {"y", "zero"}});
  for (std::size_t k = 0; k < opCount; ++k) {
    const std::string name = "v" + std::to_string(k);
    if (random() % 5 == 0) {
      // Both blocks read values of the enclosing program.
      p.writer.beginBlock();
      Operation then = writeOperation(p, random, name + "_then");
      p.writer.endBlock({name + "_then"});
      p.writer.beginBlock();
      Operation otherwise = writeOperation(p, random, name + "_else");
      p.writer.endBlock({name + "_else"});
      p.writer.control("cond", {{name, "fp32", {kWidth}}}, {{"pred", "positive"}});
      p.statements.push_back({then, otherwise});
    } else {
      p.statements.push_back({writeOperation(p, random, name), std::nullopt});
    }
    p.names.push_back(name);
  }
  for (std::size_t k = 0; k < p.names.size(); ++k) {
    if (random() % 5 == 0 || k + 1 == p.names.size()) {
      p.writer.output(p.names[k]);
      p.outputs.push_back(k);
    }
  }
  return p;
}

// Every statement evaluated into a value of its own.
Values evaluate(const RandomProgram& p, const Values& inputs, int flag) {
  Values values = inputs;
  for (const Statement& statement : p.statements) {
    const Operation& taken =
        statement.otherwise && flag <= 0 ? *statement.otherwise : statement.then;
    std::vector<float> result(kWidth);
    for (std::int64_t i = 0; i < kWidth; ++i) {
      const float x = values[taken.args[0]][i];
      const float y = taken.args.size() > 1 ? values[taken.args[1]][i] : 0.0f;
      const std::string& op = taken.op;
      result[i] = op == "relu"      ? std::max(x, 0.0f)
                  : op == "add"     ? x + y
                  : op == "sub"     ? x - y
                  : op == "maximum" ? std::max(x, y)
                                    : std::min(x, y);
    }
    values.push_back(result);
  }
  return values;
}

void fillRandomly(std::vector<float>& x, std::mt19937& random) {
  std::uniform_int_distribution<int> value(-8, 8);
  std::generate(x.begin(), x.end(), [&] { return static_cast<float>(value(random)); });
}

// Predicts with `inputs` and `flag` and compares every output with evaluating afresh.
void expectFreshResults(const RandomProgram& p, Model& model, const Values& inputs, int flag,
                        const std::string& where) {
  NamedArrays arrays;
  for (std::size_t k = 0; k < p.inputCount; ++k) {
    arrays[p.names[k]] = MultiArray::fromFloats({kWidth}, inputs[k]);
  }
  MultiArray flagArray({1}, ElementType::Int32);
  flagArray.assignInts(std::vector<std::int32_t>{flag});
  arrays["flag"] = flagArray;
  const Values expected = evaluate(p, inputs, flag);
  const NamedArrays outputs = model.predict(arrays);
  for (std::size_t k : p.outputs) {
    EXPECT_EQ(outputs.at(p.names[k]).toFloats(), expected[k])
        << where << ", value " << p.names[k] << "\n"
        << p.writer.programText();
  }
}

// Runs `body(program, model, round)` on 12 random programs of 3 inputs and 40 statements.
template <typename Body>
void forRandomPrograms(std::mt19937& random, Body&& body) {
  for (int round = 0; round < 12; ++round) {
    RandomProgram p = makeProgram(random, 3, 40);
    TestFolder folder;
    p.writer.write(folder.file("random.mlmodelc"));
    auto model = Model::load(folder.file("random.mlmodelc"));
    body(p, *model, round);
  }
}

TEST(PlanTest, SharedBuffersNeverLoseAValueStillToBeRead) {
  std::mt19937 random(20261217);
  forRandomPrograms(random, [&](const RandomProgram& p, Model& model, int round) {
    // Two predictions with different inputs, the first taking the then blocks and the second the
    // else blocks: the second runs on buffers the first has filled.
    for (int run = 0; run < 2; ++run) {
      Values inputs(p.inputCount, std::vector<float>(kWidth));
      for (std::vector<float>& x : inputs) {
        fillRandomly(x, random);
      }
      expectFreshResults(p, model, inputs, run == 0 ? 1 : -1,
                         "round " + std::to_string(round) + ", run " + std::to_string(run));
    }
  });
}

// Writes the network to `path` and reads its program back.
Program writtenProgram(const ModelFolderWriter& w, const std::string& path) {
  w.write(path);
  std::ifstream file(path + "/model.mil");
  return parseProgram(std::string(std::istreambuf_iterator<char>(file), {}), "model.mil");
}

// Successive predictions change a random choice of the inputs (sometimes none): steps that read
// only unchanged inputs keep their results, which must stay what evaluating afresh gives however
// the buffers are shared.
TEST(PlanTest, PredictionsWithSomeInputsUnchangedGiveFreshResults) {
  std::mt19937 random(20261218);
  forRandomPrograms(random, [&](const RandomProgram& p, Model& model, int round) {
    Values inputs(p.inputCount, std::vector<float>(kWidth, 1.0f));
    int flag = 1;
    for (int run = 0; run < 8; ++run) {
      for (std::vector<float>& x : inputs) {
        if (random() % 2 == 0) {
          fillRandomly(x, random);
        }
      }
      flag = random() % 3 == 0 ? -flag : flag;
      expectFreshResults(p, model, inputs, flag,
                         "round " + std::to_string(round) + ", run " + std::to_string(run));
    }
  });
}

// out = (relu(x) + relu(x)) · w: with x unchanged only the product runs again; a changed x, or
// a value of equal magnitude but other sign, runs all three.
TEST(PlanTest, StepsReadingOnlyUnchangedInputsAreNotRunAgain) {
  ModelFolderWriter w;
  w.input("x", "fp32", {2});
  w.input("w", "fp32", {2});
  w.op("relu", {{"a", "fp32", {2}}}, {{"x", "x"}});
  w.op("add", {{"b", "fp32", {2}}}, {{"x", "a"}, {"y", "a"}});
  w.op("mul", {{"out", "fp32", {2}}}, {{"x", "b"}, {"y", "w"}});
  w.output("out");
  TestFolder folder;
  const std::string path = folder.file("two.mlmodelc");
  const Program program = writtenProgram(w, path);
  const OperatorRegistry registry = initOperatorRegistry();
  ThreadPool pool(1);
  const Plan plan =
      buildPlan({program.functions.at(0), path, "model.mil"}, registry, pool, false, false);
  Executor executor(plan, pool, false, false);
  auto input = [&](const std::string& name) -> Tensor& {
    const auto it = std::find_if(plan.inputs.begin(), plan.inputs.end(),
                                 [&](const PlannedInput& i) { return i.name == name; });
    return executor.inputBuffer(it->value);
  };
  const struct {
    std::vector<float> x, w;
    std::int64_t stepsRun;
    std::vector<float> out;
  } runs[] = {
      {{1, 2}, {1, 1}, 3, {2, 4}},     {{1, 2}, {3, -1}, 1, {6, -4}},
      {{1, 2}, {3, -1}, 1, {6, -4}},   {{3, 2}, {3, -1}, 3, {18, -4}},
      {{3, -0.0f}, {1, 1}, 3, {6, 0}}, {{3, 0.0f}, {1, 1}, 3, {6, 0}},
  };
  for (const auto& run : runs) {
    input("x").resize(DType::Fp32, Shape{2});
    input("x").f = run.x;
    input("w").resize(DType::Fp32, Shape{2});
    input("w").f = run.w;
    executor.run();
    EXPECT_EQ(executor.stepsRun(), run.stepsRun) << run.x[0] << " " << run.w[0];
    EXPECT_EQ(executor.value(plan.outputs.at(0).second).f, run.out);
  }
}

// `only` feeds a linear alone, which in bf16 runs keeps its own rounded copy; `shared` feeds a
// linear and an add of a program input as well, so the plan keeps it.
TEST(PlanTest, ConstantsReadOnlyAtLoadAreNotKept) {
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
  w.input("x", "fp32", {2, 4});
  w.input("z", "fp32", {4, 4});
  const auto only = randomValues(3 * 4, 1);
  const auto shared = randomValues(4 * 4, 2);
  w.constant("only", "fp32", {3, 4}, only);
  w.constant("shared", "fp32", {4, 4}, shared);
  w.op("linear", {{"a", "fp32", {2, 3}}}, {{"x", "x"}, {"weight", "only"}});
  w.op("linear", {{"b", "fp32", {2, 4}}}, {{"x", "x"}, {"weight", "shared"}});
  w.op("add", {{"c", "fp32", {4, 4}}}, {{"x", "shared"}, {"y", "z"}});
  w.output("a");
  w.output("b");
  w.output("c");
  TestFolder folder;
  const std::string path = folder.file("net.mlmodelc");
  const Program program = writtenProgram(w, path);
  const OperatorRegistry registry = initOperatorRegistry();
  ThreadPool pool(1);
  for (ProductPrecision precision : {ProductPrecision::fp32, ProductPrecision::bf16}) {
    const Plan plan = buildPlan({program.functions.at(0), path, "model.mil"}, registry, pool, false,
                                false, precision);
    auto kept = [&](const std::string& name) {
      for (const PlannedValue& value : plan.values) {
        if (value.name == name) {
          return value.constant != nullptr;
        }
      }
      ADD_FAILURE() << "no value " << name;
      return false;
    };
    // Packed or rounded once at load, a weight only the product reads needs no fp32 copy.
    EXPECT_EQ(kept("only"), precision == ProductPrecision::fp32 && !cpuHasPackedProducts());
    EXPECT_TRUE(kept("shared"));
  }
  const auto x = randomValues(8, 3);
  const auto z = randomValues(16, 4);
  const auto outputs = runPlan(
      path, {{"x", MultiArray::fromFloats({2, 4}, x)}, {"z", MultiArray::fromFloats({4, 4}, z)}},
      ProductPrecision::bf16);
  std::vector<double> a(6, 0.0);
  std::vector<double> sum;
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t o = 0; o < 3; ++o) {
      for (std::size_t k = 0; k < 4; ++k) {
        a[r * 3 + o] += static_cast<double>(x[r * 4 + k]) * only[o * 4 + k];
      }
    }
  }
  for (std::size_t k = 0; k < shared.size(); ++k) {
    sum.push_back(static_cast<double>(shared[k]) + z[k]);
  }
  expectClose(outputs.at("a"), a, 2e-2);
  expectClose(outputs.at("c"), sum, 1e-7);
}

// Writes the network to `path` and returns the operator of each step its fp32 plan keeps.
std::vector<std::string> plannedSteps(const ModelFolderWriter& w, const std::string& path) {
  w.write(path);
  return modelruntime::plannedSteps(path);
}

// The network at `path` with fp32 products on two threads, in the fast or the reference kernels.
std::unique_ptr<Model> loadFp32(const std::string& path, bool reference) {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  configuration.threadCount = 2;
  configuration.referenceKernels = reference;
  return Model::load(path, configuration);
}

// `s` is the only reader of its linear's result, so the linear applies the silu itself; the
// relu of `h2` and of `h3` stay steps of their own, `h2` being an output too and `h3` also read
// by an add. `h4` takes its mul by a scalar and the add of `h2`, computed before it; `h5` keeps
// its add of `late`, computed after it, and `h6` its add of `wide`, which the sum broadcasts to.
// Every result matches the loops, in the fast kernels and the reference ones.
TEST(PlanTest, StepsFuseIntoTheLinearOnlyWhenNothingElseReadsTheProduct) {
  constexpr std::int64_t kRows = 7, kIn = 9, kOut = 20, kLinears = 6;
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
  w.input("x", "fp32", {kRows, kIn});
  w.input("wide", "fp32", {2, kRows, kOut});
  w.constant("half", "fp32", {}, {0.5f});
  std::vector<std::vector<float>> weights, biases;
  for (int k = 0; k < kLinears; ++k) {
    const std::string n = std::to_string(k + 1);
    weights.push_back(randomValues(kOut * kIn, 10 + k));
    biases.push_back(randomValues(kOut, 20 + k));
    w.constant("w" + n, "fp32", {kOut, kIn}, weights.back());
    w.constant("b" + n, "fp32", {kOut}, biases.back());
    w.op("linear", {{"h" + n, "fp32", {kRows, kOut}}},
         {{"x", "x"}, {"weight", "w" + n}, {"bias", "b" + n}});
  }
  const std::vector<std::int64_t> shape{kRows, kOut};
  w.op("silu", {{"s", "fp32", shape}}, {{"x", "h1"}});
  w.op("relu", {{"r2", "fp32", shape}}, {{"x", "h2"}});
  w.op("relu", {{"r3", "fp32", shape}}, {{"x", "h3"}});
  w.op("add", {{"a3", "fp32", shape}}, {{"x", "h3"}, {"y", "r3"}});
  w.op("mul", {{"m4", "fp32", shape}}, {{"x", "h4"}, {"y", "half"}});
  w.op("add", {{"a4", "fp32", shape}}, {{"x", "m4"}, {"y", "h2"}});
  w.op("relu", {{"late", "fp32", shape}}, {{"x", "h2"}});
  w.op("add", {{"a5", "fp32", shape}}, {{"x", "late"}, {"y", "h5"}});
  w.op("add", {{"a6", "fp32", {2, kRows, kOut}}}, {{"x", "h6"}, {"y", "wide"}});
  for (const char* name : {"s", "r2", "h2", "a3", "a4", "a5", "a6"}) {
    w.output(name);
  }
  TestFolder folder;
  const std::string path = folder.file("net.mlmodelc");
  const std::vector<std::string> steps = plannedSteps(w, path);
  std::vector<std::string> expectedSteps(kLinears, "linear");
  const auto rest = cpuHasPackedProducts()
                        ? std::vector<std::string>{"relu", "relu", "add", "relu", "add", "add"}
                        : std::vector<std::string>{"silu", "relu", "relu", "add", "mul",
                                                   "add",  "relu", "add",  "add"};
  expectedSteps.insert(expectedSteps.end(), rest.begin(), rest.end());
  EXPECT_EQ(steps, expectedSteps);

  const auto x = randomValues(kRows * kIn, 3);
  std::vector<std::vector<double>> h(kLinears);
  for (std::size_t k = 0; k < kLinears; ++k) {
    for (std::int64_t r = 0; r < kRows; ++r) {
      for (std::int64_t o = 0; o < kOut; ++o) {
        double sum = biases[k][o];
        for (std::int64_t i = 0; i < kIn; ++i) {
          sum += static_cast<double>(x[r * kIn + i]) * weights[k][o * kIn + i];
        }
        h[k].push_back(sum);
      }
    }
  }
  std::map<std::string, std::vector<double>> expected;
  for (std::size_t k = 0; k < h[0].size(); ++k) {
    expected["s"].push_back(h[0][k] / (1 + std::exp(-h[0][k])));
    expected["r2"].push_back(std::max(h[1][k], 0.0));
    expected["h2"].push_back(h[1][k]);
    expected["a3"].push_back(h[2][k] + std::max(h[2][k], 0.0));
    expected["a4"].push_back(0.5 * h[3][k] + h[1][k]);
    expected["a5"].push_back(std::max(h[1][k], 0.0) + h[4][k]);
  }
  const auto wide = randomValues(2 * kRows * kOut, 4);
  for (std::size_t k = 0; k < wide.size(); ++k) {
    expected["a6"].push_back(h[5][k % h[5].size()] + wide[k]);
  }
  for (bool reference : {false, true}) {
    auto model = loadFp32(path, reference);
    const auto outputs = model->predict({{"x", MultiArray::fromFloats({kRows, kIn}, x)},
                                         {"wide", MultiArray::fromFloats({2, kRows, kOut}, wide)}});
    for (const auto& [name, values] : expected) {
      expectClose(outputs.at(name).toFloats(), values, 1e-5,
                  name + (reference ? " reference" : " fast"));
    }
  }
}

struct AttentionShape {
  std::int64_t heads, queries, keys, columns, valueColumns;
  bool interleaved;  // rows hold every head's columns in turn, instead of heads one after another
};

// softmax(scale · q·kᵀ)·v of every head and query row, in double, laid out as the inputs are.
std::vector<double> expectedAttention(const AttentionShape& a, const std::vector<float>& q,
                                      const std::vector<float>& k, const std::vector<float>& v,
                                      double scale) {
  auto at = [&](std::int64_t head, std::int64_t row, std::int64_t rows, std::int64_t column,
                std::int64_t columns) {
    return static_cast<std::size_t>(
        (a.interleaved ? row * a.heads + head : head * rows + row) * columns + column);
  };
  std::vector<double> out(static_cast<std::size_t>(a.heads * a.queries * a.valueColumns));
  for (std::int64_t h = 0; h < a.heads; ++h) {
    for (std::int64_t l = 0; l < a.queries; ++l) {
      std::vector<double> score(static_cast<std::size_t>(a.keys));
      double top = -std::numeric_limits<double>::infinity();
      for (std::int64_t s = 0; s < a.keys; ++s) {
        double dot = 0;
        for (std::int64_t e = 0; e < a.columns; ++e) {
          dot += static_cast<double>(q[at(h, l, a.queries, e, a.columns)]) *
                 k[at(h, s, a.keys, e, a.columns)];
        }
        score[s] = dot * scale;
        top = std::max(top, score[s]);
      }
      double sum = 0;
      for (double& value : score) {
        sum += (value = std::exp(value - top));
      }
      for (std::int64_t e = 0; e < a.valueColumns; ++e) {
        double acc = 0;
        for (std::int64_t s = 0; s < a.keys; ++s) {
          acc += score[s] / sum * v[at(h, s, a.keys, e, a.valueColumns)];
        }
        out[at(h, l, a.queries, e, a.valueColumns)] = acc;
      }
    }
  }
  return out;
}

// matmul(q, kᵀ) → scale → softmax → matmul(·, v) becomes one attention step: scaled (`o`), with
// the scalar first (`p`), and unscaled (`u`); not where the scores are also read elsewhere
// (`s2` is an output). Each result matches the loops, in the fast kernels and the reference ones.
TEST(PlanTest, MatmulScaleSoftmaxMatmulBecomesOneAttentionStep) {
  constexpr std::int64_t kHeads = 2, kQueries = 37, kKeys = 23, kColumns = 20, kValueColumns = 18;
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
  w.input("q", "fp32", {1, kHeads, kQueries, kColumns});
  w.input("k", "fp32", {1, kHeads, kKeys, kColumns});
  w.input("v", "fp32", {1, kHeads, kKeys, kValueColumns});
  w.constantInts("last", "int32", {}, {-1});
  w.constantInts("yes", "bool", {}, {1});
  w.constantInts("no", "bool", {}, {0});
  w.constant("scale", "fp32", {}, {0.3f});
  const std::vector<std::int64_t> scores{1, kHeads, kQueries, kKeys};
  const std::vector<std::int64_t> result{1, kHeads, kQueries, kValueColumns};
  // Chain `n`: scores `n`s, scaled by `scale` unless `scaleBy` is empty, with the scalar first or
  // second.
  auto chain = [&](const std::string& n, const std::string& scaleBy, bool scalarFirst) {
    w.op("matmul", {{n + "s", "fp32", scores}},
         {{"x", "q"}, {"y", "k"}, {"transpose_x", "no"}, {"transpose_y", "yes"}});
    std::string scaled = n + "s";
    if (!scaleBy.empty()) {
      scaled = n + "s2";
      w.op("mul", {{scaled, "fp32", scores}},
           {{"x", scalarFirst ? scaleBy : n + "s"}, {"y", scalarFirst ? n + "s" : scaleBy}});
    }
    w.op("softmax", {{n + "p", "fp32", scores}}, {{"x", scaled}, {"axis", "last"}});
    w.op("matmul", {{n, "fp32", result}},
         {{"x", n + "p"}, {"y", "v"}, {"transpose_x", "no"}, {"transpose_y", "no"}});
  };
  chain("o", "scale", false);
  chain("p", "scale", true);
  chain("u", "", false);
  chain("t", "scale", false);
  for (const char* name : {"o", "p", "u", "t", "ts2"}) {
    w.output(name);
  }
  TestFolder folder;
  const std::string path = folder.file("net.mlmodelc");
  const std::vector<std::string> steps = plannedSteps(w, path);
  const std::string attention = "scaled_dot_product_attention";
  EXPECT_EQ(steps, (std::vector<std::string>{attention, attention, attention, "matmul", "mul",
                                             "softmax", "matmul"}));

  const auto q = randomValues(kHeads * kQueries * kColumns, 1);
  const auto k = randomValues(kHeads * kKeys * kColumns, 2);
  const auto v = randomValues(kHeads * kKeys * kValueColumns, 3);
  const AttentionShape shape{kHeads, kQueries, kKeys, kColumns, kValueColumns, false};
  const auto scaled = expectedAttention(shape, q, k, v, 0.3f);
  for (bool reference : {false, true}) {
    auto model = loadFp32(path, reference);
    const auto outputs =
        model->predict({{"q", MultiArray::fromFloats({1, kHeads, kQueries, kColumns}, q)},
                        {"k", MultiArray::fromFloats({1, kHeads, kKeys, kColumns}, k)},
                        {"v", MultiArray::fromFloats({1, kHeads, kKeys, kValueColumns}, v)}});
    const std::string label = reference ? " reference" : " fast";
    expectClose(outputs.at("o").toFloats(), scaled, 1e-5, "o" + label);
    expectClose(outputs.at("p").toFloats(), scaled, 1e-5, "p" + label);
    expectClose(outputs.at("u").toFloats(), expectedAttention(shape, q, k, v, 1), 1e-5,
                "u" + label);
    expectClose(outputs.at("t").toFloats(), scaled, 1e-5, "t" + label);
  }
}

// Heads split off the last axis by reshape and transpose before attention, and merged back
// after it, are read and written where they lie (`o`); not where a split is also read elsewhere
// (`u`, whose key split is an output too). Both match the loops, in the fast kernels and the
// reference ones.
TEST(PlanTest, AttentionReadsAndWritesHeadsWhereTheyLie) {
  constexpr std::int64_t kHeads = 3, kQueries = 31, kKeys = 17, kColumns = 8, kValueColumns = 5;
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
  w.constantInts("swap", "int32", {4}, {0, 2, 1, 3});
  w.input("q", "fp32", {1, kQueries, kHeads * kColumns});
  w.input("k", "fp32", {1, kKeys, kHeads * kColumns});
  w.input("v", "fp32", {1, kKeys, kHeads * kValueColumns});
  w.constantInts("merged", "int32", {3}, {1, kQueries, kHeads * kValueColumns});
  // `input` (rows × heads · columns) split into heads as `name`.
  auto split = [&](const std::string& input, const std::string& name, std::int64_t rows,
                   std::int64_t columns) {
    w.constantInts(name + "_shape", "int32", {4}, {1, rows, kHeads, columns});
    w.op("reshape", {{name + "_r", "fp32", {1, rows, kHeads, columns}}},
         {{"x", input}, {"shape", name + "_shape"}});
    w.op("transpose", {{name, "fp32", {1, kHeads, rows, columns}}},
         {{"x", name + "_r"}, {"perm", "swap"}});
  };
  for (const std::string n : {"o", "u"}) {
    split("q", n + "q", kQueries, kColumns);
    split("k", n + "k", kKeys, kColumns);
    split("v", n + "v", kKeys, kValueColumns);
    w.op("scaled_dot_product_attention", {{n + "_a", "fp32", {1, kHeads, kQueries, kValueColumns}}},
         {{"query", n + "q"}, {"key", n + "k"}, {"value", n + "v"}});
    w.op("transpose", {{n + "_t", "fp32", {1, kQueries, kHeads, kValueColumns}}},
         {{"x", n + "_a"}, {"perm", "swap"}});
    w.op("reshape", {{n, "fp32", {1, kQueries, kHeads * kValueColumns}}},
         {{"x", n + "_t"}, {"shape", "merged"}});
    w.output(n);
  }
  w.output("uk");
  TestFolder folder;
  const std::string path = folder.file("net.mlmodelc");
  const std::vector<std::string> steps = plannedSteps(w, path);
  const std::string attention = "scaled_dot_product_attention";
  std::vector<std::string> expectedSteps{attention};
  for (int k = 0; k < 3; ++k) {
    expectedSteps.insert(expectedSteps.end(), {"reshape", "transpose"});
  }
  expectedSteps.insert(expectedSteps.end(), {attention, "transpose", "reshape"});
  EXPECT_EQ(steps, expectedSteps);

  const auto q = randomValues(kQueries * kHeads * kColumns, 1);
  const auto k = randomValues(kKeys * kHeads * kColumns, 2);
  const auto v = randomValues(kKeys * kHeads * kValueColumns, 3);
  const auto expected = expectedAttention({kHeads, kQueries, kKeys, kColumns, kValueColumns, true},
                                          q, k, v, 1 / std::sqrt(static_cast<double>(kColumns)));
  for (bool reference : {false, true}) {
    auto model = loadFp32(path, reference);
    const auto outputs =
        model->predict({{"q", MultiArray::fromFloats({1, kQueries, kHeads * kColumns}, q)},
                        {"k", MultiArray::fromFloats({1, kKeys, kHeads * kColumns}, k)},
                        {"v", MultiArray::fromFloats({1, kKeys, kHeads * kValueColumns}, v)}});
    const std::string label = reference ? " reference" : " fast";
    expectClose(outputs.at("o").toFloats(), expected, 1e-5, "o" + label);
    expectClose(outputs.at("u").toFloats(), expected, 1e-5, "u" + label);
  }
}

// The score steps converters write between matmul(q, kᵀ) and the softmax, and after it.
enum class ScoreForm {
  divided,   // real_div by a constant
  additive,  // mul by a constant (scalar first), add of a float mask (mask first)
  filled,    // real_div, select of -10000 where masked; after the softmax, 0 where masked
  kept,      // mul, select keeping the scores where valid, -inf elsewhere
  relative,  // a relative-position term (its own product) added, real_div, fills as `filled`
  shifted,   // as `relative`, the term shifted by pad, reshape and slice from positions
};

// Each converter form of attention becomes one attention step (`f…`) that reads and writes the
// heads where they lie, even where the query heads carry an added bias; its result equals the
// same program unfused (`u…`, whose raw products are outputs too), in the fast kernels and the
// reference ones, on random values and masks with fully masked rows (NaN where the softmax
// meets only -inf, as the unfused program gives).
TEST(PlanTest, ConverterAttentionFormsBecomeOneAttentionStep) {
  constexpr std::int64_t kHeads = 2, kQueries = 37, kKeys = 41, kColumns = 8, kValueColumns = 6;
  constexpr std::int64_t kFullyMaskedRows = 5, kPositions = kQueries + kKeys + 1;
  const std::vector<std::int64_t> scores{1, kHeads, kQueries, kKeys};
  const std::vector<std::int64_t> masks{1, 1, kQueries, kKeys};
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
  w.input("q", "fp32", {1, kQueries, kHeads * kColumns});
  w.input("k", "fp32", {1, kKeys, kHeads * kColumns});
  w.input("v", "fp32", {1, kKeys, kHeads * kValueColumns});
  w.input("pos", "fp32", {1, kHeads, kKeys, kColumns});
  w.input("rel", "fp32", {1, kHeads, kPositions, kColumns});
  w.input("bias", "fp32", masks);  // 0 or -10000
  w.input("m", "fp32", masks);     // 1 where masked
  w.constantInts("last", "int32", {}, {-1});
  w.constantInts("yes", "bool", {}, {1});
  w.constantInts("no", "bool", {}, {0});
  w.constantInts("swap", "int32", {4}, {0, 2, 1, 3});
  w.constantInts("merged", "int32", {3}, {1, kQueries, kHeads * kValueColumns});
  w.constant("root", "fp32", {}, {std::sqrt(static_cast<float>(kColumns))});
  w.constant("scale", "fp32", {}, {0.3f});
  w.constant("zero", "fp32", {}, {0.0f});
  w.constant("low", "fp32", {}, {-10000.0f});
  w.constant("never", "fp32", {}, {-std::numeric_limits<float>::infinity()});
  w.constant("bias_u", "fp32", {kHeads, kColumns}, randomValues(kHeads * kColumns, 9));
  w.constant("bias_v", "fp32", {kHeads, kColumns}, randomValues(kHeads * kColumns, 10));
  w.constant("half", "fp32", {}, {0.5f});
  w.op("greater", {{"masked", "bool", masks}}, {{"x", "m"}, {"y", "half"}});
  w.op("less", {{"valid", "bool", masks}}, {{"x", "m"}, {"y", "half"}});
  // `input` (rows × heads · columns) split into heads as `name`, with `bias` added to the split.
  auto split = [&](const std::string& input, const std::string& name, std::int64_t rows,
                   std::int64_t columns, const std::string& bias = "") {
    w.constantInts(name + "_shape", "int32", {4}, {1, rows, kHeads, columns});
    std::string heads = name + "_r";
    w.op("reshape", {{heads, "fp32", {1, rows, kHeads, columns}}},
         {{"x", input}, {"shape", name + "_shape"}});
    if (!bias.empty()) {
      w.op("add", {{name + "_b", "fp32", {1, rows, kHeads, columns}}}, {{"x", heads}, {"y", bias}});
      heads = name + "_b";
    }
    w.op("transpose", {{name, "fp32", {1, kHeads, rows, columns}}},
         {{"x", heads}, {"perm", "swap"}});
  };
  // One score step: `op` of the scores `x` and `y` (the scores are whichever is `at`).
  auto step = [&](std::string& at, const std::string& op, const std::string& next,
                  std::vector<ModelFolderWriter::Arg> args) {
    w.op(op, {{next, "fp32", scores}}, args);
    at = next;
  };
  // The relative-position term of queries `qv` shifted as converters do: score (l, s) reads
  // position s + kQueries − 1 − l.
  auto shifted = [&](const std::string& n, const std::string& qv) {
    const std::vector<std::int64_t> product{1, kHeads, kQueries, kPositions};
    w.op("matmul", {{n + "bd", "fp32", product}},
         {{"x", qv}, {"y", "rel"}, {"transpose_x", "no"}, {"transpose_y", "yes"}});
    w.op("pad", {{n + "bd_p", "fp32", {1, kHeads, kQueries, kPositions + 1}}},
         {{"x", n + "bd"},
          {"pad", w.constantInts(n + "pads", "int32", {8}, {0, 0, 0, 0, 0, 0, 1, 0})}});
    w.op("reshape", {{n + "bd_r", "fp32", {1, kHeads, kPositions + 1, kQueries}}},
         {{"x", n + "bd_p"},
          {"shape",
           w.constantInts(n + "bd_rs", "int32", {4}, {1, kHeads, kPositions + 1, kQueries})}});
    w.op("slice_by_index", {{n + "bd_d", "fp32", {1, kHeads, kPositions, kQueries}}},
         {{"x", n + "bd_r"},
          {"begin", w.constantInts(n + "bd_db", "int32", {4}, {0, 0, 1, 0})},
          {"end",
           w.constantInts(n + "bd_de", "int32", {4}, {1, kHeads, kPositions + 1, kQueries})}});
    w.op("reshape", {{n + "bd_b", "fp32", product}},
         {{"x", n + "bd_d"}, {"shape", w.constantInts(n + "bd_bs", "int32", {4}, product)}});
    w.op("slice_by_index", {{n + "bd_s", "fp32", scores}},
         {{"x", n + "bd_b"},
          {"begin", w.constantInts(n + "bd_sb", "int32", {4}, {0, 0, 0, 0})},
          {"end", w.constantInts(n + "bd_se", "int32", {4}, scores)}});
    return n + "bd_s";
  };
  auto chain = [&](const std::string& n, ScoreForm form) {
    const bool relative = form == ScoreForm::relative || form == ScoreForm::shifted;
    split("q", n + "q", kQueries, kColumns, relative ? "bias_u" : "");
    split("k", n + "k", kKeys, kColumns);
    split("v", n + "v", kKeys, kValueColumns);
    std::string at = n + "s";
    w.op("matmul", {{at, "fp32", scores}},
         {{"x", n + "q"}, {"y", n + "k"}, {"transpose_x", "no"}, {"transpose_y", "yes"}});
    switch (form) {
      case ScoreForm::divided:
        step(at, "real_div", n + "d", {{"x", at}, {"y", "root"}});
        break;
      case ScoreForm::additive:
        step(at, "mul", n + "m", {{"x", "scale"}, {"y", at}});
        step(at, "add", n + "a", {{"x", "bias"}, {"y", at}});
        break;
      case ScoreForm::filled:
        step(at, "real_div", n + "d", {{"x", at}, {"y", "root"}});
        step(at, "select", n + "f", {{"cond", "masked"}, {"a", "low"}, {"b", at}});
        break;
      case ScoreForm::kept:
        step(at, "mul", n + "m", {{"x", at}, {"y", "scale"}});
        step(at, "select", n + "f", {{"cond", "valid"}, {"a", at}, {"b", "never"}});
        break;
      case ScoreForm::relative:
        split("q", n + "qv", kQueries, kColumns, "bias_v");
        w.op("matmul", {{n + "bd", "fp32", scores}},
             {{"x", n + "qv"}, {"y", "pos"}, {"transpose_x", "no"}, {"transpose_y", "yes"}});
        step(at, "add", n + "a", {{"x", at}, {"y", n + "bd"}});
        step(at, "real_div", n + "d", {{"x", at}, {"y", "root"}});
        step(at, "select", n + "f", {{"cond", "masked"}, {"a", "low"}, {"b", at}});
        break;
      case ScoreForm::shifted:
        split("q", n + "qv", kQueries, kColumns, "bias_v");
        step(at, "add", n + "a", {{"x", shifted(n, n + "qv")}, {"y", at}});
        step(at, "real_div", n + "d", {{"x", at}, {"y", "root"}});
        step(at, "select", n + "f", {{"cond", "masked"}, {"a", "low"}, {"b", at}});
        break;
    }
    step(at, "softmax", n + "p", {{"x", at}, {"axis", "last"}});
    if (form == ScoreForm::filled || relative) {
      step(at, "select", n + "z", {{"cond", "masked"}, {"a", "zero"}, {"b", at}});
    }
    w.op("matmul", {{n + "o", "fp32", {1, kHeads, kQueries, kValueColumns}}},
         {{"x", at}, {"y", n + "v"}, {"transpose_x", "no"}, {"transpose_y", "no"}});
    w.op("transpose", {{n + "t", "fp32", {1, kQueries, kHeads, kValueColumns}}},
         {{"x", n + "o"}, {"perm", "swap"}});
    w.op("reshape", {{n, "fp32", {1, kQueries, kHeads * kValueColumns}}},
         {{"x", n + "t"}, {"shape", "merged"}});
    w.output(n);
  };
  const std::vector<ScoreForm> forms{ScoreForm::divided, ScoreForm::additive, ScoreForm::filled,
                                     ScoreForm::kept,    ScoreForm::relative, ScoreForm::shifted};
  for (std::size_t f = 0; f < forms.size(); ++f) {
    chain("f" + std::to_string(f), forms[f]);
    chain("u" + std::to_string(f), forms[f]);
    w.output("u" + std::to_string(f) + "s");
    if (forms[f] == ScoreForm::relative || forms[f] == ScoreForm::shifted) {
      w.output("u" + std::to_string(f) + "bd");  // else the walk takes the other product
    }
  }
  TestFolder folder;
  const std::string path = folder.file("net.mlmodelc");
  const std::vector<std::string> steps = plannedSteps(w, path);
  const auto count = [&](const char* op) { return std::count(steps.begin(), steps.end(), op); };
  EXPECT_EQ(count("scaled_dot_product_attention"), std::ssize(forms));
  EXPECT_EQ(count("softmax"), std::ssize(forms));
  // The unfused chains keep their four head transposes and two products; the relative ones the
  // transpose of the second query heads and the product of the term, which the fused relative
  // chain keeps too. Only the unfused shifted chain keeps its shift.
  EXPECT_EQ(count("transpose"), 4 * std::ssize(forms) + 4);
  EXPECT_EQ(count("pad"), 1);
  EXPECT_EQ(count("matmul"), 2 * std::ssize(forms) + 3);

  const auto q = randomValues(kQueries * kHeads * kColumns, 1, -2, 2);
  const auto k = randomValues(kKeys * kHeads * kColumns, 2, -2, 2);
  const auto v = randomValues(kKeys * kHeads * kValueColumns, 3);
  const auto pos = randomValues(kHeads * kKeys * kColumns, 4);
  const auto rel = randomValues(kHeads * kPositions * kColumns, 6);
  std::vector<float> bias(static_cast<std::size_t>(kQueries * kKeys));
  std::vector<float> m(bias.size());
  std::mt19937 random(5);
  for (std::size_t at = 0; at < m.size(); ++at) {
    const bool fullyMasked = at / kKeys % 7 == 3;  // rows 3, 10, 17, 24 and 31
    m[at] = fullyMasked || random() % 3 == 0 ? 1.0f : 0.0f;
    bias[at] = m[at] * -10000.0f;
  }
  for (bool reference : {false, true}) {
    auto model = loadFp32(path, reference);
    const auto outputs =
        model->predict({{"q", MultiArray::fromFloats({1, kQueries, kHeads * kColumns}, q)},
                        {"k", MultiArray::fromFloats({1, kKeys, kHeads * kColumns}, k)},
                        {"v", MultiArray::fromFloats({1, kKeys, kHeads * kValueColumns}, v)},
                        {"pos", MultiArray::fromFloats({1, kHeads, kKeys, kColumns}, pos)},
                        {"rel", MultiArray::fromFloats({1, kHeads, kPositions, kColumns}, rel)},
                        {"bias", MultiArray::fromFloats(masks, bias)},
                        {"m", MultiArray::fromFloats(masks, m)}});
    for (std::size_t f = 0; f < forms.size(); ++f) {
      const auto unfused = outputs.at("u" + std::to_string(f)).toFloats();
      const auto fused = outputs.at("f" + std::to_string(f)).toFloats();
      const std::string label = "form " + std::to_string(f) + (reference ? " reference" : " fast");
      EXPECT_EQ(
          std::count_if(unfused.begin(), unfused.end(), [](float x) { return std::isnan(x); }),
          forms[f] == ScoreForm::kept ? kFullyMaskedRows * kHeads * kValueColumns : 0)
          << label;
      expectClose(fused, std::vector<double>(unfused.begin(), unfused.end()), 1e-5, label);
    }
  }
}

// split in halves → sigmoid of the second → mul by the first is one step, along a middle axis
// (`g`, the gate written first) and the last (`h`); not where the gate is also an output (`u`).
TEST(PlanTest, SplitSigmoidMulBecomesOneGatedLinearUnitStep) {
  ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
  w.constantInts("two", "int32", {}, {2});
  struct Unit {
    std::string name;
    std::vector<std::int64_t> shape;
    std::int64_t axis;
  };
  const std::vector<Unit> units{{"g", {2, 6, 5}, 1}, {"h", {4, 8}, -1}, {"u", {3, 4}, 1}};
  for (const Unit& unit : units) {
    const std::string& n = unit.name;
    std::vector<std::int64_t> half = unit.shape;
    half[unit.axis < 0 ? half.size() - 1 : static_cast<std::size_t>(unit.axis)] /= 2;
    w.input(n + "_x", "fp32", unit.shape);
    w.constantInts(n + "_axis", "int32", {}, {static_cast<std::int32_t>(unit.axis)});
    w.op("split", {{n + "_a", "fp32", half}, {n + "_b", "fp32", half}},
         {{"x", n + "_x"}, {"axis", n + "_axis"}, {"num_splits", "two"}});
    w.op("sigmoid", {{n + "_s", "fp32", half}}, {{"x", n + "_b"}});
    w.op("mul", {{n, "fp32", half}}, {{"x", n + "_s"}, {"y", n + "_a"}});
    w.output(n);
  }
  w.output("u_s");
  TestFolder folder;
  const std::string path = folder.file("net.mlmodelc");
  const std::vector<std::string> steps = plannedSteps(w, path);
  EXPECT_EQ(steps, (std::vector<std::string>{"glu", "glu", "split", "sigmoid", "mul"}));

  NamedArrays inputs;
  std::map<std::string, std::vector<double>> expected;
  for (const Unit& unit : units) {
    std::int64_t count = 1;
    for (std::int64_t d : unit.shape) {
      count *= d;
    }
    const auto x = randomValues(static_cast<std::size_t>(count), 7, -4, 4);
    inputs[unit.name + "_x"] = MultiArray::fromFloats(unit.shape, x);
    // Each block of the input ahead of the axis holds the first half, then the second.
    const std::size_t axis =
        unit.axis < 0 ? unit.shape.size() - 1 : static_cast<std::size_t>(unit.axis);
    std::int64_t half = unit.shape[axis] / 2;
    for (std::size_t d = axis + 1; d < unit.shape.size(); ++d) {
      half *= unit.shape[d];
    }
    for (std::int64_t at = 0; at < count; at += 2 * half) {
      for (std::int64_t k = 0; k < half; ++k) {
        const double gate = x[at + half + k];
        expected[unit.name].push_back(x[at + k] / (1 + std::exp(-gate)));
      }
    }
  }
  const auto outputs = loadFp32(path, false)->predict(inputs);
  for (const auto& [name, values] : expected) {
    expectClose(outputs.at(name).toFloats(), values, 1e-6, name);
  }
}

}  // namespace
}  // namespace modelruntime
