#include "ModelRuntime/Plan.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <set>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/ProgramLexer.h"
#include "ModelRuntime/QuantizedProducts.h"
#include "ModelRuntime/WeightFile.h"
#include "ModelRuntime/operators/Activations.h"
#include "ModelRuntime/operators/Attention.h"
#include "ModelRuntime/operators/LinearAlgebra.h"
#include "ModelRuntime/operators/Lists.h"

namespace modelruntime {

namespace {

int opsetVersion(const std::string& opset) {
  if (opset.rfind("ios", 0) == 0) {
    try {
      return std::stoi(opset.substr(3));
    } catch (const std::exception&) {
      return 18;
    }
  }
  return 18;
}

class PlanBuilder {
 public:
  PlanBuilder(const PlanSource& source, const OperatorRegistry& registry, ThreadPool& pool,
              bool reference, bool roundFloat16, ProductPrecision precision)
      : source_(source),
        registry_(registry),
        pool_(pool),
        reference_(reference),
        roundFloat16_(roundFloat16),
        precision_(precision) {}

  Plan build() {
    const Function& f = source_.function;
    countReaders(f.body);
    const auto defaults = inputDefaults(f);
    for (const Param& p : f.params) {
      const bool isState = p.type.kind == TypeSpec::Kind::State && p.type.children.size() == 1 &&
                           p.type.children[0].kind == TypeSpec::Kind::Tensor;
      if (p.type.kind != TypeSpec::Kind::Tensor && !isState) {
        fail(f.line, "input '" + p.name + "' is neither a tensor nor a tensor state");
      }
      const int id = addValue(p.name, isState ? p.type.children[0] : p.type, f.line);
      const auto d = defaults.find(p.name);
      plan_.inputs.push_back({p.name, id,
                              d == defaults.end() ? std::nullopt : std::optional<float>(d->second),
                              isState});
    }
    for (const Operation& op : f.body.operations) {
      addOperation(op);
    }
    for (const std::string& name : f.body.outputs) {
      plan_.outputs.emplace_back(name, lookup(name, f.line));
      if (plan_.values[plan_.outputs.back().second].type.kind != TypeSpec::Kind::Tensor) {
        fail(f.line, "output '" + name + "' is not a tensor");
      }
    }
    fuseAttentions();
    fuseHeadLayouts();
    fuseGatedLinearUnits();
    fuseIntoLinears();
    if (!reference_ && QuantizedProducts::enabled()) {
      quantizedProducts_.fuse(plan_, [this](int id) { return isState(id); });
    }
    markReusableSteps();
    assignBuffers();
    dropUnreadConstants();
    return std::move(plan_);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& problem) const {
    throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed,
                            {source_.milPath, static_cast<std::int64_t>(line), problem});
  }

  std::map<std::string, float> inputDefaults(const Function& f) const {
    std::map<std::string, float> defaults;
    const auto it = f.attributes.find("CoreML_InputDefaultValues");
    if (it == f.attributes.end()) {
      return defaults;
    }
    for (const Literal& entry : it->second.literal.items) {
      if (entry.items.size() == 2 && entry.items[0].kind == Literal::Kind::String) {
        bool ok = false;
        const double value = parseNumber(entry.items[1].text, &ok);
        if (ok) {
          defaults[entry.items[0].text] = static_cast<float>(value);
        }
      }
    }
    return defaults;
  }

  int addValue(const std::string& name, const TypeSpec& type, int line) {
    if (!name.empty() && !scope_.emplace(name, static_cast<int>(plan_.values.size())).second) {
      fail(line, "value '" + name + "' is defined twice");
    }
    plan_.values.push_back({name, type, nullptr, -1});
    return static_cast<int>(plan_.values.size()) - 1;
  }

  int lookup(const std::string& name, int line) const {
    const auto it = scope_.find(name);
    if (it == scope_.end()) {
      fail(line, "unknown value '" + name + "'");
    }
    return it->second;
  }

  const WeightFile& weightFile(const std::string& path, int line) {
    static constexpr std::string_view kPrefix = "@model_path/";
    if (path.rfind(kPrefix, 0) != 0) {
      fail(line, "blob path '" + path + "' is not inside the model folder");
    }
    const std::filesystem::path relative(path.substr(kPrefix.size()));
    for (const auto& part : relative) {
      if (part == "..") {
        fail(line, "blob path '" + path + "' leaves the model folder");
      }
    }
    if (relative.is_absolute() || relative.empty()) {
      fail(line, "bad blob path '" + path + "'");
    }
    const std::string full = (std::filesystem::path(source_.folder) / relative).string();
    auto& file = weights_[full];
    if (!file) {
      file = std::make_unique<WeightFile>(full);
    }
    return *file;
  }

  std::shared_ptr<Tensor> tensorOf(const Value& value) {
    if (value.blob) {
      Shape shape(value.type.dims.begin(), value.type.dims.end());
      return std::make_shared<Tensor>(weightFile(value.blob->path, value.line)
                                          .read(value.blob->offset, value.type.dtype, shape));
    }
    return std::make_shared<Tensor>(value.tensor);
  }

  int addConstant(const Value& value) {
    if (value.type.kind != TypeSpec::Kind::Tensor) {
      return -1;
    }
    const int id = addValue("", value.type, value.line);
    plan_.values[id].constant = tensorOf(value);
    return id;
  }

  // Whatever goes wrong while planning an operation is a load error at its line.
  void addOperation(const Operation& op) {
    try {
      planOperation(op);
    } catch (const ModelRuntimeError& error) {
      if (error.code() == ModelRuntimeErrorCase::loadFailed ||
          error.code() == ModelRuntimeErrorCase::unsupportedOperator) {
        throw;
      }
      fail(op.line, op.type + ": " + problemText(error));
    } catch (const std::exception& error) {
      fail(op.line, op.type + ": " + error.what());
    }
  }

