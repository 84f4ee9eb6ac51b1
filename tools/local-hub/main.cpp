// local-model-hub: serves a folder as model hub repositories on 127.0.0.1 until interrupted.
//
//   local-model-hub --root DIR [--port N] [--port-file FILE] [--page-size N]
//                   [--file-delay SECONDS] [--retry-after VALUE] [--stall-seconds SECONDS]
//                   [--fault KIND[:PATH-PART[:TIMES]]]...
//
// KIND is one of 429, 503, 416, html, cut, stall, wrong-size, repeat-cursor, endless,
// endless-pages, endless-folders; TIMES defaults to 1 and -1 means every matching request. Prints
// "http://127.0.0.1:<port>" once listening.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Common/HelpOption.h"
#include "VoxtrelAudio/Shared/Download/Testing/LocalHub.h"

namespace {

// Printed on standard error below each usage problem.
constexpr const char* kUsage =
    "usage: local-model-hub --root DIR [--port N] [--port-file FILE] [--page-size N]"
    " [--file-delay S] [--retry-after V] [--stall-seconds S]"
    " [--fault KIND[:PATH-PART[:TIMES]]]...\n"
    "Serves DIR/<organisation>/<repository>/... as a model hub on 127.0.0.1 until interrupted;\n"
    "prints its address once listening. KIND: 429, 503, 416, html, cut, stall, wrong-size,\n"
    "repeat-cursor, endless, endless-pages, endless-folders; TIMES defaults to 1, -1 means\n"
    "every matching request.\n";

// Returns 2 so that main can return it directly as the exit status.
int usage(const std::string& problem) {
  std::cerr << "local-model-hub: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using voxtrel::testing::HubFaultRule;
  voxtrel::testing::HubOptions options;
  std::string portFile;
  std::string retryAfter = "1";
  double stallSeconds = 30.0;
  std::vector<std::string> faults;
  if (mervane::answerHelp(argc, argv, kUsage)) {
    return 0;
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string option = argv[i];
      // Every option takes a value, and this check comes before the name is matched, so any last
      // argument, even an unknown one, is reported as "missing value for" it.
      if (i + 1 >= argc) {
        return usage("missing value for " + option);
      }
      const std::string value = argv[++i];
      if (option == "--root") {
        options.root = value;
      } else if (option == "--port") {
        // stoi and stod throw on text that is not a number or is out of range; the handler below
        // reports all such cases as "bad number".
        options.port = std::stoi(value);
      } else if (option == "--port-file") {
        portFile = value;
      } else if (option == "--page-size") {
        options.pageSize = std::stoi(value);
      } else if (option == "--file-delay") {
        options.fileDelaySeconds = std::stod(value);
      } else if (option == "--retry-after") {
        retryAfter = value;
      } else if (option == "--stall-seconds") {
        stallSeconds = std::stod(value);
      } else if (option == "--fault") {
        faults.push_back(value);
      } else {
        return usage("unknown option " + option);
      }
    }
  } catch (const std::exception&) {
    return usage("bad number");
  }
  // Checked after the loop, so --root may appear anywhere among the options.
  if (options.root.empty()) {
    return usage("--root is required");
  }
  // Faults are parsed after all options, so --retry-after and --stall-seconds apply to every rule,
  // wherever they appear. "503:b.bin:1" gives kind 503, path part "b.bin" and 1 time; a text
  // without ':' is all kind.
  for (const auto& text : faults) {
    const auto first = text.find(':');
    const auto kind = voxtrel::testing::hubFaultNamed(text.substr(0, first));
    if (!kind) {
      return usage("unknown fault " + text);
    }
    HubFaultRule rule;
    rule.fault = *kind;
    rule.retryAfter = retryAfter;
    rule.stallSeconds = stallSeconds;
    if (first != std::string::npos) {
      const auto second = text.find(':', first + 1);
      // When there is no second ':', `second` is npos, so the length is huge and substr takes the
      // rest of the text: "stall:x" gives "x".
      rule.pathContains = text.substr(first + 1, second - first - 1);
      if (second != std::string::npos) {
        rule.times = std::atoi(text.c_str() + second + 1);
      }
    }
    options.faults.push_back(rule);
  }

  // SIGINT and SIGTERM are blocked before the hub is built, so threads created later inherit the
  // mask. The signals then stay pending for sigwait, and the hub is destroyed normally before main
  // returns 0.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    voxtrel::testing::LocalHub hub(options);
    if (!portFile.empty()) {
      // The temporary stream is closed at the end of this statement, before the address is
      // printed. A reader that waits for the address line therefore finds the port file complete.
      std::ofstream(portFile) << hub.port() << "\n";
    }
    // endl flushes, so a parent reading through a pipe sees the address at once.
    std::cout << hub.baseURL() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& error) {
    std::cerr << "local-model-hub: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
