// scripts/make-sample-meeting: the WAV is 16 kHz mono 16-bit, and its reference RTTM fits it:
// turn count, speakers, one short overlap, the file's length, speech at every turn's edges and
// silence wherever no turn is. scripts/make-eval-meeting: a seed draws the same meeting every
// time, another seed another one, and its RTTM fits the recording in the same ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>

#include "Common/Testing/ChildProcess.h"
#include "Common/Testing/ScratchFolder.h"
#include "tools/der-scorer/SpeakerTurns.h"

namespace {

using mervane::testing::ChildProcess;
using mervane::testing::ScratchFolder;
using mervane::tools::SpeakerTurn;

// A double, so sample counts divided by it give seconds without integer division.
constexpr double kRate = 16000;

// A format of 1 is integer PCM in the WAVE format chunk; every field stays 0 when no "fmt " chunk
// is read.
struct Wav {
  int format = 0, channels = 0, rate = 0, bits = 0;
  std::vector<float> samples;
};

// The format chunk and the 16-bit samples of a RIFF WAVE file.
Wav readWav(const std::filesystem::path& path) {
  const std::string bytes = mervane::testing::readBytes(path);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  Wav wav;
  // A file shorter than the 12-byte header, or without the RIFF and WAVE tags, yields an all-zero
  // Wav with no samples.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return wav;
  }
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    // The declared chunk length is capped at the bytes left, so a damaged length cannot make the
    // walk read past the end.
    const std::size_t size = std::min<std::size_t>(u32(at + 4), bytes.size() - at - 8);
    if (id == "fmt ") {
      wav.format = u16(at + 8);
      wav.channels = u16(at + 10);
      wav.rate = static_cast<int>(u32(at + 12));
      // Offsets follow the format chunk: tag at +8, channels at +10, sample rate at +12, then byte
      // rate and block align, which puts bits per sample at +22.
      wav.bits = u16(at + 22);
    } else if (id == "data") {
      for (std::size_t k = 0; k + 1 < size; k += 2) {
        // Samples are scaled by 1/32768 into [−1, 1): −32768 maps to −1.0 and 16384 to 0.5. A
        // trailing odd byte of the data chunk is ignored.
        wav.samples.push_back(static_cast<std::int16_t>(u16(at + 8 + k)) / 32768.0f);
      }
    }
    // A chunk of odd length is followed by one pad byte, which is skipped here.
    at += 8 + size + (size & 1);
  }
  return wav;
}

// Largest magnitude in [from, to) seconds.
float peak(const std::vector<float>& samples, double from, double to) {
  // Seconds become sample indices clamped to [0, size]; at 16 kHz, 0.5 s is index 8000, and a
  // range that is empty after clamping gives 0.
  const auto first = static_cast<std::size_t>(std::clamp(from * kRate, 0.0, 1.0 * samples.size()));
  const auto last = static_cast<std::size_t>(std::clamp(to * kRate, 0.0, 1.0 * samples.size()));
  float largest = 0;
  for (std::size_t k = first; k < last; ++k) {
    largest = std::max(largest, std::fabs(samples[k]));
  }
  return largest;
}

// Turns in order of start: each begins and ends with speech (a peak above `speech`), and only
// dither is heard outside the turns.
void expectSpeechOnlyInTurns(const std::vector<float>& samples,
                             const std::vector<SpeakerTurn>& turns, float speech) {
  double covered = 0;
  for (const SpeakerTurn& turn : turns) {
    SCOPED_TRACE(turn.speaker + " at " + std::to_string(turn.start));
    // Each turn needs a peak in its first and in its last 20 ms.
    EXPECT_GT(peak(samples, turn.start, turn.start + 0.02), speech);
    EXPECT_GT(peak(samples, turn.end - 0.02, turn.end), speech);
    // covered is the latest end so far, so a turn inside an overlap opens no false gap; gaps of 10
    // ms or less are not checked.
    if (turn.start > covered + 0.01) {
      // The gap is checked 5 ms in from each side: a turn ending at 3.0 s followed by one starting
      // at 3.4 s checks [3.005, 3.395).
      EXPECT_LT(peak(samples, covered + 0.005, turn.start - 0.005), 0.001f);
    }
    covered = std::max(covered, turn.end);
  }
  // The tail from the latest end to the end of the recording must also be near-silent.
  EXPECT_LT(peak(samples, covered + 0.005, samples.size() / kRate), 0.001f);
}

struct MeetingCase {
  // options go to the script before the folder; turns is the exact number of RTTM turns expected.
  std::vector<std::string> options;
  std::size_t turns;
};

