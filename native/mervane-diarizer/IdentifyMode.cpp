/*
 * Labels each span of a WAV recording with the reference voice it matches, if any.
 * readIdentifyInput parses --spans and --refs before anything else. runIdentify then opens the
 * recording, checks its format and loads the voiceprinter. identifySpans extracts one voice per
 * span and ranks it against the references. Input problems give a line on standard error plus a
 * generic failure record, while recording, model and length problems give an identify record
 * carrying the error text.
 */
#include "IdentifyMode.h"

#include <cmath>
#include <limits>

#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "IdentifyError.h"
#include "JsonFile.h"
#include "Settings.h"
#include "Voiceprints.h"
#include "WavRecording.h"

namespace mervane::diarizer {

namespace {

// Every element must be an object with integer startMs and endMs, and one bad element rejects the
// whole file. Span order and start before end are not checked here.
std::optional<std::vector<Span>> spansOf(const nlohmann::json& json) {
  if (!json.is_array()) {
    return std::nullopt;
  }
  std::vector<Span> spans;
  for (const auto& item : json) {
    if (!item.is_object() || !item.contains("startMs") || !item.contains("endMs")) {
      return std::nullopt;
    }
    const auto start = jsonInteger(item["startMs"]);
    const auto end = jsonInteger(item["endMs"]);
    if (!start || !end) {
      return std::nullopt;
    }
    spans.push_back({*start, *end});
  }
  return spans;
}

// Keys are reference names, and each value must be an array of numbers that fit a float. An empty
// array passes here and is only caught by the length check once a voice is found.
std::optional<Voiceprints> referencesOf(const nlohmann::json& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  Voiceprints references;
  for (const auto& [name, values] : json.items()) {
    if (!values.is_array()) {
      return std::nullopt;
    }
    std::vector<float> voiceprint;
    for (const auto& value : values) {
      // A number too large for a float does not fit the reference.
      const double number = value.is_number() ? value.get<double>() : HUGE_VAL;
      // One range check rejects both non-numbers, turned into HUGE_VAL, and numbers beyond float
      // range. For example 3e38 passes and 1e39 fails.
      if (!(std::fabs(number) <= std::numeric_limits<float>::max())) {
        return std::nullopt;
      }
      voiceprint.push_back(static_cast<float>(number));
    }
    references.emplace(name, std::move(voiceprint));
  }
  return references;
}

// Distances over the common values only would compare a reference with part of a voice.
void requireLengthOf(const std::vector<float>& voice, const Voiceprints& references) {
  // Throws for the first reference, in the object's iteration order, whose length differs from the
  // voice's.
  for (const auto& [name, reference] : references) {
    if (reference.size() != voice.size()) {
      throw IdentifyError(IdentifyErrorCase::referenceLengthMismatch,
                          {name,
                           {"values", static_cast<std::int64_t>(reference.size())},
                           {"expected", static_cast<std::int64_t>(voice.size())}});
    }
  }
}

}  // namespace

IdentifyInput readIdentifyInput(const CommandLine& commandLine) {
  // A missing option and an unreadable file both become IdentifyInputError prefixed with the
  // option, as in "--spans /dev/zero is larger than 8 MiB".
  const auto read = [&](const char* option) {
    const auto path = commandLine.value(option);
    if (!path) {
      throw IdentifyInputError(std::string(option) + " is missing");
    }
    try {
      return readJsonFile(*path);
    } catch (const JsonFileError& error) {
      throw IdentifyInputError(std::string(option) + " " + error.what());
    }
  };
  // Both files are read before either is parsed, so a read error in --refs wins over bad content
  // in --spans.
  const auto spansJson = read("--spans");
  const auto refsJson = read("--refs");
  auto spans = spansOf(spansJson);
  if (!spans) {
    throw IdentifyInputError("--spans is not a JSON array of {startMs, endMs} integers");
  }
  auto references = referencesOf(refsJson);
  if (!references) {
    throw IdentifyInputError("--refs is not a JSON object of names to arrays of numbers");
  }
  return IdentifyInput{std::move(*spans), std::move(*references)};
}

std::vector<std::optional<std::string>> identifySpans(const Recording& recording,
                                                      const IdentifyInput& input,
                                                      VoiceprintExtractor& voiceprinter,
                                                      float maxDistance, float minMargin) {
  std::vector<std::optional<std::string>> labels;
  for (const auto& span : input.spans) {
    std::vector<float> samples;
    try {
      // At most voiceprintWindow samples are read per span. A read failure leaves the span with no
      // samples instead of ending the run.
      samples = recording.readSamples(span.startMs, span.endMs, settings::voiceprintWindow);
    } catch (const std::exception&) {
      samples.clear();
    }
    const auto voice = spanVoice(samples, voiceprinter);
    // Every voice found is checked against all reference lengths, and a mismatch ends the run with
    // an IdentifyError.
    if (voice) {
      requireLengthOf(*voice, input.references);
    }
    // A span without a voice gets a null label. Otherwise the label is what clearWinner picks from
    // the distance ranking under maxDistance and minMargin.
    labels.push_back(
        voice ? clearWinner(rankByDistance(*voice, input.references), maxDistance, minMargin)
              : std::nullopt);
  }
  return labels;
}

int runIdentify(const CommandLine& commandLine, const ModelAccess& access, Streams streams) {
  LineWriter& out = streams.out;
  IdentifyInput input;
  try {
    input = readIdentifyInput(commandLine);
  } catch (const IdentifyInputError& error) {
    streams.err.writeLine(diagnostics::identifyInputUnusable(error.what()));
    emit(out, Output::failure("--identify needs readable --spans and --refs JSON"));
    return 1;
  }
  // An absent option, or one that does not parse as a float, falls back to the default.
  const float maxDistance =
      commandLine.floatValue("--reid-max").value_or(settings::identifyMaxDistanceDefault);
  const float minMargin =
      commandLine.floatValue("--reid-margin").value_or(settings::identifyMinMarginDefault);
  const auto failed = [&](const std::exception& error) {
    IdentifyOutput failure;
    failure.error = "identify failed: " + errorText(error);
    emit(out, failure);
    return 1;
  };
  // This mode is only selected when --identify has a value, so the dereference holds.
  const std::string path = *commandLine.value("--identify");
  std::unique_ptr<Voiceprinter> voiceprinter;
  std::unique_ptr<WavRecording> wav;
  try {
    // Checked before any model is fetched: any other file would be read as noise.
    wav = std::make_unique<WavRecording>(path);
    if (!wav->hasVoiceprintFormat()) {
      throw IdentifyError(IdentifyErrorCase::notVoiceprintWav, {path});
    }
    voiceprinter = Voiceprinter::create(access);
  } catch (const std::exception& error) {
    return failed(error);
  }
  IdentifyOutput result;
  result.ok = true;
  // Only IdentifyError is caught here; any other exception leaves runIdentify without a record.
  try {
    result.labels = identifySpans(*wav, input, *voiceprinter, maxDistance, minMargin);
  } catch (const IdentifyError& error) {
    return failed(error);
  }
  // Labels line up with the spans of --spans by index.
  emit(out, result);
  return 0;
}

}  // namespace mervane::diarizer
