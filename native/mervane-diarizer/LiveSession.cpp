#include "LiveSession.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Records.h"

namespace mervane::diarizer {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(1);

// Blocks until some bytes or the end of input; a read error ends the input too.
std::size_t readSome(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count >= 0)
      return static_cast<std::size_t>(count);
    if (errno != EINTR)
      return 0;
  }
}

}  // namespace

LiveSession::LiveSession(LiveDiarizing& engine, LiveVoiceprints& voiceprints, Streams streams)
    : engine_(engine), voiceprints_(voiceprints), streams_(streams) {}

int LiveSession::run(int inputFd) {
  std::array<std::byte, 1 << 16> buffer;
  for (;;) {
    const std::size_t count = readSome(inputFd, buffer);
    if (count == 0)
      break;
    const auto samples = framer_.push(std::span(buffer.data(), count));
    if (samples.empty())
      continue;
    ring_.append(samples);
    feed(samples);
  }
  engine_.finish();
  tick();
  emit(streams_.out, StreamEvent::ofType("done"));
  return 0;
}

void LiveSession::feed(std::span<const float> samples) {
  try {
    engine_.feed(samples);
  } catch (const std::exception& error) {
    auto event = StreamEvent::ofType("error");
    event.error = "process failed: " + errorText(error);
    emit(streams_.out, event);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!lastTick_ || now - *lastTick_ >= kTickInterval) {
    tick();
    lastTick_ = std::chrono::steady_clock::now();
  }
}

void LiveSession::tick() {
  auto& timeline = engine_.timeline();
  auto result =
      voiceprints_.tick(liveSpeakers(timeline), timeline.config().frameDurationSeconds,
                        engine_.numSpeakers(), LiveAudio{ring_.samples(), ring_.droppedSamples()});
  for (const auto& embedding : result.embeddings)
    emit(streams_.out, embedding);
  for (const auto& line : result.diagnostics)
    streams_.err.writeLine(line);
  lastSnapshot_ = result.segments;
  auto event = StreamEvent::ofType("snapshot");
  event.segments = std::move(result.segments);
  emit(streams_.out, event);
}

}  // namespace mervane::diarizer
