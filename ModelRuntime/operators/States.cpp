#include "ModelRuntime/operators/States.h"

#include <array>

namespace modelruntime {

namespace {

std::unique_ptr<Attributes> parseReadState(NodeBuilder& node) {
  node.input("input");
  return std::make_unique<NoAttributes>();
}

// The planner passes the state's buffer as the only output of write_state.
std::unique_ptr<Attributes> parseWriteState(NodeBuilder& node) {
  node.input("data");
  node.input("input");
  return std::make_unique<NoAttributes>();
}

void readStateKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  *out[0] = *in[0];
}

// Replaces the state's content; the state keeps the shape the caller gave it.
void writeStateKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& data = *in[0];
  Tensor& state = *out[0];
  if (state.shape != data.shape) {
    kernelFail("write_state", "data shape " + shapeText(data.shape) + " differs from the state " +
                                  shapeText(state.shape));
  }
  state = data;
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"read_state", parseReadState, readStateKernel},
    {"write_state", parseWriteState, writeStateKernel},
});

}  // namespace

std::span<const OperatorEntry> stateOperators() {
  return kTable;
}

}  // namespace modelruntime