  void planOperation(const Operation& op) {
    if (!op.blocks.empty()) {
      addControl(op);
      return;
    }
    if (op.type == "const") {
      const auto it = op.attributes.find("val");
      if (it == op.attributes.end() || op.outputs.size() != 1 ||
          it->second.type.kind != TypeSpec::Kind::Tensor) {
        fail(op.line, "const needs one tensor output and a val attribute");
      }
      std::shared_ptr<Tensor> tensor = tensorOf(it->second);
      conformToDeclared(*tensor, op.outputs[0].type,
                        source_.milPath + ":" + std::to_string(op.line));
      const int id = addValue(op.outputs[0].name, op.outputs[0].type, op.line);
      plan_.values[id].constant = std::move(tensor);
      return;
    }
    if (op.outputs.empty() && op.type != "write_state") {
      fail(op.line, op.type + " declares no outputs");
    }
    const OperatorEntry* entry = registry_.find(op.type);
    if (!entry) {
      unsupported(op);
    }
    std::map<std::string, NodeBuilder::Param> params;
    for (const auto& [name, value] : op.attributes) {
      if (name != "name") {
        const int id = addConstant(value);
        if (id >= 0) {
          params[name] = {{id}, false};
        }
      }
    }
    for (const auto& [name, binding] : op.arguments) {
      NodeBuilder::Param param{{}, binding.isTuple};
      for (const BindingItem& item : binding.items) {
        if (const auto* variable = std::get_if<std::string>(&item)) {
          param.values.push_back(lookup(*variable, op.line));
        } else {
          const int id = addConstant(std::get<Value>(item));
          if (id < 0) {
            fail(op.line, "argument '" + name + "' must be a tensor");
          }
          param.values.push_back(id);
        }
      }
      params[name] = std::move(param);
    }
    const auto perm = params.find("perm");
    const Tensor* permValues =
        op.type == "transpose" && perm != params.end() && perm->second.values.size() == 1
            ? plan_.values[perm->second.values[0]].constant.get()
            : nullptr;
    const NodeBuilder::Source lookups{
        [this](int id) { return plan_.values[id].constant.get(); },
        [this](int id) -> const TypeSpec& { return plan_.values[id].type; }};
    NodeBuilder node(op, std::move(params), lookups, opsetVersion(source_.function.opset),
                     source_.milPath, precision_);
    PlannedStep step;
    step.entry = entry;
    step.attributes = entry->parse(node);
    dropTakenConstants(node);
    step.inputs = node.inputs();
    step.opType = op.type;
    step.line = op.line;
    for (const Param& out : op.outputs) {
      step.outputs.push_back(addValue(out.name, out.type, op.line));
    }
    if (permValues && !permValues->isFloat() && step.outputs.size() == 1) {
      permOf_[step.outputs[0]] = permValues->ints();
    }
    if (op.type == "write_state") {
      // The state itself is what write_state produces: its buffer is overwritten in place.
      step.outputs.push_back(stateOf(step.inputs.at(1), op.line));
      step.inputs.pop_back();
    } else if (op.type == "read_state") {
      stateOf(step.inputs.at(0), op.line);
    }
    quantizedProducts_.note(step, weightValue(op), plan_.values);
    // Random draws stay run-time steps: an unseeded one must differ between predictions.
    const bool foldable = op.type != "write_state" && op.type.rfind("random_", 0) != 0 &&
                          std::all_of(step.inputs.begin(), step.inputs.end(), [&](int id) {
                            return id < 0 || plan_.values[id].constant != nullptr;
                          });
    if (foldable) {
      fold(step);
    } else {
      steps_->push_back(std::move(step));
    }
  }

  // cond (pred; then and else blocks) and while_loop (loop_vars; condition and body blocks).
  void addControl(const Operation& op) {
    const bool isCond = op.type == "cond";
    if ((!isCond && op.type != "while_loop") || op.blocks.size() != 2) {
      unsupported(op);
    }
    PlannedStep step;
    step.opType = op.type;
    step.line = op.line;
    const auto binding = op.arguments.find(isCond ? "pred" : "loop_vars");
    if (binding == op.arguments.end()) {
      fail(op.line, op.type + " needs " + (isCond ? "pred" : "loop_vars"));
    }
    for (const BindingItem& item : binding->second.items) {
      const auto* name = std::get_if<std::string>(&item);
      const int id = name ? lookup(*name, op.line) : addConstant(std::get<Value>(item));
      if (id < 0) {
        fail(op.line, op.type + " takes tensors only");
      }
      step.inputs.push_back(id);
    }
    if (isCond && step.inputs.size() != 1) {
      fail(op.line, "cond needs one pred");
    }
    const std::size_t loopVars = step.inputs.size();
    if (!isCond && op.outputs.size() != loopVars) {
      fail(op.line, "while_loop needs one output per loop variable");
    }
    for (std::size_t b = 0; b < 2; ++b) {
      const Block& source = op.blocks[b];
      const std::size_t expectedOutputs = isCond ? op.outputs.size() : (b == 0 ? 1 : loopVars);
      if (source.inputs.size() != (isCond ? 0 : loopVars) ||
          source.outputs.size() != expectedOutputs) {
        fail(op.line, op.type + " block " + std::to_string(b) + " has the wrong inputs or outputs");
      }
      // Names declared inside a block are visible only there.
      const auto outerScope = scope_;
      PlannedBlock block;
      for (const Param& p : source.inputs) {
        block.inputs.push_back(addValue(p.name, p.type, op.line));
      }
      std::vector<PlannedStep>* outerSteps = steps_;
      steps_ = &block.steps;
      for (const Operation& inner : source.operations) {
        addOperation(inner);
      }
      steps_ = outerSteps;
      for (const std::string& name : source.outputs) {
        block.outputs.push_back(lookup(name, op.line));
      }
      scope_ = outerScope;
      step.blocks.push_back(std::move(block));
    }
    for (const Param& out : op.outputs) {
      step.outputs.push_back(addValue(out.name, out.type, op.line));
    }
    steps_->push_back(std::move(step));
  }

  // The value a product names as its weight (`y` of a matmul), when it names a variable.
  int weightValue(const Operation& op) const {
    const auto it = op.arguments.find(op.type == "matmul" ? "y" : "weight");
    const std::string* name = it != op.arguments.end() && it->second.items.size() == 1
                                  ? std::get_if<std::string>(&it->second.items[0])
                                  : nullptr;
    return name ? lookup(*name, op.line) : -1;
  }

  [[noreturn]] void unsupported(const Operation& op) const {
    throw ModelRuntimeError(ModelRuntimeErrorCase::unsupportedOperator,
                            {op.type, static_cast<std::int64_t>(op.line), source_.function.opset});
  }

