/*
 * Checks the `Repo` accessors two ways. A table gives exact expected values for the diarization
 * cases. A loop checks rules that every case in `kAllRepos` must keep: the organisation prefix,
 * `rawValue` rebuilt from `remotePath` and `subPath`, no "-coreml" in folder names, and only the
 * diarizer pinned away from "main".
 */
#include "VoxtrelAudio/Repo.h"

#include <gtest/gtest.h>

namespace voxtrel {
namespace {

// One row of expected accessor values for a single case.
struct RepoRow {
  Repo repo;
  std::string rawValue;
  std::string remotePath;
  std::optional<std::string> subPath;
  std::string folderName;
  std::string revision;
};

TEST(RepoTest, DiarizationCasesAnswerTheirSixProperties) {
  const std::string lseend = "VoxtrelInference/ls-eend-coreml";
  const std::vector<RepoRow> rows = {
      {Repo::diarizer, "VoxtrelInference/speaker-diarization-coreml",
       "VoxtrelInference/speaker-diarization-coreml", std::nullopt, "speaker-diarization",
       "df2625ac79a7ac6b65ad868fee6d80f320da4232"},
      {Repo::sortformer, "VoxtrelInference/diar-streaming-sortformer-coreml",
       "VoxtrelInference/diar-streaming-sortformer-coreml", std::nullopt, "sortformer", "main"},
      {Repo::nemotron3Diarization, "VoxtrelInference/nemotron-3-diarization-coreml",
       "VoxtrelInference/nemotron-3-diarization-coreml", std::nullopt, "nemotron-3-diarization",
       "main"},
      {Repo::lseendAmi, lseend + "/optimized/ami", lseend, "optimized/ami", "ls-eend/ami", "main"},
      {Repo::lseendCallHome, lseend + "/optimized/ch", lseend, "optimized/ch", "ls-eend/ch",
       "main"},
      {Repo::lseendDihard2, lseend + "/optimized/dih2", lseend, "optimized/dih2", "ls-eend/dih2",
       "main"},
      {Repo::lseendDihard3, lseend + "/optimized/dih3", lseend, "optimized/dih3", "ls-eend/dih3",
       "main"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(row.rawValue, rawValue(row.repo));
    // 17 is the length of "VoxtrelInference/", so this checks `name` as `rawValue` less that
    // prefix.
    EXPECT_EQ(row.rawValue.substr(17), name(row.repo));
    EXPECT_EQ(row.remotePath, remotePath(row.repo));
    EXPECT_EQ(row.subPath, subPath(row.repo));
    EXPECT_EQ(row.folderName, folderName(row.repo));
    EXPECT_EQ(row.revision, revision(row.repo));
  }
}

TEST(RepoTest, EveryCaseFollowsTheNamingRule) {
  for (auto repo : kAllRepos) {
    const std::string raw(rawValue(repo));
    SCOPED_TRACE(raw);
    EXPECT_TRUE(raw.starts_with("VoxtrelInference/"));
    // Rebuilds `rawValue` from `remotePath` and the optional `subPath` joined by '/'. A whole
    // repository must therefore have no sub path.
    EXPECT_EQ(raw, remotePath(repo) + (subPath(repo) ? "/" + *subPath(repo) : ""));
    EXPECT_EQ(std::string::npos, folderName(repo).find("-coreml"));
    // The diarizer, and no other case, has a revision other than "main".
    EXPECT_EQ(repo == Repo::diarizer, revision(repo) != "main");
  }
}

}  // namespace
}  // namespace voxtrel
