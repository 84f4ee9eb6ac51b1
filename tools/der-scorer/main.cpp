// der-scorer: diarization error rate of a hypothesis against a reference (RTTM or the
// diarizer's JSON records).

#include <iostream>

#include "tools/der-scorer/ScorerCommand.h"

int main(int argc, char** argv) {
  return mervane::tools::runDerScorer(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                      std::cerr);
}
