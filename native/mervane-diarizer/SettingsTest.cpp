/*
 * Checks that resolveEngineSettings accepts known values in any letter case and falls back to
 * defaults for unknown, malformed or absent ones. Also checks that selectMode picks the first
 * matching mode.
 */
#include "Settings.h"

#include <gtest/gtest.h>

#include "Dispatch.h"

namespace mervane::diarizer {
namespace {

using LSEEND = voxtrel::ModelNames::LSEEND::Variant;
using Step = voxtrel::ModelNames::LSEEND::StepSize;

// CommandLine expects the program name first, so it is prepended to the options under test.
EngineSettings resolve(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "MervaneDiarizer");
  return resolveEngineSettings(CommandLine(arguments));
}

TEST(SettingsTest, LiveEngineSettingsResolveWithDefaultsForUnknownValues) {
  struct Case {
    std::vector<std::string> arguments;
    LiveEngine engine;
    LSEEND variant;
    Step step;
  };
  // Each row expects the default nemotron, dihard3 and step100ms for every field it does not set.
  // "x" is not an integer, so it counts as absent and falls to step 1.
  const Case cases[] = {
      {{}, LiveEngine::nemotron, LSEEND::dihard3, Step::step100ms},
      {{"--engine", "LSEEND"}, LiveEngine::lseend, LSEEND::dihard3, Step::step100ms},
      {{"--engine", "foo"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step100ms},
      {{"--engine", "Sortformer"}, LiveEngine::sortformer, LSEEND::dihard3, Step::step100ms},
      {{"--step", "7"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step100ms},
      {{"--step", "x"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step100ms},
      {{"--step", "3"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step300ms},
      {{"--step", "5"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step500ms},
      {{"--step", "-2"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step100ms},
      {{"--variant", "DIHARD2"}, LiveEngine::nemotron, LSEEND::dihard2, Step::step100ms},
      {{"--variant", "dihard3"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step100ms},
      {{"--variant", "CallHome"}, LiveEngine::nemotron, LSEEND::callhome, Step::step100ms},
      {{"--variant", "other"}, LiveEngine::nemotron, LSEEND::dihard3, Step::step100ms},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve(c.arguments);
    // Each case has either no arguments or exactly one option and value, so the first two strings
    // name the case.
    const std::string name = c.arguments.empty() ? "(none)" : c.arguments[0] + " " + c.arguments[1];
    EXPECT_EQ(c.engine, resolved.liveEngine) << name;
    EXPECT_EQ(c.variant, resolved.lseendVariant) << name;
    EXPECT_EQ(c.step, resolved.lseendStep) << name;
    // The streaming config is the same fixed preset whatever the arguments.
    EXPECT_EQ(voxtrel::SortformerConfig::balancedV2_1(), resolved.streamingConfig);
  }
  // The unknown engine runs nemotron, yet liveEngineParsed shows that no name was recognised.
  EXPECT_FALSE(resolve({"--engine", "foo"}).liveEngineParsed);
}

TEST(SettingsTest, NemotronPresetsResolveByLowerCasedName) {
  const auto defaults = resolve({});
  EXPECT_EQ(voxtrel::Nemotron3Config::low(), defaults.nemotronConfig);
  EXPECT_EQ("low", defaults.nemotronPresetName);
  EXPECT_EQ(voxtrel::Nemotron3Config::fast128(), defaults.offlineNemotronConfig);
  EXPECT_EQ("nemotron", defaults.offlineEngine);

  const auto named =
      resolve({"--preset", "Fast128", "--offline-preset", "ULTRA", "--offline-engine", "VBX"});
  EXPECT_EQ(voxtrel::Nemotron3Config::fast128(), named.nemotronConfig);
  EXPECT_EQ("fast128", named.nemotronPresetName);
  EXPECT_EQ(voxtrel::Nemotron3Config::ultraLow(), named.offlineNemotronConfig);
  EXPECT_EQ("vbx", named.offlineEngine);

  // Unknown presets fall back separately for each option: low for the live preset and fast128 for
  // the offline one.
  const auto unknown = resolve({"--preset", "Bogus", "--offline-preset", "bogus"});
  EXPECT_EQ(voxtrel::Nemotron3Config::low(), unknown.nemotronConfig);
  EXPECT_EQ("low", unknown.nemotronPresetName);
  EXPECT_EQ(voxtrel::Nemotron3Config::fast128(), unknown.offlineNemotronConfig);
}

TEST(SettingsTest, DispatchTakesTheFirstMatchingMode) {
  struct Case {
    std::vector<std::string> arguments;
    Mode mode;
  };
  // The rows show precedence. --warm-up wins over --input wherever it appears, --input beats
  // --embed, and both --embed and --identify beat --stream. --input with no file does not select
  // input: alongside --stream it gives stream, and alone it gives missing.
  const Case cases[] = {
      {{}, Mode::missing},
      {{"--warm-up", "--input", "a.wav"}, Mode::warmUp},
      {{"--input", "a.wav", "--embed"}, Mode::input},
      {{"--embed", "clip.wav", "--stream"}, Mode::embed},
      {{"--identify", "m.wav", "--stream"}, Mode::identify},
      {{"--input", "--stream"}, Mode::stream},
      {{"--input", "--warm-up"}, Mode::warmUp},
      {{"--input"}, Mode::missing},
  };
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    arguments.insert(arguments.begin(), "MervaneDiarizer");
    // A failure prints the argument count, which includes the program name.
    EXPECT_EQ(c.mode, selectMode(CommandLine(arguments))) << arguments.size();
  }
}

}  // namespace
}  // namespace mervane::diarizer
