/*
 * Starts the program under test as a child process with a fixed display environment, and wraps
 * payload members into a JSON "show" line.
 */
#include "testing/ToastSession.h"

namespace mervane::toast::testing {

ToastSession::ToastSession(const std::string& program, const std::string& display)
    : process_({program},
               {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}}) {}

std::string showLine(const std::string& members) {
  // Members "\"text\":\"hi\"" give {"channel":"mervane-toast:show","payload":{"text":"hi"}};
  // members are pasted in as they are, so they must already be valid JSON members.
  return R"({"channel":"mervane-toast:show","payload":{)" + members + "}}";
}

}  // namespace mervane::toast::testing
