/*
 * Generates 1000 ids and checks that each text form is upper-case hex with the version-4 digit and
 * the RFC 4122 variant. Uniqueness is checked by inserting each id into a set ordered by the
 * defaulted comparison.
 */
#include "VoxtrelAudio/Shared/Uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace voxtrel {
namespace {

// 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool isVersionFourText(const std::string& text) {
  // Index 14 holds the version digit. Index 19 holds the variant, which must be 8, 9, A or B.
  if (text.size() != 36 || text[14] != '4' ||
      std::string("89AB").find(text[19]) == std::string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes sit at indexes 8, 13, 18 and 23. Every other position must be a hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

TEST(UuidTest, RandomIdsAreVersionFourInUpperCaseTextAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::random();
    EXPECT_TRUE(isVersionFourText(id.text())) << id.text();
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", Uuid().text());
}

}  // namespace
}  // namespace voxtrel
