// The audio engine client's sound files: WAV files read and written with
// libsndfile, opened by their Windows path through the C runtime of the
// Win32 stand-in, and the test tone it can generate.
//
// Samples travel as 32-bit words with the sample in the top bits (a 16-bit
// sample is word >> 16, a 24-bit one word >> 8), the way libsndfile hands
// out integer samples: a 24-bit file read and written back this way keeps
// every bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct WavFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;  // 16, 24 or 32 (integer PCM only)
};

struct WavData {
    WavFormat format;
    std::vector<std::int32_t> samples;  // interleaved, left-justified words
    std::uint64_t Frames() const { return format.channels ? samples.size() / format.channels : 0; }
};

// Reads a whole WAV file. On failure returns false with a message that names
// the file and the reason (missing, not a WAV file, not integer PCM of 16, 24
// or 32 bits, no channels or too many).
bool ReadWav(const std::u16string& path, WavData* wav, std::string* error);

// Writes interleaved left-justified words as a WAV file of format.bits bits.
bool WriteWav(const std::u16string& path, const WavData& wav, std::string* error);

// A test tone: channel c is a sine of frequency * (c + 1) Hz at half scale,
// starting at phase 0, quantised to `bits` bits (left-justified words).
WavData MakeTone(const WavFormat& format, double frequency, std::uint64_t frames);

// Most channels the client streams (a sound device has at most 64).
inline constexpr std::uint32_t kMaxChannels = 64;

}  // namespace engine