  int stateOf(int id, int line) const {
    for (const PlannedInput& input : plan_.inputs) {
      if (input.value == id && input.isState) {
        return id;
      }
    }
    fail(line, "'" + plan_.values[id].name + "' is not a state");
  }

  // Evaluates an operation whose inputs are all constants, once, at load.
  void fold(const PlannedStep& step) {
    std::vector<const Tensor*> inputs;
    for (int id : step.inputs) {
      inputs.push_back(id < 0 ? nullptr : plan_.values[id].constant.get());
    }
    std::vector<Tensor> results(step.outputs.size());
    std::vector<Tensor*> outputs;
    for (Tensor& t : results) {
      outputs.push_back(&t);
    }
    std::vector<float> scratch;
    std::vector<std::int64_t> indexScratch;
    ExecContext context{pool_, scratch, indexScratch, reference_, precision_};
    try {
      step.entry->run(inputs, *step.attributes, outputs, context);
    } catch (const ModelRuntimeError& error) {
      fail(step.line, problemText(error));
    }
    // Decompressed weights are computed in fp32 and then take their declared type; other
    // results do so when fp16 results are rounded.
    const bool rounded = roundFloat16_ || step.opType.rfind("constexpr_", 0) == 0;
    for (std::size_t k = 0; k < results.size(); ++k) {
      PlannedValue& value = plan_.values[step.outputs[k]];
      conformToDeclared(results[k], value.type, source_.milPath + ":" + std::to_string(step.line));
      if (rounded && value.type.dtype == DType::Fp16) {
        for (float& v : results[k].f) {
          v = roundToHalf(v);
        }
      }
      value.constant = std::make_shared<Tensor>(std::move(results[k]));
    }
  }

  // matmul(q, k, transpose_y) → the elementwise steps converters write on the scores → softmax
  // over the last axis → fills of the probabilities → matmul(·, v), each result read only by the
  // next, is one scaled_dot_product_attention: the score matrices are never written out whole.
  // On the scores: mul or real_div by a constant scalar, add of a tensor computed elsewhere
  // (a mask or a relative-position term), select of a constant where a mask holds. In fp32 runs
  // only, as attention computes.
  void fuseAttentions() {
    if (precision_ != ProductPrecision::fp32) {
      return;
    }
    const std::map<int, std::size_t> producerOf = producers();
    std::set<const PlannedStep*> dropped;
    for (PlannedStep& step : plan_.steps) {
      if (!step.entry || step.opType != "matmul" || step.inputs.size() != 2 ||
          matmulTransposes(*step.attributes) != std::pair(false, false)) {
        continue;
      }
      ScoreChain chain;
      chain.value = step.inputs[1];
      int probabilities = step.inputs[0];
      std::vector<ScoreStep> after;
      while (PlannedStep* select = onlyFeeding(probabilities, "select", producerOf)) {
        const auto fill = constantFill(*select, chain);
        if (!fill) {
          break;
        }
        after.insert(after.begin(), fill->first);
        chain.steps.push_back(select);
        chain.ids.push_back(probabilities);
        probabilities = fill->second;
      }
      chain.ids.push_back(probabilities);
      PlannedStep* softmax = onlyFeeding(probabilities, "softmax", producerOf);
      const auto axis = softmax ? softmaxAxis(*softmax->attributes) : std::nullopt;
      const auto rank = static_cast<std::int64_t>(plan_.values[probabilities].type.dims.size());
      if (!axis || (*axis != -1 && *axis != rank - 1) ||
          !walkScores(softmax->inputs[0], producerOf, chain, 0) ||
          chain.operands.size() > kMaxScoreOperands ||
          !std::all_of(chain.ids.begin(), chain.ids.end(), [&](int id) {
            return plan_.values[id].type.dims == plan_.values[chain.ids[0]].type.dims;
          })) {
        continue;
      }
      chain.steps.push_back(softmax);
      dropped.insert(chain.steps.begin(), chain.steps.end());
      step.inputs = {chain.query, chain.key, step.inputs[1], -1};
      step.inputs.insert(step.inputs.end(), chain.operands.begin(), chain.operands.end());
      step.entry = registry_.find("scaled_dot_product_attention");
      step.opType = "scaled_dot_product_attention";
      const bool scaleOnly =
          after.empty() && chain.before.size() <= 1 &&
          (chain.before.empty() || chain.before[0].kind == ScoreStep::Kind::multiply);
      step.attributes = scaleOnly
                            ? scaledAttention(chain.before.empty() ? 1.0f : chain.before[0].value)
                            : stepwiseAttention(std::move(chain.before), std::move(after));
    }
    std::erase_if(plan_.steps, [&](const PlannedStep& step) { return dropped.contains(&step); });
  }

  // What the walk from the softmax back to the scores' product has found.
  struct ScoreChain {
    int value = -1;
    int query = -1, key = -1;
    std::vector<ScoreStep> before;    // in program order
    std::vector<int> operands;        // the tensors the score steps read
    std::vector<PlannedStep*> steps;  // the steps the attention step replaces
    std::vector<int> ids;             // the values between them, all of one shape
    int operand(int id) {
      const auto at = std::find(operands.begin(), operands.end(), id);
      if (at != operands.end()) {
        return static_cast<int>(at - operands.begin());
      }
      operands.push_back(id);
      return static_cast<int>(operands.size()) - 1;
    }
  };

  // A select of a constant float scalar where its condition holds (or fails), and which of its
  // inputs it keeps otherwise.
  std::optional<std::pair<ScoreStep, int>> constantFill(const PlannedStep& select,
                                                        ScoreChain& chain) {
    if (select.inputs.size() != 3 || select.inputs[0] < 0 ||
        plan_.values[select.inputs[0]].type.dtype != DType::Bool ||
        !broadcastsInto(select.inputs[0], select.outputs[0])) {
      return std::nullopt;
    }
    for (int k = 1; k <= 2; ++k) {
      const int kept = select.inputs[k];
      const int other = select.inputs[3 - k];
      const Tensor* fill = other >= 0 ? scalarFor(other, kept) : nullptr;
      if (fill && kept >= 0) {
        return std::pair(
            ScoreStep{ScoreStep::Kind::fill, fill->f[0], chain.operand(select.inputs[0]), k == 2},
            kept);
      }
    }
    return std::nullopt;
  }

