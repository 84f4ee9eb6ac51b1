#pragma once
// VBx refinement of the agglomerative warm start on PLDA features, and the re-clustering that
// brings the speaker count inside the resolved limits. Never throws: an unusable psi falls back
// to ones and a failed run to the warm start, both logged. Immutable after construction.

#include <optional>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Clustering/PLDATransform.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "VoxtrelAudio/Diarizer/Offline/Clustering/VBxOutput.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

class VBxClustering {
 public:
  // Keeps the config and the transform's psi.
  VBxClustering(OfflineDiarizerConfig config, const PLDATransform& pldaTransform);

  // `rhoFeatures`: N rows of D PLDA features; `initialClusters`: the warm-start label of each.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<int>& initialClusters) const;

  // Re-clusters with seeded k-means when the VBx speaker count lies outside `constraints`.
  VBxOutput applyConstraints(const VBxOutput& output,
                             const std::vector<std::vector<double>>& trainingEmbeddings,
                             const std::optional<SpeakerCountConstraints>& constraints) const;

 private:
  OfflineDiarizerConfig config_;
  std::vector<double> psi_;
  Logger logger_{"OfflineVBx"};
};

}  // namespace voxtrel
