#pragma once
// The embeddings of a clustering run as the manager exposes them: the optional JSON export file
// and the public chunk embeddings.

#include <filesystem>
#include <string>
#include <vector>

#include "VoxtrelAudio/Diarizer/Offline/Core/DiarizationResult.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

// The export document: one object per timed embedding, in order, with its indices, frames,
// times, values and "cluster" (its assignment, −1 when the assignment list is shorter).
// Throws OfflineDiarizationError (exportFailed) when a value is not finite.
std::string embeddingExportText(const std::vector<TimedEmbedding>& timedEmbeddings,
                                const std::vector<int>& assignments);

// Writes the document to `path`, replacing a file there. Throws std::filesystem_error with the
// file system's error when the file cannot be written.
void writeEmbeddingExport(const std::filesystem::path& path,
                          const std::vector<TimedEmbedding>& timedEmbeddings,
                          const std::vector<int>& assignments);

// One ChunkEmbedding per timed embedding with its assignment; empty (with a warning) when the
// counts differ.
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& assignments,
    const Logger& logger);

}  // namespace voxtrel
