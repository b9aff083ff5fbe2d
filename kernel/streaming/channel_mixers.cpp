// Playback mixers and capture distributors: between the channel buffers and
// the clients of the channels.
//
// A channel's clients are the ASIO client channels started on its directory
// entry and the running kernel-streaming clients of the sound devices that
// bind it. The ASIO client channels of a channel depend on nothing but that
// channel, so their part runs channel by channel over the whole period, with
// one loop per converter kind instead of a converter call per sample. The
// kernel-streaming clients count the device channels of each frame down, so
// their part runs frame by frame over the channels, as the clients expect.
// Every sample sees the same sequence of operations either way: the silence
// word, then each ASIO client channel in list order, then each stream client
// in binding order, each addition clamped on its own.
#include <cstring>

#include "channel_directory.h"
#include "channel_group.h"
#include "client_channel.h"
#include "ks_stream_client.h"
#include "sample_convert.h"
#include "sound_device.h"

namespace {

inline void FeedVirtualMeter(AudioChannel* c, const u32* words, u32 count) {
    if (c->isVirtual == 0) return;  // stream channels are metered by their movers
    if (PeakMeter* meter = c->ActiveMeter()) meter->FeedBlock(words, count);
}

inline ClientChannel* FirstStarted(const AudioChannel* c) {
    return c->directoryEntry != nullptr ? c->directoryEntry->FirstStarted() : nullptr;
}

// Walks `words` words of a client channel's ring from its current pointer in
// runs up to the ring's end, calling run(ring words, offset in the period,
// count), and leaves the pointer after the last word, wrapped to the start
// at the end. A client channel without a ring takes part in nothing.
template <class Run>
void WalkRing(ClientChannel* cc, u32 words, Run&& run) {
    u32* const start = cc->ringStart;
    u32* const end = cc->ringEnd;
    if (start == nullptr || end <= start) return;
    u32* cur = cc->current;
    if (cur < start || cur >= end) cur = start;
    u32 done = 0;
    while (done < words) {
        const u32 left = words - done;
        const SIZE_T room = static_cast<SIZE_T>(end - cur);
        const u32 n = room < left ? static_cast<u32>(room) : left;
        run(cur, done, n);
        cur += n;
        done += n;
        if (cur == end) cur = start;
    }
    cc->current = cur;
}

bool HasRunningKsClients(const AudioChannel* c) {
    const DynamicArray<SoundDeviceBinding>& bindings = c->soundDeviceBindings;
    for (ULONG b = 0; b < bindings.Count(); ++b) {
        const SoundDevice* sd = bindings[b].soundDevice;
        if (sd != nullptr && !sd->runningClients.IsEmpty()) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Q31 and float sample kinds

struct Q31Kind {
    using Sample = i32;
    using KsReader = KsQ31Reader;
    using KsWriter = KsQ31Writer;
    static Sample FromWord(u32 w) { return static_cast<i32>(w); }
    static u32 ToWord(Sample s) { return static_cast<u32>(s); }
    static Sample Add(Sample a, Sample b) { return SaturatingAddQ31(a, b); }
    static SampleConverter ToBuffer(const ClientChannel* cc) { return cc->toQ31; }
    static SampleConverter FromBuffer(const ClientChannel* cc) { return cc->fromQ31; }
    // The converters the loops apply inline instead of calling them: the
    // identity, and the conversion from and to the other sample kind.
    static SampleConverter Identity() { return ConvertUnchanged; }
    static SampleConverter ConvertingIn() { return ConvertFloatToQ31; }
    static SampleConverter ConvertingOut() { return ConvertQ31ToFloat; }
    static Sample FromOtherKind(u32 floatBits) { return Q31FromFloat(FloatFromBits(floatBits)); }
    static u32 ToOtherKind(Sample s) { return BitsFromFloat(FloatFromQ31(s)); }
    static KsReader Reader(const KsStreamClient* k) { return k->q31Read; }
    static KsWriter Writer(const KsStreamClient* k) { return k->q31Write; }
};

struct FloatKind {
    using Sample = float;
    using KsReader = KsFloatReader;
    using KsWriter = KsFloatWriter;
    static Sample FromWord(u32 w) { return FloatFromBits(w); }
    static u32 ToWord(Sample s) { return BitsFromFloat(s); }
    static Sample Add(Sample a, Sample b) { return ClampedAddFloat(a, b); }
    static SampleConverter ToBuffer(const ClientChannel* cc) { return cc->toFloat; }
    static SampleConverter FromBuffer(const ClientChannel* cc) { return cc->fromFloat; }
    static SampleConverter Identity() { return ConvertUnchanged; }
    static SampleConverter ConvertingIn() { return ConvertQ31ToFloat; }
    static SampleConverter ConvertingOut() { return ConvertFloatToQ31; }
    static Sample FromOtherKind(u32 q31) { return FloatFromQ31(static_cast<i32>(q31)); }
    static u32 ToOtherKind(Sample s) { return static_cast<u32>(Q31FromFloat(s)); }
    static KsReader Reader(const KsStreamClient* k) { return k->floatRead; }
    static KsWriter Writer(const KsStreamClient* k) { return k->floatWrite; }
};

// acc[i] = acc[i] + converted ring word, for one run of the ring.
template <class Kind>
void AddRun(SampleConverter convert, const u32* ring, u32* acc, u32 n) {
    if (convert == Kind::Identity()) {
        for (u32 i = 0; i < n; ++i) acc[i] = Kind::ToWord(Kind::Add(Kind::FromWord(acc[i]), Kind::FromWord(ring[i])));
    } else if (convert == Kind::ConvertingIn()) {
        for (u32 i = 0; i < n; ++i) acc[i] = Kind::ToWord(Kind::Add(Kind::FromWord(acc[i]), Kind::FromOtherKind(ring[i])));
    } else {
        for (u32 i = 0; i < n; ++i) {
            acc[i] = Kind::ToWord(Kind::Add(Kind::FromWord(acc[i]), Kind::FromWord(convert(ring[i]))));
        }
    }
}

// ring[i] = converted channel word, for one run of the ring.
template <class Kind>
void StoreRun(SampleConverter convert, const u32* words, u32* ring, u32 n) {
    if (convert == Kind::Identity()) {
        std::memcpy(ring, words, static_cast<SIZE_T>(n) * sizeof(u32));
    } else if (convert == Kind::ConvertingOut()) {
        for (u32 i = 0; i < n; ++i) ring[i] = Kind::ToOtherKind(Kind::FromWord(words[i]));
    } else {
        for (u32 i = 0; i < n; ++i) ring[i] = convert(words[i]);
    }
}

template <class Kind>
void MixPlayback(ChannelGroup* g, u32 frames) {
    u64 at;
    frames = g->ClaimWrite(frames, at);
    if (frames == 0) return;
    const u32 silence = g->layout.silenceWord;
    bool ksSources = false;
    for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
        u32* acc = c->bufferA.start + at;
        for (u32 i = 0; i < frames; ++i) acc[i] = silence;
        for (ClientChannel* cc = FirstStarted(c); cc != nullptr; cc = c->directoryEntry->NextStarted(cc)) {
            const SampleConverter convert = Kind::ToBuffer(cc);
            WalkRing(cc, frames, [&](const u32* ring, u32 offset, u32 n) { AddRun<Kind>(convert, ring, acc + offset, n); });
        }
        if (!ksSources && HasRunningKsClients(c)) ksSources = true;
    }
    if (ksSources) {
        for (u32 i = 0; i < frames; ++i) {
            for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
                const DynamicArray<SoundDeviceBinding>& bindings = c->soundDeviceBindings;
                if (bindings.Count() == 0) continue;
                u32* word = c->bufferA.start + at + i;
                typename Kind::Sample sum = Kind::FromWord(*word);
                for (ULONG b = 0; b < bindings.Count(); ++b) {
                    SoundDevice* sd = bindings[b].soundDevice;
                    if (sd == nullptr) continue;
                    for (KsStreamClient* k = sd->FirstRunning(); k != nullptr; k = sd->NextRunning(k)) {
                        sum = Kind::Add(sum, k->ReadSample(bindings[b].channelIndex, Kind::Reader(k)));
                    }
                }
                *word = Kind::ToWord(sum);
            }
        }
    }
    for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) FeedVirtualMeter(c, c->bufferA.start + at, frames);
}

