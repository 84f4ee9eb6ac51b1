/*
 * Starts Xvfb as a child process and takes the display from the number the server prints on its
 * output pipe. When it cannot start, it records a reason in failure_ instead of throwing.
 * programOnPath checks PATH first, so a missing binary gives a readable message rather than a
 * failed start.
 */
#include "Common/Testing/XvfbServer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Common/Testing/ChildProcess.h"

namespace mervane::testing {

bool programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "" : path);
  // Empty PATH entries are skipped rather than taken as the current folder.
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

XvfbServer::XvfbServer(int width, int height) {
  if (!programOnPath("Xvfb")) {
    failure_ = "Xvfb is not installed (package xvfb)";
    return;
  }
  // With -displayfd the server picks a free display itself and writes its number once it
  // accepts clients.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24",
                               "-nolisten", "tcp", "-noreset"});
  // "-displayfd 1" makes the server write the number to its standard output, which is the pipe
  // readLine reads.
  const auto number = server_->readLine(std::chrono::seconds(10));
  if (!number || number->empty()) {
    failure_ = "Xvfb did not report a display number";
    return;
  }
  // A reported "99" gives ":99".
  display_ = ":" + *number;
}

XvfbServer::~XvfbServer() {
  // server_ also exists when no display number came, so a started server is always stopped. finish
  // reaps it, waiting at most five seconds.
  if (server_) {
    server_->kill(SIGTERM);
    server_->finish(std::chrono::seconds(5));
  }
}

}  // namespace mervane::testing
