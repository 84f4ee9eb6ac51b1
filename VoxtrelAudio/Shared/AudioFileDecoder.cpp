/*
 * Decodes the first audio stream of a local file with FFmpeg and hands out its first channel as
 * float samples at the decoder's declared rate. `open` picks the stream and the decoder.
 * `readFirstChannel` drains the `pending` queue, which `decodeMore` refills by reading packets,
 * feeding the decoder and passing each frame to `convertFrame`. The resampler is rebuilt whenever
 * a frame's format, rate or layout changes, and `drainConverter` flushes what it still holds
 * before each rebuild and at the end of the stream. The log callback is installed once per
 * process, before the first open.
 */
#include "VoxtrelAudio/Shared/AudioFileDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <vector>

#include "VoxtrelAudio/Shared/AudioErrors.h"
#include "VoxtrelAudio/Shared/Logger.h"

namespace voxtrel {

namespace {

std::string ffmpegMessage(int code) {
  // Zero-filled so the returned text always ends inside the buffer.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg's own diagnostics go to the system log instead of the program's standard error,
// which carries only the program's diagnostic lines.
void forwardFfmpegLog(void* context, int level, const char* format, va_list arguments) {
  // Lets through only warnings, errors and fatal messages; FFmpeg levels grow more verbose as the
  // number rises.
  if (level > AV_LOG_WARNING) {
    return;
  }
  static const Logger logger("FFmpeg");
  char line[1024];
  // Starting at 1 makes FFmpeg prepend its context prefix to the line. Text beyond the buffer is
  // cut off.
  int prefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
  std::string message(line);
  // FFmpeg's lines carry their own trailing newline, which is removed before logging.
  while (!message.empty() && message.back() == '\n') {
    message.pop_back();
  }
  // Sent at debug level, even for FFmpeg's errors.
  logger.debug(message);
}

bool plausibleRate(int rate) {
  return rate >= AudioFileDecoder::kMinSampleRate && rate <= AudioFileDecoder::kMaxSampleRate;
}

void routeFfmpegLogOnce() {
  static std::once_flag routed;
  // `call_once` installs the callback a single time, even when decoders are built on several
  // threads at once.
  std::call_once(routed, [] { av_log_set_callback(forwardFfmpegLog); });
}

}  // namespace

// Owns every FFmpeg object of one decoder. When `open` throws, the constructor's already-built
// `impl_` is still destroyed, so the destructor must cope with any subset of these members being
// null.
struct AudioFileDecoder::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* swr = nullptr;
  int streamIndex = -1;
  int rate = 0;

  // Converter input parameters of the frames seen so far.
  AVChannelLayout swrLayout{};
  // -1, together with a null `swr`, forces the converter to be built on the first frame.
  int swrFormat = -1;
  int swrRate = 0;

  std::vector<float> pending;  // converted frames not yet delivered
  // The next undelivered sample in `pending`; the queue is empty when this equals
  // `pending.size()`.
  std::size_t pendingOffset = 0;
  // Set once the null flush packet is sent; after that, EAGAIN from the decoder also means the
  // stream has ended.
  bool flushedDecoder = false;
  bool finished = false;
  std::int64_t framesProduced = 0;
  // Keeps the last INVALIDDATA status, so a stream that yields no sample at all is reported as an
  // error rather than as empty audio.
  int lastDecodeError = 0;

