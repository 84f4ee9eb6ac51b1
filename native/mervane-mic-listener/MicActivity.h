#pragma once
// What the listener reports and when: turns a snapshot of audio activity into the lines
// "mic:idle", "mic:active" and "mic:active:in=...|out=...", waits a little for attribution when
// the microphone runs but no application can be named yet, and never prints the same line twice
// in a row. Not thread-safe: the listener calls it from its one event loop only.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mervane::mic {

inline constexpr int ATTRIBUTION_RETRIES = 4;
inline constexpr double ATTRIBUTION_RETRY_DELAY = 0.25;  // seconds

// One reading of the audio server, taken in one go.
struct AudioSnapshot {
  // At least one uncorked recording stream on the watched source.
  bool deviceRunning = false;
  // Applications with uncorked recording streams (input) and playback streams (output).
  std::set<std::string> inputApplications;
  std::set<std::string> outputApplications;
  // Streams the server lists at all, running or not.
  std::size_t audioProcessCount = 0;

  bool operator==(const AudioSnapshot&) const = default;
};

// An application's name: its id, else its process binary, else "pid:" and its process id (-1
// when unknown).
std::string applicationName(std::optional<std::string_view> applicationId,
                            std::optional<std::string_view> processBinary,
                            std::optional<long long> processId);

// ":in=" + sorted inputs joined by "," + "|out=" + sorted outputs, or "" when both are empty.
std::string attributionSuffix(const AudioSnapshot& snapshot);

class MicPublisher {
 public:
  explicit MicPublisher(std::function<void(const std::string&)> print) : print_(std::move(print)) {}

  // Decides on a snapshot (nothing = the state could not be read, which counts as idle). Returns
  // true when nothing was printed because attribution should be retried after
  // ATTRIBUTION_RETRY_DELAY.
  bool publish(const std::optional<AudioSnapshot>& snapshot);

  // Prints `line` unless it equals the last printed line.
  void emit(const std::string& line);

 private:
  std::function<void(const std::string&)> print_;
  std::string lastLine_;
  int pendingAttributionRetries_ = 0;
};

}  // namespace mervane::mic
