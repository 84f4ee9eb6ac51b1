#include "VoxtrelAudio/Shared/Download/DownloadProgressTracker.h"

#include <gtest/gtest.h>

namespace voxtrel {
namespace {

TEST(DownloadProgressTrackerTest, CountsBytesInFlightAndNeverMovesBack) {
  std::vector<DownloadProgress> reports;
  DownloadProgressTracker tracker({100, 300, -1}, 0.5,
                                  [&](const DownloadProgress& p) { reports.push_back(p); });
  tracker.setFileBytes(1, 150);
  EXPECT_DOUBLE_EQ(0.5 * 150 / 400, reports.back().fractionCompleted);
  tracker.setFileBytes(1, 0);  // the file restarts from byte 0
  EXPECT_DOUBLE_EQ(0.5 * 150 / 400, reports.back().fractionCompleted);
  tracker.fileCompleted(0);
  tracker.setFileBytes(2, 50);  // unknown size counts nothing
  EXPECT_DOUBLE_EQ(0.5 * 150 / 400, reports.back().fractionCompleted);
  EXPECT_EQ(DownloadPhase::downloading(1, 3), reports.back().phase);
  tracker.fileCompleted(1);
  tracker.fileCompleted(2);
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

}  // namespace
}  // namespace voxtrel
