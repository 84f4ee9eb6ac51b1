/*
 * Table tests for the preset choice, the speed records kept beside the models, and the thread cap.
 * The choice is driven by a factor table standing in for measurement, in which a missing preset
 * reads as one that cannot be loaded; every key asked is logged, so the tests also check the order
 * in which presets are asked.
 */
#include "LivePresetChoice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "Common/Testing/ScratchFolder.h"
#include "LiveMachine.h"
#include "LiveSpeed.h"

namespace mervane::diarizer {
namespace {

using Factors = std::map<std::string, double>;

TEST(LivePresetChoiceTest, TheMostAccurateCheaperPresetThatKeepsUpRuns) {
  struct Case {
    const char* name;
    std::string requested;
    Factors factors;  // a preset missing here cannot be loaded
    std::string chosen;
  };
  // Traced for "none keeps up: the fastest": low 5.0 is over 0.8; fast 3.0 is taken; fast32-split
  // and its -w8a8 are missing; c128-split 1.2 beats 3.0 and is taken; c128-split-w8a8 is missing,
  // so c128-split runs. In "low keeps up", exactly 0.8 still counts as keeping up.
  const Case cases[] = {
      {"low keeps up", "low", {{"low", 0.8}, {"fast", 0.1}}, "low"},
      {"low unmeasured", "low", {{"fast", 0.1}}, "low"},
      {"low too slow, fast keeps up", "low", {{"low", 0.81}, {"fast", 0.5}}, "fast"},
      {"down to fast32-split",
       "low",
       {{"low", 2.4}, {"fast", 1.3}, {"fast32-split", 0.6}, {"c128-split", 0.2}},
       "fast32-split"},
      {"int8 measured faster where fp32 does not keep up",
       "low",
       {{"low", 2.4},
        {"fast", 1.3},
        {"fast32-split", 0.9},
        {"fast32-split-w8a8", 0.4},
        {"c128-split", 0.2}},
       "fast32-split-w8a8"},
      {"int8 not faster: on to c128-split",
       "low",
       {{"low", 2.4},
        {"fast", 1.3},
        {"fast32-split", 0.9},
        {"fast32-split-w8a8", 1.1},
        {"c128-split", 0.3},
        {"c128-split-w8a8", 0.1}},
       "c128-split"},
      {"fallbacks that cannot be loaded are passed over",
       "low",
       {{"low", 3.0}, {"c128-split-w8a8", 0.7}},
       "c128-split-w8a8"},
      {"none keeps up: the fastest",
       "low",
       {{"low", 5.0}, {"fast", 3.0}, {"c128-split", 1.2}},
       "c128-split"},
      {"none keeps up nor is faster: the request", "low", {{"low", 1.0}, {"fast", 1.5}}, "low"},
      {"only cheaper presets",
       "fast32-split",
       {{"fast32-split", 1.0}, {"low", 0.1}, {"fast", 0.1}, {"c128-split", 0.5}},
       "c128-split"},
      {"outside the order: the cheaper ones of it",
       "efficient",
       {{"efficient", 1.0}, {"low", 0.1}, {"fast", 0.1}, {"fast32-split", 0.5}},
       "fast32-split"},
      {"nothing cheaper than fast128",
       "fast128",
       {{"fast128", 2.0}, {"c128-split", 0.1}},
       "fast128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    const auto choice = chooseLivePreset(c.requested, [&](const std::string& key) {
      asked.push_back(key);
      const auto at = c.factors.find(key);
      return at == c.factors.end() ? std::nullopt : std::optional<double>(at->second);
    });
    EXPECT_EQ(c.chosen, choice.preset);
    // The request is asked first in every case, before any fallback.
    EXPECT_EQ(c.requested, asked.front());
    const auto requested = c.factors.find(c.requested);
    if (requested != c.factors.end()) {
      EXPECT_EQ(requested->second, choice.requestedFactor);
    }
    // Nothing is measured past the preset that keeps up.
    if (choice.chosenFactor && *choice.chosenFactor <= kMaxRealTimeFactor) {
      // Once a preset keeps up, the search stops on it, so it is the last key asked.
      EXPECT_EQ(c.chosen, asked.back());
    }
  }
}

TEST(LiveSpeedRecordsTest, AMeasurementIsFoundOnlyForItsPresetThreadsAndCpu) {
  testing::ScratchFolder folder;
  const auto machine = LiveMachine::make(std::nullopt, 2, "Test CPU / 8 threads");
  {
    LiveSpeedRecords records(folder.path());
    records.record("low", machine, 2.5);
    records.record("fast", machine, 0.7);
    // A second record of the same preset on the same machine replaces the first one; the count of
    // 2 below shows that.
    records.record("low", machine, 1.5);  // replaces the first
  }
  const LiveSpeedRecords read(folder.path());
  EXPECT_EQ(2u, read.measurements().size());
  EXPECT_EQ(1.5, read.find("low", machine));
  EXPECT_EQ(0.7, read.find("fast", machine));
  EXPECT_FALSE(read.find("c128-split", machine));
  // A record matches only the same thread count and CPU identity; 4 threads or another CPU string
  // find nothing.
  EXPECT_FALSE(read.find("low", LiveMachine::make(std::nullopt, 4, machine.cpuIdentity)));
  EXPECT_FALSE(read.find("low", LiveMachine::make(std::nullopt, 2, "Other CPU / 8 threads")));

  // Malformed files each give no record: text that is not JSON, a top-level array, measurements
  // that are not an array, an entry with no realTimeFactor, and a non-integer thread count.
  for (const char* text :
       {"not json", "[]", R"({"measurements":{}})",
        R"({"measurements":[{"preset":"low","threads":2,"cpu":"Test CPU / 8 threads"}]})",
        R"({"measurements":[{"preset":"low","threads":2.5,"cpu":"Test CPU / 8 threads",)"
        R"("realTimeFactor":1}]})"}) {
    std::ofstream(folder.path() / LiveSpeedRecords::kFileName, std::ios::trunc) << text;
    EXPECT_FALSE(LiveSpeedRecords(folder.path()).find("low", machine)) << text;
  }
}

TEST(LiveMachineTest, TheThreadCapNeverRaisesTheAllowedCpus) {
  struct Case {
    std::optional<std::string> cap;
    int allowed;
    int threads;
  };
  // Each case gives a cap, the allowed CPUs, and the expected thread count. The last case shows
  // the floor: 0 allowed CPUs still gives 1 thread, whatever the cap.
  const Case cases[] = {{std::nullopt, 6, 6}, {"2", 6, 2},  {"12", 6, 6}, {"0", 6, 6},
                        {"-1", 6, 6},         {"2x", 6, 6}, {"", 6, 6},   {"3", 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.threads, LiveMachine::make(c.cap, c.allowed, "cpu").threadCount)
        << c.cap.value_or("(none)") << " of " << c.allowed;
  }
}

}  // namespace
}  // namespace mervane::diarizer