template <class Kind>
void DistributeCapture(ChannelGroup* g, u32 frames) {
    u64 at;
    frames = g->ClaimRead(frames, at);
    if (frames == 0) return;
    bool ksTargets = false;
    for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
        const u32* words = c->CurrentSamples() + at;
        FeedVirtualMeter(c, words, frames);
        for (ClientChannel* cc = FirstStarted(c); cc != nullptr; cc = c->directoryEntry->NextStarted(cc)) {
            const SampleConverter convert = Kind::FromBuffer(cc);
            WalkRing(cc, frames, [&](u32* ring, u32 offset, u32 n) { StoreRun<Kind>(convert, words + offset, ring, n); });
        }
        if (!ksTargets && HasRunningKsClients(c)) ksTargets = true;
    }
    if (ksTargets) {
        for (u32 i = 0; i < frames; ++i) {
            for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
                const DynamicArray<SoundDeviceBinding>& bindings = c->soundDeviceBindings;
                if (bindings.Count() == 0) continue;
                const typename Kind::Sample sample = Kind::FromWord(c->CurrentSamples()[at + i]);
                for (ULONG b = 0; b < bindings.Count(); ++b) {
                    SoundDevice* sd = bindings[b].soundDevice;
                    if (sd == nullptr) continue;
                    for (KsStreamClient* k = sd->FirstRunning(); k != nullptr; k = sd->NextRunning(k)) {
                        k->WriteSample(bindings[b].channelIndex, sample, Kind::Writer(k));
                    }
                }
            }
        }
    }
}

