/*
 * Segments a recording window by window and decodes the network's scores. The window count is the
 * sample count divided by the hop, rounded up. WindowFiller builds each window in order, and the
 * windows are sent to the model in batches. For each returned frame the processor picks the
 * winning powerset class, turns the scores into log-probabilities and sets the speakers of that
 * class to 1. Each decoded window goes to the handler first and is then moved into the output.
 * Cancellation is checked around each batch, and statistics and timings are logged at the end.
 */
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineNumberText.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineProfiling.h"
#include "VoxtrelAudio/Diarizer/Offline/Segmentation/SegmentationStatistics.h"

namespace voxtrel {

namespace {

using Clock = std::chrono::steady_clock;

// Marked noreturn so callers such as pickOutput may end without a return statement after calling
// it.
[[noreturn]] void processingFailed(const std::string& text) {
  throwOfflineError(OfflineDiarizationErrorCase::processingFailed, text);
}

// Called before each prediction and after each batch has been decoded and handed out, so a stop
// requested from inside the handler ends the run only once the current batch is finished.
void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) {
    throw OfflineCancellationError();
  }
}

// For example {"a", "b"} gives "[a, b]", and an empty list gives "[]".
std::string listText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : ", ") + items[i];
  }
  return text + "]";
}

template <typename Number>
std::string numbersText(const std::vector<Number>& numbers) {
  std::vector<std::string> items;
  for (const auto number : numbers) {
    items.push_back(std::to_string(number));
  }
  return listText(items);
}

// First index of the largest score; NaN never wins, and an all-NaN row gives class 0.
int winningClass(const float* scores, std::size_t count) {
  // The strict comparison keeps the earliest of equal scores, so {1, 3, 3} gives class 1. The
  // first non-NaN score is taken even when it is −∞.
  int best = 0;
  float bestScore = -std::numeric_limits<float>::infinity();
  bool found = false;
  for (std::size_t c = 0; c < count; ++c) {
    if (std::isnan(scores[c])) {
      continue;
    }
    if (!found || scores[c] > bestScore) {
      best = static_cast<int>(c);
      bestScore = scores[c];
      found = true;
    }
  }
  return best;
}

// m + log Σ exp(score − m) with m the largest score; −∞ for an empty row.
float logSumExp(const float* scores, std::size_t count) {
  // std::max(m, NaN) returns m, so NaN scores do not become the maximum.
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < count; ++c) {
    m = std::max(m, scores[c]);
  }
  // An empty row, or one whose maximum is ±∞, is returned as is, so score − m is never computed
  // with an infinite m.
  if (!std::isfinite(m)) {
    return m;
  }
  // Subtracting the maximum keeps every exponent at or below 0, so the sum cannot overflow. For
  // scores {0, ln 3}: the sum is 1/3 + 1 = 4/3, and the result is ln 3 + ln 4/3 = ln 4.
  double sum = 0.0;
  for (std::size_t c = 0; c < count; ++c) {
    sum += std::exp(static_cast<double>(scores[c]) - m);
  }
  return m + static_cast<float>(std::log(sum));
}

// The window that starts at `start`, built in `scratch` from the previous one when the hop lets
// it be shifted, else read whole.
class WindowFiller {
 public:
  WindowFiller(const AudioSampleSource& source, std::int64_t windowSamples,
               std::int64_t stepSamples)
      : source_(source),
        total_(source.sampleCount()),
        window_(windowSamples),
        step_(stepSamples),
        scratch_(static_cast<std::size_t>(windowSamples), 0.0f) {}

  // The returned pointer refers to scratch_, so it is only valid until the next call.
  const float* fill(std::int64_t start) {
    // The shift path needs overlapping windows and a start exactly one hop after the previous one.
    // A first call, a jump in start, or a hop at least the window length takes the full read
    // below.
    if (step_ < window_ && previousStart_ >= 0 && previousStart_ + step_ == start) {
      // With a 160000-sample window and a 32000-sample hop, this moves the 128000 overlapping
      // samples to the front, and only the 32000 after them are read.
      std::move(scratch_.begin() + step_, scratch_.end(), scratch_.begin());
      float* tail = scratch_.data() + (window_ - step_);
      // This is where the previous window ended. Once it reaches the recording's end nothing is
      // read, and the tail becomes all zeros.
      const std::int64_t readStart = start + window_ - step_;
      const std::int64_t copied =
          readStart < total_
              ? source_.copySamples(tail, readStart, std::min(step_, total_ - readStart))
              : 0;
      std::fill(tail + copied, tail + step_, 0.0f);
    } else {
      // start always lies below total_ because the window count is rounded up from total ÷ step,
      // so the count passed here is positive. Whatever copySamples does not fill is zeroed.
      const std::int64_t copied =
          source_.copySamples(scratch_.data(), start, std::min(total_ - start, window_));
      std::fill(scratch_.begin() + copied, scratch_.end(), 0.0f);
    }
    previousStart_ = start;
    return scratch_.data();
  }

