/*
 * Turns an audio file into one diarization record. The input is decoded once into a shared 16 kHz
 * sample source, then handled in order. When the engine setting is "nemotron", Nemotron 3 is
 * streamed over it block by block, and its result is dropped in favour of the segmentation, PLDA
 * and VBx pipeline when it throws, misses a requested speaker count or fills every slot.
 * Voiceprints and re-identification are then added as best effort from the same source. The
 * segments are post-processed, the `Output` is emitted and an optional RTTM file is saved.
 * `offlineConfig` and `finalizedSegments` are the two pieces the VBx and Nemotron paths build on.
 */
#include "InputMode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "Common/ErrorText.h"
#include "Common/LineWriter.h"
#include "Diagnostics.h"
#include "NemotronLoading.h"
#include "OfflineVoiceprints.h"
#include "ProgressMeter.h"
#include "Recording.h"
#include "RttmFile.h"
#include "SegmentPostProcessing.h"
#include "SpeakerCount.h"
#include "StreamingTimelineConfig.h"
#include "Voiceprinter.h"
#include "VoxtrelAudio/Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "VoxtrelAudio/Shared/AudioSourceFactory.h"
#include "VoxtrelAudio/Shared/Download/ModelHub.h"

namespace mervane::diarizer {

namespace {

// One Nemotron output frame, the same 10 ms as `kSamplesPerFrame` samples at 16 kHz.
constexpr float kNemotronFrameSeconds = 0.01f;
// Minimum duration given to zero-vote re-embedding, used only when "--reembed" is on.
constexpr double kReembedMinSeconds = 0.4;
// Reported both for a recording with no samples and for an engine that returns no segments.
constexpr const char* kNoSpeech = "diarization failed: noSpeechDetected";

// Audio handed to Nemotron 3 per step: long enough for whole model chunks, short enough that
// only it and the model's own look-back are held at once.
constexpr std::int64_t kNemotronBlockSamples = 8 * settings::sampleRate;
constexpr std::int64_t kSamplesPerFrame = 160;  // 10 ms

// One engine's answer. `engine` is "nemotron" or "vbx" and later decides the re-identification
// mode and the reported engine.
struct Diarized {
  std::vector<Segment> segments;
  std::int64_t durationMs = 0;
  std::string engine;
};

// The recording decoded once, at 16 kHz, for every reader: Nemotron 3, the VBx pipeline and the
// voiceprints. Reading the input once lets it be a pipe, and keeps a compressed file from being
// decoded more than once.
struct DecodedRecording {
  // Shared so that the VBx manager and the `SampleSourceRecording` used for voiceprints read the
  // same decoded samples.
  std::shared_ptr<const voxtrel::AudioSampleSource> source;
  // Decoding time, handed on to the VBx manager's `prepare`.
  double loadSeconds = 0;
};

// A decoding failure leaves as an exception; `runInput` keeps its text for the failure record.
DecodedRecording decodeRecording(const std::string& path) {
  auto made = voxtrel::AudioSourceFactory().makeSampleSource(path, settings::sampleRate);
  return {std::move(made.source), made.loadDuration};
}

// Nemotron 3 streamed over the recording block by block, so that neither the audio nor its
// features are ever held whole; only the probabilities are (10 ms × 8 slots × 4 bytes, about
// 12 MB an hour). They go to the timeline in one piece, as a whole-recording result would.
std::vector<Segment> nemotronSegments(const voxtrel::AudioSampleSource& source,
                                      const CommandLine& commandLine,
                                      const voxtrel::Nemotron3Config& config,
                                      voxtrel::ModelHub& hub) {
  voxtrel::Nemotron3Diarizer diarizer(config, loadNemotronModels(commandLine, config, hub));
  std::vector<float> probabilities;
  // One frame per 160 samples plus one, times the slot count. For an hour at 16 kHz that is
  // 57,600,000 / 160 + 1 = 360,001 frames × 8 slots ≈ 2.88 M floats, about 11.5 MB, so the vector
  // does not grow while results arrive.
  probabilities.reserve(static_cast<std::size_t>(source.sampleCount() / kSamplesPerFrame + 1) *
                        static_cast<std::size_t>(config.numSpeakers));
  // Appends each chunk's probabilities in the order the diarizer returns them, building one flat
  // vector for the timeline.
  const auto keep = [&](const std::vector<voxtrel::Nemotron3ChunkResult>& results) {
    for (const auto& result : results) {
      probabilities.insert(probabilities.end(), result.probabilities.begin(),
                           result.probabilities.end());
    }
  };
  // Reused for every block: 8 s, 128,000 samples at 16 kHz.
  std::vector<float> block(static_cast<std::size_t>(kNemotronBlockSamples));
  ProgressMeter progress("Nemotron 3");
  for (std::int64_t at = 0; at < source.sampleCount(); at += kNemotronBlockSamples) {
    progress.update(at, source.sampleCount());
    // The last block may be short, so only the `count` samples actually copied are passed on,
    // never the stale tail of `block`.
    const auto count = source.copySamples(block.data(), at, kNemotronBlockSamples);
    diarizer.appendAudio({block.data(), static_cast<std::size_t>(count)});
    // Results are drained after every block, so the diarizer holds at most one block of pending
    // audio.
    keep(diarizer.processBufferedAudio());
  }
  // Collects the results still pending after the last block; without it the end of the recording
  // would be lost.
  keep(diarizer.finishStream());
  progress.finish();

  auto timelineConfig =
      streamingTimelineConfig(commandLine, config.numSpeakers, kNemotronFrameSeconds);
  // Only the segments are read: the timeline need not keep a copy of the probabilities.
  timelineConfig.maxStoredFrames = 0;
  // The timeline is built only after all audio is processed, so it receives the whole recording's
  // probabilities in one call.
  voxtrel::DiarizerTimeline timeline(timelineConfig);
  timeline.addPredictions(std::move(probabilities), {});
  // Must run before `finalizedSegments`, which reads only finalized segments.
  timeline.finalize();
  return finalizedSegments(timeline);
}

// Runs prepare (with a progress callback) and then clustering, and converts each result to
// milliseconds with its quality score. The duration is rounded to the nearest millisecond, e.g.
// 24,008 samples at 16,000 Hz → 1500.5 → 1501 ms.
Diarized vbxSegments(const DecodedRecording& recording, const CommandLine& commandLine,
                     const std::shared_ptr<voxtrel::ModelHub>& hub) {
  const auto config = offlineConfig(commandLine);
  voxtrel::OfflineDiarizerManager manager(config, hub);
  manager.initialize(voxtrel::OfflineDiarizerModels::load(*hub));
  Diarized diarized;
  ProgressMeter progress("VBx");
  const auto prepared =
      manager.prepare(recording.source, recording.loadSeconds,
                      [&](int done, int expected) { progress.update(done, expected); });
  progress.finish();
  const auto result = manager.cluster(prepared);
  for (const auto& segment : result.segments) {
    diarized.segments.push_back({segment.speakerId, millisecondsOf(segment.startTimeSeconds),
                                 millisecondsOf(segment.endTimeSeconds),
                                 static_cast<double>(segment.qualityScore)});
  }
  diarized.durationMs = std::llround(static_cast<double>(recording.source->sampleCount()) /
                                     static_cast<double>(config.sampleRate()) * 1000.0);
  diarized.engine = "vbx";
  return diarized;
}

// Nemotron 3 over the decoded recording. Absent when the VBx pipeline has to take over; the
// reason is on standard error. An empty recording ends the run with no speech.
struct NemotronAttempt {
  // Absent with `empty` false means "fall back to VBx"; `empty` true ends the run with no speech.
  std::optional<Diarized> diarized;
  bool empty = false;
};

NemotronAttempt tryNemotron(const voxtrel::AudioSampleSource& source,
                            const CommandLine& commandLine, const voxtrel::Nemotron3Config& config,
                            const SpeakerCount& count, voxtrel::ModelHub& hub, LineWriter& err) {
  // Checked before any model is loaded, so an empty input never reaches Nemotron.
  if (source.sampleCount() == 0) {
    return {std::nullopt, true};
  }
  try {
    // Duration by integer division, truncated: 24,008 samples → 24,008,000 / 16,000 = 1500 ms.
    Diarized diarized{nemotronSegments(source, commandLine, config, hub),
                      source.sampleCount() * 1000 / settings::sampleRate, "nemotron"};
    const int speakers = countSpeakers(diarized.segments);
    // A requested count must admit the speaker total. Without one, at least one slot must stay
    // unused, e.g. with 4 slots, 3 speakers are kept and 4 fall back to VBx.
    if (count.given() ? count.admits(speakers) : speakers < config.numSpeakers) {
      return {std::move(diarized), false};
    }
    if (count.given()) {
      err.writeLine(diagnostics::nemotronMissedSpeakerCount(speakers, count.text()));
    } else {
      // Every slot in use hints at more speakers than the model tells apart.
      err.writeLine(diagnostics::nemotronFilledAllSlots(config.numSpeakers));
    }
  } catch (const std::exception& error) {
    // Any exception, model loading included, becomes a diagnostic and a fallback rather than a
    // failure of the run.
    err.writeLine(diagnostics::nemotronOfflineFailed(errorText(error)));
  }
  return {};
}

// Voiceprints per speaker and re-identification against them, read from the decoded recording.
// Neither can fail the run: without a voiceprinter the result simply carries neither.
void addVoiceprints(Output& output, const Recording& recording, const CommandLine& commandLine,
                    const SpeakerCount& count, const ModelAccess& access, voxtrel::ModelHub& hub,
                    bool nemotron, LineWriter& err) {
  // Each step below degrades on its own. If no voiceprinter can be created, the output carries no
  // embeddings. If extraction fails, embeddings stay unset. If re-identification fails, the
  // engine's segments stay.
  std::unique_ptr<Voiceprinter> voiceprinter;
  try {
    voiceprinter = Voiceprinter::create(hub, access.ciVariableSet);
  } catch (const std::exception& error) {
    err.writeLine(diagnostics::voiceprintModelUnavailable(errorText(error)));
    return;
  }
  try {
    // Assigned only on success, and `reidentify` below reads it, so re-identification never runs
    // without voiceprints.
    output.embeddings = offlineVoiceprints(recording, output.segments, *voiceprinter);
  } catch (const std::exception&) {
    return;
  }
  try {
    auto reidentified = reidentify(recording, output.segments, *output.embeddings, *voiceprinter,
                                   nemotron, ReidentifySettings::from(commandLine));
    // Relabelling that merges speakers away from a requested count is not applied.
    if (count.given() && count.admits(countSpeakers(output.segments)) &&
        !count.admits(countSpeakers(reidentified.segments))) {
      return;
    }
    output.segments = std::move(reidentified.segments);
    output.relabeled = reidentified.relabeled;
  } catch (const std::exception&) {
    // The segments stay as the engine gave them; the voiceprints still hold.
  }
}

// Writes the failure record and returns exit status 1; every early exit of `runInput` goes through
// here.
int fail(LineWriter& out, std::string error) {
  emit(out, Output::failure(std::move(error)));
  return 1;
}

}  // namespace

// Presets are set first and options override them afterwards. `setIfGiven` leaves a field as
// preset when its option is absent or does not parse. `stepRatio`, `warmStartFa` and
// `minSegmentDurationSeconds` are always overwritten, with 0.1, 0.1 and 0 unless given.
voxtrel::OfflineDiarizerConfig offlineConfig(const CommandLine& commandLine) {
  voxtrel::OfflineDiarizerConfig config;
  config.segmentation = voxtrel::OfflineDiarizerConfig::Segmentation::community();
  config.embedding = voxtrel::OfflineDiarizerConfig::Embedding::community();
  config.clustering = voxtrel::OfflineDiarizerConfig::Clustering::community();
  config.vbx = voxtrel::OfflineDiarizerConfig::VBx::community();
  config.postProcessing = voxtrel::OfflineDiarizerConfig::PostProcessing::community();
  config.zeroVoteReembed = voxtrel::OfflineDiarizerConfig::ZeroVoteReembed::disabled();
  config.exportOptions = voxtrel::OfflineDiarizerConfig::Export::none();

  const auto setIfGiven = [&](double& field, const char* option) {
    if (const auto value = commandLine.doubleValue(option)) {
      field = *value;
    }
  };
  setIfGiven(config.segmentation.minDurationOn, "--seg-min-on");
  setIfGiven(config.segmentation.minDurationOff, "--seg-min-off");
  config.segmentation.stepRatio = commandLine.doubleValue("--seg-step").value_or(0.1);
  config.embedding.minSegmentDurationSeconds = 0;
  setIfGiven(config.clustering.threshold, "--clustering-threshold");
  config.clustering.warmStartFa = commandLine.doubleValue("--fa").value_or(0.1);
  setIfGiven(config.clustering.warmStartFb, "--fb");
  // Only when some count option is given, all three clustering counts are replaced, and a count
  // not given becomes nullopt. 64-bit values are clamped into `int`, e.g. 5,000,000,000 →
  // 2,147,483,647.
  if (const auto count = SpeakerCount::from(commandLine); count.given()) {
    const auto narrowed = [](std::optional<std::int64_t> value) -> std::optional<int> {
      if (!value) {
        return std::nullopt;
      }
      return static_cast<int>(std::clamp<std::int64_t>(*value, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
    };
    config.clustering.numSpeakers = narrowed(count.exact);
    config.clustering.minSpeakers = narrowed(count.minimum);
    config.clustering.maxSpeakers = narrowed(count.maximum);
  }
  setIfGiven(config.postProcessing.minGapDurationSeconds, "--min-gap");
  if (commandLine.flag("--reembed")) {
    config.zeroVoteReembed.enabled = true;
    config.zeroVoteReembed.minDurationSeconds = kReembedMinSeconds;
  }
  return config;
}

std::vector<Segment> finalizedSegments(const voxtrel::DiarizerTimeline& timeline) {
  std::vector<Segment> segments;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const auto& segment : speaker->finalizedSegments()) {
      // The label comes from the speaker's `index()`, not from the map key. The start is clamped
      // at 0 because padding before a turn near the beginning can reach below zero, e.g. 100 ms −
      // 160 ms = −60 ms → 0.
      segments.push_back({"S" + std::to_string(speaker->index() + 1),
                          std::max<std::int64_t>(0, millisecondsOf(segment.startTime())),
                          millisecondsOf(segment.endTime()), 1.0});
    }
  }
  sortByStart(segments);
  return segments;
}

int runInput(const CommandLine& commandLine, const EngineSettings& engineSettings,
             const ModelAccess& access, Streams streams) {
  // Dereferenced unchecked: the option's presence is a precondition of this mode.
  const std::string path = *commandLine.value("--input");
  const auto count = SpeakerCount::from(commandLine);
  // Option problems are reported before the hub is made or the file decoded, so bad options cost
  // no work.
  if (const auto contradiction = count.contradiction()) {
    return fail(streams.out, "contradictory speaker counts: " + *contradiction);
  }
  const auto rttm = commandLine.value("--rttm");
  if (const auto problem = rttm ? rttmTargetProblem(*rttm) : std::nullopt) {
    return fail(streams.out, "cannot write --rttm " + *rttm + ": " + *problem);
  }
  const std::shared_ptr<voxtrel::ModelHub> hub = access.makeHub();
  std::optional<DecodedRecording> recording;
  // Kept as text, not rethrown. The Nemotron path reports it on standard error, and the VBx branch
  // then fails with it because `recording` is still empty.
  std::string decodingError;
  try {
    recording = decodeRecording(path);
  } catch (const std::exception& error) {
    decodingError = errorText(error);
  }
  std::optional<Diarized> diarized;
  // Only the exact name "nemotron" tries Nemotron; any other value goes straight to VBx.
  if (engineSettings.offlineEngine == "nemotron") {
    if (!recording) {
      streams.err.writeLine(diagnostics::nemotronOfflineFailed(decodingError));
    } else {
      auto attempt = tryNemotron(*recording->source, commandLine,
                                 engineSettings.offlineNemotronConfig, count, *hub, streams.err);
      if (attempt.empty) {
        return fail(streams.out, kNoSpeech);
      }
      diarized = std::move(attempt.diarized);
    }
  }
  if (!diarized) {
    if (!recording) {
      return fail(streams.out, "diarization failed: " + decodingError);
    }
    try {
      diarized = vbxSegments(*recording, commandLine, hub);
    } catch (const std::exception& error) {
      return fail(streams.out, "diarization failed: " + errorText(error));
    }
  }
  if (diarized->segments.empty()) {
    return fail(streams.out, kNoSpeech);
  }
  // Only a warning: the run still succeeds with the speakers found.
  if (const int speakers = countSpeakers(diarized->segments); !count.admits(speakers)) {
    // Clustering cannot find more speakers than the recording has turns of.
    streams.err.writeLine(diagnostics::speakerCountNotMet(speakers, count.text()));
  }

  Output output;
  output.ok = true;
  output.segments = std::move(diarized->segments);
  output.relabeled = 0;
  // `recording` is present here, since both engine paths return early without it. Wrapping the
  // same source means voiceprints do not decode the file again.
  addVoiceprints(output, SampleSourceRecording(recording->source), commandLine, count, access, *hub,
                 diarized->engine == "nemotron", streams.err);
  // Runs after re-identification, so the reported segments and `speakerCount` reflect any
  // relabelling.
  output.segments = reportedSegments(std::move(output.segments), diarized->durationMs,
                                     JoinedQuality::durationWeighted);
  output.speakerCount = countSpeakers(output.segments);
  output.durationMs = diarized->durationMs;
  output.engine = diarized->engine;
  emit(streams.out, output);
  // The success record is already written when saving RTTM fails, yet the exit status is then 1.
  if (rttm && !saveRttm(*rttm, rttmFileId(path), output.segments, streams.err)) {
    return 1;
  }
  return 0;
}

}  // namespace mervane::diarizer
