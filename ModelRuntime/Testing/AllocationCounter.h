#pragma once
// Counts heap allocations made by every thread of the process. Link AllocationCounter.cpp into a
// test executable (not a library) so its replacement `operator new` is the one in use.

#include <cstdint>

namespace modelruntime {

std::int64_t allocationCount();

}  // namespace modelruntime
