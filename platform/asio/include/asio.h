// The ASIO host interface as hosts and drivers of this platform share it:
// the scalar types, the records a host and a driver exchange, the host's
// callbacks, the message and future selectors and the error codes.
//
// The interface's "long" is 32 bits wide (LONG), as on Windows; pointers
// are 64 bits. Records are packed to 4 bytes, which makes ASIOTime 148
// bytes (natural alignment would add 4 bytes of tail padding).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

typedef LONG ASIOBool;
enum : LONG { ASIOFalse = 0, ASIOTrue = 1 };

typedef LONG ASIOError;
typedef double ASIOSampleRate;
typedef LONG ASIOSampleType;

// A 64-bit count split into two 32-bit words, the high word first.
struct ASIOSamples {
    std::uint32_t hi;
    std::uint32_t lo;
};
typedef ASIOSamples ASIOTimeStamp;  // nanoseconds

// Error codes.
enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,      // answer of a future() selector that was understood
    ASE_NotPresent = -1000,        // no such device, channel or selector
    ASE_HWMalfunction = -999,      // the hardware or its driver failed
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,        // the call is not possible in this mode
    ASE_SPNotAdvancing = -996,     // the sample position does not move
    ASE_NoClock = -995,            // no sample clock, or the rate cannot be set
    ASE_NoMemory = -994,
};

// Sample types of channel buffers.
enum : ASIOSampleType {
    ASIOSTInt32LSB = 18,     // 32-bit little-endian integer
    ASIOSTFloat32LSB = 19,   // 32-bit little-endian IEEE float
    ASIOSTDSDInt8MSB1 = 33,  // DSD, 8 one-bit samples per byte, the first in the most significant bit
};

#pragma pack(push, 4)

struct ASIOClockSource {
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    LONG channel;       // in
    ASIOBool isInput;   // in
    ASIOBool isActive;
    LONG channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;   // in
    LONG channelNum;    // in
    void* buffers[2];   // out: the two halves of the double buffer
};

// Time of one buffer as the driver hands it to bufferSwitchTimeInfo.
enum : std::uint32_t {
    kSystemTimeValid = 1u << 0,
    kSamplePositionValid = 1u << 1,
    kSampleRateValid = 1u << 2,
    kSpeedValid = 1u << 3,
    kSampleRateChanged = 1u << 4,
    kClockSourceChanged = 1u << 5,
};

struct AsioTimeInfo {
    double speed;                  // 1.0: nominal
    ASIOTimeStamp systemTime;      // nanoseconds
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    std::uint32_t flags;           // kSystemTimeValid ...
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    std::uint32_t flags;
    char future[64];
};

struct ASIOTime {
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// Answer and question of the I/O format selectors of future().
enum : LONG { kASIOPCMFormat = 0, kASIODSDFormat = 1 };

struct ASIOIoFormat {
    LONG FormatType;  // kASIOPCMFormat or kASIODSDFormat
    char future[512 - sizeof(LONG)];
};

#pragma pack(pop)

// What crosses between host and driver, at the places hosts expect it.
static_assert(sizeof(ASIOBool) == 4 && sizeof(ASIOError) == 4 && sizeof(ASIOSampleType) == 4);
static_assert(sizeof(ASIOSampleRate) == 8);
static_assert(sizeof(ASIOSamples) == 8);
static_assert(offsetof(ASIOSamples, hi) == 0 && offsetof(ASIOSamples, lo) == 4);
static_assert(offsetof(ASIOClockSource, associatedChannel) == 4);
static_assert(offsetof(ASIOClockSource, associatedGroup) == 8);
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12);
static_assert(offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(offsetof(ASIOChannelInfo, isInput) == 4);
static_assert(offsetof(ASIOChannelInfo, isActive) == 8);
static_assert(offsetof(ASIOChannelInfo, channelGroup) == 12);
static_assert(offsetof(ASIOChannelInfo, type) == 16);
static_assert(offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOBufferInfo) == 24);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(sizeof(ASIOTimeCode) == 84);
static_assert(offsetof(ASIOTime, timeInfo) == 16);
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, speed) == 16);
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, systemTime) == 24);
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, samplePosition) == 32);
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, sampleRate) == 40);
static_assert(offsetof(ASIOTime, timeInfo) + offsetof(AsioTimeInfo, flags) == 48);
static_assert(offsetof(ASIOTime, timeCode) == 64);
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, timeCodeSamples) == 72);
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, flags) == 80);
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, future) == 84);
static_assert(sizeof(ASIOTime) == 148);
static_assert(offsetof(ASIOIoFormat, FormatType) == 0 && sizeof(ASIOIoFormat) == 512);

// The host's callbacks, handed to the driver with createBuffers. Hosts are
// built against this layout, field for field: a driver that reads a slot
// at another place calls the wrong function with the wrong arguments.
struct ASIOCallbacks {
    // The half `doubleBufferIndex` (0 or 1) of every buffer is the host's.
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    // The sample rate changed (the host reads it again).
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    // Questions and notices of the driver (the selectors below).
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    // bufferSwitch with the buffer's time; used when the host answered 1 to
    // kAsioSupportsTimeInfo. The return value is not read.
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
};

static_assert(offsetof(ASIOCallbacks, bufferSwitch) == 0);
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == 8);
static_assert(offsetof(ASIOCallbacks, asioMessage) == 16);
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);
static_assert(sizeof(ASIOCallbacks) == 32);

// Selectors of asioMessage.
enum : LONG {
    kAsioSelectorSupported = 1,  // value: a selector; answer 1 when the host handles it
    kAsioEngineVersion = 2,      // answer: the host's engine version
    kAsioResetRequest = 3,       // the host is to dispose of its buffers and set up again
    kAsioBufferSizeChange = 4,   // value: a new buffer size
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,   // the host is to read the latencies again
    kAsioSupportsTimeInfo = 7,   // answer 1: the host takes bufferSwitchTimeInfo
};

// Selectors of IASIO::future.
enum : LONG {
    kAsioCanTimeInfo = 10,
    kAsioSetIoFormat = 0x23111961,   // opt: ASIOIoFormat*
    kAsioGetIoFormat = 0x23111983,   // opt: ASIOIoFormat*
    kAsioCanDoIoFormat = 0x23112004, // opt: ASIOIoFormat*
};