 private:
  const AudioSampleSource& source_;
  std::int64_t total_;
  std::int64_t window_;
  std::int64_t step_;
  std::vector<float> scratch_;
  // −1 means no window has been filled yet, so the first call always reads in full.
  std::int64_t previousStart_ = -1;
};

const modelruntime::MultiArray& pickOutput(const modelruntime::NamedArrays& outputs,
                                           const modelruntime::ModelDescription& description) {
  // The output named "segments" is preferred, then "log_probs", then the first declared output
  // present in the results. If none is found, the error lists every declared name.
  for (const char* name : {"segments", "log_probs"}) {
    if (const auto it = outputs.find(name); it != outputs.end()) {
      return it->second;
    }
  }
  std::vector<std::string> names;
  for (const auto& declared : description.outputs) {
    if (const auto it = outputs.find(declared.name); it != outputs.end()) {
      return it->second;
    }
    names.push_back(declared.name);
  }
  processingFailed("Segmentation model missing expected multiarray output. Available: " +
                   listText(names));
}

}  // namespace

// The index is the class number. The static table is built once on first use and shared by all
// callers.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
  static const std::vector<std::vector<int>> table = {{},     {0},    {1},    {2},
                                                      {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

SegmentationOutput OfflineSegmentationProcessor::process(
    const AudioSampleSource& audioSource, modelruntime::Model& segmentationModel,
    const OfflineDiarizerConfig& config, const SegmentationChunkHandler& chunkHandler,
    std::stop_token stop) {
  const std::int64_t total = audioSource.sampleCount();
  // An empty recording fails before the model is ever called.
  if (total <= 0) {
    throw OfflineDiarizationError(OfflineDiarizationErrorCase::noSpeechDetected);
  }
  const std::int64_t window = config.samplesPerWindow();
  const std::int64_t step = config.samplesPerStep();
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) +
                ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(total));

  // The warm-up prediction runs on a single pooled window. Any std::exception it throws is only
  // logged, so a failed warm-up never stops the run.
  try {
    const auto& warmup =
        pool_.array("offline_segmentation_warmup_" + std::to_string(window), {1, 1, window});
    segmentationModel.predict({{"audio", warmup}});
  } catch (const std::exception& error) {
    logger_.debug("Segmentation warmup skipped due to error: " + std::string(error.what()));
  }

  // Rounded up so the recording's last sample falls in some window. For example, step + 1 samples
  // give 2 windows starting at 0 and at step, and the second is mostly zero padding.
  const std::int64_t windowCount = (total + step - 1) / step;
  if (windowCount <= 0) {
    processingFailed("Segmentation produced no analysis windows");
  }
  const auto& table = powerset();
  // Classes beyond the table are clamped to this last entry, the one with all three speakers.
  const int lastEntry = static_cast<int>(table.size()) - 1;
  const float onset = config.segmentation.speechOnsetThreshold;
  const double sampleRate = static_cast<double>(config.segmentation.sampleRate);

  SegmentationOutput output;
  output.numSpeakers = kLocalSpeakers;
  SegmentationStatistics statistics(onset);
  WindowFiller filler(audioSource, window, step);
  // Once the handler answers stop, it is not called again, but every window is still decoded into
  // the output.
  bool handlerActive = static_cast<bool>(chunkHandler);
  // Makes the class-count error log once per run instead of once per batch.
  bool classCountReported = false;
  double prepareSeconds = 0.0;
  double predictionSeconds = 0.0;

  // For example, 33 windows run as a batch of 32 followed by a batch of 1.
  for (std::int64_t first = 0; first < windowCount; first += kMaxBatchSize) {
    const std::int64_t count = std::min<std::int64_t>(kMaxBatchSize, windowCount - first);
    const auto prepareStart = Clock::now();
    // The name includes both the batch size and the window length, so the smaller last batch gets
    // its own array.
    auto& input = pool_.array(
        "offline_segmentation_audio_" + std::to_string(count) + "_" + std::to_string(window),
        {count, 1, window});
    auto* rows = static_cast<float*>(input.data());
    for (std::int64_t i = 0; i < count; ++i) {
      // The filler is called in window order across batch boundaries, so the next batch's first
      // window can still be shifted from the previous batch's last one.
      const float* samples = filler.fill((first + i) * step);
      std::copy(samples, samples + window, rows + i * window);
    }
    prepareSeconds += secondsSince(prepareStart);

    checkCancellation(stop);
    const auto predictionStart = Clock::now();
    const modelruntime::NamedArrays outputs =
        segmentationModel.predictAsync(modelruntime::NamedArrays{{"audio", input}}).get();
    predictionSeconds += secondsSince(predictionStart);

    const modelruntime::MultiArray& scores = pickOutput(outputs, segmentationModel.description());
    const auto& shape = scores.shape();
    // Rank 2 is read as [frames, classes] for a single window, and rank 3 as [batch, frames,
    // classes].
    if (shape.size() != 2 && shape.size() != 3) {
      processingFailed("Unexpected segmentation output shape " + numbersText(shape));
    }
    const std::int64_t batch = shape.size() == 2 ? 1 : shape[0];
    const std::int64_t frames = shape[shape.size() - 2];
    const std::int64_t classes = shape.back();
    // Extra classes are only reported here. Decoding goes on and maps them to the last powerset
    // entry.
    if (classes > static_cast<std::int64_t>(table.size()) && !classCountReported) {
      logger_.error("Segmentation model returned " + std::to_string(classes) +
                    " classes but only " + std::to_string(table.size()) +
                    " powerset entries available");
      classCountReported = true;
    }
    // Window seconds divided by frames, for example 10 s ÷ 589 ≈ 0.017 s. It is rewritten after
    // every batch, so the output keeps the last batch's value.
    const double frameDuration =
        config.segmentation.windowDurationSeconds / static_cast<double>(frames);
    output.frameDuration = frameDuration;
    output.numFrames = static_cast<int>(frames);
    const std::vector<float> values = scores.toFloats();
    // Sized by the class count and reused across frames for the statistics.
    std::vector<float> probabilities(static_cast<std::size_t>(classes));

    // If the model returns fewer rows than windows were sent, only those are decoded. chunkIndex
    // follows numChunks, so indices stay consecutive.
    for (std::int64_t i = 0; i < std::min(batch, count); ++i) {
      SegmentationChunk chunk;
      chunk.chunkIndex = output.numChunks;
      // The window's first sample divided by the sample rate; window 3 with a 32000-sample hop at
      // 16 kHz starts at 6.0 s.
      chunk.chunkOffsetSeconds = static_cast<double>((first + i) * step) / sampleRate;
      chunk.frameDuration = frameDuration;
      chunk.logProbs.reserve(static_cast<std::size_t>(frames));
      chunk.speakerWeights.reserve(static_cast<std::size_t>(frames));
      for (std::int64_t f = 0; f < frames; ++f) {
        // Values are read as batch, then frame, then class, each row holding `classes` scores.
        const float* row = values.data() + (i * frames + f) * classes;
        const auto width = static_cast<std::size_t>(classes);
        // Taken from the raw scores; subtracting the same logSumExp does not change which score is
        // largest.
        const int winner = winningClass(row, width);
        const float lse = logSumExp(row, width);
        std::vector<float> logProbs(row, row + width);
        // Log-softmax: after subtracting lse, the exponentials of a finite row sum to 1.
        for (std::size_t c = 0; c < width; ++c) {
          logProbs[c] -= lse;
          probabilities[c] = std::exp(logProbs[c]);
        }
        statistics.addFrame(probabilities, winner);
        std::vector<float> weights(kLocalSpeakers, 0.0f);
        // For example, class 5 is {0, 2}, giving weights [1, 0, 1], and class 8 clamps to entry 7,
        // giving [1, 1, 1].
        for (const int speaker : table[static_cast<std::size_t>(std::min(winner, lastEntry))]) {
          weights[static_cast<std::size_t>(speaker)] = 1.0f;
        }
        chunk.logProbs.push_back(std::move(logProbs));
        chunk.speakerWeights.push_back(std::move(weights));
      }
      // The handler sees the chunk before its vectors are moved into the output below.
      if (handlerActive && chunkHandler(chunk) == SegmentationChunkContinuation::stop) {
        handlerActive = false;
      }
      if (chunk.chunkIndex == 0) {
        std::vector<int> activeFrames(kLocalSpeakers, 0);
        for (const auto& weights : chunk.speakerWeights) {
          for (std::size_t s = 0; s < weights.size(); ++s) {
            // The weights are 0 or 1 compared against the onset, so this counts each speaker's
            // active frames in the first window.
            activeFrames[s] += weights[s] >= onset ? 1 : 0;
          }
        }
        logger_.debug("Chunk 0 speaker frame counts: " + numbersText(activeFrames));
      }
      output.logProbs.push_back(std::move(chunk.logProbs));
      output.speakerWeights.push_back(std::move(chunk.speakerWeights));
      output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
      ++output.numChunks;
    }
    checkCancellation(stop);
  }

  for (const auto& line : statistics.lines(output.frameDuration)) {
    logger_.debug(line);
  }
  // The max guards the per-window averages against dividing by zero.
  const double windows = static_cast<double>(std::max<std::int64_t>(windowCount, 1));
  reportProfilingLine(
      logger_, "Segmentation timings: windows=" + std::to_string(windowCount) +
                   " prepareTotal=" + fixedText(prepareSeconds * 1e3, 2) +
                   "ms (perWindow=" + fixedText(prepareSeconds * 1e3 / windows, 3) +
                   "ms) predictionTotal=" + fixedText(predictionSeconds * 1e3, 2) +
                   "ms (perWindow=" + fixedText(predictionSeconds * 1e3 / windows, 3) + "ms)");
  return output;
}

}  // namespace voxtrel
