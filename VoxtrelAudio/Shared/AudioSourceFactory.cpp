/*
 * Converts an audio file into a mono float sample source at a target rate by decoding it chunk by
 * chunk, resampling when the rates differ, and appending each chunk to an unlinked temporary raw
 * file through a SampleSink. convert builds the decoder, sink and optional resampler and drives
 * streamConvert. takeFile then hands the file's descriptor to a DiskBackedAudioSampleSource;
 * makeSampleSource instead wraps the sink's in-memory samples when the sink has fallen back to
 * memory. reportingFailures wraps both public entry points, so any std::exception reaches callers
 * as an AudioSourceError.
 */
#include "VoxtrelAudio/Shared/AudioSourceFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "VoxtrelAudio/Shared/AudioErrors.h"
#include "VoxtrelAudio/Shared/AudioFileDecoder.h"
#include "VoxtrelAudio/Shared/SoxrResampler.h"
#include "VoxtrelAudio/Shared/Uuid.h"

namespace voxtrel {

namespace {

// The input chunk size in frames. It also sizes the output buffer in streamConvert: for example,
// 44100 Hz to 16000 Hz needs ceil(16000·16384/44100) = 5945 output frames.
constexpr std::size_t kInputFrames = 16384;

AudioSourceError processingFailed(const std::string& message) {
  return AudioSourceError(AudioSourceErrorCase::processingFailed, {message});
}

// The temporary raw file while it is being written. Created exclusively (an existing path is
// never reused or followed) and unlinked at once: it lives only as long as its descriptor and
// the mapping made from it, so no end of the process, a kill included, leaves it behind.
class TemporaryRawFile {
 public:
  explicit TemporaryRawFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // This is thrown as an AudioSourceError rather than a system_error, so SampleSink's
      // constructor can catch it and decide whether to fall back to memory.
      throw processingFailed("Failed to create temporary audio buffer at " + path_.string());
    }
    ::unlink(path_.c_str());
  }
  ~TemporaryRawFile() {
    // A released descriptor is -1, so after release the destructor leaves closing to the new
    // owner.
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Copying is deleted so two objects can never close the same descriptor.
  TemporaryRawFile(const TemporaryRawFile&) = delete;
  TemporaryRawFile& operator=(const TemporaryRawFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

  // Appends all of `samples` or throws std::system_error; a failed write leaves the samples of
  // earlier writes intact.
  void write(std::span<const float> samples) {
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
      // Each pwrite uses an explicit offset: committedBytes_ plus the part of this span already
      // written. A short write therefore resumes exactly where it stopped; with 4096 bytes
      // committed and 8000 to write, after 3000 are written the next call starts at offset 7096.
      const ssize_t written = ::pwrite(
          fd_, bytes, left, static_cast<off_t>(committedBytes_ + samples.size_bytes() - left));
      if (written < 0) {
        // An interrupted call wrote nothing and is simply retried.
        if (errno == EINTR) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "write " + path_.string());
      }
      bytes += written;
      left -= static_cast<std::size_t>(written);
    }
    // The counter advances only after the whole span is on disk. A throw partway leaves the
    // partial tail uncounted, so later writes overwrite it and readBack ignores it.
    committedBytes_ += samples.size_bytes();
  }

  // The samples of every completed write. Throws std::system_error.
  std::vector<float> readBack() const {
    // The vector is sized from committed bytes only, so any partial tail of a failed write is
    // never read.
    std::vector<float> samples(committedBytes_ / sizeof(float));
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t done = 0;
    while (done < committedBytes_) {
      const ssize_t got =
          ::pread(fd_, bytes + done, committedBytes_ - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // A zero return means the file ended before committedBytes_, which is reported as EIO.
      if (got <= 0) {
        throw std::system_error(got < 0 ? errno : EIO, std::generic_category(),
                                "read back " + path_.string());
      }
      done += static_cast<std::size_t>(got);
    }
    return samples;
  }

  // Hands the descriptor over to its new owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  // Bytes of fully completed writes; both the write offsets and readBack depend on it.
  std::size_t committedBytes_ = 0;
};

// Where converted samples go: the temporary file; with `memoryFallback`, memory instead once the
// temporary folder refuses them (the file cannot be created, or a write fails, as on a full
// disk), keeping what the file already holds.
class SampleSink {
 public:
  SampleSink(std::filesystem::path path, bool memoryFallback, const Logger& logger)
      : memoryFallback_(memoryFallback), logger_(logger) {
    try {
      // On failure file_ stays empty, which both write and makeSampleSource check.
      file_.emplace(std::move(path));
    } catch (const AudioSourceError& error) {
      if (!memoryFallback_) {
        throw;
      }
      // Memory mode only logs here; memory_ starts empty and receives every later write.
      holdInMemory(error.what());
    }
  }