// DSD: the first started client channel's words, unchanged, or the idle
// pattern; wordsPerFrame 1 or 2.
void MixDsd(ChannelGroup* g, u32 frames, u32 wordsPerFrame) {
    u64 at;
    frames = g->ClaimWrite(frames, at, wordsPerFrame);
    if (frames == 0) return;
    const u32 words = frames * wordsPerFrame;
    for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
        u32* dst = c->bufferA.start + at;
        if (ClientChannel* cc = FirstStarted(c)) {
            WalkRing(cc, words, [&](const u32* ring, u32 offset, u32 n) {
                std::memcpy(dst + offset, ring, static_cast<SIZE_T>(n) * sizeof(u32));
            });
        } else {
            for (u32 i = 0; i < words; ++i) dst[i] = kDsdSilenceWord;
        }
    }
}

void DistributeDsd(ChannelGroup* g, u32 frames, u32 wordsPerFrame) {
    u64 at;
    frames = g->ClaimRead(frames, at, wordsPerFrame);
    if (frames == 0) return;
    const u32 words = frames * wordsPerFrame;
    for (AudioChannel* c = g->First(); c != nullptr; c = g->Next(c)) {
        const u32* src = c->CurrentSamples() + at;
        if (ClientChannel* cc = FirstStarted(c)) {
            WalkRing(cc, words, [&](u32* ring, u32 offset, u32 n) {
                std::memcpy(ring, src + offset, static_cast<SIZE_T>(n) * sizeof(u32));
            });
        }
    }
}

}  // namespace

void MixPlaybackInt(ChannelGroup* group, u32 frames) { MixPlayback<Q31Kind>(group, frames); }
void MixPlaybackFloat(ChannelGroup* group, u32 frames) { MixPlayback<FloatKind>(group, frames); }
void MixPlaybackDsd32(ChannelGroup* group, u32 frames) { MixDsd(group, frames, 1); }
void MixPlaybackDsd64(ChannelGroup* group, u32 frames) { MixDsd(group, frames, 2); }

void DistributeCaptureInt(ChannelGroup* group, u32 frames) { DistributeCapture<Q31Kind>(group, frames); }
void DistributeCaptureFloat(ChannelGroup* group, u32 frames) { DistributeCapture<FloatKind>(group, frames); }
void DistributeCaptureDsd32(ChannelGroup* group, u32 frames) { DistributeDsd(group, frames, 1); }
void DistributeCaptureDsd64(ChannelGroup* group, u32 frames) { DistributeDsd(group, frames, 2); }
