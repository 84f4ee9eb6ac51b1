/*
 * Turns the timed embeddings and their cluster assignments into two outward forms: a JSON array
 * text that can be written to a file, and the ChunkEmbedding list of the result. The JSON text is
 * built whole in memory first, so a value JSON cannot encode raises an error before any file is
 * opened. The public list is all-or-nothing, and mismatched counts give an empty list rather than
 * a partial one.
 */
#include "VoxtrelAudio/Diarizer/Offline/Core/EmbeddingExport.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "Common/JsonWriter.h"
#include "VoxtrelAudio/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace voxtrel {

std::string embeddingExportText(const std::vector<TimedEmbedding>& timedEmbeddings,
                                const std::vector<int>& assignments) {
  mervane::JsonWriter writer;
  writer.beginArray();
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const TimedEmbedding& e = timedEmbeddings[i];
    writer.beginObject()
        .key("chunkIndex")
        .value(e.chunkIndex)
        .key("speakerIndex")
        .value(e.speakerIndex)
        .key("startFrame")
        .value(e.startFrame)
        .key("endFrame")
        .value(e.endFrame)
        .key("startTime")
        .value(e.startTime)
        .key("endTime")
        .value(e.endTime)
        .key("embedding256")
        .value(e.embedding256)
        .key("rho128")
        .beginArray();
    for (const double value : e.rho128) {
      writer.value(value);
    }
    writer.endArray()
        .key("cluster")
        .value(i < assignments.size() ? assignments[i] : -1)
        .endObject();
  }
  writer.endArray();
  // When finish yields nothing, that is reported as an export failure.
  const auto text = writer.finish();
  if (!text) {
    throwOfflineError(OfflineDiarizationErrorCase::exportFailed,
                      "embeddings hold values that JSON cannot encode");
  }
  return *text;
}

void writeEmbeddingExport(const std::filesystem::path& path,
                          const std::vector<TimedEmbedding>& timedEmbeddings,
                          const std::vector<int>& assignments) {
  const std::string text = embeddingExportText(timedEmbeddings, assignments);
  // errno is read only when fail runs, so it carries the error of the fopen, fwrite or fflush that
  // failed just before.
  const auto fail = [&path] {
    throw std::filesystem::filesystem_error("cannot write the embedding export", path,
                                            std::error_code(errno, std::generic_category()));
  };
  // With fclose as its deleter, the unique_ptr closes the file on every exit, including when fail
  // throws.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                             std::fclose);
  if (!file) {
    fail();
  }
  // A short write and a failed flush both count as failure; by this point the "wb" mode has
  // already emptied any earlier file at the path.
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fflush(file.get()) != 0) {
    fail();
  }
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& assignments,
    const Logger& logger) {
  if (timedEmbeddings.size() != assignments.size()) {
    logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" +
                   std::to_string(timedEmbeddings.size()) + ") != assignments.count (" +
                   std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
    return {};
  }
  std::vector<ChunkEmbedding> chunks;
  chunks.reserve(timedEmbeddings.size());
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const TimedEmbedding& e = timedEmbeddings[i];
    // Speaker ids are one-based: assignment 0 becomes "S1", and -1 becomes "S0".
    chunks.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex,
                      e.startTime, e.endTime, e.embedding256, e.rho128});
  }
  return chunks;
}

}  // namespace voxtrel
