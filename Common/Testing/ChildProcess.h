#pragma once
// Test support: starts a program with pipes on its standard input, output and error, so that
// process-level tests talk to the real binary. Output is read line by line with a deadline.
// Not thread-safe; one test drives one child.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mervane::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when the child was ended by a signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // `environment` entries are added to (or replace those of) the test's own environment.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool write(const std::string& bytes);
  void closeInput();
  // Next line of standard output without its line feed; nothing at end of output or deadline.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes standard input if still open, reads everything that is left and waits for the exit.
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill(int signal);

 private:
  bool fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  bool outClosed_ = false;
};

// Runs a program to completion with `input` on its standard input.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::map<std::string, std::string>& environment = {});

}  // namespace mervane::testing
