/*
 * Builds the LiveMachine value from the running process: how many CPUs the affinity mask allows,
 * an optional cap from MERVANE_LIVE_THREADS, and a CPU identity read from /proc/cpuinfo. `make`
 * keeps the parsing and capping rules apart from the process reads, so tests can call it with
 * given inputs; `fromProcess` gathers those inputs and hands them to it.
 */
#include "LiveMachine.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Common/TextTrim.h"

namespace mervane::diarizer {

namespace {

// Counts the CPUs in this process's affinity mask, which taskset or a container may narrow. If the
// call fails it falls back to hardware_concurrency. Either way the result is at least 1, since
// hardware_concurrency may report 0.
int allowedCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The first "model name" of /proc/cpuinfo and the machine's hardware thread count.
std::string cpuIdentityOfProcess() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string model = "unknown CPU";
  for (std::string line; std::getline(cpuinfo, line);) {
    // rfind at position 0 tests only for the prefix. The loop stops at the first matching line
    // even when that line has no colon, and then "unknown CPU" stays.
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos)
        model = std::string(trimWhitespace(std::string_view(line).substr(colon + 1)));
      break;
    }
  }
  // Uses the whole machine's thread count, not the allowed one, so the identity stays the same
  // under any taskset.
  return model + " / " + std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
         " threads";
}

}  // namespace

LiveMachine LiveMachine::make(const std::optional<std::string>& threadCap, int allowedCpus,
                              std::string cpuIdentity) {
  LiveMachine machine;
  // Floor at 1: an allowed count of 0 still gives one thread.
  machine.threadCount = std::max(1, allowedCpus);
  if (threadCap) {
    int cap = 0;
    const char* end = threadCap->data() + threadCap->size();
    const auto parsed = std::from_chars(threadCap->data(), end, cap);
    // Only a whole positive integer caps. "2x" stops the parse short of the end, "" fails, and "0"
    // or "-1" are not above 0. A cap only lowers: 12 with 6 allowed gives 6.
    if (parsed.ec == std::errc() && parsed.ptr == end && cap > 0)
      machine.threadCount = std::min(machine.threadCount, cap);
  }
  machine.cpuIdentity = std::move(cpuIdentity);
  return machine;
}

LiveMachine LiveMachine::fromProcess() {
  const char* cap = std::getenv("MERVANE_LIVE_THREADS");
  return make(cap ? std::optional<std::string>(cap) : std::nullopt, allowedCpuCount(),
              cpuIdentityOfProcess());
}

}  // namespace mervane::diarizer
