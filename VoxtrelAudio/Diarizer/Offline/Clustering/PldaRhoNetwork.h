#pragma once
// The PLDA network as the transform's model function: "embeddings" [batch, 256] Float32 in,
// "rho" [batch, 128] out.

#include "VoxtrelAudio/Diarizer/Offline/Clustering/PLDATransform.h"
#include "VoxtrelAudio/Shared/CompiledModel.h"

namespace voxtrel {

// Predicts with `model` (shared with its other users; the runtime serialises predictions).
PldaRhoModel pldaRhoNetwork(CompiledModel model);

}  // namespace voxtrel
