/*
 * Tests the bridge over real pipes. One pipe is the input, which a `Pipe` helper writes and
 * closes. The other is the output, read back after the writer thread has joined. `Received`
 * collects deliveries from the reader thread under a lock, and tests wait on its end-of-input
 * signal with a time bound. The fixture starts reading in its constructor. The standalone tests
 * build their own bridges to check send order and destruction.
 */
#include "MervaneToastStdioBridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Common/LineWriter.h"

namespace mervane::toast {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  // A constructor cannot use ASSERT, so a failed pipe is only recorded.
  Pipe() { EXPECT_EQ(0, ::pipe(fds_)); }
  ~Pipe() {
    closeWrite();
    ::close(fds_[0]);
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void write(const std::string& bytes) {
    // Each write must go through in one call. A write of over a megabyte blocks until the bridge's
    // reader drains the pipe.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fds_[1], bytes.data(), bytes.size()));
  }
  void closeWrite() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  std::string readAll() {
    std::string all;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) {
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Collects what the reader thread delivers.
class Received {
 public:
  void add(BridgeMessage message) {
    std::scoped_lock lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
  }
  void end() {
    std::scoped_lock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex_);
    // Waits at most ten seconds, so a reader that never signals end of input fails the test
    // instead of hanging it.
    return changed_.wait_for(lock, 10s, [this] { return ended_; });
  }
  std::vector<BridgeMessage> messages() {
    std::scoped_lock lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BridgeMessage> messages_;
  bool ended_ = false;
};

// A bridge reading from `input`, collecting what it delivers into `received`.
class ReadingBridgeTest : public ::testing::Test {
 protected:
  ReadingBridgeTest() {
    bridge.startReading([this](BridgeMessage m) { received.add(std::move(m)); },
                        [this] { received.end(); });
  }
  Pipe input;
  Pipe output;
  LineWriter writer{output.writeEnd()};
  Received received;
  // Declared last, the bridge is destroyed first. Its threads are joined before `received` and the
  // pipes they use go away.
  MervaneToastStdioBridge bridge{input.readEnd(), writer};
};

TEST_F(ReadingBridgeTest, SplitsJoinedAndPartialLinesAndSkipsJunk) {
  // The sleep makes the second message very likely to arrive split across two reads, which
  // exercises the splitter's carry-over.
  input.write("{\"channel\":\"a\"}\n{\"chan");
  std::this_thread::sleep_for(20ms);
  // Of this batch only "b" and "c" should decode. The blank line, the spaces, the non-JSON line
  // and the numeric channel are all dropped.
  input.write("nel\":\"b\"}\n\n   \nnot json\n{\"channel\":3}\n{\"channel\":\"c\"}\n");
  // Closing input after a line with no newline ends reading without delivering that line.
  input.write("{\"channel\":\"unterminated\"}");
  input.closeWrite();
  ASSERT_TRUE(received.waitForEnd());
  const auto messages = received.messages();
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ("a", messages[0].channel);
  EXPECT_EQ("b", messages[1].channel);
  EXPECT_EQ("c", messages[2].channel);
  EXPECT_FALSE(bridge.isRunning());
}

TEST_F(ReadingBridgeTest, LinesOverTheLimitAreDroppedAndReadingGoesOn) {
  const std::size_t over = MervaneToastStdioBridge::kMaxLineBytes + 1;
  // One line exceeds the limit inside a string value and another only through trailing spaces.
  // Both are dropped, while a 1000-space pad under the limit still decodes.
  input.write(R"({"channel":"long","payload":{"title":")" + std::string(over, 'x') + R"("}})" +
              "\n");
  input.write(R"({"channel":"padded"})" + std::string(over, ' ') + "\n");
  input.write(R"({"channel":"within"})" + std::string(1000, ' ') + "\n");
  input.closeWrite();
  ASSERT_TRUE(received.waitForEnd());
  const auto messages = received.messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ("within", messages[0].channel);
}

TEST(MervaneToastStdioBridgeTest, WritesWholeLinesInSendOrderOnlyWhileRunning) {
  Pipe input;
  Pipe output;
  {
    LineWriter writer(output.writeEnd());
    MervaneToastStdioBridge bridge(input.readEnd(), writer);
    // Sent before reading starts, so it is dropped and never appears in the output.
    bridge.send("mervane-toast:dropped");
    bridge.startReading([](BridgeMessage) {}, [] {});
    // A second start is ignored, so only one reader thread exists.
    bridge.startReading([](BridgeMessage) {}, [] {});
    for (int i = 0; i < 200; ++i) {
      BridgePayload payload;
      payload.toastId = std::to_string(i);
      bridge.send("mervane-toast:dismissed", payload);
    }
  }
  // The writer has joined when the bridge's scope ends, so all 200 queued lines were flushed in
  // order. Closing the write end lets `readAll` reach end of file.
  output.closeWrite();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    expected += R"({"channel":"mervane-toast:dismissed","payload":{"toastId":")" +
                std::to_string(i) + "\"}}\n";
  }
  EXPECT_EQ(expected, output.readAll());
}

TEST(MervaneToastStdioBridgeTest, DestructionDoesNotWaitForInput) {
  Pipe input;
  Pipe output;
  LineWriter writer(output.writeEnd());
  auto bridge = std::make_unique<MervaneToastStdioBridge>(input.readEnd(), writer);
  bool ended = false;
  bridge->startReading([](BridgeMessage) {}, [&] { ended = true; });
  // No input is ever written. Destruction returns because the stop byte wakes the reader, and
  // `endOfInput` is never called on that path.
  bridge.reset();
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace mervane::toast
