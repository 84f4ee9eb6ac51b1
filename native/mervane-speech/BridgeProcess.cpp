#include "BridgeProcess.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <thread>

#include "Common/LineSplitter.h"
#include "IncomingCommand.h"
#include "MainLoop.h"
#include "OutputQueue.h"
#include "SpeechBridge.h"

namespace mervane::speech {

namespace {

void handleLine(std::string_view line, MainLoop& loop, OutputQueue& output, SpeechBridge& bridge) {
  const auto text = trimmed(line);
  if (text.empty()) {
    return;
  }
  auto command = line.size() > kMaxCommandLineBytes ? std::nullopt : decodeCommand(text);
  if (!command) {
    output.send(OutgoingEvent::error("Invalid Apple Speech command payload."));
    return;
  }
  loop.post([&bridge, command = std::move(*command)] { bridge.handle(command); });
}

// Reads until end of input (a read error counts as its end), then hands the end to the main
// thread and waits until it is dealt with.
void readCommands(int inputFd, MainLoop& loop, OutputQueue& output, SpeechBridge& bridge) {
  LineSplitter splitter(kMaxCommandLineBytes);
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t n = ::read(inputFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    splitter.append({buffer.data(), static_cast<std::size_t>(n)});
    while (auto line = splitter.nextLine()) {
      handleLine(*line, loop, output, bridge);
    }
  }
  // A last line without its line feed is still a command.
  handleLine(splitter.pending(), loop, output, bridge);
  std::promise<void> ended;
  loop.post([&] {
    bridge.endOfInput();
    ended.set_value();
  });
  ended.get_future().wait();
  loop.quit();
}

}  // namespace

int runBridge(int inputFd, LineWriter& out, LineWriter& err, const SpeechSettings& settings) {
  OutputQueue output(out, err);
  MainLoop loop;
  SpeechBridge bridge(settings, loop, output);
  std::jthread reader([&] { readCommands(inputFd, loop, output, bridge); });
  loop.run();
  reader.join();
  output.flush();
  return 0;
}

}  // namespace mervane::speech
