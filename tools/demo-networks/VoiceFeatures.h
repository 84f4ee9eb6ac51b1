#pragma once
// The signal processing every demonstration network is made of, written as network operations.
//
// Speaker evidence comes from the pitch of voiced speech. From the power of a frame at a set of
// frequencies below 1 kHz, compressed (power^0.3) so that every harmonic counts and a strong
// formant does not pass for the pitch, the network forms the frame's autocorrelation at kLags
// lags between 2.5 ms (400 Hz) and 16.7 ms (60 Hz) as the cosine transform of that spectrum,
// normalised to 1 at lag 0 (rho). A softmax over the lags of rho, nudged towards shorter lags so
// that twice the period does not win over the period itself, gives the frame's pitch as a
// probability over the lags. The voicing is rho at that pitch with the analysis window's own
// fall-off at long lags undone, through a soft threshold. Speech activity comes from the frame's
// uncompressed power (its natural logarithm) measured against the audio's own noise floor and
// speech level, so that a quiet voice counts as much as a loud one.
//
// A pitch-bucket table turns the lag probabilities into slot evidence: the voicing times the
// probability that the pitch falls into each bucket. Slot probabilities are that evidence
// averaged over neighbouring frames, divided by its sum over the buckets (at least a share of
// voiced frames), times the speech gate. The assignment is stateless, so a voice keeps its slot in
// every chunk.

#include <string>
#include <vector>

#include "tools/demo-networks/NetworkBuilder.h"

namespace mervane::demo {

inline constexpr std::int64_t kLags = 48;
inline constexpr float kSampleRate = 16000.0f;

// The lag grid in samples, longest pitch period last.
std::vector<float> lagGrid();
// Pitch of a lag in Hz.
float lagPitch(float lag);

struct PitchEvidence {
  std::string lagProbabilities;  // lead + [kLags]
  std::string voicing;           // lead + [1], 0 to 1
  std::string logPower;          // lead + [1]
};

// `power`: lead + [frequencies.size()] non-negative powers at `frequencies` (Hz, below 1 kHz).
PitchEvidence pitchEvidence(NetworkBuilder& b, const std::string& power, const Shape& lead,
                            const std::vector<float>& frequencies);

// Pitch bounds (Hz, ascending) make bounds.size() - 1 buckets, lowest pitch first; a pitch
// outside them (the shortest lags mostly win on frames without a clear pitch) is in none.
// Returns lead + [buckets + 1]: voicing × bucket probability, then the voicing itself.
std::string slotEvidence(NetworkBuilder& b, const PitchEvidence& pitch, const Shape& lead,
                         const std::vector<float>& pitchBounds);

// How full the low end of a voice is: the share of the power at `frequencies` (Hz) that lies
// below kFullBelow Hz, through a soft threshold at kFullShare. Voices of the same pitch differ
// there: a chesty voice keeps much of its power at the fundamental and the first harmonics, a
// thin one has it in the formants above. Returns lead + [1], 0 to 1.
inline constexpr float kFullBelow = 300.0f;
inline constexpr float kFullShare = 0.2f;
std::string fullness(NetworkBuilder& b, const std::string& power, const Shape& lead,
                     const std::vector<float>& frequencies);

// Slot evidence lead + [buckets + 1] with the lowest bucket's evidence times `full` (lead + [1])
// put first: lead + [buckets + 2]. Averaged over frames, that column over the next is the share
// of the lowest bucket's frames that sound full.
std::string withFullLowest(NetworkBuilder& b, const std::string& evidence, const std::string& full,
                           const Shape& lead, std::int64_t buckets);

// From averaged evidence of withFullLowest: the lowest bucket goes to a first slot where most
// of its frames sound full, else to a second one before the other buckets; the voicing stays
// last. `votes` holds the first two columns of that evidence averaged over a longer span, which
// decides. Returns lead + [buckets + 2].
std::string splitLowestBucket(NetworkBuilder& b, const std::string& evidence,
                              const std::string& votes, const Shape& lead, std::int64_t buckets);

// Averages rank-3 [batch, frames, channels] values over `width` neighbouring frames (odd width;
// frames beyond the ends are left out of the average).
std::string smoothFrames(NetworkBuilder& b, const std::string& x, const Shape& shape,
                         std::int64_t width);

// From (smoothed) slot evidence lead + [buckets + 1] and a speech gate lead + [1]: lead +
// [buckets] probabilities, gate × evidence ÷ max(evidence summed over the buckets, voicedShare):
// below that share of voiced frames the probabilities drop.
inline constexpr float kVoicedShare = 0.05f;
std::string slotProbabilities(NetworkBuilder& b, const std::string& evidence,
                              const std::string& gate, const Shape& lead, std::int64_t buckets,
                              float voicedShare = kVoicedShare);

// A speech gate on an absolute level: 1 / (1 + exp(-2 (logPower - threshold))).
std::string speechGate(NetworkBuilder& b, const std::string& logPower, const Shape& lead,
                       float powerThreshold);

// A speech gate that follows the audio's own levels over the frames of [batch, frames, 1]: the
// noise floor is the quietest frame of the log power averaged over `smoothing` frames, the speech
// level the loudest; a frame is speech once it rises above the floor by kSpeechRise of that
// range, and by at least kMinSpeechRise (10 dB), or once it comes within kSpeechDepth (24 dB) of
// the loudest, so that the absolute level plays no part. Only the frames that `present`
// ([batch, frames, 1], 1 or 0) marks 1 count for the floor and the level.
inline constexpr float kSpeechRise = 0.3f;
inline constexpr float kMinSpeechRise = 2.3f;
inline constexpr float kSpeechDepth = 5.5f;
std::string levelGate(NetworkBuilder& b, const std::string& logPower, const Shape& shape,
                      std::int64_t smoothing, const std::string& present);
// Frames of `audioPowers` that hold any sound ([batch, frames, 1], 1 or 0): all but digital
// zeros (the padding after a recording's end), which are no noise floor; 16-bit dither is
// above kDigitalZero.
inline constexpr float kDigitalZero = -17.0f;
std::string audibleFrames(NetworkBuilder& b, const std::string& logPower, const Shape& shape);

// Raw 16 kHz audio [batch, 1, samples] → per-frame powers [batch, frames, lowFrequencies +
// kTimbreBands] from Hann-windowed 400-sample frames every `hop` samples: first the pitch grid
// (20 Hz to 1 kHz in 20 Hz steps), then kTimbreBands frequencies from 300 Hz to 6 kHz.
inline constexpr std::int64_t kTimbreBands = 16;
std::vector<float> audioPitchFrequencies();
std::string audioPowers(NetworkBuilder& b, const std::string& audio, std::int64_t batch,
                        std::int64_t hop, std::int64_t frames);

}  // namespace mervane::demo