TEST(SampleMeetingProcessTest, ReferenceFitsTheRecording) {
  // The default run must give 9 turns and the --held-out run 7.
  for (const MeetingCase& c : {MeetingCase{{}, 9}, MeetingCase{{"--held-out"}, 7}}) {
    SCOPED_TRACE(c.options.empty() ? "main" : c.options[0]);
    ScratchFolder folder;
    // The script path is a compile-time definition; the script writes meeting.wav and meeting.rttm
    // into the folder given last.
    std::vector<std::string> argv{SAMPLE_MEETING_SCRIPT};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(folder.path().string());
    ChildProcess script(argv);
    const auto result = script.finish(std::chrono::minutes(3));
    // ASSERT ends this case if the script failed and prints its standard error, since the files
    // read below would then be missing.
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const Wav wav = readWav(folder / "meeting.wav");
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.bits, 16);
    std::ifstream rttm(folder / "meeting.rttm");
    std::vector<SpeakerTurn> turns = mervane::tools::readRttm(rttm);
    ASSERT_EQ(turns.size(), c.turns);
    std::set<std::string> speakers;
    for (const SpeakerTurn& turn : turns) {
      speakers.insert(turn.speaker);
    }
    EXPECT_EQ(speakers.size(), 4u);

    // Half a second of silence before the first turn and after the last.
    std::sort(turns.begin(), turns.end(),
              [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
    double lastEnd = 0;
    for (const SpeakerTurn& turn : turns) {
      lastEnd = std::max(lastEnd, turn.end);
    }
    // After the sort, front is the earliest turn; it must start at 0.5 s within 2 ms.
    EXPECT_NEAR(turns.front().start, 0.5, 0.002);
    // The recording must last the latest end plus 0.5 s, within 2 ms (32 samples).
    EXPECT_NEAR(wav.samples.size() / kRate, lastEnd + 0.5, 0.002);

    int overlaps = 0;
    for (std::size_t a = 0; a < turns.size(); ++a) {
      for (std::size_t b = a + 1; b < turns.size(); ++b) {
        // With turns sorted by start, b starts no earlier than a, so this is the time both share;
        // a at 2.0–4.0 s and b at 3.6–5.0 s share 0.4 s.
        const double shared = std::min(turns[a].end, turns[b].end) - turns[b].start;
        if (shared > 0) {
          ++overlaps;
          EXPECT_NE(turns[a].speaker, turns[b].speaker);
          EXPECT_GT(shared, 0.2);
          EXPECT_LT(shared, 1.0);
        }
      }
    }
    // Exactly one pair of turns may overlap, and that overlap must join two speakers and last
    // between 0.2 and 1.0 s.
    EXPECT_EQ(overlaps, 1);

    // The main sample needs peaks above 0.004 at every turn edge.
    expectSpeechOnlyInTurns(wav.samples, turns, 0.004f);
  }
}

struct Made {
  // Raw bytes of the three files, so runs can be compared byte for byte.
  std::string wav, rttm, plan;
};

Made makeEvalMeeting(int seed, const std::filesystem::path& folder) {
  ChildProcess script({EVAL_MEETING_SCRIPT, std::to_string(seed), folder.string()});
  const auto result = script.finish(std::chrono::minutes(3));
  // EXPECT, not ASSERT, because gtest's ASSERT cannot be used in a function that returns a value;
  // the files are read either way.
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return {mervane::testing::readBytes(folder / "meeting.wav"),
          mervane::testing::readBytes(folder / "meeting.rttm"),
          mervane::testing::readBytes(folder / "plan.txt")};
}

// Seed 17 draws two voices and no background noise, so silence between turns can be checked.
TEST(EvalMeetingProcessTest, ASeedGivesOneMeetingThatItsReferenceFits) {
  ScratchFolder folder;
  const Made first = makeEvalMeeting(17, folder / "first");
  const Made again = makeEvalMeeting(17, folder / "again");
  const Made other = makeEvalMeeting(19, folder / "other");
  ASSERT_FALSE(first.wav.empty());
  // EXPECT_TRUE over == reports a mismatch without printing both binary files.
  EXPECT_TRUE(first.wav == again.wav);
  EXPECT_EQ(first.rttm, again.rttm);
  EXPECT_EQ(first.plan, again.plan);
  // A different seed must change the turns; the WAV itself is not compared for it.
  EXPECT_NE(first.rttm, other.rttm);
  // The plan must not mention noise, since the silence checks below need a background with no
  // noise.
  EXPECT_EQ(first.plan.find("noise"), std::string::npos) << first.plan;

  const Wav wav = readWav(folder / "first" / "meeting.wav");
  EXPECT_EQ(wav.format, 1);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.bits, 16);
  std::ifstream rttm(folder / "first" / "meeting.rttm");
  std::vector<SpeakerTurn> turns = mervane::tools::readRttm(rttm);
  ASSERT_GE(turns.size(), 8u);
  std::set<std::string> speakers;
  double lastEnd = 0;
  for (const SpeakerTurn& turn : turns) {
    speakers.insert(turn.speaker);
    lastEnd = std::max(lastEnd, turn.end);
  }
  EXPECT_EQ(speakers.size(), 2u);
  // front here is the first turn as read from the file, before the sort below.
  EXPECT_NEAR(turns.front().start, 0.5, 0.002);
  EXPECT_NEAR(wav.samples.size() / kRate, lastEnd + 0.5, 0.002);

  std::sort(turns.begin(), turns.end(),
            [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  // The eval meeting is checked against the lower speech threshold of 0.002.
  expectSpeechOnlyInTurns(wav.samples, turns, 0.002f);
}

}  // namespace
