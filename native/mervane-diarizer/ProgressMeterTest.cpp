/*
 * Checks ProgressMeter by reading back what it wrote into a pipe. A percentage is written, led by
 * a carriage return, only when the whole number changes. The line is cleared when the meter is
 * destroyed, and nothing at all is written when the meter is not shown.
 */
#include "ProgressMeter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mervane::diarizer {
namespace {

// What the meter wrote into a pipe.
std::string drained(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

class ProgressMeterTest : public ::testing::Test {
 protected:
  // A non-blocking read end lets drained stop on an empty pipe, because the write end stays open
  // until the fixture ends.
  ProgressMeterTest() { EXPECT_EQ(0, ::pipe2(fds_, O_NONBLOCK | O_CLOEXEC)); }
  ~ProgressMeterTest() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  int fds_[2] = {-1, -1};
};

TEST_F(ProgressMeterTest, PercentagesAreRewrittenInPlaceOnlyWhenTheyChangeAndClearedAtTheEnd) {
  {
    ProgressMeter meter(fds_[1], true, "VBx");
    meter.update(0, 200);
    meter.update(1, 200);  // still 0 %
    // The percentage uses integer division: 85 × 100 / 200 = 42, not 42.5.
    meter.update(85, 200);
    meter.update(300, 200);  // past the end reads as 100 %
    meter.update(5, 0);      // no total: nothing to say
  }
  // The closing "\r\033[K" comes from the destructor once the block ends.
  EXPECT_EQ("\r[diarizer] VBx: 0%\r[diarizer] VBx: 42%\r[diarizer] VBx: 100%\r\033[K",
            drained(fds_[0]));
}

TEST_F(ProgressMeterTest, NothingIsWrittenWhenNotShown) {
  {
    ProgressMeter meter(fds_[1], false, "VBx");
    meter.update(50, 100);
    meter.finish();
  }
  EXPECT_EQ("", drained(fds_[0]));
}

}  // namespace
}  // namespace mervane::diarizer