  // Walks from `id` back to matmul(q, k, transpose_y) through steps each read only by the next,
  // and records them in `chain` in program order.
  bool walkScores(int id, const std::map<int, std::size_t>& producerOf, ScoreChain& chain,
                  int depth) {
    if (depth > 16) {
      return false;
    }
    if (PlannedStep* product = onlyFeeding(id, "matmul", producerOf)) {
      if (product->inputs.size() != 2 ||
          matmulTransposes(*product->attributes) != std::pair(false, true) ||
          !fitsAttention(product->inputs[0], product->inputs[1], chain.value)) {
        return false;
      }
      chain.query = product->inputs[0];
      chain.key = product->inputs[1];
      chain.steps.push_back(product);
      chain.ids.push_back(id);
      return true;
    }
    const ScoreChain before = chain;  // what a failed alternative leaves behind goes
    if (PlannedStep* mul = onlyFeeding(id, "mul", producerOf); mul && mul->inputs.size() == 2) {
      for (int k = 0; k < 2; ++k) {
        const Tensor* scalar = scalarFor(mul->inputs[1 - k], mul->inputs[k]);
        if (scalar && walkScores(mul->inputs[k], producerOf, chain, depth + 1)) {
          chain.before.push_back({ScoreStep::Kind::multiply, scalar->f[0]});
          return taken(chain, mul, id);
        }
        chain = before;
      }
    } else if (PlannedStep* div = onlyFeeding(id, "real_div", producerOf);
               div && div->inputs.size() == 2) {
      const Tensor* scalar = scalarFor(div->inputs[1], div->inputs[0]);
      if (scalar && walkScores(div->inputs[0], producerOf, chain, depth + 1)) {
        chain.before.push_back({ScoreStep::Kind::divide, scalar->f[0]});
        return taken(chain, div, id);
      }
    } else if (PlannedStep* add = onlyFeeding(id, "add", producerOf);
               add && add->inputs.size() == 2) {
      for (int k = 0; k < 2; ++k) {
        const int other = add->inputs[1 - k];
        if (const auto shift = shiftedProduct(other, id, producerOf)) {
          if (walkScores(add->inputs[k], producerOf, chain, depth + 1)) {
            const PlannedStep& product = *shift->back();
            chain.before.push_back({ScoreStep::Kind::addShifted, 1.0f,
                                    chain.operand(product.inputs[0]), true,
                                    chain.operand(product.inputs[1])});
            chain.steps.insert(chain.steps.end(), shift->begin(), shift->end());
            return taken(chain, add, id);
          }
          chain = before;
          continue;
        }
        if (broadcastsInto(other, id) && isFloatType(plan_.values[other].type.dtype) &&
            walkScores(add->inputs[k], producerOf, chain, depth + 1)) {
          chain.before.push_back({ScoreStep::Kind::add, 1.0f, chain.operand(other)});
          return taken(chain, add, id);
        }
        chain = before;
      }
    } else if (PlannedStep* select = onlyFeeding(id, "select", producerOf)) {
      const auto fill = constantFill(*select, chain);
      if (fill && walkScores(fill->second, producerOf, chain, depth + 1)) {
        chain.before.push_back(fill->first);
        return taken(chain, select, id);
      }
    }
    chain = before;
    return false;
  }

  // The steps computing `id` (added to the scores `scores`) when they are matmul(r, p,
  // transpose_y) followed by data movement that gives score (l, s) of L queries the product of
  // r[l] and p[s + L − 1 − l]: the pad, reshape and slice shift converters write for relative
  // positions. The movement is checked by running its steps once on numbered values. The product
  // comes last.
  std::optional<std::vector<PlannedStep*>> shiftedProduct(
      int id, int scores, const std::map<int, std::size_t>& producerOf) {
    std::vector<PlannedStep*> moves;
    int at = id;
    PlannedStep* product = nullptr;
    while (!(product = onlyFeeding(at, "matmul", producerOf))) {
      PlannedStep* move = nullptr;
      for (const char* op : {"pad", "reshape", "slice_by_index"}) {
        move = move ? move : onlyFeeding(at, op, producerOf);
      }
      if (!move || moves.size() == 8 || move->inputs.empty() || move->inputs[0] < 0) {
        return std::nullopt;
      }
      moves.insert(moves.begin(), move);
      at = move->inputs[0];
    }
    const auto& to = plan_.values[scores].type.dims;
    const auto& from = plan_.values[at].type.dims;
    const std::size_t rank = to.size();
    if (moves.empty() || product->inputs.size() != 2 || !fitsShift(*product, from) ||
        matmulTransposes(*product->attributes) != std::pair(false, true) || rank < 3 ||
        !known(to) || !known(from) || from.size() != rank || plan_.values[id].type.dims != to ||
        isState(product->inputs[0]) || isState(product->inputs[1]) ||
        !std::equal(to.begin(), to.end() - 1, from.begin()) ||
        from.back() < to[rank - 2] + to.back() - 1 ||
        elementCount(Shape(from.begin(), from.end())) >= (1 << 24) ||
        !movesAsShift(moves, at, Shape(from.begin(), from.end()), Shape(to.begin(), to.end()))) {
      return std::nullopt;
    }
    moves.push_back(product);
    return moves;
  }

  // Rows [.., L, E] and positions [.., P, E] of the same rank, leading axes of the positions
  // broadcast, whose product is `product` ([.., L, P]); neither written in place.
  bool fitsShift(const PlannedStep& product, const std::vector<std::int64_t>& dims) const {
    const auto& r = plan_.values[product.inputs[0]].type.dims;
    const auto& p = plan_.values[product.inputs[1]].type.dims;
    const std::size_t rank = dims.size();
    if (r.size() != rank || p.size() != rank || !known(r) || !known(p) ||
        !std::equal(dims.begin(), dims.end() - 1, r.begin()) || p.back() != r.back() ||
        p[rank - 2] != dims.back() || isState(product.inputs[0]) || isState(product.inputs[1])) {
      return false;
    }
    for (std::size_t d = 0; d + 2 < rank; ++d) {
      if (p[d] != 1 && p[d] != dims[d]) {
        return false;
      }
    }
    return true;
  }

