#pragma once
// The diarizer's result records and their JSON encoding. Members are encoded in declaration
// order; absent optionals are left out, except label entries of `IdentifyOutput`, which are null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mervane {
class LineWriter;
}

namespace mervane::diarizer {

struct Segment {
  std::string speakerId;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  double qualityScore = 0;

  bool operator==(const Segment&) const = default;
};

struct Output {
  bool ok = false;
  std::vector<Segment> segments;
  std::int64_t speakerCount = 0;
  std::int64_t durationMs = 0;
  std::optional<std::string> error;
  std::optional<std::map<std::string, std::vector<float>>> embeddings;
  std::optional<std::int64_t> relabeled;
  std::optional<std::string> engine;

  // The failure record: ok false, nothing but the error text.
  static Output failure(std::string error);

  bool operator==(const Output&) const = default;
};

struct Span {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;

  bool operator==(const Span&) const = default;
};

struct IdentifyOutput {
  bool ok = false;
  std::vector<std::optional<std::string>> labels;
  std::optional<std::string> error;

  bool operator==(const IdentifyOutput&) const = default;
};

struct StreamEvent {
  std::string type;
  std::optional<std::string> engine;
  std::optional<std::vector<Segment>> segments;
  std::optional<std::string> error;
  std::optional<std::string> speakerId;
  std::optional<std::vector<float>> embedding;

  static StreamEvent ofType(std::string type);

  bool operator==(const StreamEvent&) const = default;
};

// round(seconds × 1000) in single precision, half away from zero: how segment times become ms.
std::int64_t millisecondsOf(float seconds);
// Orders segments by startMs; equal starts keep their order.
void sortByStart(std::vector<Segment>& segments);

// Number of distinct speaker ids.
std::int64_t countSpeakers(const std::vector<Segment>& segments);

// Compact JSON text of a record; nothing when it holds a non-finite number.
std::optional<std::string> encode(const Output& record);
std::optional<std::string> encode(const IdentifyOutput& record);
std::optional<std::string> encode(const StreamEvent& record);

// Writes the record as one line; a record that cannot be encoded is dropped. Returns whether a
// line was written.
template <typename Record>
bool emit(LineWriter& out, const Record& record);

}  // namespace mervane::diarizer
