/*
 * Adapts a compiled model to the PldaRhoModel signature: the flat input goes in as a [batch, 256]
 * "embeddings" array, and the "rho" output comes back as floats, or nothing when the outputs have
 * no "rho".
 */
#include "VoxtrelAudio/Diarizer/Offline/Clustering/PldaRhoNetwork.h"

namespace voxtrel {

PldaRhoModel pldaRhoNetwork(CompiledModel model) {
  return [model = std::move(model)](const std::vector<float>& embeddings,
                                    int batch) -> std::optional<std::vector<float>> {
    const modelruntime::NamedArrays outputs = model->predict(
        {{"embeddings", modelruntime::MultiArray::fromFloats(
                            {batch, PLDATransform::embeddingDimension}, embeddings)}});
    const auto rho = outputs.find("rho");
    if (rho == outputs.end()) {
      return std::nullopt;
    }
    return rho->second.toFloats();
  };
}

}  // namespace voxtrel
