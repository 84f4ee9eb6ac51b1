// Recognition speed of the on-device recogniser: about a minute of flite speech decoded in
// 100 ms blocks on one thread, as a live stream is. Prints the model load time, the real-time
// factor (decoding time / audio time) and the word error rate against the spoken text.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Recognizer.h"
#include "SpeechTestSupport.h"

namespace {

using namespace mervane::speech;
using Clock = std::chrono::steady_clock;

// Each sentence is synthesized and followed by 0.6 s of silence, and its text is appended to the
// reference transcript.
const char* const kScript[] = {
    "Please schedule the budget meeting for next Tuesday morning.",
    "The weather in the mountains was cold and windy yesterday.",
    "Remember to send the invoice to the new customer.",
    "We should review the quarterly sales report before lunch.",
    "The project team agreed to move the deadline by one week.",
    "Can you share the slides with everyone after the call?",
    "Our largest client asked for a discount on the annual contract.",
    "The new office will open in the spring with room for forty people.",
    "Let us start with a short update from the engineering group.",
    "The marketing plan needs more detail about the product launch.",
    "I will follow up with the legal department this afternoon.",
    "Thank you all for joining the meeting on such short notice.",
    "The train to the city leaves every hour from the main station.",
    "Please write down the action items and send them by Friday.",
    "The hiring committee will interview three candidates next month.",
    "Sales grew by ten percent compared with the same quarter last year.",
};

// Splits on whitespace, keeps letters and apostrophes, and lowercases them. "Tuesday." becomes
// "tuesday". A token with no letters, such as "?", is dropped.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) {
    std::string clean;
    for (char c : word) {
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
        clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!clean.empty()) {
      result.push_back(clean);
    }
  }
  return result;
}

// Word-level Levenshtein distance kept in one row. After step i, row[j] is the distance between
// the first i words of a and the first j of b. For {the, cat} against {the, hat} the result is 1.
std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal carries the previous row's value at j-1, which the in-place update would otherwise
    // overwrite.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // These are deletion (from above), insertion (from the left), and substitution or match
      // (diagonal).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

int main() {
  // Uses the default model root and the same locale matching as a live stream. It exits with
  // status 1 if no English model matches.
  const auto model = modelForLocale(installedModels(testing::kDefaultModelRoot), "en_US");
  if (!model) {
    std::fprintf(stderr, "the recogniser's US English model is not installed\n");
    return 1;
  }
  std::vector<float> audio;
  std::string reference;
  const auto gap = testing::silence(0.6);
  for (const char* sentence : kScript) {
    const auto spoken = testing::synthesize(sentence);
    if (!spoken) {
      std::fprintf(stderr, "flite and sox could not make the speech\n");
      return 1;
    }
    audio.insert(audio.end(), spoken->begin(), spoken->end());
    audio.insert(audio.end(), gap.begin(), gap.end());
    reference += std::string(sentence) + " ";
  }
  // Silence gaps are included, so the audio seconds cover the whole stream.
  const double audioSeconds = static_cast<double>(audio.size()) / Recognizer::kSampleRateHz;

  // Model load time is the Recognizer constructor alone and is kept apart from decoding.
  const auto loadStart = Clock::now();
  Recognizer recognizer(*model);
  const auto decodeStart = Clock::now();
  std::string transcript;
  // Only results marked final enter the transcript, and the others are dropped.
  const auto keep = [&](const std::vector<RecognizedText>& results) {
    for (const auto& result : results) {
      if (result.isFinal) {
        transcript += result.text + " ";
      }
    }
  };
  for (std::size_t offset = 0; offset < audio.size(); offset += Recognizer::kStepSamples) {
    // The last block is shorter when the audio is not a whole number of steps.
    const std::size_t count = std::min(Recognizer::kStepSamples, audio.size() - offset);
    keep(recognizer.process({audio.data() + offset, count}));
  }
  // Results returned by finish() after the last block are kept as well.
  keep(recognizer.finish());
  const auto decodeEnd = Clock::now();

  const double loadSeconds = std::chrono::duration<double>(decodeStart - loadStart).count();
  const double decodeSeconds = std::chrono::duration<double>(decodeEnd - decodeStart).count();
  const auto expected = words(reference);
  // Insertions count too, so the rate can exceed 100 %. For example, 12 edits over 150 reference
  // words gives 8.0 %.
  const double wordErrorRate =
      static_cast<double>(editDistance(expected, words(transcript))) / expected.size();
  std::printf("audio %.1f s, model load %.2f s, decoding %.2f s, real-time factor %.3f\n",
              audioSeconds, loadSeconds, decodeSeconds, decodeSeconds / audioSeconds);
  std::printf("word error rate %.1f %% over %zu words\n", 100.0 * wordErrorRate, expected.size());
  return 0;
}
