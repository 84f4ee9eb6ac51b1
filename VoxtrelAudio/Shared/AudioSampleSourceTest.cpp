/*
 * Checks both sample sources against one copy rule and the disk-backed file's life: its size
 * rounding, cleanup, and deletion when the source is destroyed. It also exercises the factory,
 * which decodes files through ffmpeg into unlinked temporary files: naming, the TMPDIR location,
 * survival when the process is killed, rate limits, bit-exact passthrough, error messages, falling
 * back to memory when writing fails, pipes, and truncated input. Tests that need encoded files are
 * skipped when ffmpeg is missing.
 */
#include "VoxtrelAudio/Shared/AudioSampleSource.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>

#include "VoxtrelAudio/Shared/AudioConverter.h"
#include "VoxtrelAudio/Shared/AudioErrors.h"
#include "VoxtrelAudio/Shared/AudioSourceFactory.h"
#include "VoxtrelAudio/Shared/AudioTestFiles.h"
#include "VoxtrelAudio/Shared/DiskBackedAudioSampleSource.h"

namespace voxtrel {
namespace {

// "voxtrelaudio-streaming-" + an upper-case version 4 UUID + ".raw".
bool isStreamingFileName(const std::string& name) {
  const std::string prefix = "voxtrelaudio-streaming-";
  const std::string suffix = ".raw";
  // The UUID part must be exactly 36 characters, with dashes at 8, 13, 18 and 23 and upper-case
  // hex digits everywhere else.
  if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string uuid = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'A' && uuid[i] <= 'F');
    if (dash ? uuid[i] != '-' : !hex) {
      return false;
    }
  }
  // A version 4 UUID has '4' as its fifteenth character, and its variant character is one of 8, 9,
  // A or B.
  return uuid[14] == '4' && std::string("89AB").find(uuid[19]) != std::string::npos;
}

// Whether the process maps `path` as a file that no longer has a name.
// Whether the process holds `path` open after it was unlinked.
bool openAsDeleted(const std::filesystem::path& path) {
  // On Linux, the /proc/self/fd link of a file that was unlinked while open reads as its old path
  // followed by " (deleted)".
  const std::string wanted = path.string() + " (deleted)";
  std::error_code error;
  // If the listing or a link cannot be read, the error codes simply end or skip the search, and
  // the function answers false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() == wanted) {
      return true;
    }
  }
  return false;
}

std::vector<float> ramp(std::size_t count) {
  std::vector<float> values(count);
  // Values start at 1, so the sample at offset i is i + 1 and copied ranges can be read at a
  // glance.
  std::iota(values.begin(), values.end(), 1.0f);
  return values;
}

// Every source follows one copy rule; each case runs against both implementations.
void expectCopyRule(const AudioSampleSource& source) {
  ASSERT_EQ(20, source.sampleCount());
  struct Case {
    std::int64_t offset;
    std::int64_t count;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {-5, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {0, 3, {1, 2, 3}},
      {17, 10, {18, 19, 20}},
      {19, 1, {20}},
      {20, 5, {}},
      {25, 5, {}},
      {3, 0, {}},
      {3, -2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
    // One slot beyond the count holds the −1 sentinel, which catches a write past the copied
    // range.
    std::vector<float> destination(static_cast<std::size_t>(std::max<std::int64_t>(c.count, 0)) + 1,
                                   -1.0f);
    const std::int64_t copied = source.copySamples(destination.data(), c.offset, c.count);
    ASSERT_EQ(static_cast<std::int64_t>(c.expected.size()), copied);
    EXPECT_EQ(c.expected, std::vector<float>(destination.begin(), destination.begin() + copied));
    EXPECT_EQ(-1.0f, destination[static_cast<std::size_t>(copied)]) << "wrote past the copy";
  }
}

class DiskBackedSourceTest : public ::testing::Test {
 protected:
  testing::ScratchFolder folder;
};

TEST_F(DiskBackedSourceTest, BothSourcesFollowTheCopyRule) {
  expectCopyRule(ArrayAudioSampleSource(ramp(20)));
  testing::writeRawFloats(folder / "ramp.raw", ramp(20));
  expectCopyRule(DiskBackedAudioSampleSource(folder / "ramp.raw"));
}

TEST_F(DiskBackedSourceTest, EmptySourcesCopyNothing) {
  std::ofstream(folder / "empty.raw").close();
  const ArrayAudioSampleSource array({});
  const DiskBackedAudioSampleSource disk(folder / "empty.raw");
  float destination = -1.0f;
  for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&array),
                                          static_cast<const AudioSampleSource*>(&disk)}) {
    EXPECT_EQ(0, source->sampleCount());
    EXPECT_EQ(0, source->copySamples(&destination, 0, 1));
    EXPECT_EQ(-1.0f, destination);
  }
}

