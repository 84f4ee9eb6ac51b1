#pragma once
// What the live engine may use of this machine, read once at start-up: the threads (the CPUs
// the process may run on, as `taskset` or a container sets them, capped by
// MERVANE_LIVE_THREADS) and an identity of the CPU, so that a speed measured on one machine is
// never taken for another's. A plain value.

#include <optional>
#include <string>

namespace mervane::diarizer {

struct LiveMachine {
  int threadCount = 1;
  std::string cpuIdentity;

  // `threadCap`: MERVANE_LIVE_THREADS as read (absent, or text that is not a positive integer,
  // means no cap). `allowedCpus`: the CPUs the process may run on.
  static LiveMachine make(const std::optional<std::string>& threadCap, int allowedCpus,
                          std::string cpuIdentity);
  static LiveMachine fromProcess();
};

}  // namespace mervane::diarizer
