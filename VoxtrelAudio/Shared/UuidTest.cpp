#include "VoxtrelAudio/Shared/Uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace voxtrel {
namespace {

TEST(UuidTest, RandomIdsAreVersionFourInUpperCaseTextAndDistinct) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::random();
    EXPECT_TRUE(std::regex_match(id.text(), form)) << id.text();
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", Uuid().text());
}

}  // namespace
}  // namespace voxtrel
