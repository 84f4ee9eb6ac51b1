#pragma once
// Recurrent operators: lstm (forward, reverse, bidirectional), gru and rnn.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> recurrentOperators();

}  // namespace modelruntime
