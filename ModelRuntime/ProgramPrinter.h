#pragma once
// Prints a serialized ML program (the protobuf `Program` message of a model package) as program
// text this runtime parses: functions, typed statements, arguments, attributes, literal and blob
// values, nested blocks. `defaults` become the function's optional-input default values.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace modelruntime {

// Throws std::runtime_error on malformed or unsupported messages.
std::string printProgram(std::span<const std::byte> program, bool shortScalars,
                         const std::vector<std::pair<std::string, double>>& defaults);

}  // namespace modelruntime