  // Whether `moves` (steps reading `input` and constants), run on numbered values of `from`,
  // give `to` with value (l, s) from (l, s + L − 1 − l) of the same leading index.
  bool movesAsShift(const std::vector<PlannedStep*>& moves, int input, const Shape& from,
                    const Shape& to) {
    Tensor current;
    current.resize(DType::Fp32, from);
    for (std::size_t k = 0; k < current.f.size(); ++k) {
      current.f[k] = static_cast<float>(k + 1);
    }
    int currentId = input;
    std::vector<float> scratch;
    std::vector<std::int64_t> indexScratch;
    ExecContext context{pool_, scratch, indexScratch, reference_, precision_};
    for (const PlannedStep* move : moves) {
      std::vector<const Tensor*> inputs;
      for (int id : move->inputs) {
        const Tensor* constant = id >= 0 ? plan_.values[id].constant.get() : nullptr;
        if (id >= 0 && id != currentId && !constant) {
          return false;
        }
        inputs.push_back(id == currentId ? &current : constant);
      }
      Tensor result;
      std::vector<Tensor*> outputs{&result};
      try {
        move->entry->run(inputs, *move->attributes, outputs, context);
      } catch (const ModelRuntimeError&) {
        return false;
      }
      current = std::move(result);
      currentId = move->outputs[0];
    }
    const std::int64_t L = to[to.size() - 2], S = to.back(), P = from.back();
    if (current.shape != to || !current.isFloat()) {
      return false;
    }
    for (std::int64_t k = 0; k < current.count(); ++k) {
      const std::int64_t row = k / S;  // of all leading indices
      const std::int64_t l = row % L, s = k % S;
      if (current.f[k] != static_cast<float>(row * P + s + L - 1 - l + 1)) {
        return false;
      }
    }
    return true;
  }

  static bool taken(ScoreChain& chain, PlannedStep* step, int id) {
    chain.steps.push_back(step);
    chain.ids.push_back(id);
    return true;
  }

  // A value no step writes in place whose known shape broadcasts to the known shape of `into`
  // without widening it.
  bool broadcastsInto(int id, int into) const {
    if (id < 0 || isState(id)) {
      return false;
    }
    const auto& from = plan_.values[id].type.dims;
    const auto& to = plan_.values[into].type.dims;
    if (!known(from) || !known(to) || from.size() > to.size()) {
      return false;
    }
    for (std::size_t d = 0; d < from.size(); ++d) {
      const std::int64_t f = from[from.size() - 1 - d];
      if (f != 1 && f != to[to.size() - 1 - d]) {
        return false;
      }
    }
    return true;
  }

  std::map<int, std::size_t> producers() const {
    std::map<int, std::size_t> producerOf;
    for (std::size_t k = 0; k < plan_.steps.size(); ++k) {
      for (int id : plan_.steps[k].outputs) {
        producerOf[id] = k;
      }
    }
    return producerOf;
  }

  // The step computing `id`, when it is an `opType` step whose result nothing but one step
  // reads, and that result would not have been rounded to fp16.
  PlannedStep* onlyFeeding(int id, const char* opType,
                           const std::map<int, std::size_t>& producerOf) {
    const auto producer = id >= 0 ? producerOf.find(id) : producerOf.end();
    if (producer == producerOf.end()) {
      return nullptr;
    }
    PlannedStep& step = plan_.steps[producer->second];
    const PlannedValue& value = plan_.values[id];
    const bool rounded = roundFloat16_ && value.type.dtype == DType::Fp16;
    return step.entry && step.opType == opType && step.outputs.size() == 1 &&
                   readers_[value.name] == 1 && !rounded
               ? &step
               : nullptr;
  }

  bool isState(int id) const {
    return std::any_of(plan_.inputs.begin(), plan_.inputs.end(), [&](const PlannedInput& input) {
      return input.isState && input.value == id;
    });
  }

  static bool known(const std::vector<std::int64_t>& dims) {
    return std::all_of(dims.begin(), dims.end(), [](std::int64_t d) { return d >= 0; });
  }

  // An attention step whose query, key and value each come from a transpose bringing the heads
  // forward (of a reshape splitting the last axis into heads, or of a value already so split),
  // and whose result goes through the transpose back and a reshape, reads and writes the heads
  // where they lie: those transposes and reshapes go.
  void fuseHeadLayouts() {
    const std::map<int, std::size_t> producerOf = producers();
    std::map<int, std::size_t> readerOf;  // a value → the one step that reads it
    for (std::size_t k = 0; k < plan_.steps.size(); ++k) {
      for (int id : plan_.steps[k].inputs) {
        if (id >= 0 && readers_[plan_.values[id].name] == 1) {
          readerOf[id] = k;
        }
      }
    }
    const std::vector<std::int64_t> swap{0, 2, 1, 3};
    auto swapsHeads = [&](int id) {
      const auto perm = permOf_.find(id);
      return perm != permOf_.end() && perm->second == swap;
    };
    std::set<const PlannedStep*> dropped;
    for (PlannedStep& step : plan_.steps) {
      if (!step.entry || step.opType != "scaled_dot_product_attention" || step.inputs.size() < 3) {
        continue;
      }
      std::vector<PlannedStep*> gone;
      std::vector<Shape> views;
      std::vector<int> sources;
      std::int64_t heads = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        PlannedStep* transpose = onlyFeeding(step.inputs[k], "transpose", producerOf);
        if (!transpose || !swapsHeads(step.inputs[k])) {
          break;
        }
        // The heads lie interleaved in what the transpose reads, and in what a reshape that
        // split them off reads.
        PlannedStep* reshape = onlyFeeding(transpose->inputs[0], "reshape", producerOf);
        const int source = reshape ? reshape->inputs[0] : transpose->inputs[0];
        const auto& split = plan_.values[transpose->inputs[0]].type.dims;
        const auto& view = plan_.values[step.inputs[k]].type.dims;
        if (split.size() != 4 || !known(split) || (heads != 0 && split[2] != heads) ||
            view != std::vector<std::int64_t>{split[0], split[2], split[1], split[3]} ||
            isState(source)) {
          break;
        }
        heads = split[2];
        views.emplace_back(view.begin(), view.end());
        sources.push_back(source);
        gone.push_back(transpose);
        if (reshape) {
          gone.push_back(reshape);
        }
      }
      const int result = step.outputs[0];
      const auto back = readerOf.find(result);
      PlannedStep* transpose = back != readerOf.end() ? &plan_.steps[back->second] : nullptr;
      if (sources.size() != 3 || !transpose || transpose->opType != "transpose" ||
          transpose->outputs.size() != 1 || !swapsHeads(transpose->outputs[0]) ||
          (roundFloat16_ && plan_.values[result].type.dtype == DType::Fp16)) {
        continue;
      }
      const auto merge = readerOf.find(transpose->outputs[0]);
      PlannedStep* reshape = merge != readerOf.end() ? &plan_.steps[merge->second] : nullptr;
      if (!reshape || reshape->opType != "reshape" || reshape->outputs.size() != 1 ||
          onlyFeeding(transpose->outputs[0], "transpose", producerOf) != transpose) {
        continue;
      }
      const auto& merged = plan_.values[reshape->outputs[0]].type.dims;
      const auto& resultDims = plan_.values[result].type.dims;
      if (!known(merged) || !known(resultDims) ||
          elementCount(Shape(merged.begin(), merged.end())) !=
              elementCount(Shape(resultDims.begin(), resultDims.end())) ||
          !interleaveHeads(*step.attributes, heads, views[0], views[1], views[2],
                           Shape(merged.begin(), merged.end()))) {
        continue;
      }
      gone.insert(gone.end(), {transpose, reshape});
      dropped.insert(gone.begin(), gone.end());
      std::copy(sources.begin(), sources.end(), step.inputs.begin());
      step.outputs[0] = reshape->outputs[0];
    }
    std::erase_if(plan_.steps, [&](const PlannedStep& step) { return dropped.contains(&step); });
  }

