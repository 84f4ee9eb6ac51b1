#include "tools/der-scorer/SpeakerTurns.h"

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

}  // namespace

std::vector<SpeakerTurn> readRttm(std::istream& in) {
  std::vector<SpeakerTurn> turns;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::istringstream fields(text);
    std::vector<std::string> field;
    for (std::string f; fields >> f;) {
      field.push_back(f);
    }
    if (field.empty() || field[0] != "SPEAKER") {
      continue;
    }
    if (field.size() < 8) {
      failAt(line, "a SPEAKER line needs at least 8 fields");
    }
    const double onset = parseSeconds(field[3], line);
    const double duration = parseSeconds(field[4], line);
    if (onset < 0 || duration < 0) {
      failAt(line, "negative onset or duration");
    }
    turns.push_back({field[7], onset, onset + duration});
  }
  return turns;
}

std::vector<SpeakerTurn> readDiarizerRecords(std::istream& in) {
  using nlohmann::json;
  std::optional<std::vector<SpeakerTurn>> last;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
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
    if (record.value("ok", true) == false || record.value("type", "") == "error") {
      failAt(line, "the diarizer reported a failure: " + record.value("error", std::string()));
    }
    const auto segments = record.find("segments");
    if (segments == record.end()) {
      continue;
    }
    std::vector<SpeakerTurn> turns;
    try {
      for (const json& segment : segments->get_ref<const json::array_t&>()) {
        const auto startMs = segment.at("startMs").get<std::int64_t>();
        const auto endMs = segment.at("endMs").get<std::int64_t>();
        if (startMs < 0 || endMs < startMs) {
          failAt(line, "a segment ends before it starts");
        }
        turns.push_back(
            {segment.at("speakerId").get<std::string>(), startMs / 1000.0, endMs / 1000.0});
      }
    } catch (const json::exception& error) {
      failAt(line, std::string("bad segment: ") + error.what());
    }
    last = std::move(turns);
  }
  if (!last) {
    throw SpeakerTurnsError("no record with segments");
  }
  return *last;
}

std::vector<SpeakerTurn> readSpeakerTurns(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw SpeakerTurnsError(path + ": cannot read the file");
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  std::istringstream in(text);
  try {
    return first != std::string::npos && text[first] == '{' ? readDiarizerRecords(in)
                                                            : readRttm(in);
  } catch (const SpeakerTurnsError& error) {
    throw SpeakerTurnsError(path + ": " + error.what());
  }
}

}  // namespace mervane::tools
