/*
 * Turns optional speaker-count requests into bounds clamped to [1, numEmbeddings], giving an exact
 * count precedence over the bounds. After clamping, a minimum above the maximum is lowered to it
 * with a warning. Equal bounds also set the exact count, whether it was requested or came from
 * clamping.
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int numEmbeddings,
                                                         std::optional<int> numSpeakers,
                                                         std::optional<int> minSpeakers,
                                                         std::optional<int> maxSpeakers) {
  const Logger logger("SpeakerCountConstraints");
  // An exact count replaces both bounds; otherwise the maximum defaults to the embedding count and
  // the minimum to 1.
  int maximum = numSpeakers.value_or(maxSpeakers.value_or(numEmbeddings));
  int minimum = numSpeakers.value_or(minSpeakers.value_or(1));
  // The floor of 1 is applied last, so 0 embeddings still give bounds of 1; e.g. a maximum of 0
  // becomes min(0, 10) = 0, then 1.
  maximum = std::max(1, std::min(maximum, numEmbeddings));
  minimum = std::max(1, std::min(minimum, numEmbeddings));
  // Example: min 4 and max 2 over 10 embeddings become 2 and 2, and the warning names both values.
  if (maximum < minimum) {
    logger.warning("minSpeakers (" + std::to_string(minimum) + ") > maxSpeakers (" +
                   std::to_string(maximum) + "); clamping minSpeakers to " +
                   std::to_string(maximum));
    minimum = maximum;
  }
  SpeakerCountConstraints constraints;
  constraints.minSpeakers = minimum;
  constraints.maxSpeakers = maximum;
  // Equal bounds also set the exact count, so min 3 and max 3 yield numSpeakers 3 even without an
  // exact request.
  if (minimum == maximum) {
    constraints.numSpeakers = minimum;
  }
  logger.debug("Resolved constraints: numSpeakers=" +
               (constraints.numSpeakers ? std::to_string(*constraints.numSpeakers) : "nil") +
               ", min=" + std::to_string(minimum) + ", max=" + std::to_string(maximum));
  return constraints;
}

}  // namespace voxtrel
