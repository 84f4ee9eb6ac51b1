// The live voiceprint rules without an engine: slot voiceprints from trusted speech, saturation,
// verification after it, the re-check before it, and the labelled snapshot. Frames of 1/16 s
// hold exactly 1000 samples, so every sample count below is exact.

#include "LiveVoiceprints.h"

#include <gtest/gtest.h>

#include "FakeVoiceprinter.h"
#include "VoxtrelAudio/Diarizer/DiarizerTimeline.h"

namespace mervane::diarizer {
namespace {

using testing::FakeVoiceprinter;

constexpr float kFrame = 0.0625f;  // 62.5 ms, 1000 samples
const std::vector<float> kVoiceA{1.0f, 0.0f};
const std::vector<float> kVoiceB{0.0f, 1.0f};
// Audio received so far for the tests without a voiceprinter: 300 frames of silence.
const std::vector<float> kSilence(300000, 0.0f);

voxtrel::DiarizerSegment segment(int slot, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized = true) {
  return voxtrel::DiarizerSegment::make(slot, startFrame, endFrame, finalized, kFrame, 0.9f);
}

// Audio of constant levels over frame ranges: (level, first frame, end frame).
std::vector<float> ringOf(const std::vector<std::tuple<float, int, int>>& parts) {
  std::vector<float> ring;
  for (const auto& [level, from, to] : parts) {
    ring.resize(static_cast<std::size_t>(to) * 1000, 0.0f);
    std::fill(ring.begin() + from * 1000, ring.begin() + to * 1000, level);
  }
  return ring;
}

std::vector<std::string> labelsOf(const LiveTick& tick) {
  std::vector<std::string> labels;
  for (const auto& s : tick.segments) {
    labels.push_back(s.speakerId);
  }
  return labels;
}

std::vector<std::string> embeddedSlots(const LiveTick& tick) {
  std::vector<std::string> slots;
  for (const auto& event : tick.embeddings) {
    EXPECT_EQ("embedding", event.type);
    slots.push_back(event.speakerId.value_or("?"));
  }
  return slots;
}

class LiveVoiceprintsTest : public ::testing::Test {
 protected:
  LiveVoiceprintsTest() {
    voiceprinter.add(0.1f, kVoiceA);
    voiceprinter.add(0.2f, kVoiceB);
  }

  static LiveVoiceprintOptions nemotron(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "MervaneDiarizer");
    return LiveVoiceprintOptions::from(CommandLine(flags), true);
  }

