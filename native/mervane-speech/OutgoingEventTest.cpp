/*
 * Tests member order, escaping, and the rejection of non-finite times.
 */
#include "OutgoingEvent.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using mervane::speech::encodeEvent;
using mervane::speech::OutgoingEvent;

TEST(OutgoingEventTest, WritesPresentFieldsInTheirFixedOrder) {
  // Fields are set in reverse order to show that the output follows declaration order, not
  // assignment order.
  OutgoingEvent update;
  update.engine = "analyzer";
  update.endTime = 2.5;
  update.startTime = 1.0;
  update.segment = "world";
  update.isFinal = false;
  update.combined = "hello world";
  update.interim = "world";
  update.final = "hello";
  update.type = "update";
  EXPECT_EQ(R"({"type":"update","final":"hello","interim":"world","combined":"hello world",)"
            R"("isFinal":false,"segment":"world","startTime":1,"endTime":2.5,"engine":"analyzer"})",
            encodeEvent(update));

  OutgoingEvent stopped;
  stopped.type = "stopped";
  // An empty string that is set is still written.
  stopped.text = "";
  EXPECT_EQ(R"({"type":"stopped","text":""})", encodeEvent(stopped));
  // The slash is escaped as `\/`, along with the quotes and the newline.
  EXPECT_EQ(R"({"type":"error","message":"a\/b \"c\"\n"})",
            encodeEvent(OutgoingEvent::error("a/b \"c\"\n")));
}

TEST(OutgoingEventTest, ANonFiniteTimeCannotBeEncoded) {
  OutgoingEvent event;
  event.type = "update";
  event.startTime = NAN;
  EXPECT_EQ(std::nullopt, encodeEvent(event));
}

}  // namespace
