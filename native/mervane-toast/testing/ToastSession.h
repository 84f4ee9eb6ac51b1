#pragma once
// Test support: the real MervaneToast on a test X server, talked to over its pipes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Common/Testing/ChildProcess.h"

namespace mervane::toast::testing {

class ToastSession {
 public:
  // Starts the program on `display` with no accessibility bus and in-memory settings, so that
  // it starts no session services of its own.
  ToastSession(const std::string& program, const std::string& display);

  void send(const std::string& line) { process_.write(line + "\n"); }
  void sendRaw(const std::string& bytes) { process_.write(bytes); }
  std::optional<std::string> nextLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return process_.readLine(timeout);
  }
  mervane::testing::ChildProcess& process() { return process_; }

 private:
  mervane::testing::ChildProcess process_;
};

// A "show" line with the given payload members (JSON text without braces).
std::string showLine(const std::string& members);

}  // namespace mervane::toast::testing