  // split into two halves → sigmoid of the second → mul of the first by it, each result read
  // only by the next, is one gated-linear-unit step reading the unsplit input.
  void fuseGatedLinearUnits() {
    const std::map<int, std::size_t> producerOf = producers();
    std::set<const PlannedStep*> dropped;
    for (PlannedStep& step : plan_.steps) {
      if (!step.entry || step.opType != "mul" || step.inputs.size() != 2) {
        continue;
      }
      for (std::size_t k = 0; k < 2; ++k) {
        PlannedStep* sigmoid = onlyFeeding(step.inputs[1 - k], "sigmoid", producerOf);
        const auto split = sigmoid ? producerOf.find(sigmoid->inputs[0]) : producerOf.end();
        if (split == producerOf.end()) {
          continue;
        }
        PlannedStep& halves = plan_.steps[split->second];
        const auto axis = halvedAxis(halves);
        if (!halves.entry || halves.opType != "split" || !axis ||
            halves.outputs != std::vector<int>{step.inputs[k], sigmoid->inputs[0]} ||
            readers_[plan_.values[halves.outputs[0]].name] != 1 ||
            readers_[plan_.values[halves.outputs[1]].name] != 1 || isState(halves.inputs[0]) ||
            (roundFloat16_ && (plan_.values[halves.outputs[0]].type.dtype == DType::Fp16 ||
                               plan_.values[halves.outputs[1]].type.dtype == DType::Fp16 ||
                               plan_.values[sigmoid->outputs[0]].type.dtype == DType::Fp16))) {
          continue;
        }
        dropped.insert({&halves, sigmoid});
        step.entry = &gatedLinearUnit();
        step.opType = "glu";
        step.attributes = gatedLinearUnitAttributes(*axis);
        step.inputs = {halves.inputs[0]};
        break;
      }
    }
    std::erase_if(plan_.steps, [&](const PlannedStep& step) { return dropped.contains(&step); });
  }

  // The axis a split of two outputs halves, by its declared shapes: the one axis on which the
  // input is twice as long as both outputs, all else equal.
  std::optional<std::int64_t> halvedAxis(const PlannedStep& split) const {
    if (split.inputs.empty() || split.outputs.size() != 2) {
      return std::nullopt;
    }
    const auto& in = plan_.values[split.inputs[0]].type.dims;
    const auto& first = plan_.values[split.outputs[0]].type.dims;
    if (!known(in) || first != plan_.values[split.outputs[1]].type.dims ||
        in.size() != first.size()) {
      return std::nullopt;
    }
    std::optional<std::int64_t> axis;
    for (std::size_t d = 0; d < in.size(); ++d) {
      if (in[d] == first[d]) {
        continue;
      }
      if (axis || in[d] != 2 * first[d]) {
        return std::nullopt;
      }
      axis = static_cast<std::int64_t>(d);
    }
    return axis;
  }

  // Query, key and value of one rank (3 or more) with the same known batch dimensions, key and
  // value with as many rows, query and key as wide; none written in place by a step.
  bool fitsAttention(int query, int key, int value) const {
    const auto& q = plan_.values[query].type.dims;
    const auto& k = plan_.values[key].type.dims;
    const auto& v = plan_.values[value].type.dims;
    const std::size_t rank = q.size();
    if (rank < 3 || k.size() != rank || v.size() != rank || q.back() != k.back() ||
        k[rank - 2] != v[rank - 2]) {
      return false;
    }
    for (std::size_t d = 0; d < rank; ++d) {
      if (q[d] < 0 || k[d] < 0 || v[d] < 0 || (d + 2 < rank && (q[d] != k[d] || q[d] != v[d]))) {
        return false;
      }
    }
    return !isState(query) && !isState(key) && !isState(value);
  }

  // What follows a linear step and reads nothing but its result — a relu or silu, a mul by a
  // constant scalar, an add of a value already computed when the linear runs — the linear
  // applies as it writes its result, and those steps go: one pass over the values instead of
  // several. Not where a result between them would have been rounded to fp16.
  void fuseIntoLinears() {
    std::map<int, std::size_t> linearOf;  // result → the kept linear step that computes it
    std::map<int, std::size_t> producerOf;
    std::vector<PlannedStep> kept;
    for (PlannedStep& step : plan_.steps) {
      if (const auto fused = fusingLinear(step, linearOf, producerOf, kept)) {
        PlannedStep& linear = kept[*fused];
        linear.outputs[0] = step.outputs[0];
        linearOf[step.outputs[0]] = *fused;
        producerOf[step.outputs[0]] = *fused;
        continue;
      }
      for (int id : step.outputs) {
        producerOf[id] = kept.size();
      }
      if (step.entry && step.opType == "linear" && step.outputs.size() == 1) {
        linearOf[step.outputs[0]] = kept.size();
      }
      kept.push_back(std::move(step));
    }
    plan_.steps = std::move(kept);
  }

