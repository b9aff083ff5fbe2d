// Sound files of the audio engine client (see audio_engine_wav.h).

#include "audio_engine_wav.h"

#include <windows.h>

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace engine {
namespace {

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

// The libsndfile handle of a file opened by Windows path; both closed at the end.
class SoundFile {
public:
    // Opening with _wfopen lets a Windows path with non-ASCII characters work. libsndfile then
    // gets only the descriptor, and the last argument 0 stops it from closing that descriptor. On
    // any failure *error is set and get() stays null, so callers test get() rather than the error
    // text.
    SoundFile(const std::u16string& path, bool write, SF_INFO* info, std::string* error) {
        file_ = _wfopen(path.c_str(), write ? u"w+b" : u"rb");
        if (file_ == nullptr) {
            *error = Utf8(path) + ": cannot open (" + std::strerror(errno) + ")";
            return;
        }
        // A written file is opened SFM_RDWR, which matches the "w+b" stream being both readable
        // and writable.
        sound_ = sf_open_fd(fileno(file_), write ? SFM_RDWR : SFM_READ, info, 0);
        if (sound_ == nullptr) *error = Utf8(path) + ": " + sf_strerror(nullptr);
    }
    // The SNDFILE is closed before the stream whose descriptor it uses.
    ~SoundFile() {
        if (sound_ != nullptr) sf_close(sound_);
        if (file_ != nullptr) std::fclose(file_);
    }
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    SNDFILE* get() const { return sound_; }

private:
    std::FILE* file_ = nullptr;
    SNDFILE* sound_ = nullptr;
};

}  // namespace

// WAV and WAVEX containers of integer PCM are accepted. sf_readf_int scales every sample to the
// full 32-bit range, so samples come back left-justified whatever the bit depth, as MakeTone
// produces them.
bool ReadWav(const std::u16string& path, WavData* wav, std::string* error) {
    SF_INFO info{};
    SoundFile file(path, false, &info, error);
    if (file.get() == nullptr) return false;
    const std::string name = Utf8(path);
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV && (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAVEX) {
        *error = name + ": not a WAV file";
        return false;
    }
    std::uint32_t bits = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: bits = 16; break;
    case SF_FORMAT_PCM_24: bits = 24; break;
    case SF_FORMAT_PCM_32: bits = 32; break;
    default:
        *error = name + ": unsupported sample format (integer PCM of 16, 24 or 32 bits only)";
        return false;
    }
    if (info.channels < 1 || static_cast<std::uint32_t>(info.channels) > kMaxChannels) {
        *error = name + ": unsupported channel count " + std::to_string(info.channels);
        return false;
    }
    if (info.samplerate <= 0) {
        *error = name + ": no sample rate";
        return false;
    }
    wav->format = {static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint32_t>(info.channels), bits};
    // Samples are interleaved, so the count is frames times channels. A 2-channel file of 100
    // frames holds 200 ints.
    wav->samples.assign(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels), 0);
    const sf_count_t got = sf_readf_int(file.get(), wav->samples.data(), info.frames);
    // On a short read, wav->format and the partly filled samples are left in *wav.
    if (got != info.frames) {
        *error = name + ": truncated (" + std::to_string(got) + " of " + std::to_string(info.frames) + " frames)";
        return false;
    }
    return true;
}

// The format is checked before SoundFile opens the path, so an unwritable format never creates or
// truncates the file. The container is plain WAV, and sf_writef_int expects left-justified 32-bit
// samples, which it scales down to the chosen bits.
bool WriteWav(const std::u16string& path, const WavData& wav, std::string* error) {
    const std::string name = Utf8(path);
    int sub = 0;
    switch (wav.format.bits) {
    case 16: sub = SF_FORMAT_PCM_16; break;
    case 24: sub = SF_FORMAT_PCM_24; break;
    case 32: sub = SF_FORMAT_PCM_32; break;
    default:
        *error = name + ": cannot write " + std::to_string(wav.format.bits) + "-bit samples";
        return false;
    }
    if (wav.format.channels < 1 || wav.format.channels > kMaxChannels || wav.format.rate == 0) {
        *error = name + ": no channels or no sample rate to write";
        return false;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(wav.format.rate);
    info.channels = static_cast<int>(wav.format.channels);
    info.format = SF_FORMAT_WAV | sub;
    SoundFile file(path, true, &info, error);
    if (file.get() == nullptr) return false;
    const auto frames = static_cast<sf_count_t>(wav.Frames());
    if (sf_writef_int(file.get(), wav.samples.data(), frames) != frames) {
        *error = name + ": write failed: " + sf_strerror(file.get());
        return false;
    }
    return true;
}

WavData MakeTone(const WavFormat& format, double frequency, std::uint64_t frames) {
    WavData wav;
    wav.format = format;
    wav.samples.resize(static_cast<std::size_t>(frames) * format.channels);
    // full is the largest positive sample, 2^(bits-1)-1. That is 32767 for 16 bits and 8388607 for
    // 24.
    const double full = std::ldexp(1.0, static_cast<int>(format.bits) - 1) - 1.0;
    const int shift = 32 - static_cast<int>(format.bits);
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (std::uint32_t c = 0; c < format.channels; ++c) {
            // Channel c plays frequency times (c+1), so each channel gets its own tone: 440 Hz on
            // the first channel, 880 Hz on the second.
            const double phase = 2.0 * std::numbers::pi * frequency * (c + 1) * static_cast<double>(f) / format.rate;
            // The peak is half of full scale. For 16 bits with sin of 1, lround(16383.5) gives
            // 16384, which is shifted by 16 to 0x40000000.
            const auto value = static_cast<std::int64_t>(std::lround(0.5 * full * std::sin(phase)));
            // Left-justified: the sample's bits at the top of the word.
            wav.samples[f * format.channels + c] =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) << shift);
        }
    }
    return wav;
}

}  // namespace engine
