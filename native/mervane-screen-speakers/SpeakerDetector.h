#pragma once
// Turns the trees of the meeting windows into the active speakers and participants of each
// application, one poll at a time. Keeps, for the life of the watcher, when each Meet
// participant's audio indicator was last seen active and (in diff mode) the classes each Meet
// element had in the previous poll. Not thread-safe: one poll loop owns it.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Patterns.h"
#include "ScreenTree.h"

namespace mervane::screen {

// Class names of Google Meet's page; they change with Meet's releases.
inline constexpr const char* meetNameClass = "XEazBc";    // around a participant's name in a tile
inline constexpr const char* meetAudioClass = "DYfzY";    // an audio-level indicator
inline constexpr const char* meetSilentClass = "gjg47c";  // marks that indicator as silent

// How long a Meet participant stays a speaker after the indicator was last active.
inline constexpr double meetHoldSeconds = 2.0;
inline constexpr double meetHoldSecondsJson = 0.8;

struct WindowTree {
  std::string app;
  std::vector<Node> nodes;
};

struct PollDetection {
  // Application key -> active speakers; an application without speakers has no entry.
  std::map<std::string, std::vector<std::string>> speakersNow;
  std::map<std::string, std::set<std::string>> rosterNow;
  // Diff mode only: application key -> role + " " + texts joined with " | ".
  std::map<std::string, std::set<std::string>> lines;
  // Diff mode only: "~ <participant> <role>: .<old> → .<new>" for tile elements whose classes
  // changed since the previous poll.
  std::vector<std::string> classChanges;
};

class SpeakerDetector {
 public:
  using Clock = std::chrono::steady_clock;

  SpeakerDetector(double holdSeconds, bool diffMode);

  PollDetection detect(const std::vector<WindowTree>& windows, Clock::time_point now);

 private:
  void scanZoom(const WindowTree& window, PollDetection& result) const;
  void scanMeet(const WindowTree& window, Clock::time_point now, PollDetection& result);
  std::map<int, std::string> meetAnchors(const std::vector<Node>& nodes) const;
  std::vector<std::string> heardSince(Clock::time_point now) const;

  Patterns patterns_;
  double holdSeconds_;
  bool diffMode_;
  std::map<std::string, Clock::time_point> meetLastChurn_;
  std::map<ElKey, std::string> meetPrevClasses_;
  std::map<ElKey, std::string> meetClasses_;
};

}  // namespace mervane::screen
