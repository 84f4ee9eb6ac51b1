/*
 * Reads speaker turns from two formats, RTTM text and one-JSON-object-per-line diarizer records,
 * and chooses between them by whether the first non-blank character is '{'. The path-based readers
 * load the whole file, parse it from a string stream, and prefix any SpeakerTurnsError with the
 * path. The stream readers prefix their problems with "line N". readRttm and readRttmFileIds share
 * forEachSpeakerLine, so both skip and refuse exactly the same lines. scoredFile turns the id
 * lists from readFileIds into the one recording that readSpeakerTurns is later asked to read.
 */
#include "tools/der-scorer/SpeakerTurns.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

namespace mervane::tools {

namespace {

[[noreturn]] void failAt(int line, const std::string& problem) {
  throw SpeakerTurnsError("line " + std::to_string(line) + ": " + problem);
}

// The fields come from whitespace splitting, so `used` must cover the whole field: "1.5s" or "x"
// is refused, and so are NaN and infinities. When stod throws on a non-number, `used` stays 0 and
// the same error follows.
double parseSeconds(const std::string& text, int line) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !std::isfinite(value)) {
    failAt(line, "bad time '" + text + "'");
  }
  return value;
}

// The fields of each SPEAKER line of an RTTM text, with its line number.
template <typename Visit>
void forEachSpeakerLine(std::istream& in, Visit visit) {
  std::string text;
  // Counts every line from 1, including blank and comment lines, so each reported number matches
  // the line in the file.
  for (int line = 1; std::getline(in, text); ++line) {
    // Splits on any run of spaces or tabs, so "1   3.000\t1.5" gives the fields "1", "3.000" and
    // "1.5".
    std::istringstream fields(text);
    std::vector<std::string> field;
    for (std::string f; fields >> f;) {
      field.push_back(f);
    }
    // Only lines whose first field is exactly "SPEAKER" are visited; ";;" comments, SPKR-INFO and
    // blank lines fall through here.
    if (field.empty() || field[0] != "SPEAKER") {
      continue;
    }
    // The speaker name is field[7], so a shorter SPEAKER line is refused rather than skipped.
    if (field.size() < 8) {
      failAt(line, "a SPEAKER line needs at least 8 fields");
    }
    visit(field, line);
  }
}

// Only leading spaces, tabs and line ends are passed over; an empty file counts as RTTM and so
// yields no turns.
bool startsWithBrace(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '{';
}

std::string readWhole(const std::string& path) {
  // Binary mode hands the bytes over unchanged; a trailing '\r' is then removed by the field
  // splitting or the blank-line test of each reader.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw SpeakerTurnsError(path + ": cannot read the file");
  }
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Joins ids with ", ", e.g. {"a", "b"} gives "a, b".
std::string listed(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    text += (text.empty() ? "" : ", ") + id;
  }
  return text;
}

}  // namespace

std::vector<SpeakerTurn> readRttm(std::istream& in, const std::string& file) {
  std::vector<SpeakerTurn> turns;
  forEachSpeakerLine(in, [&](const std::vector<std::string>& field, int line) {
    // field[1] is the file id; an empty `file` keeps the lines of every recording.
    if (!file.empty() && field[1] != file) {
      return;
    }
    const double onset = parseSeconds(field[3], line);
    const double duration = parseSeconds(field[4], line);
    if (onset < 0 || duration < 0) {
      failAt(line, "negative onset or duration");
    }
    // The end is onset plus duration: "0.50 2.25" gives [0.5, 2.75).
    turns.push_back({field[7], onset, onset + duration});
  });
  return turns;
}

std::vector<SpeakerTurn> readRttm(std::istream& in) {
  return readRttm(in, {});
}

std::vector<std::string> readRttmFileIds(std::istream& in) {
  std::vector<std::string> ids;
  // Keeps each id once, in order of first appearance; repeats are found by a linear search.
  forEachSpeakerLine(in, [&](const std::vector<std::string>& field, int) {
    if (std::find(ids.begin(), ids.end(), field[1]) == ids.end()) {
      ids.push_back(field[1]);
    }
  });
  return ids;
}

