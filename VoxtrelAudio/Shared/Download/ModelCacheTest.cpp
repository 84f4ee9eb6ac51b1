/*
 * Checks the cache helpers from ModelCache and the body checks from ArtifactValidation against
 * real files in a scratch folder. Each test builds a small tree on disk and calls one group of
 * helpers: path refusal, revision markers, folder preparation, completeness of compiled model
 * folders, layout checks, or artifact validation. It then compares the result or the exact error
 * text, so rewording any of those messages fails here.
 */
#include "VoxtrelAudio/Shared/Download/ModelCache.h"

#include <gtest/gtest.h>

#include "Common/Testing/ScratchFolder.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "VoxtrelAudio/Shared/Download/ArtifactValidation.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"

namespace voxtrel {
namespace {

namespace fs = std::filesystem;
using mervane::testing::ScratchFolder;

// A weight file header without blobs: count 0, version 2.
std::string weightHeader() {
  // Sixty-four bytes make up the whole header. The damaged-file table cuts this to 10 bytes to get
  // a weight file that must be refused.
  std::string header(64, '\0');
  header[4] = 2;
  return header;
}

// Each row pairs a listed path with whether safeDestination must accept it. An accepted path must
// come back as exactly folder / path, so "sub/./x.bin" keeps its dot segment in the result.
TEST(ModelCacheTest, ListedPathsThatLeaveTheFolderAreRefused) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "repo";
  fs::create_directories(folder);
  fs::create_directories(scratch.path() / "outside");
  // The link leads outside the folder. "link/x.bin" contains no "..", yet its row still expects
  // refusal, so the check cannot be purely textual.
  fs::create_directory_symlink(scratch.path() / "outside", folder / "link");
  // "a/.." and "." name the folder itself and the empty path names nothing, so all three are
  // refused along with the escapes. The three-byte string carries an embedded NUL.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"a.mlmodelc/coremldata.bin", true},
      {"sub/./x.bin", true},
      {"../../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"/etc/x", false},
      {"", false},
      {".", false},
      {"link/x.bin", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [path, safe] : rows) {
    const auto destination = safeDestination(folder, path);
    // Streaming the path into the failure message names the row that broke.
    EXPECT_EQ(safe, destination.has_value()) << path;
    if (destination) {
      EXPECT_EQ(folder / path, *destination);
    }
  }
}

// Without a marker file, and even before the folder exists, the cache counts as current only for
// "main". The marker " abc\n" reads back as "abc", so surrounding whitespace is trimmed; after
// that only "abc" matches, and "main" no longer does.
TEST(ModelCacheTest, MarkerDecidesWhetherTheFolderIsCurrent) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "repo";
  EXPECT_TRUE(isCacheCurrent(folder, "main"));
  EXPECT_FALSE(isCacheCurrent(folder, "abc"));
  scratch.write("repo/.voxtrelaudio-revision", " abc\n");
  EXPECT_EQ("abc", readRevisionMarker(folder));
  EXPECT_TRUE(isCacheCurrent(folder, "abc"));
  EXPECT_FALSE(isCacheCurrent(folder, "main"));
  EXPECT_FALSE(isCacheCurrent(folder, "def"));
}

// Same revision: contents are kept. Another revision: the folder is emptied and the marker
// rewritten. "main": no marker is left at all, which matches isCacheCurrent treating an unmarked
// folder as "main".
TEST(ModelCacheTest, PreparingForAnotherRevisionEmptiesTheFolder) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "repo";
  scratch.write("repo/.voxtrelaudio-revision", "old");
  scratch.write("repo/stale.bin", "x");
  prepareRepositoryFolder(folder, "old");
  EXPECT_TRUE(fs::exists(folder / "stale.bin"));
  prepareRepositoryFolder(folder, "new");
  EXPECT_FALSE(fs::exists(folder / "stale.bin"));
  EXPECT_EQ("new", readRevisionMarker(folder));
  prepareRepositoryFolder(folder, "main");
  EXPECT_FALSE(fs::exists(folder / kRevisionMarkerName));
}

