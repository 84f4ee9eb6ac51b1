// Reading RTTM files and the diarizer's records, and the der-scorer command on files.

#include "tools/der-scorer/SpeakerTurns.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Common/Testing/ScratchFolder.h"
#include "tools/der-scorer/ScorerCommand.h"

namespace mervane::tools {

// Defined in SpeakerTurn's namespace so EXPECT_EQ on vectors finds it by argument-dependent
// lookup. It compares times exactly, which holds for the values used here: 0.5 + 2.25 is exactly
// 2.75, and 900 / 1000.0 is the same double as 0.9.
bool operator==(const SpeakerTurn& a, const SpeakerTurn& b) {
  return a.speaker == b.speaker && a.start == b.start && a.end == b.end;
}

// Lets gtest show a failing turn as "alice [0.5, 2.75)" instead of raw bytes.
void PrintTo(const SpeakerTurn& turn, std::ostream* out) {
  *out << turn.speaker << " [" << turn.start << ", " << turn.end << ")";
}

namespace {

using mervane::testing::ScratchFolder;

TEST(SpeakerTurnsTest, ReadsTheSpeakerLinesOfRttm) {
  std::istringstream in(
      ";; a comment\n"
      "SPKR-INFO meeting 1 <NA> <NA> <NA> unknown alice <NA> <NA>\n"
      "SPEAKER meeting 1 0.50 2.25 <NA> <NA> alice <NA> <NA>\n"
      "\n"
      "SPEAKER meeting 1   3.000\t1.5 <NA> <NA> bob <NA> <NA>\n");
  // The comment, SPKR-INFO and blank lines give no turns. The tab-separated "3.000\t1.5" gives bob
  // [3, 4.5).
  EXPECT_EQ(readRttm(in), (std::vector<SpeakerTurn>{{"alice", 0.5, 2.75}, {"bob", 3, 4.5}}));
}

TEST(SpeakerTurnsTest, ReadsTheLastRecordWithSegments) {
  std::istringstream offline(
      R"({"ok":true,"segments":[{"speakerId":"S1","startMs":0,"endMs":1500,"qualityScore":0.9},)"
      R"({"speakerId":"S2","startMs":1500,"endMs":4000,"qualityScore":0.8}],"speakerCount":2,)"
      R"("durationMs":4000})"
      "\n");
  // qualityScore, speakerCount and durationMs are ignored; only speaker, start and end are kept.
  EXPECT_EQ(readDiarizerRecords(offline),
            (std::vector<SpeakerTurn>{{"S1", 0, 1.5}, {"S2", 1.5, 4}}));
  std::istringstream live(
      "{\"type\":\"ready\",\"engine\":\"nemotron\"}\n"
      "{\"type\":\"snapshot\",\"segments\":[{\"speakerId\":\"live-1\",\"startMs\":0,\"endMs\":"
      "500,\"qualityScore\":1}]}\n"
      "{\"type\":\"snapshot\",\"segments\":[{\"speakerId\":\"live-1\",\"startMs\":0,\"endMs\":"
      "900,\"qualityScore\":1}]}\n"
      "{\"type\":\"done\"}\n");
  // The second snapshot replaces the first, so the end is 0.9 s and not 0.5 s; "ready" and "done"
  // have no segments.
  EXPECT_EQ(readDiarizerRecords(live), (std::vector<SpeakerTurn>{{"live-1", 0, 0.9}}));
}

using Reader = std::vector<SpeakerTurn> (*)(std::istream&);

// Each case checks only that its text appears somewhere in the message, so the "line N: " prefix
// may be left out, as in the "type":"error" case.
TEST(SpeakerTurnsTest, RefusesWhatItCannotScore) {
  struct Case {
    Reader read;
    std::string text;
    std::string expected;  // part of the error
  };
  for (const Case& c : std::vector<Case>{
           {readDiarizerRecords,
            R"({"ok":false,"segments":[],"speakerCount":0,"durationMs":0,"error":"not found: x"})",
            "line 1: the diarizer reported a failure: not found: x"},
           {readDiarizerRecords, R"({"type":"error","error":"model load failed"})",
            "the diarizer reported a failure: model load failed"},
           {readDiarizerRecords, R"({"type":"ready"})", "no record with segments"},
           {readDiarizerRecords,
            R"({"ok":true,"segments":[{"speakerId":"S1","startMs":9,"endMs":3}]})",
            "line 1: a segment ends before it starts"},
           {readDiarizerRecords, R"({"ok":true,"segments":[{"speakerId":"S1"}]})",
            "line 1: bad segment"},
           {readDiarizerRecords, "{\"ok\":true}\nnot json", "line 2: not a JSON record"},
           {readRttm, "SPEAKER m 1 0.5\n", "line 1: a SPEAKER line needs at least 8 fields"},
           {readRttm, "\nSPEAKER m 1 x 1 <NA> <NA> a\n", "line 2: bad time 'x'"},
           {readRttm, "SPEAKER m 1 1 -2 <NA> <NA> a\n", "line 1: negative onset or duration"}}) {
    std::istringstream in(c.text);
    try {
      c.read(in);
      // Reached only when the reader returns normally, which counts as a failure for every case.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const SpeakerTurnsError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
}

// Reference: alice 0–10 s and bob 10–20 s, 20 s in all. Hypothesis: S1 0–10 s and S2 10–18 s. So
// 18–20 s is missed: 2 / 20 = 10 %.
TEST(ScorerCommandTest, ScoresRttmAgainstTheDiarizersRecord) {
  ScratchFolder folder;
  const auto reference = folder.write(
      "ref.rttm",
      "SPEAKER m 1 0 10 <NA> <NA> alice <NA> <NA>\nSPEAKER m 1 10 10 <NA> <NA> bob <NA> <NA>\n");
  const auto hypothesis = folder.write(
      "hyp.json",
      "\n{\"ok\":true,\"segments\":[{\"speakerId\":\"S1\",\"startMs\":0,\"endMs\":10000,"
      "\"qualityScore\":1},{\"speakerId\":\"S2\",\"startMs\":10000,\"endMs\":18000,"
      "\"qualityScore\":1}],\"speakerCount\":2,\"durationMs\":20000}\n");
  std::ostringstream out, err;
  // On a non-zero status the test stops here and shows what went to `err`.
  ASSERT_EQ(runDerScorer({reference.string(), hypothesis.string()}, out, err), 0) << err.str();
  // The label is padded to 18 columns and the seconds to 9, giving "missed speech" followed by "
  // 2.00 s   10.00 %".
  EXPECT_NE(out.str().find("DER 10.00 % (collar 0.00 s)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("missed speech          2.00 s   10.00 %"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("speaker mapping: alice->S1 bob->S2"), std::string::npos);

  // The collar leaves 0.5 s at each turn edge out: 18 s scored, 1.5 s of them missed.
  out.str("");
  // Boundaries at 0, 10 and 20 s lose 0.5 + 1 + 0.5 = 2 s to the collar, leaving 18 s scored. Of
  // the missed 18–20 s, 18–19.5 s is still scored, so the rate is 1.5 / 18 = 0.0833….
  ASSERT_EQ(runDerScorer({"--json", "--collar", "0.5", reference.string(), hypothesis.string()},
                         out, err),
            0);
  EXPECT_EQ(out.str(),
            "{\"der\":0.08333333333333333,\"missSeconds\":1.5,\"falseAlarmSeconds\":0,"
            "\"confusionSeconds\":0,\"referenceSeconds\":18,\"collarSeconds\":0.5,"
            "\"mapping\":{\"alice\":\"S1\",\"bob\":\"S2\"}}\n");
}

// A reference of two recordings: each is scored on its own, never both against one hypothesis.
TEST(ScorerCommandTest, ScoresOnlyTheHypothesissFile) {
  // Reference file a has alice 0–10 s; file b has bob 0–10 s and carl 10–20 s.
  ScratchFolder folder;
  const auto reference = folder.write("ref.rttm",
                                      "SPEAKER a 1 0 10 <NA> <NA> alice <NA> <NA>\n"
                                      "SPEAKER b 1 0 10 <NA> <NA> bob <NA> <NA>\n"
                                      "SPEAKER b 1 10 10 <NA> <NA> carl <NA> <NA>\n");
  const auto hypothesisB = folder.write("b.rttm",
                                        "SPEAKER b 1 0 10 <NA> <NA> X <NA> <NA>\n"
                                        "SPEAKER b 1 10 10 <NA> <NA> Y <NA> <NA>\n");
  const auto both = folder.write("both.rttm",
                                 "SPEAKER a 1 0 10 <NA> <NA> X <NA> <NA>\n"
                                 "SPEAKER b 1 0 10 <NA> <NA> Y <NA> <NA>\n");
  const auto records =
      folder.write("hyp.json",
                   "{\"ok\":true,\"segments\":[{\"speakerId\":\"S1\",\"startMs\":0,"
                   "\"endMs\":10000}]}\n");
  const auto other = folder.write("c.rttm", "SPEAKER c 1 0 10 <NA> <NA> X <NA> <NA>\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // on standard output when the status is 0, else on standard error
  };
  // The hypothesis b.rttm picks file b, and X and Y map onto bob and carl for a zero rate. The
  // JSON records name no file, so --file chooses: file a matches S1 exactly; file b misses carl's
  // 10 s of 20, a rate of 0.5. Without --file the reference's two ids are ambiguous.
  for (const Case& c : std::vector<Case>{
           {{reference.string(), hypothesisB.string()}, 0, "\"der\":0,"},
           {{"--file", "a", reference.string(), records.string()}, 0, "\"der\":0,"},
           {{"--file", "b", reference.string(), records.string()}, 0, "\"der\":0.5,"},
           {{reference.string(), records.string()}, 1, "the reference holds several files (a, b)"},
           {{reference.string(), both.string()}, 1, "the hypothesis holds several files (a, b)"},
           {{reference.string(), other.string()}, 1, "the reference holds no turn of file 'c'"}}) {
    // --json goes first so each successful output contains the "der" key the cases look for.
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    EXPECT_EQ(runDerScorer(args, out, err), c.status) << err.str();
    // The expected text is looked for on `out` after success and on `err` after failure.
    EXPECT_NE((c.status == 0 ? out : err).str().find(c.output), std::string::npos)
        << out.str() << err.str();
  }
}

// Segments are given out of order, S2 before S1; the table lists them by start, with 250 ms shown
// as 0.25.
TEST(ScorerCommandTest, PrintsTheTurnsOfOneFileInOrder) {
  ScratchFolder folder;
  const auto records = folder.write(
      "hyp.json",
      "{\"ok\":true,\"segments\":[{\"speakerId\":\"S2\",\"startMs\":4500,\"endMs\":6000},"
      "{\"speakerId\":\"S1\",\"startMs\":250,\"endMs\":4000}]}\n");
  std::ostringstream out, err;
  ASSERT_EQ(runDerScorer({"--turns", records.string()}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(),
            "  start s    end s   length  speaker\n"
            "     0.25     4.00     3.75  S1\n"
            "     4.50     6.00     1.50  S2\n");
}

// Missing paths fail inside readWhole, so their message names the path. An empty reference yields
// no turns and therefore zero scored speech, which gives status 1.
TEST(ScorerCommandTest, ReportsBadUsageAndUnscorableFiles) {
  ScratchFolder folder;
  const auto empty = folder.write("empty.rttm", "");
  const auto one = folder.write("one.rttm", "SPEAKER m 1 0 1 <NA> <NA> a <NA> <NA>\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--help"}, 0, "usage: der-scorer"},
           {{one.string()}, 2, "usage: der-scorer"},
           {{"--turns", one.string(), one.string()}, 2, "usage: der-scorer"},
           {{"--turns", (folder / "none.rttm").string()}, 1, "none.rttm: cannot read"},
           {{"--collar", "-1", one.string(), one.string()}, 2, "bad collar '-1'"},
           {{"--frames", one.string(), one.string()}, 2, "unknown option '--frames'"},
           {{empty.string(), one.string()}, 1, "the reference holds no scored speech"},
           {{one.string(), (folder / "none.rttm").string()}, 1, "none.rttm: cannot read"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(runDerScorer(c.args, out, err), c.status) << c.message;
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    // Nothing reaches `out` in any case, not even for --help, whose usage goes to `err`.
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace mervane::tools
