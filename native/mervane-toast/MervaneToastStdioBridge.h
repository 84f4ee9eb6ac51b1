#pragma once
// The toast program's line protocol on its standard streams: a reader thread splits input into
// lines and decodes them, a writer thread writes outgoing messages one whole line at a time in
// the order they were sent. Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "BridgeModels.h"

namespace mervane {
class LineWriter;
}

namespace mervane::toast {

class MervaneToastStdioBridge {
 public:
  // Both are called on the reader thread; handing the message to the main thread is theirs.
  using Deliver = std::function<void(BridgeMessage)>;
  using EndOfInput = std::function<void()>;
  // The longest input line read; a longer one is dropped like any undecodable line. A "show"
  // message is a few hundred bytes.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  MervaneToastStdioBridge(int inputFd, LineWriter& output);
  ~MervaneToastStdioBridge();
  MervaneToastStdioBridge(const MervaneToastStdioBridge&) = delete;
  MervaneToastStdioBridge& operator=(const MervaneToastStdioBridge&) = delete;

  // Starts the reader once; later calls do nothing.
  void startReading(Deliver deliver, EndOfInput endOfInput);
  bool isRunning() const;
  // Queues the message for the writer; dropped unless reading is running.
  void send(std::string_view channel, std::optional<BridgePayload> payload = std::nullopt);

 private:
  void readLoop(const Deliver& deliver, const EndOfInput& endOfInput);
  void writeLoop();
  void stopRunning();

  int inputFd_;
  int stopPipe_[2] = {-1, -1};
  LineWriter& output_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> outgoing_;
  bool isRunning_ = false;
  bool started_ = false;
  bool stopping_ = false;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace mervane::toast
