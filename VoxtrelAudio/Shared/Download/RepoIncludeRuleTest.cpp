/*
 * Table-driven tests of RepoIncludeRule. Each row gives a path, whether it is a file or a folder,
 * and the expected decision. check sends files to includesFile and folders to descendsInto, and
 * names the path in any failure message.
 */
#include "VoxtrelAudio/Shared/Download/RepoIncludeRule.h"

#include <gtest/gtest.h>

namespace voxtrel {
namespace {

struct Row {
  std::string path;
  bool file;
  bool expected;
};

void check(const RepoIncludeRule& rule, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(row.expected, row.file ? rule.includesFile(row.path) : rule.descendsInto(row.path))
        << (row.file ? "file " : "folder ") << row.path;
  }
}

TEST(RepoIncludeRuleTest, WithSubPathKeepsWantedModelsAndSupportFilesBelowIt) {
  // Sub path "optimized/ami" with one wanted model. Model a.mlmodelc is kept, while its sibling b
  // and the same model under "optimized/ch" are not. Support files (.json, .model, .bin) below the
  // sub path are kept without any pattern.
  const RepoIncludeRule rule{"optimized/ami", {"optimized/ami/100ms/a.mlmodelc/"}};
  check(rule, {
                  {"optimized/ami/100ms/a.mlmodelc/coremldata.bin", true, true},
                  {"optimized/ami/100ms/b.mlmodelc/coremldata.bin", true, false},
                  {"optimized/ch/100ms/a.mlmodelc/coremldata.bin", true, false},
                  {"optimized/ami/config.json", true, true},
                  {"optimized/ami/tokenizer.model", true, true},
                  {"optimized/ami/extra.bin", true, true},
                  {"optimized/ami/readme.md", true, false},
                  {"config.json", true, false},
                  {"optimized/ami/100ms/a.mlmodelc", false, true},
                  {"optimized/ami/100ms/b.mlmodelc", false, false},
                  {"optimized/ami/100ms", false, true},
                  {"optimized/ami", false, true},
                  {"optimized", false, true},
                  {"optimized/ch", false, false},
              });
}

TEST(RepoIncludeRuleTest, WithoutSubPathKeepsPatternsAndSmallTextFiles) {
  // No sub path: patterns match by prefix, and any .json or .txt file is kept, but an unmatched
  // .bin file is not.
  const RepoIncludeRule rule{std::nullopt, {"a.mlmodelc/", "plda-parameters.json/"}};
  check(rule, {
                  {"a.mlmodelc/weights/weight.bin", true, true},
                  {"b.mlmodelc/weights/weight.bin", true, false},
                  {"plda-parameters.json", true, true},
                  {"config.json", true, true},
                  {"notes.txt", true, true},
                  {"big.bin", true, false},
                  {"a.mlmodelc", false, true},
                  {"a.mlmodelc/weights", false, true},
                  {"b.mlmodelc", false, false},
              });
  // A default rule has no patterns, so it keeps every file and descends into every folder.
  check(RepoIncludeRule{}, {{"anything/at/all.bin", true, true}, {"any", false, true}});
}

}  // namespace
}  // namespace voxtrel
