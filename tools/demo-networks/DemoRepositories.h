#pragma once
// Writes every demonstration repository into a local hub's folder (root/<organisation>/<name>),
// laid out as the model hub serves the real ones, for the models that --input, --stream (each
// engine: Nemotron 3 "low", Sortformer balancedV2_1, LS-EEND's default variant) and --warm-up
// fetch:
//   diarizer: Segmentation, FBank, Embedding, PldaRho, plda-parameters.json,
//             pyannote_segmentation, wespeaker_v2;
//   sortformer: v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc;
//   nemotron-3-diarization: monolithic/v2/Nemotron3Diarizer_low and _fast128, and
//             learnable_sil_emb.bin;
//   ls-eend: optimized/dih3/<step>/ls_eend_dih3_<step>.mlmodelc for every step.

#include <filesystem>

namespace mervane::demo {

void writeDemoRepositories(const std::filesystem::path& hubRoot);

}  // namespace mervane::demo