  FakeVoiceprinter voiceprinter;
};

TEST_F(LiveVoiceprintsTest, SlotVoiceprintsGrowInStepsOfThreeSecondsUpToTen) {
  const auto ring = ringOf({{0.1f, 0, 160}, {0.2f, 160, 320}});
  LiveVoiceprints live(LiveVoiceprintOptions{}, &voiceprinter);
  LiveSpeaker speaker{0, {segment(0, 0, 6), segment(0, 8, 40), segment(0, 48, 72)}, {}};
  const LiveSpeaker tentativeOnly{1, {}, {segment(1, 0, 100, false)}};
  struct Step {
    std::vector<voxtrel::DiarizerSegment> added;
    std::vector<std::size_t> calls;  // extraction sizes after the tick
    bool embedded;
  };
  const Step steps[] = {
      // Under half a second (6000) is left; 32000 + 24000 reach three seconds.
      {{}, {56000}, true},
      {{}, {56000}, false},  // nothing new: consumed audio is not taken twice
      {{segment(0, 80, 136)}, {56000, 112000}, true},            // 56000 more
      {{segment(0, 160, 216)}, {56000, 112000, 168000}, true},   // past ten seconds
      {{segment(0, 216, 240)}, {56000, 112000, 168000}, false},  // full: nothing taken
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    speaker.finalized.insert(speaker.finalized.end(), steps[i].added.begin(), steps[i].added.end());
    const auto tick = live.tick({speaker, tentativeOnly}, kFrame, 4, {ring, 0});
    EXPECT_EQ(steps[i].calls, voiceprinter.callSizes()) << "step " << i;
    EXPECT_EQ(steps[i].embedded ? std::vector<std::string>{"live-1"} : std::vector<std::string>{},
              embeddedSlots(tick))
        << "step " << i;
  }
  EXPECT_EQ(kVoiceA, live.slotVoiceprint(0));
  EXPECT_EQ(std::nullopt, live.slotVoiceprint(1));
}

TEST_F(LiveVoiceprintsTest, OnlyAudioStillInTheRingIsTaken) {
  // The ring starts at absolute sample 100000 and ends at 200000.
  const auto whole = ringOf({{0.1f, 0, 200}});
  const std::span<const float> ring(whole.begin() + 100000, whole.end());
  LiveVoiceprints live(LiveVoiceprintOptions{}, &voiceprinter);
  const LiveSpeaker speaker{
      0, {segment(0, 0, 40), segment(0, 80, 136), segment(0, 140, 160), segment(0, 190, 230)}, {}};

  const auto tick = live.tick({speaker}, kFrame, 4, {ring, 100000});

  // 36000 of the second segment, all 20000 of the third and the 10000 of the last in the ring.
  EXPECT_EQ((std::vector<std::size_t>{66000}), voiceprinter.callSizes());
  EXPECT_EQ(std::vector<std::string>{"live-1"}, embeddedSlots(tick));
}

TEST_F(LiveVoiceprintsTest, SaturationIsTheLatestFirstHalfSecondTurnOfEverySlot) {
  // Slot 0: 7 frames (0.4375 s) do not count, its turn at frame 16 (1000 ms) does; slot 1 at
  // frame 48 (3000 ms).
  const std::vector<LiveSpeaker> speakers{{0, {segment(0, 0, 7), segment(0, 16, 32)}, {}},
                                          {1, {segment(1, 48, 56)}, {}}};
  struct Case {
    const char* name;
    LiveVoiceprintOptions options;
    std::optional<int> numSpeakers;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"two slots in use", nemotron({"--verify-debug"}), 2, 3000},
      {"a third slot never used", nemotron({"--verify-debug"}), 3, std::nullopt},
      {"--no-verify", nemotron({"--no-verify", "--verify-debug"}), 2, std::nullopt},
      {"no slot count", nemotron({"--verify-debug"}), std::nullopt, std::nullopt},
      {"not Nemotron 3", LiveVoiceprintOptions{false, false, true, false}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    LiveVoiceprints live(c.options, nullptr);
    const auto first = live.tick(speakers, kFrame, c.numSpeakers, {kSilence, 0});
    EXPECT_EQ(c.expected, live.saturationTime()) << c.name;
    EXPECT_EQ(c.expected ? std::vector<std::string>{"[verify] saturated at 3000"}
                         : std::vector<std::string>{},
              first.diagnostics)
        << c.name;
    // Set once: the next tick neither moves it nor says it again.
    auto later = speakers;
    later[1].finalized.insert(later[1].finalized.begin(), segment(1, 32, 48));
    EXPECT_TRUE(live.tick(later, kFrame, c.numSpeakers, {kSilence, 0}).diagnostics.empty())
        << c.name;
    EXPECT_EQ(c.expected, live.saturationTime()) << c.name;
  }
}

TEST_F(LiveVoiceprintsTest, AfterSaturationSegmentsAreVerifiedAgainstTheirSlot) {
  const auto ring = ringOf({{0.1f, 0, 64}, {0.2f, 64, 128}, {0.1f, 128, 256}});
  LiveVoiceprints live(nemotron({"--verify-debug"}), &voiceprinter);
  std::vector<LiveSpeaker> speakers{{0, {segment(0, 0, 56)}, {}}, {1, {segment(1, 64, 120)}, {}}};
  const auto first = live.tick(speakers, kFrame, 2, {ring, 0});
  ASSERT_EQ((std::vector<std::string>{"live-1", "live-2"}), embeddedSlots(first));
  ASSERT_EQ(4000, live.saturationTime());

  speakers[0].finalized.push_back(segment(0, 130, 160));  // 1875 ms: no voice of its own
  speakers[0].finalized.push_back(segment(0, 160, 216));  // 3.5 s of voice A
  speakers[1].finalized.push_back(segment(1, 136, 192));  // 3.5 s of voice A on slot 2
  const auto second = live.tick(speakers, kFrame, 2, {ring, 0});

  EXPECT_EQ((std::vector<std::string>{"live-1", "live-2", "live-unverified", "live-unverified",
                                      "live-1"}),
            labelsOf(second));
  EXPECT_EQ(false, live.verdict("0@8125"));
  EXPECT_EQ(true, live.verdict("0@10000"));
  EXPECT_EQ(false, live.verdict("1@8500"));
  EXPECT_EQ((std::vector<std::string>{"[verify] slot 1 @10000 d=0 ok=true",
                                      "[verify] slot 2 @8500 d=1 ok=false"}),
            second.diagnostics);
  // Two slot voiceprints and the voices of the two early segments, then only the two new long
  // segments (3.5 s each, whole); the 1875 ms one is never embedded.
  EXPECT_EQ(std::vector<std::size_t>(6, 56000), voiceprinter.callSizes());

  // The verified segment now feeds its slot (56000 + 56000), the rejected one never does; the
  // stored voices are reused, so the only new extraction is slot 1's voiceprint.
  const auto third = live.tick(speakers, kFrame, 2, {ring, 0});
  EXPECT_EQ(std::vector<std::string>{"live-1"}, embeddedSlots(third));
  EXPECT_EQ(7u, voiceprinter.calls.size());
  EXPECT_EQ(112000u, voiceprinter.calls.back().size());
}

TEST_F(LiveVoiceprintsTest, WithoutVoiceprintsEveryLateSegmentIsUnverified) {
  LiveVoiceprints live(nemotron(), nullptr);
  const std::vector<LiveSpeaker> speakers{{0, {segment(0, 0, 16), segment(0, 64, 128)}, {}},
                                          {1, {segment(1, 32, 48)}, {}}};
  const auto tick = live.tick(speakers, kFrame, 2, {kSilence, 0});
  EXPECT_EQ((std::vector<std::string>{"live-1", "live-2", "live-unverified"}), labelsOf(tick));
  EXPECT_TRUE(tick.embeddings.empty());
}

TEST_F(LiveVoiceprintsTest, BeforeSaturationLongSegmentsAreRecheckedAgainstAllSlots) {
  const auto ring = ringOf({{0.1f, 0, 64}, {0.2f, 64, 192}, {0.1f, 192, 240}});
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::int64_t dropped;
    std::vector<std::string> expected;
    std::optional<bool> verdict;
    // Whether the segment, once finalized, feeds slot 1 up to a new voiceprint.
    bool feedsSlot;
  };
  const Case cases[] = {
      {"voice B on slot 1 moves to slot 2",
       {},
       0,
       {"live-1", "live-2", "live-2", "live-1"},
       false,
       false},
      {"--no-live-recheck keeps it",
       {"--no-live-recheck"},
       0,
       {"live-1", "live-2", "live-1", "live-1"},
       std::nullopt,
       true},
      // Its start has left the ring: no voice, so no re-check; the rest of it still counts.
      {"audio no longer in the ring",
       {},
       130000,
       {"live-1", "live-2", "live-1", "live-1"},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    auto flags = c.flags;
    flags.push_back("--no-verify");
    LiveVoiceprints live(nemotron(flags), &voiceprinter);
    std::vector<LiveSpeaker> speakers{{0, {segment(0, 0, 56)}, {}}, {1, {segment(1, 64, 120)}, {}}};
    live.tick(speakers, kFrame, 2, {ring, 0});
    speakers[0].tentative = {segment(0, 128, 184, false),   // 3.5 s of voice B
                             segment(0, 192, 224, false)};  // 2 s of voice A
    const std::span<const float> kept(ring.begin() + c.dropped, ring.end());
    const auto second = live.tick(speakers, kFrame, 2, {kept, c.dropped});
    EXPECT_EQ(c.expected, labelsOf(second)) << c.name;
    EXPECT_EQ(c.verdict, live.verdict("0@8000")) << c.name;

    speakers[0].finalized.push_back(segment(0, 128, 184));
    speakers[0].tentative.erase(speakers[0].tentative.begin());
    const auto third = live.tick(speakers, kFrame, 2, {kept, c.dropped});
    EXPECT_EQ(c.feedsSlot ? std::vector<std::string>{"live-1"} : std::vector<std::string>{},
              embeddedSlots(third))
        << c.name;
  }
}

TEST_F(LiveVoiceprintsTest, OtherEnginesLabelBySlotAndTheSnapshotIsSortedByStart) {
  LiveVoiceprints live(LiveVoiceprintOptions{false, false, true, false}, nullptr);
  const std::vector<LiveSpeaker> speakers{
      {0, {segment(0, 20, 30)}, {segment(0, 40, 41, false)}},
      {2, {segment(2, 1, 5), segment(2, 20, 21)}, {}},
  };
  const auto tick = live.tick(speakers, kFrame, 4, {kSilence, 0});
  EXPECT_EQ((std::vector<Segment>{{"live-3", 63, 313, 1.0},
                                  {"live-1", 1250, 1875, 1.0},
                                  {"live-3", 1250, 1313, 1.0},
                                  {"live-1", 2500, 2563, 0.0}}),
            tick.segments);
  EXPECT_TRUE(tick.diagnostics.empty());
  EXPECT_EQ(std::nullopt, live.saturationTime());
}

TEST_F(LiveVoiceprintsTest, TimesRoundAsTheNemotronFramesGiveThem) {
  LiveVoiceprints live(nemotron(), nullptr);
  voxtrel::DiarizerTimeline timeline(voxtrel::DiarizerTimelineConfig::defaultConfig(3, 0.01f));
  timeline.upsertSpeaker("x", 2)->appendFinalized(
      voxtrel::DiarizerSegment::make(2, 1536, 1726, true, 0.01f, 0.9f));
  const auto tick = live.tick(liveSpeakers(timeline), 0.01f, 3, {kSilence, 0});
  EXPECT_EQ((std::vector<Segment>{{"live-3", 15360, 17260, 1.0}}), tick.segments);
  EXPECT_EQ("2@15360", liveSegmentKey(2, 15360));
}

TEST_F(LiveVoiceprintsTest, TheSnapshotEndsWithTheAudioReceivedAndNoSlotLabelOverlapsItself) {
  const auto ring = ringOf({{0.1f, 0, 64}, {0.2f, 64, 192}, {0.1f, 192, 240}});
  LiveVoiceprints live(nemotron({"--no-verify"}), &voiceprinter);
  std::vector<LiveSpeaker> speakers{{0, {segment(0, 0, 56)}, {}}, {1, {segment(1, 64, 120)}, {}}};
  live.tick(speakers, kFrame, 2, {ring, 0});
  // Voice B on slot 1 while slot 2 still speaks: relabelled "live-2", it joins slot 2's turn.
  // The trailing turn reaches past the 15 s received.
  speakers[0].tentative = {segment(0, 100, 184, false), segment(0, 192, 260, false)};
  const auto tick = live.tick(speakers, kFrame, 2, {ring, 0});
  EXPECT_EQ(
      (std::vector<Segment>{
          {"live-1", 0, 3500, 1.0}, {"live-2", 4000, 11500, 0.0}, {"live-1", 12000, 15000, 0.0}}),
      tick.segments);
}

}  // namespace
}  // namespace mervane::diarizer
