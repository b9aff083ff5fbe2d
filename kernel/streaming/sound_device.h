// A sound device: the set of channels that the kernel-streaming driver
// presents as one filter. The channel layer needs its list of running
// stream clients (walked by the mixers and distributors of the channels it
// binds) and the counters its clients keep of the stream buffers they
// borrow.
#pragma once

#include <intrusive_list.h>

#include "streaming_base.h"

// Stream buffers borrowed from the kernel-streaming driver by the clients of
// one sound device.
struct KsBufferCounters {
    i32 framesPerBufferMin;
    i32 framesPerBufferMax;
    i32 framesPerBufferLast;
    u8 framesPerBufferValid;
    u32 buffersGot;
    u32 buffersReleased;
    u32 bufferFailures;

    // First value sets minimum, maximum and last; later values lower the
    // minimum or raise the maximum; every value becomes the last.
    void RecordFramesPerBuffer(i32 frames) {
        if (framesPerBufferValid == 0) {
            framesPerBufferMin = framesPerBufferMax = frames;
            framesPerBufferValid = 1;
        } else if (frames < framesPerBufferMin) {
            framesPerBufferMin = frames;
        } else if (frames > framesPerBufferMax) {
            framesPerBufferMax = frames;
        }
        framesPerBufferLast = frames;
    }
};

class SoundDevice {
public:
    SoundDevice();
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;

    KsStreamClient* FirstRunning() const { return static_cast<KsStreamClient*>(runningClients.first); }
    KsStreamClient* NextRunning(KsStreamClient* client) const {
        return static_cast<KsStreamClient*>(runningClients.Next(client));
    }

    // KsStreamClient::soundDeviceLink; changed only under the driver-wide
    // spin lock.
    IntrusiveList runningClients;
    KsBufferCounters bufferCounters;
};