TEST_F(DiskBackedSourceTest, SampleCountOfAPartialTrailingSampleRoundsDown) {
  testing::writeRawFloats(folder / "odd.raw", ramp(5));
  // Three extra bytes after five floats make 23 bytes. The sample count rounds down to 5, and the
  // partial sample is never copied.
  std::ofstream(folder / "odd.raw", std::ios::binary | std::ios::app).write("\x01\x02\x03", 3);
  const DiskBackedAudioSampleSource source(folder / "odd.raw");
  EXPECT_EQ(23u, source.byteCount());
  EXPECT_EQ(5, source.sampleCount());
  std::vector<float> destination(8, -1.0f);
  EXPECT_EQ(5, source.copySamples(destination.data(), 0, 8));
  EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, -1, -1, -1}), destination);
}

TEST_F(DiskBackedSourceTest, CleanupDeletesTheFileAndTheSourceStaysReadable) {
  testing::writeRawFloats(folder / "a.raw", ramp(4));
  testing::writeRawFloats(folder / "b.raw", ramp(4));
  {
    DiskBackedAudioSampleSource source(folder / "a.raw");
    // cleanup() removes the name but keeps the data readable, and a second call must be harmless.
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(folder / "a.raw"));
    source.cleanup();
    float value = 0;
    EXPECT_EQ(1, source.copySamples(&value, 3, 1));
    EXPECT_EQ(4.0f, value);
    // This source never calls cleanup(); the check after the block shows its destructor removed
    // the file.
    DiskBackedAudioSampleSource forgotten(folder / "b.raw");
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "b.raw")) << "an owner that forgot cleanup()";
}

class AudioSourceFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveFfmpeg()) {
      GTEST_SKIP() << "ffmpeg is not installed; it makes the encoded test files";
    }
  }
  testing::ScratchFolder inputs;
  testing::ScratchFolder temporary;
};

TEST_F(AudioSourceFactoryTest, StereoFileStreamsItsFirstChannelIntoAnUnlinkedTemporaryFile) {
  testing::encodeExpression(inputs / "stereo.flac", "0.5*sin(2*PI*440*t)|0.2*sin(2*PI*1000*t)",
                            44100, 5.0, {"-c:a", "flac"});
  auto [source, seconds] =
      AudioSourceFactory(temporary.path()).makeDiskBackedSource(inputs / "stereo.flac", 16000);
  ASSERT_NE(nullptr, source);
  EXPECT_GE(seconds, 0.0);
  // Five seconds resampled to 16 kHz is 80000 samples, within 2 samples of resampler rounding.
  EXPECT_NEAR(static_cast<double>(source->sampleCount()), 80000.0, 2.0);

  // The file lives only as the source's descriptor: nothing is left in the folder to outlive it.
  EXPECT_EQ(temporary.path(), source->fileURL().parent_path());
  EXPECT_TRUE(isStreamingFileName(source->fileURL().filename())) << source->fileURL();
  EXPECT_TRUE(temporary.entries().empty());
  EXPECT_TRUE(openAsDeleted(source->fileURL()));

  // The streamed result matches the in-memory decode of the same file.
  const auto inMemory = AudioConverter().resampleAudioFile(inputs / "stereo.flac");
  std::vector<float> streamed(static_cast<std::size_t>(source->sampleCount()));
  source->copySamples(streamed.data(), 0, source->sampleCount());
  ASSERT_NEAR(static_cast<double>(inMemory.size()), static_cast<double>(streamed.size()), 2.0);
  // Only interior samples are compared, skipping 100 at each end. Between them, the streamed and
  // in-memory decodes agree to within 1e-3.
  for (std::size_t i = 100; i + 100 < std::min(inMemory.size(), streamed.size()); ++i) {
    ASSERT_NEAR(inMemory[i], streamed[i], 1e-3) << "sample " << i;
  }

  source->cleanup();
  EXPECT_TRUE(temporary.entries().empty());
}

