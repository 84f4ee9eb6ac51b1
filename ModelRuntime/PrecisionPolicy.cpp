/*
 * Picks bf16 or fp32 dense products: the three-flag overload decides, and the unit-only overload
 * supplies the environment override and the CPU's bf16 support.
 */
#include "ModelRuntime/PrecisionPolicy.h"

#include <cstdlib>
#include <string_view>

namespace modelruntime {

ProductPrecision productPrecision(ComputeUnits units, bool forceFp32, bool cpuHasBf16) {
  const bool reducedAllowed = units != ComputeUnits::cpuOnly;
  return reducedAllowed && !forceFp32 && cpuHasBf16 ? ProductPrecision::bf16
                                                    : ProductPrecision::fp32;
}

ProductPrecision productPrecision(ComputeUnits units) {
  const char* force = std::getenv(kForceFp32Variable);
  // Only an unset, empty or exactly "0" variable leaves fp32 unforced, so "false" still forces it.
  const bool forceFp32 = force && *force && std::string_view(force) != "0";
  return productPrecision(units, forceFp32, cpuHasBf16Products());
}

}  // namespace modelruntime
