/*
 * Exercises RecognitionStream and Recognizer against the installed US English model, skipping when
 * that model or the synthesised test speech is absent. A Recorder turns every handler call into a
 * string in a mutex-guarded list that the test thread can wait on, so assertions cover both which
 * calls came and their order. Every fixture stream shares the fixture's RecognizerCache, which
 * lets a test count model loads across streams. One test builds a model folder with an empty
 * language model and no dictionary to check a failed start.
 */
#include "RecognitionStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "SpeechTestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace mervane::speech;
namespace support = mervane::speech::testing;

// What the handlers saw, in order, as one string per call.
class Recorder {
 public:
  RecognitionStream::Handlers handlers() {
    RecognitionStream::Handlers h;
    h.onStart = [this](bool ok, const std::string& failure) {
      add(ok ? "start" : "failed: " + failure);
    };
    h.onResult = [this](const RecognizedText& r) {
      add((r.isFinal ? "final: " : "partial: ") + r.text);
    };
    h.onError = [this](const std::string& description) { add("error: " + description); };
    h.onEnd = [this] { add("end"); };
    return h;
  }
  // Blocks until a call equal to `call` has been recorded, rechecking the list on each
  // notification; returns false when none arrives within 30 seconds, which the tests turn into a
  // failed assertion rather than a hang.
  bool waitFor(const std::string& call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, 30s, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  // Returns a copy, so the caller can read it while handlers on the stream's thread keep
  // appending.
  std::vector<std::string> calls() {
    std::scoped_lock lock(mutex_);
    return calls_;
  }

 private:
  // Notifies after the lock is released, so a woken waiter does not immediately block on the
  // mutex.
  void add(std::string call) {
    {
      std::scoped_lock lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class RecognitionStreamTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp skips the test body, so every fixture test may assume model_ is an
  // installed model.
  void SetUp() override {
    auto model = modelForLocale(installedModels(support::kDefaultModelRoot), "en_US");
    if (!model) {
      GTEST_SKIP() << "the recogniser's US English model is not installed";
    }
    model_ = *model;
  }
  SpeechModel model_;
  RecognizerCache recognizers_;
};

TEST_F(RecognitionStreamTest, FinishDecodesEverythingQueuedThenEnds) {
  const auto speech = support::synthesize("Remember to send the invoice to the new customer.");
  if (!speech) {
    GTEST_SKIP() << "flite and sox could not make the test speech";
  }
  Recorder recorder;
  RecognitionStream stream(model_, recorder.handlers(), recognizers_);
  // Audio queued before the model has loaded is kept, in order.
  for (std::size_t offset = 0; offset < speech->size(); offset += 4000) {
    // Chunks of 4000 samples are 0.25 s at 16 kHz, and the last chunk takes what is left: 17600
    // samples go in as four full chunks and one of 1600.
    const auto end = std::min(offset + 4000, speech->size());
    stream.append(std::vector<float>(speech->begin() + offset, speech->begin() + end));
  }
  stream.finish();
  // Audio appended after finish must not disturb the ending: the assertions below still want
  // exactly one end, directly preceded by a final result.
  stream.append(support::silence(1.0));
  ASSERT_TRUE(recorder.waitFor("end"));
  const auto calls = recorder.calls();
  // Start and end, plus at least two results between them.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ("start", calls.front());
  EXPECT_EQ("end", calls.back());
  const std::string& last = calls[calls.size() - 2];
  EXPECT_EQ("final: ", last.substr(0, 7));
  EXPECT_NE(std::string::npos, last.find("invoice")) << last;
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "end"));
}

// Cancels straight after finish with 20 s of silence queued; the count read as cancel returns must
// not grow while the destructor joins, and the queued finish must never reach onEnd.
TEST_F(RecognitionStreamTest, NoHandlerRunsOnceCancelHasReturned) {
  Recorder recorder;
  std::size_t seen = 0;
  {
    RecognitionStream stream(model_, recorder.handlers(), recognizers_);
    ASSERT_TRUE(recorder.waitFor("start"));
    for (int i = 0; i < 20; ++i) {
      stream.append(support::silence(1.0));
    }
    stream.finish();
    stream.cancel();
    seen = recorder.calls().size();
  }
  EXPECT_EQ(seen, recorder.calls().size());
  const auto calls = recorder.calls();
  EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "end"));
}