TEST_F(AudioSourceFactoryTest, TemporaryFilesGoToTheTemporaryFolderOfTheEnvironment) {
  testing::encodeExpression(inputs / "tone.wav", "0.5*sin(2*PI*440*t)", 16000, 0.5, {});
  const char* previous = std::getenv("TMPDIR");
  // Saves TMPDIR so it can be restored right after the factory call, even when it was unset
  // before.
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  auto result = AudioSourceFactory().makeDiskBackedSource(inputs / "tone.wav", 16000);
  previous ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(temporary.path(), result.source->fileURL().parent_path());
  EXPECT_TRUE(openAsDeleted(result.source->fileURL()));
  // Half a second at 16 kHz is 8000 samples.
  EXPECT_EQ(8000, result.source->sampleCount());
}

TEST_F(AudioSourceFactoryTest, AKilledProcessLeavesNoTemporaryFile) {
  testing::encodeExpression(inputs / "tone.flac", "0.5*sin(2*PI*440*t)", 44100, 3.0,
                            {"-c:a", "flac"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child kills itself with SIGKILL only when decoding produced samples, so no destructor or
  // cleanup runs. SIGTERM marks a failed decode, and _exit(3) marks a signal that did not end the
  // process.
  if (child == 0) {
    auto result =
        AudioSourceFactory(temporary.path()).makeDiskBackedSource(inputs / "tone.flac", 16000);
    ::raise(result.source->sampleCount() > 0 ? SIGKILL : SIGTERM);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status)) << "the child could not decode the file";
  // The file was unlinked as soon as it was created, so a hard kill still leaves the folder empty.
  EXPECT_TRUE(temporary.entries().empty());
}

TEST_F(AudioSourceFactoryTest, ImplausibleSampleRatesAreRefused) {
  // 16 KB of samples claiming 1 Hz would become a 1 GB temporary file at 16 kHz.
  testing::writeWav(inputs / "one-hertz.wav", 1, 1, std::vector<std::int16_t>(8000, 1000));
  try {
    AudioSourceFactory(temporary.path()).makeDiskBackedSource(inputs / "one-hertz.wav", 16000);
    ADD_FAILURE() << "no error";
  } catch (const AudioSourceError& error) {
    EXPECT_NE(std::string(error.what()).find("unsupported sample rate of 1 Hz"), std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(temporary.entries().empty());
}

TEST_F(AudioSourceFactoryTest, TargetRateInputIsWrittenWithoutResampling) {
  std::vector<float> original(40000);
  for (std::size_t i = 0; i < original.size(); ++i) {
    // A deterministic pattern of values in [−1, 1). Exact equality after the round trip shows the
    // samples were copied, not resampled.
    original[i] = static_cast<float>((i * 7919) % 2000) / 1000.0f - 1.0f;
  }
  testing::writeRawFloats(inputs / "in.raw", original);
  testing::runFfmpeg({"-f", "f32le", "-ar", "16000", "-ac", "1", "-i", (inputs / "in.raw").string(),
                      "-c:a", "pcm_f32le", (inputs / "mono.wav").string()});
  auto result =
      AudioSourceFactory(temporary.path()).makeDiskBackedSource(inputs / "mono.wav", 16000);
  std::vector<float> copied(original.size());
  ASSERT_EQ(40000, result.source->copySamples(copied.data(), 0, 40000));
  EXPECT_EQ(original, copied);
}

TEST_F(AudioSourceFactoryTest, FailuresAreProcessingErrorsAndLeaveNoTemporaryFile) {
  testing::encodeExpression(inputs / "good.wav", "0.5*sin(2*PI*440*t)", 44100, 1.0, {});
  std::ofstream(inputs / "text.wav") << "not audio at all\n";
  struct Case {
    std::filesystem::path input;
    std::filesystem::path temporaryDirectory;
    std::string prefix;
  };
  // A missing file, a file that is not audio, and a temporary folder that does not exist. Each
  // must surface as processingFailed with its own message prefix.
  const Case cases[] = {
      {inputs / "missing.wav", temporary.path(),
       "Processing failed: Streaming audio source creation failed: Cannot open audio file "},
      {inputs / "text.wav", temporary.path(),
       "Processing failed: Streaming audio source creation failed: "},
      {inputs / "good.wav", temporary / "no-such-folder",
       "Processing failed: Failed to create temporary audio buffer at " +
           (temporary / "no-such-folder" / "voxtrelaudio-streaming-").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    try {
      AudioSourceFactory(c.temporaryDirectory).makeDiskBackedSource(c.input, 16000);
      ADD_FAILURE() << "no error";
    } catch (const AudioSourceError& error) {
      EXPECT_EQ(AudioSourceErrorCase::processingFailed, error.code());
      EXPECT_EQ(c.prefix, std::string(error.what()).substr(0, c.prefix.size())) << error.what();
    }
    // No failure may leave a temporary file behind.
    EXPECT_TRUE(temporary.entries().empty());
  }
}

// Every sample of `source`.
std::vector<float> allOf(const AudioSampleSource& source) {
  std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
  source.copySamples(samples.data(), 0, source.sampleCount());
  return samples;
}

TEST_F(AudioSourceFactoryTest, ASampleSourceFallsBackToMemoryWhenTheTemporaryFolderRefuses) {
  // 5 s at 44.1 kHz: 80000 samples, 320 KB at 16 kHz.
  testing::encodeExpression(inputs / "tone.flac", "0.5*sin(2*PI*440*t)", 44100, 5.0,
                            {"-c:a", "flac"});
  // The disk-backed decode serves as the expected samples for both fallbacks.
  const auto expected = allOf(*AudioSourceFactory(temporary.path())
                                   .makeDiskBackedSource(inputs / "tone.flac", 16000)
                                   .source);

  // No folder to create the file in: the whole recording is held in memory.
  const auto unwritable = AudioSourceFactory(temporary / "no-such-folder")
                              .makeSampleSource(inputs / "tone.flac", 16000)
                              .source;
  EXPECT_EQ(expected, allOf(*unwritable));

  // A disk that fills after 64 KB: what the file holds moves to memory and decoding goes on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto full =
        AudioSourceFactory(temporary.path()).makeSampleSource(inputs / "tone.flac", 16000).source;
    const bool inMemory = dynamic_cast<const ArrayAudioSampleSource*>(full.get()) != nullptr;
    ::_exit(inMemory && allOf(*full) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(temporary.entries().empty());
}

TEST_F(AudioSourceFactoryTest, APipeIsReadOnce) {
  testing::encodeExpression(inputs / "tone.wav", "0.5*sin(2*PI*440*t)", 48000, 2.0, {});
  std::ifstream in(inputs / "tone.wav", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const auto fifo = inputs / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
  // thread while the factory reads.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
  const auto result = AudioSourceFactory(temporary.path()).makeSampleSource(fifo, 16000);
  writer.join();
  // Two seconds at 16 kHz is 32000 samples. Getting that count shows the pipe's single pass was
  // enough.
  EXPECT_NEAR(static_cast<double>(result.source->sampleCount()), 32000.0, 2.0);
}

TEST_F(AudioSourceFactoryTest, TruncatedInputKeepsWhatWasDecoded) {
  testing::encodeExpression(inputs / "good.wav", "0.5*sin(2*PI*440*t)", 48000, 2.0, {});
  std::ifstream in(inputs / "good.wav", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::ofstream(inputs / "half.wav", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  auto result =
      AudioSourceFactory(temporary.path()).makeDiskBackedSource(inputs / "half.wav", 16000);
  // Half of a two-second file decodes to about one second, about 16000 samples. The tolerance of
  // 50 allows for the header bytes and the cut.
  EXPECT_NEAR(static_cast<double>(result.source->sampleCount()), 16000.0, 50.0);
}

}  // namespace
}  // namespace voxtrel
