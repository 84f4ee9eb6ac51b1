/*
 * Picks one mode from the command line and runs it with the models and machine taken from the
 * process. selectMode checks options in a fixed order, so the first one present wins. runMode maps
 * each mode to its runner. run then turns a result that standard output refused into a failure,
 * even when the mode itself succeeded.
 */
#include "Dispatch.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "Common/LineWriter.h"
#include "CutPoints.h"
#include "Diagnostics.h"
#include "EmbedMode.h"
#include "IdentifyMode.h"
#include "InputMode.h"
#include "Records.h"
#include "StreamMode.h"
#include "WarmUpMode.h"

namespace mervane::diarizer {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// Writes the failure record and returns status 1, so every early exit still leaves exactly one
// record.
int fail(LineWriter& out, const Output& record) {
  emit(out, record);
  return kFailure;
}

}  // namespace

Mode selectMode(const CommandLine& commandLine) {
  // --warm-up and --stream only need to be present. --embed, --identify and --input need a
  // following argument, so a bare one selects nothing and falls through.
  if (commandLine.flag("--warm-up"))
    return Mode::warmUp;
  if (commandLine.value("--embed"))
    return Mode::embed;
  if (commandLine.value("--identify"))
    return Mode::identify;
  if (commandLine.flag("--stream"))
    return Mode::stream;
  if (commandLine.value("--input"))
    return Mode::input;
  return Mode::missing;
}

namespace {

int runMode(const CommandLine& commandLine, const EngineSettings& engineSettings, Streams streams) {
  switch (selectMode(commandLine)) {
    case Mode::warmUp:
      return runWarmUp(commandLine, engineSettings, ModelAccess::fromProcess(),
                       LiveMachine::fromProcess(), streams);
    case Mode::embed:
      return runEmbed(commandLine, ModelAccess::fromProcess(), streams.out);
    case Mode::identify:
      return runIdentify(commandLine, ModelAccess::fromProcess(), streams);
    case Mode::stream:
      return runStream(commandLine, engineSettings, ModelAccess::fromProcess(),
                       LiveMachine::fromProcess(), streams, STDIN_FILENO);
    case Mode::input: {
      const std::string path = *commandLine.value("--input");
      std::error_code ignored;
      // Existence is checked before any model is loaded. With the error_code overload an error
      // such as a permission failure does not throw; it counts as absent.
      if (!std::filesystem::exists(path, ignored)) {
        return fail(streams.out, Output::failure("input file not found: " + path));
      }
      // A bad cuts file is reported here, once, before the input run starts.
      reportUnusableCuts(commandLine, streams.err);
      return runInput(commandLine, engineSettings, ModelAccess::fromProcess(), streams);
    }
    case Mode::missing:
      return fail(streams.out,
                  Output::failure("missing --input <audio-file>, --stream, or --warm-up"));
  }
  // Reached only for a Mode value that is none of the enumerators.
  return kFailure;
}

}  // namespace

int run(const CommandLine& commandLine, const EngineSettings& engineSettings, Streams streams) {
  const int status = runMode(commandLine, engineSettings, streams);
  // A result nobody received is no success. A mode that failed already said why.
  if (const int failure = streams.out.firstFailure(); failure && status == kSuccess) {
    streams.err.writeLine(diagnostics::resultNotWritten(std::generic_category().message(failure)));
    return kFailure;
  }
  return status;
}

}  // namespace mervane::diarizer
