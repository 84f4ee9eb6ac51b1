// MervaneToast: shows the host's toasts and reports what the user does with them, one JSON
// message per line on the standard streams; or, with MERVANE_TOAST_PREVIEW set, renders one card
// to a PNG file and exits.

#include <csignal>
#include <filesystem>
#include <iostream>

#include "Common/HelpOption.h"
#include "Mascots.h"
#include "Preview.h"
#include "ToastApp.h"

namespace {

constexpr const char* kUsage =
    "usage: MervaneToast\n"
    "Shows the host's toasts: JSON messages, one per line, on standard input; what the user does\n"
    "with them on standard output. Ends with status 0 when standard input ends.\n"
    "MERVANE_TOAST_PREVIEW=CARD.png renders one card to CARD.png and exits, with no display;\n"
    "MERVANE_TOAST_PREVIEW_KIND (meeting, dropdown, meetingOverrun, summaryReady) and the other\n"
    "MERVANE_TOAST_PREVIEW_* variables choose the card and its texts.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace mervane::toast;
  // Answered before any window-system set-up, so it needs no display.
  if (mervane::answerHelp(argc, argv, kUsage)) {
    return 0;
  }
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
