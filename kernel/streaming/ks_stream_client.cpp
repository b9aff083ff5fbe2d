/*
 * Moves samples one channel at a time between the engine and buffers lent by the kernel-streaming
 * driver. PrepareSampleExchange checks the pin format and channel map and installs the matching
 * sample accessors. Each WriteSample or ReadSample borrows a buffer through HaveBuffer when none
 * is held, finds the sample through the map, and calls CountChannel. After DeviceChannels calls,
 * CountChannel advances one frame and returns the buffer once less than a frame remains. When no
 * buffer is available, skipping is set: writes are dropped and reads return zero and are counted.
 */
#include "ks_stream_client.h"

#include <cstring>

#include "sample_convert.h"
#include "sound_device.h"

namespace {

// Accessors by pin format. Samples are little-endian; the packed 24-bit and
// the 16-bit formats carry the top bits of the Q31 word.

void WriteNothingQ31(u8*, i32) {}
// These do-nothing accessors stay installed until PrepareSampleExchange succeeds, so an unprepared
// client writes nothing and reads zero.
void WriteNothingFloat(u8*, float) {}
i32 ReadNothingQ31(const u8*) { return 0; }
float ReadNothingFloat(const u8*) { return 0.0f; }

// memcpy allows any alignment, which packed frames need.
void Write32(u8* a, i32 v) { std::memcpy(a, &v, 4); }
void Write32Float(u8* a, float f) { Write32(a, Q31FromFloat(f)); }
i32 Read32(const u8* a) {
    i32 v;
    std::memcpy(&v, a, 4);
    return v;
}
float Read32Float(const u8* a) { return FloatFromQ31(Read32(a)); }

// Keeps bits 8 to 31 and drops the lowest byte; 0x12345678 is stored as bytes 0x56, 0x34, 0x12.
void Write24(u8* a, i32 v) {
    const u32 w = static_cast<u32>(v);
    a[0] = static_cast<u8>(w >> 8);
    a[1] = static_cast<u8>(w >> 16);
    a[2] = static_cast<u8>(w >> 24);
}
void Write24Float(u8* a, float f) { Write24(a, Q31FromFloat(f)); }
// Restores the word with a zero low byte: bytes 0x56, 0x34, 0x12 read back as 0x12345600.
i32 Read24(const u8* a) {
    return static_cast<i32>((static_cast<u32>(a[0]) << 8) | (static_cast<u32>(a[1]) << 16) |
                            (static_cast<u32>(a[2]) << 24));
}
float Read24Float(const u8* a) { return FloatFromQ31(Read24(a)); }

// Keeps the top 16 bits; 0x12345678 is stored as 0x1234.
void Write16(u8* a, i32 v) {
    const u16 s = static_cast<u16>(static_cast<u32>(v) >> 16);
    std::memcpy(a, &s, 2);
}
void Write16Float(u8* a, float f) { Write16(a, Q31FromFloat(f)); }
// 0x1234 reads back as 0x12340000.
i32 Read16(const u8* a) {
    u16 s;
    std::memcpy(&s, a, 2);
    return static_cast<i32>(static_cast<u32>(s) << 16);
}
float Read16Float(const u8* a) { return FloatFromQ31(Read16(a)); }

}  // namespace

KsStreamClient::KsStreamClient(StreamingEngine* owner, bool isInput, KsCallbackInterface* ksCallback, KsPin* ksPin)
    : id(NewObjectId()),
      input(isInput ? 1 : 0),
      engine(owner),
      soundDeviceLink{},
      hostLink{},
      soundDevice(nullptr),
      callback(ksCallback),
      pin(ksPin),
      q31Write(WriteNothingQ31),
      floatWrite(WriteNothingFloat),
      q31Read(ReadNothingQ31),
      floatRead(ReadNothingFloat),
      filterFormatType(0),
      pinFormatCode(0),
      channelMap{},
      sampleSize(0),
      frameSize(0),
      channelCountdown(0),
      buffer(nullptr),
      position(nullptr),
      end(nullptr),
      skipping(0),
      performanceFrequency(0),
      skipStart(0),
      skipInterval(0),
      noBufferSkipInterval(kDefaultNoKsBufferSkipInterval),
      skippedReads(0) {
    // Every device channel maps to no stream channel until a map is prepared.
    for (LONG& entry : channelMap.Map) entry = KS_CHANNEL_MAP_NONE;
}