  ~Impl() {
    swr_free(&swr);
    av_channel_layout_uninit(&swrLayout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  void open(const std::filesystem::path& path);
  void convertFrame();
  void drainConverter();
  bool decodeMore();
};

void AudioFileDecoder::Impl::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  // Read the named file itself: no other protocol, and no URL syntax taken from the path.
  const std::string url = "file:" + std::filesystem::absolute(path).string();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int status = avformat_open_input(&format, url.c_str(), nullptr, &options);
  // `avformat_open_input` leaves any entries it did not use in the dictionary, so it is freed on
  // success and on failure alike.
  av_dict_free(&options);
  if (status < 0) {
    throw AudioFileError("Cannot open audio file " + name + ": " + ffmpegMessage(status));
  }
  // Probes packets to fill in parameters, such as the rate and the channel layout, that some
  // containers leave out of their headers.
  status = avformat_find_stream_info(format, nullptr);
  if (status < 0) {
    throw AudioFileError("Cannot read stream information of " + name + ": " +
                         ffmpegMessage(status));
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    // Only the first audio stream is kept. Every other stream, later audio streams included, is
    // marked so that the demuxer drops its packets.
    if (streamIndex < 0 && format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      streamIndex = static_cast<int>(i);
    } else {
      format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (streamIndex < 0) {
    throw AudioFileError("No audio stream in " + name);
  }
  const AVStream* stream = format->streams[streamIndex];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) {
    throw AudioFileError("No decoder for the audio of " + name);
  }
  codec = avcodec_alloc_context3(decoder);
  packet = av_packet_alloc();
  frame = av_frame_alloc();
  if (codec == nullptr || packet == nullptr || frame == nullptr) {
    throw AudioFileError("Out of memory opening " + name);
  }
  status = avcodec_parameters_to_context(codec, stream->codecpar);
  if (status >= 0) {
    // Set before the decoder is opened, so decoded timestamps use the stream's units.
    codec->pkt_timebase = stream->time_base;
    status = avcodec_open2(codec, decoder, nullptr);
  }
  if (status < 0) {
    throw AudioFileError("Cannot open the audio decoder for " + name + ": " +
                         ffmpegMessage(status));
  }
  // This rate becomes the output rate for the whole file; frames that report another rate are
  // resampled to it.
  rate = codec->sample_rate;
  if (rate <= 0 || codec->ch_layout.nb_channels <= 0) {
    throw AudioFileError("Audio stream of " + name + " has no sample rate or channels");
  }
  if (!plausibleRate(rate)) {
    throw AudioFileError("Audio stream of " + name + " has an unsupported sample rate of " +
                         std::to_string(rate) + " Hz");
  }
}

// Converts the decoded frame's first channel to float at the stream's rate and queues it.
void AudioFileDecoder::Impl::convertFrame() {
  // Rebuilding only on a change keeps the resampler's history from one frame to the next.
  if (swr == nullptr || swrFormat != frame->format || swrRate != frame->sample_rate ||
      av_channel_layout_compare(&swrLayout, &frame->ch_layout) != 0) {
    // A frame's own rate can differ from the one `open` checked, so it is checked again here.
    if (!plausibleRate(frame->sample_rate)) {
      throw AudioFileError("Cannot convert the decoded audio: unsupported sample rate of " +
                           std::to_string(frame->sample_rate) + " Hz");
    }
    // Samples the old converter still buffers are queued before it is freed, so a change of format
    // mid-stream loses none of them.
    drainConverter();
    swr_free(&swr);
    const int inputChannels = frame->ch_layout.nb_channels;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int status = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, rate, &frame->ch_layout,
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                                     0, nullptr);
    // The first input channel passes unchanged; the others are left out, never mixed in.
    std::vector<double> matrix(static_cast<std::size_t>(inputChannels), 0.0);
    matrix[0] = 1.0;
    if (status >= 0) {
      status = swr_set_matrix(swr, matrix.data(), inputChannels);
    }
    if (status >= 0) {
      status = swr_init(swr);
    }
    if (status < 0) {
      throw AudioFileError("Cannot convert the decoded audio: " + ffmpegMessage(status));
    }
    // The old layout is released first, because the copy overwrites its destination without
    // freeing it.
    av_channel_layout_uninit(&swrLayout);
    av_channel_layout_copy(&swrLayout, &frame->ch_layout);
    swrFormat = frame->format;
    swrRate = frame->sample_rate;
  }
  // An upper bound on output for this input plus anything buffered; `pending` grows by it and is
  // trimmed to the real count afterwards.
  const int capacity = swr_get_out_samples(swr, frame->nb_samples);
  const std::size_t start = pending.size();
  pending.resize(start + static_cast<std::size_t>(std::max(capacity, 0)));
  // The converter writes packed float bytes straight into the tail of `pending`.
  auto* out = reinterpret_cast<std::uint8_t*>(pending.data() + start);
  const int produced =
      swr_convert(swr, &out, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                  frame->nb_samples);
  if (produced < 0) {
    throw AudioFileError("Cannot convert the decoded audio: " + ffmpegMessage(produced));
  }
  pending.resize(start + static_cast<std::size_t>(produced));
  // Counts every delivered sample; zero at the end of the stream means nothing decoded.
  framesProduced += produced;
}

// Samples the converter still holds (only when it changes the rate).
void AudioFileDecoder::Impl::drainConverter() {
  if (swr == nullptr) {
    return;
  }
  // With no input this asks how much the converter still holds; it is 0 when the rate is
  // unchanged, and then nothing is done.
  const int capacity = swr_get_out_samples(swr, 0);
  if (capacity <= 0) {
    return;
  }
  const std::size_t start = pending.size();
  pending.resize(start + static_cast<std::size_t>(capacity));
  auto* out = reinterpret_cast<std::uint8_t*>(pending.data() + start);
  const int produced = swr_convert(swr, &out, capacity, nullptr, 0);
  // A negative result counts as nothing produced instead of being thrown.
  pending.resize(start + static_cast<std::size_t>(std::max(produced, 0)));
  framesProduced += std::max(produced, 0);
}

// Decodes until at least one frame is queued or the stream ends; false at the end.
bool AudioFileDecoder::Impl::decodeMore() {
  // Takes frames from the decoder until it asks for input (EAGAIN), then reads and sends one
  // packet, and repeats.
  while (!finished) {
    int status = avcodec_receive_frame(codec, frame);
    if (status == 0) {
      convertFrame();
      av_frame_unref(frame);
      return true;
    }
    // A frame that fails to decode is skipped; the error is kept in case nothing decodes at all.
    if (status == AVERROR_INVALIDDATA) {
      lastDecodeError = status;
      continue;
    }
    if (status == AVERROR_EOF || (status == AVERROR(EAGAIN) && flushedDecoder)) {
      finished = true;
      drainConverter();
      // For example, when every packet is damaged, `framesProduced` stays 0 and this throws; one
      // good frame anywhere prevents it.
      if (framesProduced == 0 && lastDecodeError != 0) {
        throw AudioFileError("Cannot decode audio: " + ffmpegMessage(lastDecodeError));
      }
      // Samples from the final drain are still delivered; after that, `finished` makes each later
      // call return false.
      return !pending.empty();
    }
    if (status != AVERROR(EAGAIN)) {
      throw AudioFileError("Cannot decode audio: " + ffmpegMessage(status));
    }
    status = av_read_frame(format, packet);
    if (status == AVERROR_EOF) {
      // The null packet puts the decoder into draining mode, so it releases the frames it still
      // buffers.
      avcodec_send_packet(codec, nullptr);
      flushedDecoder = true;
      continue;
    }
    if (status < 0) {
      throw AudioFileError("Cannot read audio: " + ffmpegMessage(status));
    }
    if (packet->stream_index == streamIndex) {
      status = avcodec_send_packet(codec, packet);
      // A damaged packet is skipped, as players do; the rest of the stream still decodes.
      if (status == AVERROR_INVALIDDATA) {
        lastDecodeError = status;
      } else if (status < 0 && status != AVERROR(EAGAIN)) {
        av_packet_unref(packet);
        throw AudioFileError("Cannot decode audio: " + ffmpegMessage(status));
      }
    }
    // The packet is reused for each read, so it is unreferenced on every path that reaches the
    // next read.
    av_packet_unref(packet);
  }
  return false;
}

AudioFileDecoder::AudioFileDecoder(const std::filesystem::path& path)
    : impl_(std::make_unique<Impl>()) {
  routeFfmpegLogOnce();
  impl_->open(path);
}

AudioFileDecoder::~AudioFileDecoder() = default;

double AudioFileDecoder::sampleRate() const {
  // The decoder's declared rate, which every delivered sample has after conversion, even when
  // single frames arrived at another rate.
  return impl_->rate;
}

int AudioFileDecoder::channelCount() const {
  // Channels of the source stream, not the single channel that is delivered.
  return impl_->codec->ch_layout.nb_channels;
}

std::int64_t AudioFileDecoder::estimatedFrameCount() const {
  // The stream's own duration, in its time base, is preferred; otherwise the container's, in
  // AV_TIME_BASE units. For example, 441000 ticks at 1/44100 is 10 s, or 441000 frames at 44100
  // Hz.
  const AVStream* stream = impl_->format->streams[impl_->streamIndex];
  double seconds = 0;
  if (stream->duration > 0) {
    seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (impl_->format->duration > 0) {
    seconds = static_cast<double>(impl_->format->duration) / AV_TIME_BASE;
  }
  return static_cast<std::int64_t>(seconds * impl_->rate);
}

std::string AudioFileDecoder::formatDescription() const {
  const char* sampleFormat = av_get_sample_fmt_name(impl_->codec->sample_fmt);
  return std::string(impl_->codec->codec->name) + ", " + std::to_string(impl_->rate) + " Hz, " +
         std::to_string(channelCount()) + " ch, " + (sampleFormat ? sampleFormat : "unknown");
}

std::size_t AudioFileDecoder::readFirstChannel(float* destination, std::size_t maxFrames) {
  std::size_t delivered = 0;
  while (delivered < maxFrames) {
    // `pending` is cleared only once it is fully delivered, so it holds at most the output of one
    // decode step.
    if (impl_->pendingOffset == impl_->pending.size()) {
      impl_->pending.clear();
      impl_->pendingOffset = 0;
      if (!impl_->decodeMore()) {
        break;
      }
    }
    // For example, with 4096 frames asked for and 1024 queued, 1024 are copied and the loop
    // decodes more.
    const std::size_t n =
        std::min(maxFrames - delivered, impl_->pending.size() - impl_->pendingOffset);
    std::copy_n(impl_->pending.data() + impl_->pendingOffset, n, destination + delivered);
    impl_->pendingOffset += n;
    delivered += n;
  }
  return delivered;
}

}  // namespace voxtrel
