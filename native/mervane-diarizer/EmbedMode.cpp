#include "EmbedMode.h"

#include "Common/ErrorText.h"
#include "Records.h"
#include "Settings.h"
#include "Voiceprinter.h"
#include "VoxtrelAudio/Shared/AudioConverter.h"

namespace mervane::diarizer {

int runEmbed(const CommandLine& commandLine, const ModelAccess& access, LineWriter& out) {
  std::vector<float> clip;
  std::unique_ptr<Voiceprinter> voiceprinter;
  try {
    // Only the samples a voiceprint is made of: a long file is read no further.
    clip = voxtrel::AudioConverter().resampleAudioFile(*commandLine.value("--embed"),
                                                       settings::voiceprintWindow);
    voiceprinter = Voiceprinter::create(access);
  } catch (const std::exception& error) {
    emit(out, Output::failure("embed failed: " + errorText(error)));
    return 1;
  }
  // Not tiled: a clip of 3 to 10 s is used as it is.
  const auto voiceprint = clip.size() < static_cast<std::size_t>(settings::voiceprintMinSamples)
                              ? std::nullopt
                              : voiceprinter->extract(clip);
  if (!voiceprint) {
    emit(out, Output::failure("clip shorter than 3s"));
    return 1;
  }
  Output result;
  result.ok = true;
  result.embeddings = std::map<std::string, std::vector<float>>{{"clip", *voiceprint}};
  emit(out, result);
  return 0;
}

}  // namespace mervane::diarizer
