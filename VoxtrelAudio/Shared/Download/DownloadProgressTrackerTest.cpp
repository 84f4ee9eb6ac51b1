/*
 * Checks that progress counts bytes still in flight, never moves backwards, falls back to counting
 * files when no size is known, and still yields a fraction when the listed sizes overflow 64-bit
 * addition.
 */
#include "VoxtrelAudio/Shared/Download/DownloadProgressTracker.h"

#include <gtest/gtest.h>

#include <limits>

namespace voxtrel {
namespace {

TEST(DownloadProgressTrackerTest, CountsBytesInFlightAndNeverMovesBack) {
  std::vector<DownloadProgress> reports;
  // The total is 400 bytes: the third file's size of -1 counts as 0. Fractions run up to 0.5.
  DownloadProgressTracker tracker({100, 300, -1}, 0.5,
                                  [&](const DownloadProgress& p) { reports.push_back(p); });
  tracker.setFileBytes(1, 150);
  EXPECT_DOUBLE_EQ(0.5 * 150 / 400, reports.back().fractionCompleted);
  tracker.setFileBytes(1, 0);  // the file restarts from byte 0
  EXPECT_DOUBLE_EQ(0.5 * 150 / 400, reports.back().fractionCompleted);
  // Completing file 0 now computes 0.5 × 100 / 400 = 0.125, below the 0.1875 already reported, so
  // the report stays put.
  tracker.fileCompleted(0);
  tracker.setFileBytes(2, 50);  // unknown size counts nothing
  EXPECT_DOUBLE_EQ(0.5 * 150 / 400, reports.back().fractionCompleted);
  EXPECT_EQ(DownloadPhase::downloading(1, 3), reports.back().phase);
  tracker.fileCompleted(1);
  tracker.fileCompleted(2);
  // Files 0 and 1 now hold all 400 bytes, giving 0.5 × 400 / 400, while the third file adds
  // nothing.
  EXPECT_DOUBLE_EQ(0.5, reports.back().fractionCompleted);
  EXPECT_EQ(DownloadPhase::downloading(3, 3), reports.back().phase);
}

TEST(DownloadProgressTrackerTest, CountsFilesWhenNoSizeIsKnown) {
  std::vector<double> fractions;
  DownloadProgressTracker tracker(
      {-1, -1}, 1.0, [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
  tracker.fileCompleted(0);
  tracker.fileCompleted(1);
  EXPECT_EQ((std::vector<double>{0.5, 1.0}), fractions);
}

TEST(DownloadProgressTrackerTest, ListedSizesSummingPastTheIntegerRangeStillGiveAFraction) {
  constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
  std::vector<double> fractions;
  // The sizes sum to about 1.8e19 in double, beyond the 64-bit range. The 2-byte file adds under
  // 1e-9, the first huge file gives 0.5, and half the second gives 0.75.
  DownloadProgressTracker tracker({kHuge, kHuge, 2}, 1.0, [&](const DownloadProgress& p) {
    fractions.push_back(p.fractionCompleted);
  });
  tracker.fileCompleted(2);
  tracker.fileCompleted(0);
  tracker.setFileBytes(1, kHuge / 2);
  ASSERT_EQ(3u, fractions.size());
  EXPECT_GE(fractions[0], 0.0);
  EXPECT_LT(fractions[0], 1e-9);
  EXPECT_NEAR(0.5, fractions[1], 1e-9);
  EXPECT_NEAR(0.75, fractions[2], 1e-9);
}

}  // namespace
}  // namespace voxtrel
