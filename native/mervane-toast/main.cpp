// MervaneToast: shows the host's toasts and reports what the user does with them, one JSON
// message per line on the standard streams; or, with MERVANE_TOAST_PREVIEW set, renders one card
// to a PNG file and exits.

#include <csignal>
#include <filesystem>
#include <iostream>

#include "Mascots.h"
#include "Preview.h"
#include "ToastApp.h"

int main(int argc, char** argv) {
  using namespace mervane::toast;
  // A host that stops reading must not end the program mid-message.
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    executable = std::filesystem::absolute(argv[0], error);
  }
  const auto resources = findResourceFolder(executable);
  if (const auto status = runPreviewIfRequested(resources, std::cerr)) {
    return *status;
  }
  return runToastApp(argc, argv, resources);
}