  void write(std::span<const float> samples) {
    // Once file_ has been reset, this is skipped and all writes go straight to memory_.
    if (file_) {
      try {
        file_->write(samples);
        return;
      } catch (const std::system_error& error) {
        if (!memoryFallback_) {
          throw;
        }
        // The order matters: the samples are read back before reset, because reset closes the only
        // descriptor of the unlinked file and its contents vanish with it. The failed span is then
        // appended below, so no sample is lost or duplicated.
        memory_ = file_->readBack();
        file_.reset();
        holdInMemory(error.what());
      }
    }
    memory_.insert(memory_.end(), samples.begin(), samples.end());
  }

  std::optional<TemporaryRawFile>& file() { return file_; }
  std::vector<float>& memory() { return memory_; }
  // Set by convert from streamConvert's count; takeFile compares it with the source's own count.
  std::int64_t written = 0;  // samples, as the conversion counted them

 private:
  void holdInMemory(const std::string& reason) {
    logger_.warning("The temporary folder cannot hold the decoded audio (" + reason +
                    "); holding it in memory");
  }

  bool memoryFallback_;
  const Logger& logger_;
  std::optional<TemporaryRawFile> file_;
  std::vector<float> memory_;
};

// Turns an allocation failure into an AudioSourceError that names the buffer and its frame count.
std::vector<float> allocateBuffer(const char* which, std::size_t frames) {
  try {
    return std::vector<float>(frames);
  } catch (const std::bad_alloc&) {
    throw processingFailed(std::string("Failed to allocate ") + which + " buffer (" +
                           std::to_string(frames) + " frames)");
  }
}

// Decodes the whole file in chunks of kInputFrames, resamples when the rates differ and appends
// the samples to `file`; returns the number of samples written.
std::int64_t streamConvert(AudioFileDecoder& decoder, SoxrResampler* resampler,
                           int targetSampleRate, SampleSink& file) {
  // Output frames are the rate ratio times the input chunk, but never fewer than 1024. Upsampling
  // 8000 Hz to 16000 Hz gives 32768, while 192000 Hz to 8000 Hz gives 683, which is raised to
  // 1024.
  const auto outputFrames = std::max<std::size_t>(
      1024, static_cast<std::size_t>(std::ceil(static_cast<double>(targetSampleRate) *
                                               kInputFrames / decoder.sampleRate())));
  std::vector<float> input = allocateBuffer("input", kInputFrames);
  std::vector<float> output = allocateBuffer("output", outputFrames);
  std::int64_t total = 0;
  // Wraps resampler calls so their runtime_errors surface as processingFailed.
  const auto convert = [&](auto&& step) {
    try {
      return step();
    } catch (const std::runtime_error& error) {
      throw processingFailed(std::string("Audio conversion failed: ") + error.what());
    }
  };
  while (true) {
    std::size_t frames = 0;
    try {
      // Only the first channel is read. A return of 0 frames ends the decode, and decoder errors
      // become processingFailed.
      frames = decoder.readFirstChannel(input.data(), kInputFrames);
    } catch (const AudioFileError& error) {
      throw processingFailed(std::string("Failed while reading audio: ") + error.what());
    }
    if (frames == 0) {
      break;
    }
    std::span<const float> rest(input.data(), frames);
    // With equal rates there is no resampler, and each chunk is written as it was decoded.
    if (resampler == nullptr) {
      file.write(rest);
      total += static_cast<std::int64_t>(frames);
      continue;
    }
    // The resampler may consume only part of the chunk per call, so it is called until the chunk
    // is used up, writing whatever each call produced.
    while (!rest.empty()) {
      const auto step = convert([&] { return resampler->process(rest, output); });
      // A call that neither consumes nor produces would loop forever, so it is treated as a
      // failure.
      if (step.consumed == 0 && step.produced == 0) {
        throw processingFailed("Audio conversion failed: the resampler made no progress");
      }
      file.write({output.data(), step.produced});
      total += static_cast<std::int64_t>(step.produced);
      rest = rest.subspan(step.consumed);
    }
  }
  // After the input ends, drain flushes the samples the resampler still holds until it yields
  // none.
  while (resampler != nullptr) {
    const std::size_t produced = convert([&] { return resampler->drain(output); });
    if (produced == 0) {
      break;
    }
    file.write({output.data(), produced});
    total += static_cast<std::int64_t>(produced);
  }
  return total;
}

std::filesystem::path systemTemporaryDirectory() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  // If temp_directory_path reports an error, /tmp is used instead.
  return error ? std::filesystem::path("/tmp") : directory;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Decodes `url` into a sink; every failure is thrown as AudioSourceError.
std::unique_ptr<SampleSink> convert(const std::filesystem::path& url, int targetSampleRate,
                                    const std::filesystem::path& temporaryDirectory,
                                    bool memoryFallback, const Logger& logger) {
  AudioFileDecoder decoder(url);
  // A random UUID in the name keeps concurrent conversions apart; with O_EXCL a clash fails
  // instead of sharing a file.
  auto sink = std::make_unique<SampleSink>(
      temporaryDirectory / ("voxtrelaudio-streaming-" + Uuid::random().text() + ".raw"),
      memoryFallback, logger);

  std::optional<SoxrResampler> resampler;
  if (decoder.sampleRate() != targetSampleRate) {
    try {
      // The resampler is created only when the rates differ; a failure to create it is reported as
      // an unsupported format.
      resampler.emplace(decoder.sampleRate(), targetSampleRate);
    } catch (const std::runtime_error&) {
      throw processingFailed("Unsupported audio format " + decoder.formatDescription() +
                             "; failed to create converter");
    }
  }
  logger.debug("Streaming conversion " + std::to_string(static_cast<long>(decoder.sampleRate())) +
               "Hz×" + std::to_string(decoder.channelCount()) + "ch → " +
               std::to_string(targetSampleRate) + "Hz×1ch");
  try {
    sink->written =
        streamConvert(decoder, resampler ? &*resampler : nullptr, targetSampleRate, *sink);
  } catch (const std::exception& error) {
    logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
    // The error is logged and rethrown unchanged; reportingFailures converts anything that is not
    // already an AudioSourceError.
    throw;
  }
  if (auto& file = sink->file()) {
    struct stat info {};
    // The size comes from fstat on the descriptor because the path was already unlinked.
    if (::fstat(file->descriptor(), &info) == 0) {
      logger.debug("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes");
    }
  }
  logger.debug("Streaming audio total samples=" + std::to_string(sink->written));
  return sink;
}

// The sink's temporary file as a source.
std::unique_ptr<DiskBackedAudioSampleSource> takeFile(SampleSink& sink, const Logger& logger) {
  // Precondition: the sink still holds its file. makeDiskBackedSource guarantees this because,
  // without memory fallback, every file failure throws.
  auto& file = *sink.file();
  // release moves the descriptor out, so the sink's TemporaryRawFile no longer closes it when the
  // sink is destroyed.
  auto source = std::make_unique<DiskBackedAudioSampleSource>(file.path(), file.release());
  // A count mismatch is only logged, and the source is returned anyway.
  if (source->sampleCount() != sink.written) {
    logger.warning(
        "Mapped sample count mismatch (reported=" + std::to_string(source->sampleCount()) +
        ", tracked=" + std::to_string(sink.written) + "); continuing");
  }
  return source;
}

// Runs `make`, turning every failure that is not already an AudioSourceError into one.
template <typename Make>
auto reportingFailures(const Logger& logger, Make&& make) {
  try {
    return make();
  } catch (const AudioSourceError&) {
    // An AudioSourceError passes through as is, so its message is not wrapped twice.
    throw;
  } catch (const std::exception& error) {
    logger.error(std::string("Streaming audio source creation failed: ") + error.what());
    throw processingFailed(std::string("Streaming audio source creation failed: ") + error.what());
  }
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : temporaryDirectory_(systemTemporaryDirectory()) {}

AudioSourceFactory::AudioSourceFactory(std::filesystem::path temporaryDirectory)
    : temporaryDirectory_(std::move(temporaryDirectory)) {}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  return reportingFailures(logger_, [&] {
    // Without memory fallback, any temporary-folder failure propagates as an error.
    auto sink = convert(url, targetSampleRate, temporaryDirectory_, false, logger_);
    auto source = takeFile(*sink, logger_);
    // loadDuration covers everything from before decoding to the finished source.
    return DiskBackedSourceResult{std::move(source), secondsSince(start)};
  });
}

SampleSourceResult AudioSourceFactory::makeSampleSource(const std::filesystem::path& url,
                                                        int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  return reportingFailures(logger_, [&] {
    auto sink = convert(url, targetSampleRate, temporaryDirectory_, true, logger_);
    std::unique_ptr<AudioSampleSource> source;
    if (sink->file()) {
      source = takeFile(*sink, logger_);
    } else {
      // The sink's samples are moved into the array source rather than kept in the sink.
      source = std::make_unique<ArrayAudioSampleSource>(std::move(sink->memory()));
    }
    return SampleSourceResult{std::move(source), secondsSince(start)};
  });
}

}  // namespace voxtrel