  // The kept linear step that has taken `step` in, if it could.
  std::optional<std::size_t> fusingLinear(const PlannedStep& step,
                                          const std::map<int, std::size_t>& linearOf,
                                          const std::map<int, std::size_t>& producerOf,
                                          std::vector<PlannedStep>& kept) {
    if (!step.entry || step.outputs.size() != 1 || step.inputs.empty() || step.inputs.size() > 2) {
      return std::nullopt;
    }
    for (std::size_t k = 0; k < step.inputs.size(); ++k) {
      const int id = step.inputs[k];
      const auto producer = id >= 0 ? linearOf.find(id) : linearOf.end();
      if (producer == linearOf.end()) {
        continue;
      }
      const PlannedValue& between = plan_.values[id];
      if (readers_[between.name] != 1 || (roundFloat16_ && between.type.dtype == DType::Fp16)) {
        continue;
      }
      PlannedStep& linear = kept[producer->second];
      Attributes& attributes = *linear.attributes;
      const int other = step.inputs.size() == 2 ? step.inputs[1 - k] : -1;
      const Tensor* scalar = other >= 0 ? scalarFor(other, id) : nullptr;
      bool taken = false;
      if (step.opType == "relu" || step.opType == "silu") {
        taken = fuseLinearActivation(attributes, step.opType);
      } else if (step.opType == "mul") {
        taken = scalar && fuseLinearScale(attributes, scalar->f[0]);
      } else if (step.opType == "add" && other >= 0 && isResidualFor(other, id, step.outputs[0]) &&
                 (!producerOf.contains(other) || producerOf.at(other) < producer->second)) {
        taken = fuseLinearResidual(attributes);
        if (taken) {
          linear.inputs.push_back(other);
        }
      }
      if (taken) {
        return producer->second;
      }
    }
    return std::nullopt;
  }

  // A float value of the declared shape of both the sum and the product it is added to, fully
  // known, that no step writes in place.
  bool isResidualFor(int id, int product, int sum) const {
    const TypeSpec& type = plan_.values[id].type;
    return type.kind == TypeSpec::Kind::Tensor && isFloatType(type.dtype) && known(type.dims) &&
           type.dims == plan_.values[sum].type.dims &&
           type.dims == plan_.values[product].type.dims && !isState(id);
  }

  // The constant float scalar `id`, when multiplying `value` by it keeps the value's shape.
  const Tensor* scalarFor(int id, int value) const {
    const Tensor* scalar = plan_.values[id].constant.get();
    return scalar && scalar->isFloat() && scalar->count() == 1 &&
                   scalar->shape.size() <= plan_.values[value].type.dims.size()
               ? scalar
               : nullptr;
  }

  // Marks every value a step reads, inside its blocks too, as used at `index`.
  static void markUses(const PlannedStep& step, int index, std::vector<int>& lastUse) {
    for (int id : step.inputs) {
      if (id >= 0) {
        lastUse[id] = index;
      }
    }
    for (const PlannedBlock& block : step.blocks) {
      for (const PlannedStep& inner : block.steps) {
        markUses(inner, index, lastUse);
      }
      for (int id : block.outputs) {
        lastUse[id] = index;
      }
    }
  }

  // Values made inside blocks keep a buffer of their own for the whole run.
  void giveOwnBuffers(const PlannedStep& step) {
    for (const PlannedBlock& block : step.blocks) {
      for (int id : block.inputs) {
        plan_.values[id].buffer = plan_.bufferCount++;
      }
      for (const PlannedStep& inner : block.steps) {
        for (int id : inner.outputs) {
          if (!plan_.values[id].constant && plan_.values[id].buffer < 0) {
            plan_.values[id].buffer = plan_.bufferCount++;
          }
        }
        giveOwnBuffers(inner);
      }
    }
  }

  // How many places of the program name each value.
  void countReaders(const Block& block) {
    for (const Operation& op : block.operations) {
      for (const auto& [name, binding] : op.arguments) {
        for (const BindingItem& item : binding.items) {
          if (const auto* variable = std::get_if<std::string>(&item)) {
            ++readers_[*variable];
          }
        }
      }
      for (const Block& inner : op.blocks) {
        countReaders(inner);
      }
    }
    for (const std::string& name : block.outputs) {
      ++readers_[name];
    }
  }

  // A constant a kernel took in its own form at load, and that nothing else names, goes at once,
  // so that a network's weights are never all held twice while loading.
  void dropTakenConstants(const NodeBuilder& node) {
    for (int id : node.omittedInputs()) {
      PlannedValue& value = plan_.values[id];
      if (value.name.empty() || readers_[value.name] == 1) {
        value.constant.reset();
      }
    }
  }

  // Constants only folding or a kernel's load-time preparation read (decompression inputs,
  // weights a kernel keeps in its own form, scalar parameters) are not kept.
  void dropUnreadConstants() {
    std::vector<int> lastUse(plan_.values.size(), -1);
    for (const PlannedStep& step : plan_.steps) {
      markUses(step, 0, lastUse);
    }
    for (const auto& [name, id] : plan_.outputs) {
      lastUse[id] = 0;
    }
    for (std::size_t id = 0; id < plan_.values.size(); ++id) {
      if (lastUse[id] < 0) {
        plan_.values[id].constant.reset();
      }
    }
  }

  // Every value a step reads, inside its blocks too.
  static void collectReads(const PlannedStep& step, std::vector<int>& ids) {
    for (int id : step.inputs) {
      if (id >= 0) {
        ids.push_back(id);
      }
    }
    for (const PlannedBlock& block : step.blocks) {
      for (const PlannedStep& inner : block.steps) {
        collectReads(inner, ids);
      }
      ids.insert(ids.end(), block.outputs.begin(), block.outputs.end());
    }
  }

