#pragma once
// PCM audio in 32-bit float samples: the format (rate in Hz, channels, layout) and a buffer of
// frames in that format. Plain values.

#include <cstddef>
#include <vector>

namespace voxtrel {

struct AudioFormat {
  double sampleRate = 16000.0;
  int channelCount = 1;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;
};

// `samples` holds frameCount × channelCount values: frame after frame when interleaved, else
// channel after channel (each channel's frames contiguous).
struct AudioBuffer {
  AudioFormat format;
  std::vector<float> samples;

  // Frames held; 0 when the layout is inconsistent (no channels).
  std::size_t frameCount() const {
    return format.channelCount > 0 ? samples.size() / static_cast<std::size_t>(format.channelCount)
                                   : 0;
  }
  // True when the samples fill whole frames of at least one channel.
  bool hasChannelData() const {
    return format.channelCount > 0 &&
           samples.size() % static_cast<std::size_t>(format.channelCount) == 0;
  }
  // Sample of `channel` at `frame`.
  float sample(std::size_t channel, std::size_t frame) const {
    return format.interleaved
               ? samples[frame * static_cast<std::size_t>(format.channelCount) + channel]
               : samples[channel * frameCount() + frame];
  }
};

}  // namespace voxtrel