// A .mlmodelc counts as incomplete when coremldata.bin is missing, when its weight file exists
// only as .partial, or when it is absent. A plain file counts as complete just by existing.
// missingNames returns only the incomplete names.
TEST(ModelCacheTest, IncompleteModelsAndMissingFiles) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path();
  scratch.write("good.mlmodelc/coremldata.bin", modelruntime::compiledDescriptionBytes());
  scratch.write("good.mlmodelc/weights/weight.bin", weightHeader());
  scratch.write("bare.mlmodelc/weights/weight.bin", "w");
  scratch.write("resuming.mlmodelc/coremldata.bin", "c");
  scratch.write("resuming.mlmodelc/weights/weight.bin.partial", "w");
  scratch.write("asset.bin", "a");
  EXPECT_FALSE(isIncomplete(folder, "good.mlmodelc"));
  EXPECT_TRUE(isIncomplete(folder, "bare.mlmodelc"));
  EXPECT_TRUE(isIncomplete(folder, "resuming.mlmodelc"));
  EXPECT_TRUE(isIncomplete(folder, "absent.mlmodelc"));
  EXPECT_FALSE(isIncomplete(folder, "asset.bin"));
  EXPECT_TRUE(isIncomplete(folder, "other.bin"));
  EXPECT_EQ((std::vector<std::string>{"other.bin"}),
            missingNames(folder, {"asset.bin", "good.mlmodelc", "other.bin"}));

  EXPECT_NO_THROW(checkCompiledModelLayout(folder / "good.mlmodelc", "good.mlmodelc"));
  try {
    checkCompiledModelLayout(folder / "bare.mlmodelc", "bare.mlmodelc");
    FAIL();
  } catch (const ModelLayoutError& error) {
    EXPECT_EQ("Missing coremldata.bin in model: bare.mlmodelc", std::string(error.what()));
  }
  // Damaged files the runtime would not read.
  const std::string description = modelruntime::compiledDescriptionBytes();
  std::string longDescription = description;
  longDescription[0x4B] = 1;
  // Each row overwrites one file of an otherwise valid model. The rows cover: right size but wrong
  // bytes, a description cut to 0x50 bytes, a one-byte-altered description cut to 0x53 bytes, a
  // garbage weight header, and a header cut to 10 bytes. The error must name the file that was
  // damaged.
  const struct {
    std::string file;
    std::string bytes;
    std::string error;
  } damaged[] = {
      {"coremldata.bin", std::string(description.size(), 'x'), "coremldata.bin"},
      {"coremldata.bin", description.substr(0, 0x50), "coremldata.bin"},
      {"coremldata.bin", longDescription.substr(0, 0x53), "coremldata.bin"},
      {"weights/weight.bin", std::string(64, 'x'), "weights/weight.bin"},
      {"weights/weight.bin", weightHeader().substr(0, 10), "weights/weight.bin"},
  };
  for (const auto& row : damaged) {
    // A fresh scratch folder per row keeps one row's damage out of the next.
    ScratchFolder model;
    model.write("coremldata.bin", description);
    model.write("weights/weight.bin", weightHeader());
    model.write(row.file, row.bytes);
    try {
      checkCompiledModelLayout(model.path(), "m.mlmodelc");
      // ADD_FAILURE instead of FAIL lets the loop go on to the remaining rows.
      ADD_FAILURE() << row.file << " " << row.bytes.size();
    } catch (const ModelLayoutError& error) {
      EXPECT_EQ("Damaged " + row.error + " in model: m.mlmodelc", std::string(error.what()));
    }
  }
  try {
    // A plain file given as a model is refused with its full path rather than the model name.
    checkCompiledModelLayout(folder / "asset.bin", "asset.bin");
    FAIL();
  } catch (const ModelLayoutError& error) {
    EXPECT_EQ("Model path is not a directory: " + (folder / "asset.bin").string(),
              std::string(error.what()));
  }
}

// An expected size of -1 disables the size check. The binary body holds "<html>" after two bytes
// and still passes, so markup is only refused at the start of the body. Leading whitespace before
// it is skipped, and an XML prolog counts too.
TEST(ArtifactValidationTest, RefusesHtmlEmptyAndMisSizedBodies) {
  ScratchFolder scratch;
  const auto binary = scratch.write("w.bin", std::string("\x01\x02<html>", 8));
  const auto html = scratch.write("h.bin", "\n  <!DOCTYPE HTML><html></html>");
  const auto xml = scratch.write("x.bin", "<?xml version='1.0'?><Error/>");
  const auto empty = scratch.write("e.bin", "");
  struct Row {
    std::filesystem::path file;
    std::optional<std::string> contentType;
    std::int64_t expected;
    std::string reason;  // empty when valid
  };
  const std::vector<Row> rows = {
      {binary, "application/octet-stream", 8, ""},
      {binary, std::nullopt, -1, ""},
      {binary, "text/html; charset=utf-8", 8,
       "server returned Content-Type: text/html; charset=utf-8"},
      {html, std::nullopt, -1, "response body begins with HTML markup"},
      {xml, std::nullopt, -1, "response body begins with HTML markup"},
      {empty, std::nullopt, -1, "empty file"},
      {binary, std::nullopt, 9, "size mismatch (expected 9 bytes, got 8)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.filename().string() + " " + row.reason);
    if (row.reason.empty()) {
      // Valid rows only need to pass; the error checks below apply to refused rows.
      EXPECT_NO_THROW(validateArtifact("p", row.contentType, row.file, row.expected));
      continue;
    }
    try {
      validateArtifact("p", row.contentType, row.file, row.expected);
      ADD_FAILURE() << "accepted";
    } catch (const DownloadError& error) {
      // Every refusal maps to invalidArtifact, and the reason is wrapped in one fixed sentence
      // that names the artifact.
      EXPECT_EQ(DownloadErrorCase::invalidArtifact, error.code());
      EXPECT_EQ("Downloaded artifact for p is invalid (" + row.reason + "); refusing to cache it.",
                std::string(error.what()));
    }
  }
}

}  // namespace
}  // namespace voxtrel