  // A top-level step is reusable when it reads no state, writes none (the caller may pass another
  // state in), draws no random numbers, is no control flow and does not read every input: its
  // results then stay valid while the inputs it reads are unchanged. Those that a step of other
  // inputs (or the caller) reads are kept whole between runs.
  void markReusableSteps() {
    const std::size_t inputCount = plan_.inputs.size();
    if (inputCount == 0 || inputCount > 63) {
      return;
    }
    const std::uint64_t all = (std::uint64_t{1} << inputCount) - 1;
    std::uint64_t states = 0;
    std::vector<std::uint64_t> reads(plan_.values.size(), 0);
    for (std::size_t k = 0; k < inputCount; ++k) {
      reads[plan_.inputs[k].value] = std::uint64_t{1} << k;
      states |= plan_.inputs[k].isState ? std::uint64_t{1} << k : 0;
    }
    for (PlannedStep& step : plan_.steps) {
      std::vector<int> ids;
      collectReads(step, ids);
      const bool alwaysRuns =
          !step.entry || step.opType.starts_with("random_") || step.opType == "write_state";
      step.inputsRead = alwaysRuns ? all : 0;
      for (int id : ids) {
        step.inputsRead |= reads[id];
      }
      step.reusable = step.inputsRead != all && (step.inputsRead & states) == 0;
      for (int id : step.outputs) {
        reads[id] = step.inputsRead;
      }
      if (step.reusable) {
        plan_.comparedInputs |= step.inputsRead;
      }
    }
    std::vector<bool> reusable(plan_.values.size(), false);
    for (const PlannedStep& step : plan_.steps) {
      for (int id : step.outputs) {
        reusable[id] = step.reusable && !plan_.values[id].constant;
      }
    }
    kept_.assign(plan_.values.size(), false);
    for (const PlannedStep& step : plan_.steps) {
      std::vector<int> ids;
      collectReads(step, ids);
      for (int id : ids) {
        kept_[id] = kept_[id] || (reusable[id] && reads[id] != step.inputsRead);
      }
    }
    for (const auto& [name, id] : plan_.outputs) {
      kept_[id] = kept_[id] || reusable[id];
    }
  }

  bool kept(int id) const { return !kept_.empty() && kept_[id]; }

  void assignBuffers() {
    const auto count = plan_.values.size();
    std::vector<int> lastUse(count, -1);
    for (std::size_t s = 0; s < plan_.steps.size(); ++s) {
      markUses(plan_.steps[s], static_cast<int>(s), lastUse);
      giveOwnBuffers(plan_.steps[s]);
    }
    for (const auto& [name, id] : plan_.outputs) {
      lastUse[id] = INT_MAX;
    }
    for (const PlannedInput& input : plan_.inputs) {
      if (input.isState) {
        lastUse[input.value] = INT_MAX;
      }
    }
    std::vector<int> free;
    auto acquire = [&](int id) {
      if (plan_.values[id].constant || plan_.values[id].buffer >= 0) {
        return;
      }
      if (free.empty() || kept(id)) {
        plan_.values[id].buffer = plan_.bufferCount++;
      } else {
        plan_.values[id].buffer = free.back();
        free.pop_back();
      }
    };
    auto release = [&](int id) {
      if (!plan_.values[id].constant && plan_.values[id].buffer >= 0 && !kept(id)) {
        free.push_back(plan_.values[id].buffer);
      }
    };
    for (const PlannedInput& input : plan_.inputs) {
      acquire(input.value);
    }
    for (const PlannedInput& input : plan_.inputs) {
      if (lastUse[input.value] < 0) {
        release(input.value);
      }
    }
    for (std::size_t s = 0; s < plan_.steps.size(); ++s) {
      const PlannedStep& step = plan_.steps[s];
      for (int id : step.outputs) {
        acquire(id);
      }
      std::set<int> done;
      for (int id : step.inputs) {
        if (id >= 0 && lastUse[id] == static_cast<int>(s) && done.insert(id).second) {
          release(id);
        }
      }
      for (int id : step.outputs) {
        if (lastUse[id] < 0) {
          release(id);
        }
      }
    }
  }

  const PlanSource& source_;
  const OperatorRegistry& registry_;
  ThreadPool& pool_;
  bool reference_;
  bool roundFloat16_;
  ProductPrecision precision_;
  Plan plan_;
  std::vector<PlannedStep>* steps_ = &plan_.steps;  // where operations go: top level or a block
  std::map<std::string, int> scope_;
  std::map<std::string, int> readers_;
  std::vector<bool> kept_;  // values that keep a buffer of their own between runs
  std::map<int, std::vector<std::int64_t>> permOf_;  // the perm of each transpose's result
  std::map<std::string, std::unique_ptr<WeightFile>> weights_;
  QuantizedProducts quantizedProducts_;
};

}  // namespace

Plan buildPlan(const PlanSource& source, const OperatorRegistry& registry, ThreadPool& pool,
               bool reference, bool roundFloat16, ProductPrecision precision) {
  return PlanBuilder(source, registry, pool, reference, roundFloat16, precision).build();
}

void conformToDeclared(Tensor& tensor, const TypeSpec& declared, const std::string& where) {
  if (declared.kind == TypeSpec::Kind::List) {
    conformListToDeclared(tensor, declared, where);
    return;
  }
  if (tensor.list) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                            {where, "computed a list but declared a tensor"});
  }
  const bool declaredFloat = isFloatType(declared.dtype);
  if (declared.dtype == DType::String) {
    if (tensor.dtype != DType::String) {
      throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                              {where, "declared string but computed a tensor"});
    }
    return;
  }
  if (tensor.isFloat() != declaredFloat) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                            {where, "computed " + std::string(dtypeName(tensor.dtype)) +
                                        " but declared " + std::string(dtypeName(declared.dtype))});
  }
  bool shapeFits = declared.dims.size() == tensor.shape.size();
  for (std::size_t k = 0; shapeFits && k < declared.dims.size(); ++k) {
    shapeFits = declared.dims[k] < 0 || declared.dims[k] == tensor.shape[k];
  }
  if (!shapeFits) {
    throw ModelRuntimeError(
        ModelRuntimeErrorCase::predictionFailed,
        {where, "computed shape " + shapeText(tensor.shape) + " differs from the declared one"});
  }
  tensor.dtype = declared.dtype;
}

}  // namespace modelruntime
