/*
 * Loads, looks up and saves real-time-factor measurements, and makes new ones by timing a
 * Nemotron3Diarizer on silence. LiveSpeedRecords reads its whole file once, in the constructor.
 * find scans the list in memory. record replaces the entry with the same preset, thread count and
 * CPU string, then rewrites the whole file through a temporary file. measureRealTimeFactor does
 * not touch the records; a caller stores its result with record.
 */
#include "LiveSpeed.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "Common/JsonWriter.h"
#include "JsonFile.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"

namespace mervane::diarizer {

namespace fs = std::filesystem;

namespace {

// An entry is skipped if it lacks a field, has a wrong type, has a thread count outside 1 to 4096,
// or has a factor that is not positive (NaN also fails the `factor > 0` test). One bad entry
// therefore does not discard the others.
std::vector<LiveSpeedMeasurement> readMeasurements(const fs::path& file) {
  std::vector<LiveSpeedMeasurement> measurements;
  nlohmann::json document;
  try {
    document = readJsonFile(file);
  } catch (const JsonFileError&) {
    return measurements;  // no records yet, or unreadable ones: measure again
  }
  if (!document.is_object() || !document.contains("measurements") ||
      !document.at("measurements").is_array())
    return measurements;
  for (const auto& item : document.at("measurements")) {
    if (!item.is_object() || !item.contains("preset") || !item.at("preset").is_string() ||
        !item.contains("threads") || !item.contains("cpu") || !item.at("cpu").is_string() ||
        !item.contains("realTimeFactor") || !item.at("realTimeFactor").is_number())
      continue;
    const auto threads = jsonInteger(item.at("threads"));
    const double factor = item.at("realTimeFactor").get<double>();
    if (!threads || *threads < 1 || *threads > 4096 || !(factor > 0))
      continue;
    measurements.push_back({item.at("preset").get<std::string>(), static_cast<int>(*threads),
                            item.at("cpu").get<std::string>(), factor});
  }
  return measurements;
}

}  // namespace

// file_ is declared before measurements_, so it is already set when readMeasurements reads it.
LiveSpeedRecords::LiveSpeedRecords(fs::path folder)
    : file_(std::move(folder) / kFileName), measurements_(readMeasurements(file_)) {}

// Returns the first match, so a file with duplicate keys answers with its earliest entry.
std::optional<double> LiveSpeedRecords::find(const std::string& preset,
                                             const LiveMachine& machine) const {
  for (const auto& m : measurements_) {
    if (m.preset == preset && m.threads == machine.threadCount && m.cpu == machine.cpuIdentity)
      return m.realTimeFactor;
  }
  return std::nullopt;
}

void LiveSpeedRecords::record(const std::string& preset, const LiveMachine& machine,
                              double realTimeFactor) {
  const LiveSpeedMeasurement fresh{preset, machine.threadCount, machine.cpuIdentity,
                                   realTimeFactor};
  // Removing every entry with this key leaves at most one per key, both in memory and in the
  // rewritten file. The new entry moves to the end of the list.
  std::erase_if(measurements_, [&](const LiveSpeedMeasurement& m) {
    return m.preset == preset && m.threads == machine.threadCount && m.cpu == machine.cpuIdentity;
  });
  measurements_.push_back(fresh);

  JsonWriter json;
  json.beginObject().key("measurements").beginArray();
  for (const auto& m : measurements_) {
    json.beginObject()
        .key("preset")
        .value(m.preset)
        .key("threads")
        .value(m.threads)
        .key("cpu")
        .value(m.cpu)
        .key("realTimeFactor")
        .value(m.realTimeFactor)
        .endObject();
  }
  const auto text = json.endArray().endObject().finish();
  // If the writer yields no text, the file is left as it is, but the list in memory already holds
  // the new value.
  if (!text)
    return;
  std::error_code error;
  fs::create_directories(file_.parent_path(), error);
  // The process id in the temporary name keeps two processes that write at the same time from
  // sharing one partial file. Renaming it over the target means a reader sees either the old file
  // or the complete new text.
  const fs::path partial = file_.string() + "." + std::to_string(::getpid()) + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << *text << '\n';
    if (!out.flush()) {
      fs::remove(partial, error);
      return;
    }
  }
  fs::rename(partial, file_, error);
  if (error)
    fs::remove(partial, error);
}

double measureRealTimeFactor(const voxtrel::Nemotron3Config& config,
                             std::shared_ptr<voxtrel::Nemotron3Models> models) {
  using Clock = std::chrono::steady_clock;
  constexpr int kMinimumSteps = 2;
  constexpr int kMaximumSteps = 8;
  constexpr double kMinimumWorkSeconds = 1.0;
  voxtrel::Nemotron3Diarizer diarizer(config, std::move(models));
  // Rounds seconds to the nearest sample at 16000 samples per second; for example, 0.5 s gives
  // 8000.
  const auto samplesOf = [](double seconds) {
    return static_cast<std::size_t>(seconds * 16000.0 + 0.5);
  };
  // Enough for the first chunk with its right context: that step is not timed (first-run costs).
  diarizer.appendAudio(std::vector<float>(samplesOf(config.latencySeconds() + 0.1)));
  diarizer.processBufferedAudio();
  const std::vector<float> chunkOfSilence(samplesOf(config.chunkSeconds()));
  int steps = 0;
  double workSeconds = 0;
  // Ends after 8 steps, or once 2 steps and 1 s of work are reached. It gives up after 16 chunks,
  // because a call may complete no step and return an empty result.
  for (int round = 0; round < 2 * kMaximumSteps && steps < kMaximumSteps &&
                      (steps < kMinimumSteps || workSeconds < kMinimumWorkSeconds);
       ++round) {
    diarizer.appendAudio(chunkOfSilence);
    const auto start = Clock::now();
    const auto results = diarizer.processBufferedAudio();
    workSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    steps += static_cast<int>(results.size());
  }
  if (steps == 0)
    throw std::runtime_error("no model step completed on " + std::to_string(2 * kMaximumSteps) +
                             " chunks of silence");
  // Work per second of audio covered by the timed steps. For example, 0.6 s of work over 3 steps
  // of 0.5 s chunks gives 0.6 / 1.5 = 0.4.
  return workSeconds / (steps * config.chunkSeconds());
}

}  // namespace mervane::diarizer
