#pragma once
// Watches the default PulseAudio source (a monitor source is never watched) and publishes its
// activity: on server events for sources, streams and the server, on a one-second poll, and for
// attribution retries. Everything runs on the listener's own event loop in the calling thread,
// so publishing is serialised. A server that goes away after start-up is reported as idle and
// reconnected with back-off.

#include <functional>
#include <memory>
#include <string>

namespace mervane::mic {

class PulseAudioListener {
 public:
  // `print` receives each line to write.
  explicit PulseAudioListener(std::function<void(const std::string&)> print);
  ~PulseAudioListener();
  PulseAudioListener(const PulseAudioListener&) = delete;
  PulseAudioListener& operator=(const PulseAudioListener&) = delete;

  // Connects, prints the first state and runs until the process ends. Returns 1 after printing
  // "mic:error:no-device" when no server or no default source is there at start.
  int run();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervane::mic