// Three streams in turn on one cache. Each stream begins with 1 s of silence, so its first final
// starting after 0.8 s shows times count from that stream's own first sample. Run 1 is cancelled
// mid-utterance, and the single load at the end shows the kept recogniser was taken again each
// time.
TEST_F(RecognitionStreamTest, ConsecutiveStreamsShareOneLoadedModelAndTimeFromTheirOwnStart) {
  const auto speech = support::synthesize("Remember to send the invoice to the new customer.");
  if (!speech) {
    GTEST_SKIP() << "flite and sox could not make the test speech";
  }
  const double seconds = static_cast<double>(speech->size()) / Recognizer::kSampleRateHz;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Recorder recorder;
    std::vector<RecognizedText> finals;
    auto handlers = recorder.handlers();
    // Wraps the recorder's handler so finals are kept whole, with their times, as well as
    // recorded.
    handlers.onResult = [&, record = handlers.onResult](const RecognizedText& result) {
      if (result.isFinal) {
        finals.push_back(result);
      }
      record(result);
    };
    RecognitionStream stream(model_, handlers, recognizers_);
    stream.append(support::silence(1.0));
    stream.append(*speech);
    if (run == 1) {
      stream.cancel();  // a cancelled stream leaves the recogniser mid-utterance
      continue;
    }
    stream.finish();
    ASSERT_TRUE(recorder.waitFor("end"));
    ASSERT_FALSE(finals.empty());
    EXPECT_NE(std::string::npos, finals.back().text.find("invoice")) << finals.back().text;
    EXPECT_GT(finals.front().startSeconds, 0.8);
    // The last final must end within the audio appended: 1 s of silence, the speech, and half a
    // second of slack.
    EXPECT_LT(finals.back().endSeconds, 1.0 + seconds + 0.5);
  }
  EXPECT_EQ(1, recognizers_.loadCount());
}

// Drives Recognizer directly: speech repeated without a pause gives the detector no silence to end
// an utterance on, so the finals come from the length cap.
TEST_F(RecognitionStreamTest, UnbrokenSpeechIsCutIntoUtterancesOfBoundedLength) {
  const auto sentence = support::synthesize(
      "the quarterly report shows steady growth in every region we serve and the team expects "
      "more of the same next year");
  if (!sentence) {
    GTEST_SKIP() << "flite and sox could not make the test speech";
  }
  // The sentence without its leading and trailing silence, repeated with no pause between.
  const auto loud = [](float v) { return std::abs(v) > 0.02f; };
  const auto first = std::find_if(sentence->begin(), sentence->end(), loud);
  const auto last = std::find_if(sentence->rbegin(), sentence->rend(), loud).base();
  std::vector<float> speech;
  // At least kMaxUtteranceSamples plus 2 s of audio, so at least 22 s at 16 kHz, which must pass
  // the 20 s cap.
  while (speech.size() < Recognizer::kMaxUtteranceSamples + 2 * Recognizer::kSampleRateHz) {
    speech.insert(speech.end(), first, last);
  }
  Recognizer recognizer(model_);
  std::vector<RecognizedText> finals;
  for (const auto& result : recognizer.process(speech)) {
    if (result.isFinal) {
      finals.push_back(result);
    }
  }
  ASSERT_FALSE(finals.empty()) << "no utterance ended within the unbroken speech";
  // 320000 samples over 16000 Hz is 20 s; the 0.1 s slack is one 1600-sample step.
  const double limit =
      static_cast<double>(Recognizer::kMaxUtteranceSamples) / Recognizer::kSampleRateHz;
  for (const auto& final : finals) {
    EXPECT_LE(final.endSeconds - final.startSeconds, limit + 0.1) << final.text;
  }
}

// The language model file exists but is empty and the dictionary is absent, so loading fails;
// after onStart reports it, the appended audio and finish must produce no further call, not even
// onEnd.
TEST(RecognitionStreamModelTest, AModelThatDoesNotLoadReportsAFailedStart) {
  const auto root = std::filesystem::temp_directory_path() / "speech-broken-model";
  std::filesystem::create_directories(root / "en-us");
  std::ofstream(root / "en-us" / "en-us.lm.bin");
  SpeechModel broken{"en-us", root / "en-us", root / "en-us" / "en-us.lm.bin",
                     root / "en-us" / "missing.dict"};
  Recorder recorder;
  RecognizerCache recognizers;
  {
    RecognitionStream stream(broken, recorder.handlers(), recognizers);
    ASSERT_TRUE(recorder.waitFor("failed: The speech model could not be loaded: en-us"));
    stream.append(support::silence(0.5));
    stream.finish();
  }
  EXPECT_EQ(1u, recorder.calls().size());
  std::filesystem::remove_all(root);
}

}  // namespace
