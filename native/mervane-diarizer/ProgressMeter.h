#pragma once
// Progress of a long offline run for a person at a terminal: "[diarizer] VBx: 42%" rewritten in
// place as the percentage grows, cleared when the step ends. Silent unless the descriptor is a
// terminal, so a host reading a pipe sees nothing new.

#include <string>

namespace mervane::diarizer {

class ProgressMeter {
 public:
  // Shows progress on `fd` when `shown`; `step` names what is measured ("Nemotron 3", "VBx").
  ProgressMeter(int fd, bool shown, std::string step);
  // On standard error, shown when it is a terminal.
  explicit ProgressMeter(std::string step);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // `done` of `total`; writes only when the whole percentage changes.
  void update(long long done, long long total);
  // Clears the line; also done on destruction.
  void finish();

 private:
  void write(const std::string& text) const;

  int fd_;
  bool shown_;
  std::string step_;
  int percent_ = -1;
};

}  // namespace mervane::diarizer
