/*
 * Pins the exact text of several diagnostic lines, so any change in wording or number format fails
 * here.
 */
#include "Diagnostics.h"

#include <gtest/gtest.h>

namespace mervane::diarizer {
namespace {

TEST(DiagnosticsTest, LinesReadExactly) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // The cases cover -1 for a missing speaker count and error text passed through with its quotes
  // unescaped. They also cover a float distance printed in shortest form, 0.41234f as 0.41234.
  const Case cases[] = {
      {diagnostics::liveEngine("nemotron/low", 8),
       "[diarizer] live engine: nemotron/low speakers=8"},
      {diagnostics::liveEngine("lseend", std::nullopt),
       "[diarizer] live engine: lseend speakers=-1"},
      {diagnostics::nemotronLoadFailed("modelLoadFailed(\"x\")"),
       "[diarizer] Nemotron 3 failed to load (modelLoadFailed(\"x\")); using Sortformer"},
      {diagnostics::nemotronUnavailable("e"),
       "[diarizer] Nemotron 3 unavailable (e); warming Sortformer"},
      {diagnostics::nemotronOfflineFailed("e"),
       "[diarizer] Nemotron 3 offline failed (e); using VBx"},
      {diagnostics::nemotronFilledAllSlots(8),
       "[diarizer] Nemotron 3 filled all 8 slots; using VBx"},
      {diagnostics::verifySaturated(12000), "[verify] saturated at 12000"},
      {diagnostics::verifySlot(2, 480, 0.3f, true), "[verify] slot 2 @480 d=0.3 ok=true"},
      {diagnostics::verifySlot(1, 0, 0.41234f, false), "[verify] slot 1 @0 d=0.41234 ok=false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.actual);
  }
}

}  // namespace
}  // namespace mervane::diarizer