std::vector<SpeakerTurn> readDiarizerRecords(std::istream& in) {
  using nlohmann::json;
  // Empty until some record holds "segments". A last record whose list is empty therefore yields
  // zero turns instead of the "no record" error.
  std::optional<std::vector<SpeakerTurn>> last;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    // Blank lines, such as a leading newline, are skipped without counting as records.
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    json record;
    try {
      record = json::parse(text);
    } catch (const json::exception&) {
      failAt(line, "not a JSON record");
    }
    if (!record.is_object()) {
      failAt(line, "not a JSON object");
    }
    // "ok" defaults to true, so live events that lack it pass. Every record is checked, including
    // those without segments, and a missing "error" text leaves the message ending after the
    // colon.
    if (record.value("ok", true) == false || record.value("type", "") == "error") {
      failAt(line, "the diarizer reported a failure: " + record.value("error", std::string()));
    }
    // Records without segments, such as "ready" or "done" events, are skipped.
    const auto segments = record.find("segments");
    if (segments == record.end()) {
      continue;
    }
    std::vector<SpeakerTurn> turns;
    try {
      // If "segments" is not an array, or a segment lacks a key or has the wrong type, a json
      // exception is thrown and reported below as a bad segment.
      for (const json& segment : segments->get_ref<const json::array_t&>()) {
        const auto startMs = segment.at("startMs").get<std::int64_t>();
        const auto endMs = segment.at("endMs").get<std::int64_t>();
        // A segment whose start equals its end is kept as a zero-length turn.
        if (startMs < 0 || endMs < startMs) {
          failAt(line, "a segment ends before it starts");
        }
        // Milliseconds become seconds: 1500 gives 1.5.
        turns.push_back(
            {segment.at("speakerId").get<std::string>(), startMs / 1000.0, endMs / 1000.0});
      }
    } catch (const json::exception& error) {
      // failAt inside the loop throws SpeakerTurnsError, which is not a json::exception and passes
      // this handler unchanged.
      failAt(line, std::string("bad segment: ") + error.what());
    }
    // Each later record replaces the turns of any earlier one, so of several live snapshots only
    // the last counts.
    last = std::move(turns);
  }
  if (!last) {
    throw SpeakerTurnsError("no record with segments");
  }
  return *last;
}

std::vector<SpeakerTurn> readSpeakerTurns(const std::string& path, const std::string& file) {
  const std::string text = readWhole(path);
  std::istringstream in(text);
  try {
    // `file` is ignored for diarizer records, which carry no file id.
    return startsWithBrace(text) ? readDiarizerRecords(in) : readRttm(in, file);
  } catch (const SpeakerTurnsError& error) {
    throw SpeakerTurnsError(path + ": " + error.what());
  }
}

std::vector<std::string> readFileIds(const std::string& path) {
  const std::string text = readWhole(path);
  std::istringstream in(text);
  try {
    // Diarizer records give no ids and are not parsed here; a malformed record is reported only
    // when the turns are read.
    return startsWithBrace(text) ? std::vector<std::string>{} : readRttmFileIds(in);
  } catch (const SpeakerTurnsError& error) {
    throw SpeakerTurnsError(path + ": " + error.what());
  }
}

std::string scoredFile(const std::vector<std::string>& referenceFiles,
                       const std::vector<std::string>& hypothesisFiles,
                       const std::string& requested) {
  std::string file = requested;
  // A hypothesis with several recordings and no --file is refused, even when the reference holds
  // only one.
  if (file.empty() && hypothesisFiles.size() > 1) {
    throw SpeakerTurnsError("the hypothesis holds several files (" + listed(hypothesisFiles) +
                            "); name one with --file");
  }
  // The hypothesis's only id, e.g. "b", is taken even when the reference holds several recordings.
  if (file.empty() && hypothesisFiles.size() == 1) {
    file = hypothesisFiles.front();
  }
  if (file.empty() && referenceFiles.size() > 1) {
    throw SpeakerTurnsError("the reference holds several files (" + listed(referenceFiles) +
                            ") and the hypothesis names none; name one with --file");
  }
  // An empty result means every line is read. An empty reference list, as from diarizer records,
  // leaves nothing to check the id against.
  if (file.empty() || referenceFiles.empty()) {
    return file;
  }
  // With a reference of files a and b and a hypothesis naming c, this throws "the reference holds
  // no turn of file 'c'".
  if (std::find(referenceFiles.begin(), referenceFiles.end(), file) == referenceFiles.end()) {
    throw SpeakerTurnsError("the reference holds no turn of file '" + file + "'");
  }
  return file;
}

}  // namespace mervane::tools