// The choice is made in locals and committed only after every check passes, so a failed call
// leaves the previous format and map in force. Compressed formats keep the do-nothing float
// accessors, so float writes to them are dropped and float reads give zero.
NTSTATUS KsStreamClient::PrepareSampleExchange(u32 format, const KsChannelMap& map) {
    u32 size = 0;
    KsQ31Writer w = WriteNothingQ31;
    KsFloatWriter fw = WriteNothingFloat;
    KsQ31Reader r = ReadNothingQ31;
    KsFloatReader fr = ReadNothingFloat;
    switch (format) {
    case KS_PIN_FORMAT_PCM32:
    case KS_PIN_FORMAT_PCM24_IN_32:
        size = 4;
        w = Write32;
        fw = Write32Float;
        r = Read32;
        fr = Read32Float;
        break;
    case KS_PIN_FORMAT_PCM24_PACKED:
        size = 3;
        w = Write24;
        fw = Write24Float;
        r = Read24;
        fr = Read24Float;
        break;
    case KS_PIN_FORMAT_PCM16:
        size = 2;
        w = Write16;
        fw = Write16Float;
        r = Read16;
        fr = Read16Float;
        break;
    case KS_PIN_FORMAT_AC3:
    case KS_PIN_FORMAT_WMA_PRO:
        // Compressed data travels as 16-bit words of a stereo stream and
        // never through float processing.
        if (map.StreamChannels != 2) return STATUS_UNSUCCESSFUL;
        size = 2;
        w = Write16;
        r = Read16;
        break;
    default:
        return STATUS_UNSUCCESSFUL;
    }
    // Every access must stay inside the frame the map describes.
    if (map.DeviceChannels == 0 || map.DeviceChannels > KS_CHANNEL_MAP_ENTRIES || map.StreamChannels == 0 ||
        map.StreamChannels > KS_CHANNEL_MAP_ENTRIES) {
        return static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER);
    }
    // All KS_CHANNEL_MAP_ENTRIES entries are checked, not only the first DeviceChannels, so any
    // entry SampleAddress may read addresses a sample inside the frame.
    for (u32 d = 0; d < KS_CHANNEL_MAP_ENTRIES; ++d) {
        if (map.Map[d] < KS_CHANNEL_MAP_NONE || map.Map[d] >= static_cast<LONG>(map.StreamChannels)) {
            return static_cast<NTSTATUS>(XSTATUS_INVALID_PARAMETER);
        }
    }
    q31Write = w;
    floatWrite = fw;
    q31Read = r;
    floatRead = fr;
    pinFormatCode = format;
    sampleSize = size;
    // For example, stereo PCM24_PACKED gives frameSize 6, and stream channel 1 lies at offset 3.
    frameSize = map.StreamChannels * size;
    channelMap = map;
    skippedReads = 0;
    skipping = 0;
    channelCountdown = map.DeviceChannels;
    return STATUS_SUCCESS;
}

// The call is timed only while timing statistics are switched on.
KsStreamBuffer* KsStreamClient::BorrowBuffer() {
    if (callback == nullptr) return nullptr;
    if (!TimingStatisticsOn(timingUsers)) return callback->GetBuffer(pin);
    const u64 before = static_cast<u64>(KeQueryPerformanceCounter(nullptr).QuadPart);
    KsStreamBuffer* b = callback->GetBuffer(pin);
    LARGE_INTEGER frequency;
    const u64 after = static_cast<u64>(KeQueryPerformanceCounter(&frequency).QuadPart);
    getBufferTime.Record(CounterMicroseconds(before, after, static_cast<u64>(frequency.QuadPart)));
    return b;
}

void KsStreamClient::ReturnBuffer(KsStreamBuffer* b) {
    if (!TimingStatisticsOn(timingUsers)) {
        callback->ReleaseBuffer(pin, b);
        return;
    }
    const u64 before = static_cast<u64>(KeQueryPerformanceCounter(nullptr).QuadPart);
    callback->ReleaseBuffer(pin, b);
    LARGE_INTEGER frequency;
    const u64 after = static_cast<u64>(KeQueryPerformanceCounter(&frequency).QuadPart);
    releaseBufferTime.Record(CounterMicroseconds(before, after, static_cast<u64>(frequency.QuadPart)));
}

