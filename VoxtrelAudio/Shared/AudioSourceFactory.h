#pragma once
// Turns an audio file into a disk-backed sample source: the file is decoded and resampled in
// chunks of 16384 input frames straight into a temporary raw file, which the source then reads
// from, so a long recording never exists as one array in memory. The temporary file is created
// exclusively in the temporary folder ($TMPDIR, else /tmp) as "voxtrelaudio-streaming-<UUID>.raw"
// and unlinked at once, so it takes disk space only while the decode or the source's mapping lives
// and never outlives the process. Thread-safe: the factory holds only its configuration.

#include <filesystem>
#include <memory>

#include "VoxtrelAudio/Shared/DiskBackedAudioSampleSource.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

struct DiskBackedSourceResult {
  std::unique_ptr<DiskBackedAudioSampleSource> source;
  double loadDuration = 0;  // seconds spent decoding and mapping
};

struct SampleSourceResult {
  std::unique_ptr<AudioSampleSource> source;
  double loadDuration = 0;  // seconds spent decoding
};

class AudioSourceFactory {
 public:
  AudioSourceFactory();
  // Temporary files go to `temporaryDirectory` instead of the system's temporary folder.
  explicit AudioSourceFactory(std::filesystem::path temporaryDirectory);

  // The first channel of the file's first audio stream at `targetSampleRate`, mono float.
  // Every failure is thrown as AudioSourceError.
  DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& url,
                                              int targetSampleRate) const;
  // The same, except that when the temporary folder cannot take the samples (the file cannot be
  // created, or a write fails, as on a full disk) they are held in memory instead, with one
  // warning saying why; the input is still read only once, so a pipe works too.
  SampleSourceResult makeSampleSource(const std::filesystem::path& url, int targetSampleRate) const;

 private:
  Logger logger_{"AudioSourceFactory"};
  std::filesystem::path temporaryDirectory_;
};

}  // namespace voxtrel
