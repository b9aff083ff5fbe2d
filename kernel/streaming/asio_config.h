// The registry configuration that shapes what ASIO hosts see:
//
// - the predefined ASIO buffer sizes by sample-rate range of an ASIO
//   instance (PCM and DSD), read from the driver's Parameters key:
//     Predefined\AsioInstance%d\PredefinedBufferSizesPCM (and ...DSD)
//       DefaultAsioBufferSize       REG_DWORD, size when no range matches
//       <any subkey>\PredefinedAsioBufferSize, MinSampleRate, MaxSampleRate
// - the mapping from ASIO buffer sizes at 48 kHz to the streaming buffer
//   depth, from Settings\AsioInstance%d\AsioBufferSizeMapping\BufSize_%u
//   (PersistentState first, then Parameters), or the built-in mapping;
// - the ASIO channel profiles of the device's hardware key, which choose,
//   name and order the channels offered to ASIO and API clients:
//     Config\StreamFormatIn_%02u (...Out_%02u, StreamIn, StreamOut)
//       DefaultAsioProfile          REG_SZ, the profile's name
//     Config\AsioProfiles\<profile>\Loc_%02u  from 00 to the first missing
//       ChannelIndex REG_DWORD (required), Virtual REG_DWORD, ChannelName REG_SZ
//
// The registry is outside input: every count is bounded, every name is
// read into a buffer of fixed size with a terminator, values of the wrong
// type count as missing, and every key opened is closed on every path. All
// of it runs at PASSIVE_LEVEL under the driver-wide mutex.
#pragma once

#include <af_containers.h>
#include <channel_directory.h>
#include <registry.h>
#include <xstatus.h>

// ---- Predefined buffer sizes ---------------------------------------------------

struct PredefinedBufferSizeEntry {
    u32 minimumRate;  // inclusive
    u32 maximumRate;  // inclusive
    u32 size;
};

// The sizes of one table are in samples at the stream's rate; for the DSD
// table in DSD samples at the DSD rate (clock rate times the DSD factor).
inline constexpr u32 kPredefinedDsdFactor = 64;
inline constexpr u32 kPredefinedSmallestSize = 8;         // times the factor
inline constexpr u32 kPredefinedLargestSize = 512000;     // times the factor
inline constexpr u32 kPredefinedDefaultSize = 4096;       // times the factor
// The ranges one table takes at most; further subkeys are left out.
inline constexpr u32 kPredefinedMaxEntries = 256;

struct PredefinedBufferSizeTable {
    PredefinedBufferSizeTable(u32 index, bool dsdTable)
        : instanceIndex(index), dsd(dsdTable ? 1 : 0), defaultSize(Factor() * kPredefinedDefaultSize) {}

    u32 Factor() const { return dsd != 0 ? kPredefinedDsdFactor : 1; }

    // Reads the table from the open key of PredefinedBufferSizesPCM or
    // ...DSD. Returns 0, XSTATUS_INVALID_CONFIGURATION for a size that is
    // not a multiple of the factor, XSTATUS_NO_MEMORY, or the failure of a
    // required value; the entries read before an error stay, and so does the
    // default once it was read.
    NTSTATUS Load(HANDLE key);
    // The size of the first range that holds `rate`, else the default.
    u32 GetSizeForRate(u32 rate) const;

    u32 instanceIndex;
    u8 dsd;
    u32 defaultSize;
    DynamicArray<PredefinedBufferSizeEntry> entries{kAfArrayGrowthStep, kAfPoolKindNonPaged};
};

// ---- Buffer-size mapping -----------------------------------------------------

struct BufferSizeMappingEntry {
    u32 size48k;  // ASIO buffer size at 48 kHz
    u32 depthMs;  // streaming buffer depth for it
};

inline constexpr u32 kMappingMaxDepthMs = 512;
inline constexpr u32 kMappingLargestRegistrySize = 32768;
inline constexpr u32 kMappingPagedPool = 1;

// The buffer sizes at 48 kHz that the multiply and constant modes accept,
// in ascending order, with the streaming buffer depth of each.
struct BufferSizeMapping {
    explicit BufferSizeMapping(u32 index) : instanceIndex(index) {}

    // The registry mapping of the instance: BufSize_%u for 1, 2, 4, ...,
    // 32768, each from the PersistentState side first; depth 0 becomes 1,
    // depths above 512 become 512. The limits do not apply here. An entry
    // that cannot be stored is left out. `driverKeys` is the driver's key
    // pair (opened here when it is not).
    void LoadFromRegistry(DriverKeyPair* driverKeys);
    // The built-in mapping, limited to [lowerLimit48k, upperLimit48k]:
    // 0, XSTATUS_NO_MEMORY (the mapping is left empty) or
    // XSTATUS_INVALID_CONFIGURATION when no size lies within the limits.
    XSTATUS SetDefault();

    bool Empty() const { return entries.Empty(); }
    u32 FirstSize() const { return entries.Empty() ? 0 : entries[0].size48k; }
    u32 LastSize() const { return entries.Empty() ? 0 : entries[entries.Count() - 1].size48k; }
    bool HasSize(u32 size48k) const;
    // The depth of `size48k`; `fallback` when the mapping does not hold it.
    u32 DepthFor(u32 size48k, u32 fallback) const;

    u32 lowerLimit48k = 0;
    u32 upperLimit48k = 2048;
    u32 instanceIndex;
    DynamicArray<BufferSizeMappingEntry> entries{kAfArrayGrowthStep, kMappingPagedPool};
};

// ---- ASIO channel profiles ---------------------------------------------------

// What a channel profile needs of the streaming engine's channel directory.
class AsioProfileSink {
public:
    // The channel {input, virtual, index}: its own name (terminated) and its
    // hidden flag. False when there is none.
    virtual bool FindProfileChannel(bool input, bool isVirtual, u32 index, const WCHAR** name, u8* hidden) = 0;
    // Lists one channel; XSTATUS_IN_USE for an identity listed already.
    virtual XSTATUS AddProfileEntry(const ChannelDirectoryIdentity& identity) = 0;
    // Lists every hardware and virtual channel of the direction.
    virtual XSTATUS AddAllChannels(bool input) = 0;
    // Empties the direction's part of the directory.
    virtual void ClearDirectory(bool input) = 0;

protected:
    ~AsioProfileSink() = default;
};

// Profile channels (Loc_00, Loc_01, ...) one profile lists at most: as many
// as a channel list of one direction holds.
inline constexpr u32 kAsioProfileMaxChannels = 256;
inline constexpr u32 kAsioProfileNameChars = 42;  // 41 characters and the terminator

// Fills the channel directory of one direction from the ASIO profile of its
// stream format (alternateSetting < 0: the direction has no current
// format). Without a Config key or a profile every channel of the direction
// is listed. A broken profile channel (no ChannelIndex, a channel listed
// twice) empties the direction's directory and its failure is returned (the
// other direction's channels stay offered); a channel that does not exist
// is skipped.
XSTATUS LoadAsioChannelProfile(AsioProfileSink* sink, HANDLE configKey, bool input, int alternateSetting);
