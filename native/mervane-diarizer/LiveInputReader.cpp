/*
 * Runs a thread that reads raw bytes from the input descriptor, frames them into samples and
 * pushes them into the shared backlog. It writes a one-time diagnostic if the input looks like
 * 16-bit integers. A wake-up pipe and abandon let stop end the thread from outside, whether it is
 * blocked in poll or in a push. On any exit the thread closes the backlog, so the session's pops
 * end.
 */
#include "LiveInputReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "Settings.h"

namespace mervane::diarizer {

LiveInputReader::LiveInputReader(int inputFd, LiveBacklog& backlog, LineWriter& err)
    : inputFd_(inputFd), backlog_(backlog), err_(err) {
  // Polling this pipe next to the input lets stop wake a thread blocked waiting for input.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "live input wake-up pipe");
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  thread_ = std::jthread([this] { read(); });
}

LiveInputReader::~LiveInputReader() {
  stop();
  if (thread_.joinable())
    thread_.join();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void LiveInputReader::stop() {
  // Abandoning first releases a push waiting for room, so the thread can return to poll and see
  // the wake byte.
  backlog_.abandon();
  const char byte = 0;
  // A write interrupted by a signal is retried so the wake byte is not lost.
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

LiveBacklog::Overflow LiveInputReader::overflowPolicy() const {
  const double elapsedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double aheadSamples =
      static_cast<double>(samplesRead_) - elapsedSeconds * settings::sampleRate;
  // Input running more than half the capacity ahead of real time is paced instead of dropped. At
  // 16 kHz, 300000 samples read after 3 s is 252000 ahead, which is over 240000.
  return aheadSamples > static_cast<double>(backlog_.capacity()) / 2
             ? LiveBacklog::Overflow::waitForRoom
             : LiveBacklog::Overflow::dropOldest;
}

void LiveInputReader::read() {
  std::array<std::byte, 1 << 16> buffer;
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{inputFd_, POLLIN, 0}, pollfd{wakeRead_, POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // The wake byte is checked before any read, so stop wins even when input is also ready.
    if (watched[1].revents != 0)
      break;
    const ssize_t count = ::read(inputFd_, buffer.data(), buffer.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (count <= 0)
      break;  // end of input, or a read error, which ends the input too
    const auto samples = framer_.push(std::span(buffer.data(), static_cast<std::size_t>(count)));
    samplesRead_ += static_cast<std::int64_t>(samples.size());
    backlog_.push(samples, overflowPolicy());
    if (framer_.takeIntegerWarning())
      err_.writeLine(diagnostics::liveInputNotFloat());
  }
  // Each way out of the loop reaches this line, so pops drain what is held and then report the
  // end.
  backlog_.close();
}

}  // namespace mervane::diarizer
