/*
 * Tests of the toast protocol models. They check which lines decode or are rejected, that every
 * payload member is read, and the order and escaping of encoded members. They also check
 * makeShowState's required members, its defaults, its dismiss floor and how the card kind follows
 * the variant.
 */
#include "BridgeModels.h"

#include <gtest/gtest.h>

namespace mervane::toast {
namespace {

TEST(BridgeModelsTest, DecodesMessagesAndRejectsMalformedLines) {
  struct Case {
    std::string line;
    bool decodes;
  };
  // Unknown members, null payloads and dismiss times below the floor still decode. Wrong member
  // types, a missing or non-string channel, a non-object payload and invalid UTF-8 must not.
  const Case cases[] = {
      {R"({"channel":"mervane-toast:hide"})", true},
      {R"({"payload":{"toastId":"a"},"channel":"x"})", true},
      {R"({"channel":"x","payload":null})", true},
      {R"({"channel":"x","payload":{"dismissMs":500}})", true},
      {R"({"channel":"x","payload":{"dismissMs":1.5e3,"persistent":false}})", true},
      {R"({"channel":"x","payload":{"extra":[1,2]}})", true},
      {"   ", false},
      {"not json", false},
      {R"(["channel"])", false},
      {R"({"payload":{}})", false},
      {R"({"channel":7})", false},
      {R"({"channel":"x","payload":"text"})", false},
      {R"({"channel":"x","payload":{"dismissMs":"500"}})", false},
      {R"({"channel":"x","payload":{"persistent":1}})", false},
      {R"({"channel":"x","payload":{"toastId":5}})", false},
      {"{\"channel\":\"x\xff\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decodes, decodeBridgeMessage(c.line).has_value()) << c.line;
  }
}

TEST(BridgeModelsTest, DecodesEveryPayloadMember) {
  const auto message = decodeBridgeMessage(
      R"({"channel":"mervane-toast:show","payload":{"toastId":"t","title":"T","subtitle":"S",)"
      R"("detail":"D","dismissMs":2500,"variant":"alert","event":"e","position":"bottomCenter",)"
      R"("persistent":true,"kind":"summaryReady","shortcut":"⌘K","accentColor":"#aabbcc",)"
      R"("muteLabel":"Cal","action":"mute","primaryLabel":"Go"}})");
  ASSERT_TRUE(message);
  // Aggregate initialisation follows the member order of BridgePayload, so each value here lines
  // up with the key of the same position in the line above.
  BridgePayload expected{
      "t",  "T",       "S",   "D",    2500.0, "alert", "e", "bottomCenter", true, "summaryReady",
      "⌘K", "#aabbcc", "Cal", "mute", "Go"};
  EXPECT_EQ(expected, message->payload);
}

TEST(BridgeModelsTest, EncodesCompactlyInTableOrderLeavingOutAbsentMembers) {
  EXPECT_EQ(R"({"channel":"mervane-toast:request-state"})",
            encodeBridgeMessage({"mervane-toast:request-state", std::nullopt}));
  // Members are assigned out of order on purpose: the encoded text must still follow the struct's
  // order and leave out every unset member.
  BridgePayload payload;
  payload.action = "mute";
  payload.toastId = "a/b \"c\"";
  payload.event = "native_toast_shown";
  payload.variant = "reminder";
  EXPECT_EQ(
      R"({"channel":"mervane-toast:track","payload":{"toastId":"a\/b \"c\"","variant":"reminder",)"
      R"("event":"native_toast_shown","action":"mute"}})",
      encodeBridgeMessage({"mervane-toast:track", payload}));
}

// subtitle is set to an empty string to show that presence, not content, is what makeShowState
// requires.
BridgePayload required() {
  BridgePayload p;
  p.toastId = "t1";
  p.title = "Title";
  p.subtitle = "";
  return p;
}

TEST(BridgeModelsTest, ShowStateNeedsIdTitleAndSubtitle) {
  EXPECT_TRUE(makeShowState(required()));
  // Each pointer-to-member clears one required field in turn, so every one of the three alone must
  // block the show state.
  for (auto field : {&BridgePayload::toastId, &BridgePayload::title, &BridgePayload::subtitle}) {
    BridgePayload p = required();
    p.*field = std::nullopt;
    EXPECT_FALSE(makeShowState(p));
  }
}

TEST(BridgeModelsTest, ShowStateDefaultsAndDismissFloor) {
  const auto state = makeShowState(required());
  ASSERT_TRUE(state);
  EXPECT_EQ(12000, state->dismissMs);
  EXPECT_EQ("reminder", state->variant);
  EXPECT_EQ("topRight", state->position);
  EXPECT_FALSE(state->persistent);
  EXPECT_EQ("", state->detail);
  EXPECT_FALSE(state->kind);
  EXPECT_FALSE(state->isAlert());

  // Pairs of requested and expected dismiss times: values below 1500 are raised to it, and larger
  // ones are kept.
  const std::pair<double, double> floors[] = {{500, 1500}, {-3, 1500}, {1500, 1500}, {3000, 3000}};
  for (const auto& [given, expected] : floors) {
    BridgePayload p = required();
    p.dismissMs = given;
    EXPECT_EQ(expected, makeShowState(p)->dismissMs) << given;
  }
}

TEST(BridgeModelsTest, ShowStateKindFollowsVariant) {
  struct Case {
    std::optional<std::string> variant;
    std::optional<std::string> kind;
    std::optional<AlertCardKind> expected;
    bool alert;
  };
  // "overrun" forces the meeting-overrun kind, "alert" takes kind only on an exact match, and a
  // known kind without an alert variant is kept but does not make the card an alert.
  const Case cases[] = {
      {"overrun", "summaryReady", AlertCardKind::meetingOverrun, true},
      {"overrun", std::nullopt, AlertCardKind::meetingOverrun, true},
      {"alert", "summaryReady", AlertCardKind::summaryReady, true},
      {"alert", "meetingOverrun", AlertCardKind::meetingOverrun, true},
      {"alert", "SummaryReady", std::nullopt, false},
      {"alert", std::nullopt, std::nullopt, false},
      {std::nullopt, "summaryReady", AlertCardKind::summaryReady, false},
  };
  for (const auto& c : cases) {
    BridgePayload p = required();
    p.variant = c.variant;
    p.kind = c.kind;
    const auto state = makeShowState(p);
    EXPECT_EQ(c.expected, state->kind) << c.variant.value_or("-") << c.kind.value_or("-");
    EXPECT_EQ(c.alert, state->isAlert()) << c.variant.value_or("-") << c.kind.value_or("-");
  }
}

}  // namespace
}  // namespace mervane::toast
