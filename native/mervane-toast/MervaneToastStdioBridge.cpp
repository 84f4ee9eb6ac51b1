/*
 * Runs the line protocol on two threads that share one mutex. The reader polls the input
 * descriptor together with a private stop pipe, and feeds chunks to a bounded line splitter; each
 * decodable line goes to `deliver`. The writer starts in the constructor and drains a queue that
 * `send` fills, but `send` only accepts lines once `startReading` has run. The destructor sets
 * `stopping_`, wakes the writer, writes one byte to the stop pipe, and joins the reader before the
 * writer.
 */
#include "MervaneToastStdioBridge.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "Common/LineSplitter.h"
#include "Common/LineWriter.h"

namespace mervane::toast {

namespace {

enum class ReadOutcome { data, endOfInput, stopped };

// Waits for input or for the stop pipe, so that destruction never hangs on a blocking read.
ReadOutcome readSome(int inputFd, int stopFd, std::string& into) {
  // Watching the stop pipe next to the input lets the destructor end a reader that would otherwise
  // sit in `read`.
  pollfd fds[2] = {{inputFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ReadOutcome::endOfInput;
    }
    // Stop is checked before input, so a pending stop byte wins even when input is also readable.
    if (fds[1].revents != 0) {
      return ReadOutcome::stopped;
    }
    char chunk[4096];
    const ssize_t n = ::read(inputFd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return ReadOutcome::endOfInput;
    }
    // Each read replaces the previous chunk; partial lines live in the splitter, not here.
    into.assign(chunk, static_cast<std::size_t>(n));
    return ReadOutcome::data;
  }
}

}  // namespace

MervaneToastStdioBridge::MervaneToastStdioBridge(int inputFd, LineWriter& output)
    : inputFd_(inputFd), output_(output) {
  // If the pipe cannot be made, both ends stay −1; the destructor then skips the wake-up write and
  // the close.
  if (::pipe(stopPipe_) != 0) {
    stopPipe_[0] = stopPipe_[1] = -1;
  }
  writer_ = std::thread([this] { writeLoop(); });
}

MervaneToastStdioBridge::~MervaneToastStdioBridge() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (stopPipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(stopPipe_[1], &byte, 1);
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  writer_.join();
  for (const int fd : stopPipe_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void MervaneToastStdioBridge::startReading(Deliver deliver, EndOfInput endOfInput) {
  std::scoped_lock lock(mutex_);
  if (started_) {
    return;
  }
  started_ = true;
  isRunning_ = true;
  reader_ = std::thread([this, deliver = std::move(deliver), endOfInput = std::move(endOfInput)] {
    readLoop(deliver, endOfInput);
  });
}

bool MervaneToastStdioBridge::isRunning() const {
  std::scoped_lock lock(mutex_);
  return isRunning_;
}

void MervaneToastStdioBridge::send(std::string_view channel, std::optional<BridgePayload> payload) {
  auto line = encodeBridgeMessage(BridgeMessage{std::string(channel), std::move(payload)});
  if (!line) {
    return;
  }
  {
    std::scoped_lock lock(mutex_);
    if (!isRunning_) {
      return;
    }
    outgoing_.push_back(std::move(*line));
  }
  wake_.notify_one();
}

void MervaneToastStdioBridge::stopRunning() {
  std::scoped_lock lock(mutex_);
  isRunning_ = false;
}

void MervaneToastStdioBridge::readLoop(const Deliver& deliver, const EndOfInput& endOfInput) {
  LineSplitter splitter(kMaxLineBytes);
  std::string chunk;
  while (true) {
    const ReadOutcome outcome = readSome(inputFd_, stopPipe_[0], chunk);
    if (outcome == ReadOutcome::stopped) {
      return;
    }
    if (outcome == ReadOutcome::endOfInput) {
      // An unterminated last line is never processed.
      stopRunning();
      endOfInput();
      return;
    }
    splitter.append(chunk);
    while (auto line = splitter.nextLine()) {
      // Empty lines and lines past the limit are skipped before decoding is attempted.
      if (line->empty() || line->size() > kMaxLineBytes) {
        continue;
      }
      if (auto message = decodeBridgeMessage(*line)) {
        deliver(std::move(*message));
      }
    }
  }
}

void MervaneToastStdioBridge::writeLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !outgoing_.empty(); });
    // The wait ends only on stop or when there is work. Since the loop returns only once the queue
    // is empty, every line queued before destruction is written first.
    if (outgoing_.empty()) {
      return;
    }
    const std::string line = std::move(outgoing_.front());
    outgoing_.pop_front();
    // Never hold the lock while writing: a slow reader must not stall `send`.
    lock.unlock();
    output_.writeLine(line);
    lock.lock();
  }
}

}  // namespace mervane::toast