// For example, with frameSize 8 a borrowed buffer of 6 bytes is returned at once. When there is no
// buffer, skipping is still set even if the interval is 0; only the start time is left unrecorded
// then.
bool KsStreamClient::HaveBuffer() {
    if (buffer != nullptr) return true;
    KsStreamBuffer* b = BorrowBuffer();
    // A buffer that cannot hold one whole frame goes straight back consumed:
    // nothing may be read or written past its end.
    if (b != nullptr && (frameSize == 0 || b->Size < frameSize)) {
        b->BytesUsed = b->Size;
        ReturnBuffer(b);
        if (soundDevice != nullptr) soundDevice->bufferCounters.buffersReleased++;
        b = nullptr;
    }
    if (b == nullptr) {
        skipping = 1;
        skipInterval = noBufferSkipInterval;
        if (skipInterval != 0) {
            LARGE_INTEGER frequency;
            skipStart = static_cast<u64>(KeQueryPerformanceCounter(&frequency).QuadPart);
            performanceFrequency = static_cast<u64>(frequency.QuadPart);
        }
        if (soundDevice != nullptr) soundDevice->bufferCounters.bufferFailures++;
        return false;
    }
    if (soundDevice != nullptr) {
        soundDevice->bufferCounters.buffersGot++;
        // frameSize is nonzero here because of the check above; a 4096-byte buffer with frameSize
        // 8 records 512 frames.
        soundDevice->bufferCounters.RecordFramesPerBuffer(static_cast<i32>(b->Size / frameSize));
    }
    buffer = b;
    position = b->Data;
    end = b->Data + b->Size;
    return true;
}

// Returns null for a channel past the table or one mapped to none. The caller still counts such a
// channel, so the frame keeps its position.
u8* KsStreamClient::SampleAddress(u32 c) const {
    if (c >= KS_CHANNEL_MAP_ENTRIES) return nullptr;
    const LONG s = channelMap.Map[c];
    if (s < 0) return nullptr;
    return position + static_cast<u32>(s) * sampleSize;
}

// For example, with DeviceChannels 4 and PCM16 stereo (frameSize 4), every fourth call advances 4
// bytes. In a 10-byte buffer, 2 bytes remain after two frames, fewer than a frame, so the whole
// buffer is returned marked fully used.
void KsStreamClient::CountChannel() {
    if (--channelCountdown != 0) return;
    channelCountdown = channelMap.DeviceChannels;
    position += frameSize;
    if (static_cast<SIZE_T>(end - position) < frameSize) {
        buffer->BytesUsed = buffer->Size;
        KsStreamBuffer* done = buffer;
        buffer = nullptr;
        position = nullptr;
        end = nullptr;
        ReturnBuffer(done);
        if (soundDevice != nullptr) soundDevice->bufferCounters.buffersReleased++;
    }
}

void KsStreamClient::WriteSample(u32 c, i32 sample, KsQ31Writer writer) {
    // While skipping, the sample is dropped without counting the channel.
    if (skipping != 0 || !HaveBuffer()) return;
    if (u8* a = SampleAddress(c)) writer(a, sample);
    CountChannel();
}

void KsStreamClient::WriteSample(u32 c, float sample, KsFloatWriter writer) {
    if (skipping != 0 || !HaveBuffer()) return;
    if (u8* a = SampleAddress(c)) writer(a, sample);
    CountChannel();
}

// A read made while skipping or without a buffer returns 0 and adds to skippedReads.
i32 KsStreamClient::ReadSample(u32 c, KsQ31Reader reader) {
    if (skipping != 0 || !HaveBuffer()) {
        ++skippedReads;
        return 0;
    }
    const u8* a = SampleAddress(c);
    const i32 v = a != nullptr ? reader(a) : 0;
    CountChannel();
    return v;
}

float KsStreamClient::ReadSample(u32 c, KsFloatReader reader) {
    if (skipping != 0 || !HaveBuffer()) {
        ++skippedReads;
        return 0.0f;
    }
    const u8* a = SampleAddress(c);
    const float v = a != nullptr ? reader(a) : 0.0f;
    CountChannel();
    return v;
}

// The field is cleared before the reservation is released, so a second call releases nothing.
void KsStreamClient::ReleaseSoundDevice() {
    SoundDevice* device = soundDevice;
    soundDevice = nullptr;
    if (device != nullptr) device->ReleaseReservation();
}
