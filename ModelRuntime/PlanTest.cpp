// Buffer sharing of the plan: random programs of elementwise operations, where values share
// buffers once their last reader has run, give the results of evaluating every statement into
// a value of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

constexpr std::int64_t kWidth = 4;
using Values = std::vector<std::vector<float>>;

struct RandomProgram {
  ModelFolderWriter writer;
  // Each statement: operator and the indices of the values it reads (into `names`).
  std::vector<std::pair<std::string, std::vector<std::size_t>>> statements;
  std::vector<std::string> names;
  std::vector<std::size_t> outputs;
  std::size_t inputCount = 0;
};

RandomProgram makeProgram(std::mt19937& random, std::size_t inputCount, std::size_t opCount) {
  RandomProgram p;
  p.inputCount = inputCount;
  for (std::size_t k = 0; k < inputCount; ++k) {
    p.names.push_back("in" + std::to_string(k));
    p.writer.input(p.names.back(), "fp32", {kWidth});
  }
  const std::vector<std::string> binary{"add", "sub", "maximum", "minimum"};
  for (std::size_t k = 0; k < opCount; ++k) {
    // Mostly recent values, so that lifetimes are short and buffers are reused often.
    auto pick = [&] {
      const std::size_t span = std::min<std::size_t>(p.names.size(), 6);
      return p.names.size() - 1 - random() % span;
    };
    const std::string name = "v" + std::to_string(k);
    if (random() % 4 == 0) {
      const std::size_t x = pick();
      p.writer.op("relu", {{name, "fp32", {kWidth}}}, {{"x", p.names[x]}});
      p.statements.push_back({"relu", {x}});
    } else {
      const std::string& op = binary[random() % binary.size()];
      const std::size_t x = pick();
      const std::size_t y = pick();
      p.writer.op(op, {{name, "fp32", {kWidth}}}, {{"x", p.names[x]}, {"y", p.names[y]}});
      p.statements.push_back({op, {x, y}});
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
Values evaluate(const RandomProgram& p, const Values& inputs) {
  Values values = inputs;
  for (const auto& [op, args] : p.statements) {
    std::vector<float> result(kWidth);
    for (std::int64_t i = 0; i < kWidth; ++i) {
      const float x = values[args[0]][i];
      const float y = args.size() > 1 ? values[args[1]][i] : 0.0f;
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

TEST(PlanTest, SharedBuffersNeverLoseAValueStillToBeRead) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 12; ++round) {
    RandomProgram p = makeProgram(random, 3, 40);
    TestFolder folder;
    p.writer.write(folder.file("random.mlmodelc"));
    auto model = Model::load(folder.file("random.mlmodelc"));
    // Two predictions with different inputs: the second runs on buffers the first has filled.
    for (int run = 0; run < 2; ++run) {
      Values inputs;
      NamedArrays arrays;
      std::uniform_int_distribution<int> value(-8, 8);
      for (std::size_t k = 0; k < p.inputCount; ++k) {
        std::vector<float> x(kWidth);
        std::generate(x.begin(), x.end(), [&] { return static_cast<float>(value(random)); });
        arrays[p.names[k]] = MultiArray::fromFloats({kWidth}, x);
        inputs.push_back(std::move(x));
      }
      const Values expected = evaluate(p, inputs);
      const NamedArrays outputs = model->predict(arrays);
      for (std::size_t k : p.outputs) {
        EXPECT_EQ(outputs.at(p.names[k]).toFloats(), expected[k])
            << "round " << round << ", run " << run << ", value " << p.names[k] << "\n"
            << p.writer.programText();
      }
    }
  }
}

}  // namespace
}  // namespace modelruntime
