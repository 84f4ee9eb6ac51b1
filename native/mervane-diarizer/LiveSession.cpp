/*
 * Runs the live session loop. `run` starts the reader thread over a bounded backlog and pops
 * batches from it. Each dropped span goes into gaps_ at the current fed position before the batch
 * is fed. The engine is fed, with a tick at most once a second. At the end of input it reports any
 * drops not yet reported, finishes the engine, writes a final snapshot and then "done". `tick`
 * maps segment times back to input times through gaps_.
 */
#include "LiveSession.h"

#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "LiveInputReader.h"
#include "Records.h"

namespace mervane::diarizer {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(1);
constexpr auto kDropReportInterval = std::chrono::seconds(10);

}  // namespace

LiveSession::LiveSession(LiveDiarizing& engine, LiveVoiceprints& voiceprints, Streams streams,
                         std::size_t backlogSamples)
    : engine_(engine),
      voiceprints_(voiceprints),
      streams_(streams),
      backlogSamples_(backlogSamples) {}

int LiveSession::run(int inputFd) {
  LiveBacklog backlog(backlogSamples_);
  LiveInputReader reader(inputFd, backlog, streams_.err);
  for (;;) {
    auto batch = backlog.pop();
    // The drop is placed at fedSamples_ before this batch counts, so gaps line up with engine
    // time. "Behind" is all audio still waiting: what the backlog holds plus this batch.
    if (batch.droppedBefore > 0) {
      gaps_.add(fedSamples_, batch.droppedBefore);
      noteDropped(batch.droppedBefore,
                  batch.heldAfter + static_cast<std::int64_t>(batch.samples.size()), false);
    }
    // The end is checked only after the drops, so a drop just before the end is still counted.
    if (batch.ended)
      break;
    ring_.append(batch.samples);
    fedSamples_ += static_cast<std::int64_t>(batch.samples.size());
    if (!feed(batch.samples)) {
      // Stops the reader so that its destructor, which joins the thread, need not wait for input
      // that may never end.
      reader.stop();
      streams_.err.writeLine(diagnostics::liveOutputClosed());
      return 1;
    }
  }
  // Forced, so drops not yet reported get a line even within 10 s of the last one.
  noteDropped(0, 0, true);
  engine_.finish();
  // Ticks again after finish, so the last snapshot holds the finalized turns.
  if (!tick() || !write(StreamEvent::ofType("done"))) {
    streams_.err.writeLine(diagnostics::liveOutputClosed());
    return 1;
  }
  return 0;
}

bool LiveSession::write(const StreamEvent& event) {
  const auto text = encode(event);
  // A record that cannot be encoded is dropped; only a refused line means the reader is gone.
  return !text || streams_.out.writeLine(*text);
}

void LiveSession::noteDropped(std::int64_t droppedSamples, std::int64_t behindSamples, bool force) {
  unreportedDropped_ += droppedSamples;
  if (droppedSamples > 0)
    lastBehind_ = behindSamples;
  const auto now = std::chrono::steady_clock::now();
  // Rate limit: with drops at 0 s and 4 s, the first gets a line at once. The second waits for a
  // drop after 10 s or for the forced line at the end, which reports it with the latest behind.
  if (unreportedDropped_ == 0 ||
      (!force && lastDropReport_ && now - *lastDropReport_ < kDropReportInterval))
    return;
  streams_.err.writeLine(
      diagnostics::liveFallingBehind(lastBehind_, unreportedDropped_, gaps_.totalSamples()));
  unreportedDropped_ = 0;
  lastDropReport_ = now;
}

bool LiveSession::feed(std::span<const float> samples) {
  try {
    engine_.feed(samples);
  } catch (const std::exception& error) {
    auto event = StreamEvent::ofType("error");
    event.error = "process failed: " + errorText(error);
    return write(event);
  }
  const auto now = std::chrono::steady_clock::now();
  if (!lastTick_ || now - *lastTick_ >= kTickInterval) {
    if (!tick())
      return false;
    // The first feed always ticks, since lastTick_ is empty. The next interval counts from the end
    // of this tick.
    lastTick_ = std::chrono::steady_clock::now();
  }
  return true;
}

bool LiveSession::tick() {
  auto& timeline = engine_.timeline();
  auto result =
      voiceprints_.tick(liveSpeakers(timeline), timeline.config().frameDurationSeconds,
                        engine_.numSpeakers(), LiveAudio{ring_.samples(), ring_.droppedSamples()});
  for (const auto& embedding : result.embeddings) {
    if (!write(embedding))
      return false;
  }
  for (const auto& line : result.diagnostics)
    streams_.err.writeLine(line);
  for (auto& segment : result.segments) {
    segment.startMs = gaps_.sessionMs(segment.startMs, false);
    segment.endMs = gaps_.sessionMs(segment.endMs, true);
  }
  lastSnapshot_ = result.segments;
  auto event = StreamEvent::ofType("snapshot");
  event.segments = std::move(result.segments);
  return write(event);
}

}  // namespace mervane::diarizer
