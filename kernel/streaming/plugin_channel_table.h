// The channel buffers handed to the DSP plug-in's process operations.
//
// Six lists of up to 64 buffers each: capture processing gets DevIn, AppOut
// and VirtOut, playback processing AppIn, VirtIn and DevOut. The channels
// enter their buffers at every activation (AudioChannel::
// RegisterProcessingBuffers) after the engine has cleared all counts; a list
// that is full takes no more.
#pragma once

#include <ntdef.h>

#include "streaming_base.h"

inline constexpr u32 kPluginListCapacity = 64;

struct PluginBufferList {
    u32 count;
    LONG* buffers[kPluginListCapacity];  // the period's samples, one 32-bit word each

    bool IsFull() const { return count >= kPluginListCapacity; }
    // Appends when there is room; false when the list is full.
    bool Add(u32* buffer) {
        if (IsFull()) return false;
        buffers[count++] = reinterpret_cast<LONG*>(buffer);
        return true;
    }
};
static_assert(offsetof(PluginBufferList, buffers) == 8);
static_assert(sizeof(PluginBufferList) == 520);

// An in-place conversion run over the buffers of one list for a number of
// samples per buffer.
using PluginBufferConverter = void (*)(PluginBufferList* list, u32 samples);

struct PluginChannelTable {
    PluginBufferList appIn;
    PluginBufferList devOut;
    PluginBufferList devIn;
    PluginBufferList appOut;
    PluginBufferList virtIn;
    PluginBufferList virtOut;
    // Chosen by the plug-in binding when the processing type differs from the
    // stream's: run over DevOut after playback processing and over DevIn
    // before capture processing; null when none.
    PluginBufferConverter playbackConverter;
    PluginBufferConverter captureConverter;
    u32 streamInputChannels;
    u32 streamOutputChannels;
    u32 virtualPlaybackChannels;
    u32 virtualCaptureChannels;

    // Empties the six lists and the four channel counts; the converters stay.
    void ClearCounts() {
        appIn.count = devOut.count = devIn.count = appOut.count = virtIn.count = virtOut.count = 0;
        streamInputChannels = streamOutputChannels = virtualPlaybackChannels = virtualCaptureChannels = 0;
    }
};

// Each of the first `samples` words of every buffer of the list, as a signed
// integer, replaced by its value times 2^-31 as a float.
void ConvertInt32ToFloat(PluginBufferList* list, u32 samples);
// Each of the first `samples` words of every buffer of the list, as a float,
// replaced by its Q31 value (clamped in the float domain, NaN to 0).
void ConvertFloatToInt32(PluginBufferList* list, u32 samples);
