#pragma once
// Test support: a headless X server on a display number that no other server uses, started for
// a fixture and stopped with it. Not thread-safe.

#include <memory>
#include <optional>
#include <string>

namespace mervane::testing {

class ChildProcess;

// Whether `name` is an executable file in one of the PATH folders.
bool programOnPath(const std::string& name);

class XvfbServer {
 public:
  // Starts the server with one screen of `width` × `height` × 24 bits.
  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N" once the server accepts clients; nothing when it could not start (see `failure`).
  const std::optional<std::string>& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::optional<std::string> display_;
  std::string failure_;
};

}  // namespace mervane::testing
