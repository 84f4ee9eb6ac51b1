/*
 * Pins the exact JSON text of each record kind. This covers member order, omission of absent
 * optionals, null label entries, "/" escaped as "\/", numbers in short form such as 1 and 0.75,
 * and refusal of records that hold NaN. It also checks countSpeakers.
 */
#include "Records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mervane::diarizer {
namespace {

TEST(RecordsTest, OutputMembersFollowTheFieldOrderAndOmitAbsentOptionals) {
  EXPECT_EQ(
      R"({"ok":false,"segments":[],"speakerCount":0,"durationMs":0,"error":"input file not found: \/no\/such.wav"})",
      encode(Output::failure("input file not found: /no/such.wav")));

  Output success;
  success.ok = true;
  success.segments = {{"S1", 0, 1500, 1.0}, {"S2", 1500, 2250, 0.75}};
  success.speakerCount = 2;
  success.durationMs = 2250;
  success.embeddings = std::map<std::string, std::vector<float>>{{"S1", {0.1f, -0.5f}}, {"S2", {}}};
  // A relabeled count of 0 is present, so it is written, unlike an absent optional.
  success.relabeled = 0;
  success.engine = "vbx";
  EXPECT_EQ(
      R"({"ok":true,"segments":[{"speakerId":"S1","startMs":0,"endMs":1500,"qualityScore":1},)"
      R"({"speakerId":"S2","startMs":1500,"endMs":2250,"qualityScore":0.75}],"speakerCount":2,)"
      R"("durationMs":2250,"embeddings":{"S1":[0.1,-0.5],"S2":[]},"relabeled":0,"engine":"vbx"})",
      encode(success));
}

TEST(RecordsTest, IdentifyLabelsWriteAbsentEntriesAsNull) {
  IdentifyOutput record;
  record.ok = true;
  record.labels = {"Ana", std::nullopt, "Bo/b"};
  // A missing label keeps its place as null between the other two.
  EXPECT_EQ(R"({"ok":true,"labels":["Ana",null,"Bo\/b"]})", encode(record));
}

TEST(RecordsTest, StreamEventsCarryOnlyTheirMembers) {
  auto ready = StreamEvent::ofType("ready");
  ready.engine = "nemotron/low";
  EXPECT_EQ(R"({"type":"ready","engine":"nemotron\/low"})", encode(ready));

  auto embedding = StreamEvent::ofType("embedding");
  embedding.speakerId = "live-1";
  embedding.embedding = std::vector<float>{0.1f, 2.0f};
  EXPECT_EQ(R"({"type":"embedding","speakerId":"live-1","embedding":[0.1,2]})", encode(embedding));

  auto snapshot = StreamEvent::ofType("snapshot");
  // Setting segments to an empty vector still writes the key, with [].
  snapshot.segments = std::vector<Segment>{};
  EXPECT_EQ(R"({"type":"snapshot","segments":[]})", encode(snapshot));
}

TEST(RecordsTest, RecordsHoldingNonFiniteNumbersCannotBeEncoded) {
  auto embedding = StreamEvent::ofType("embedding");
  embedding.embedding = std::vector<float>{0.1f, std::nanf("")};
  // One NaN anywhere makes the whole record unencodable, whether it sits in an embedding or in a
  // segment's quality score.
  EXPECT_FALSE(encode(embedding));
  Output output;
  output.segments = {{"S1", 0, 10, std::nan("")}};
  EXPECT_FALSE(encode(output));
}

TEST(RecordsTest, SpeakerCountIsTheNumberOfDistinctIds) {
  EXPECT_EQ(0, countSpeakers({}));
  // S1 appears twice but counts once, giving 2.
  EXPECT_EQ(2, countSpeakers({{"S1", 0, 1, 1}, {"S2", 1, 2, 1}, {"S1", 2, 3, 1}}));
}

}  // namespace
}  // namespace mervane::diarizer
