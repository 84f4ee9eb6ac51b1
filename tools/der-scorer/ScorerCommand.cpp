/*
 * Parses the der-scorer command line, then either prints one file's speaker turns as a table or
 * scores a hypothesis against a reference and prints the result as text or JSON. runDerScorer
 * reads options and paths in one pass. It picks the recording with scoredFile from both files'
 * RTTM ids, reads both files' turns limited to that recording, and passes them with the collar to
 * scoreDiarization. Results go to `out`; usage and errors go to `err`. Each path returns an exit
 * status rather than exiting, and a SpeakerTurnsError raised inside the scoring try block becomes
 * status 1.
 */
#include "tools/der-scorer/ScorerCommand.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

#include "Common/JsonWriter.h"
#include "tools/der-scorer/DiarizationErrorRate.h"

namespace mervane::tools {

namespace {

// Written to `err` on --help and after every usage error, below any one-line problem.
constexpr const char* kUsage =
    "usage: der-scorer [--collar SECONDS] [--json] [--file ID] REFERENCE HYPOTHESIS\n"
    "       der-scorer --turns FILE\n"
    "Diarization error rate of HYPOTHESIS against REFERENCE, each an RTTM file or the JSON\n"
    "records of MervaneDiarizer (the last record with segments). --collar leaves SECONDS on each\n"
    "side of every reference boundary unscored; --json prints one JSON object. --turns prints\n"
    "the speaker turns of FILE as a table, in order of their start. Only one recording is\n"
    "scored: the RTTM file id named by --file, else the hypothesis's, else the reference's only\n"
    "one.\n";

// Takes the turns by value so it can sort its own copy. stable_sort keeps turns with equal starts
// in file order. For example, a segment of 250 to 4000 ms prints as "0.25 4.00 3.75".
void printTurns(std::vector<SpeakerTurn> turns, std::ostream& out) {
  std::stable_sort(turns.begin(), turns.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  // std::fixed and the precision stay on the stream for the rows below, but setw resets after each
  // field, so every column sets it again.
  out << std::fixed << std::setprecision(2) << std::right << std::setw(9) << "start s"
      << std::setw(9) << "end s" << std::setw(9) << "length"
      << "  speaker\n";
  for (const auto& turn : turns) {
    out << std::setw(9) << turn.start << std::setw(9) << turn.end << std::setw(9)
        << turn.end - turn.start << "  " << turn.speaker << "\n";
  }
}

void printText(const DiarizationErrorRate& score, double collar, std::ostream& out) {
  // Prints seconds and their share of reference speech; referenceSeconds is above zero here,
  // because runDerScorer returns before printing otherwise.
  auto line = [&](const char* what, double seconds) {
    out << "  " << std::left << std::setw(18) << what << std::right << std::setw(9) << seconds
        << " s " << std::setw(7) << 100 * seconds / score.referenceSeconds << " %\n";
  };
  // In the tests, 2 s missed of 20 s of reference prints "DER 10.00 %"; the collar is echoed with
  // the same two decimals.
  out << std::fixed << std::setprecision(2) << "DER " << 100 * score.rate() << " % (collar "
      << collar << " s)\n";
  out << "  " << std::left << std::setw(18) << "reference speech" << std::right << std::setw(9)
      << score.referenceSeconds << " s\n";
  line("missed speech", score.missSeconds);
  line("false alarm", score.falseAlarmSeconds);
  line("speaker confusion", score.confusionSeconds);
  out << "speaker mapping:";
  // Pairs print as reference->hypothesis, in the map's own iteration order, e.g. "alice->S1
  // bob->S2".
  for (const auto& [reference, hypothesis] : score.mapping) {
    out << " " << reference << "->" << hypothesis;
  }
  out << "\n";
}

// Builds one compact object with a fixed key order, which the tests compare byte for byte. If
// finish() yields no text, an empty line is printed.
void printJson(const DiarizationErrorRate& score, double collar, std::ostream& out) {
  JsonWriter json;
  json.beginObject();
  json.key("der").value(score.rate());
  json.key("missSeconds").value(score.missSeconds);
  json.key("falseAlarmSeconds").value(score.falseAlarmSeconds);
  json.key("confusionSeconds").value(score.confusionSeconds);
  json.key("referenceSeconds").value(score.referenceSeconds);
  json.key("collarSeconds").value(collar);
  json.key("mapping").beginObject();
  for (const auto& [reference, hypothesis] : score.mapping) {
    json.key(reference).value(hypothesis);
  }
  json.endObject();
  json.endObject();
  out << json.finish().value_or("") << "\n";
}

}  // namespace

// `args` excludes the program name. Options and paths may be mixed in any order, and every path
// that does not start with "--" is collected in turn.
int runDerScorer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  double collar = 0;
  bool asJson = false;
  bool turnsOnly = false;
  std::string fileId;
  std::vector<std::string> files;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // --help returns as soon as it is reached, so an unknown option or bad collar earlier in
    // `args` still returns 2 first.
    if (args[k] == "--help") {
      err << kUsage;
      return 0;
    }
    if (args[k] == "--json") {
      asJson = true;
    } else if (args[k] == "--turns") {
      turnsOnly = true;
    } else if (args[k] == "--file" && k + 1 < args.size()) {
      fileId = args[++k];
    } else if (args[k] == "--collar" && k + 1 < args.size()) {
      std::size_t used = 0;
      try {
        // `used` counts the characters stod consumed, so "0.5s" (3 of 4) is refused. When stod
        // throws on text that is not a number or is out of range, `used` is reset to 0 to force
        // the same refusal.
        collar = std::stod(args[++k], &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // Refuses trailing text, "inf", "nan" and negative values such as "-1".
      if (used != args[k].size() || !std::isfinite(collar) || collar < 0) {
        err << "der-scorer: bad collar '" << args[k] << "'\n" << kUsage;
        return 2;
      }
    } else if (args[k].rfind("--", 0) == 0) {
      err << "der-scorer: unknown option '" << args[k] << "'\n" << kUsage;
      return 2;
    } else {
      files.push_back(args[k]);
    }
  }
  // --turns takes exactly one path; scoring takes exactly two, the reference first.
  if (files.size() != (turnsOnly ? 1u : 2u)) {
    err << kUsage;
    return 2;
  }
  try {
    if (turnsOnly) {
      // --turns reads every recording of the file and ignores --file, --json and --collar.
      printTurns(readSpeakerTurns(files[0]), out);
      return 0;
    }
    // Each file is read twice, once for its ids and once for its turns. The diarizer's JSON
    // records contribute no ids, so the choice then rests on the other file or on --file.
    const auto file = scoredFile(readFileIds(files[0]), readFileIds(files[1]), fileId);
    const DiarizationErrorRate score = scoreDiarization(readSpeakerTurns(files[0], file),
                                                        readSpeakerTurns(files[1], file), collar);
    // A reference with no turns of the chosen file gives zero reference seconds. Returning here
    // keeps the percentages from being computed against zero.
    if (score.referenceSeconds <= 0) {
      err << "der-scorer: " << files[0] << ": the reference holds no scored speech\n";
      return 1;
    }
    asJson ? printJson(score, collar, out) : printText(score, collar, out);
    return 0;
  } catch (const SpeakerTurnsError& error) {
    err << "der-scorer: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace mervane::tools
