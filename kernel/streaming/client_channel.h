// One channel that an ASIO client has activated: the link between a
// directory entry and the client's user-mode buffer of two halves.
//
// The buffer is a ring of 32-bit words over both halves. While the client
// runs, its client channel sits in the entry's list of started client
// channels, and the channel's mixer (playback) or distributor (capture)
// moves one word per frame between the ring and the channel buffers, through
// the converter for the client's sample kind, advancing the current pointer
// and wrapping it from the end of the ring to its start.
#pragma once

#include <intrusive_list.h>
#include <user_objects.h>

#include "sample_convert.h"
#include "streaming_base.h"

struct ClientChannel {
    // Empty links and ring, a fresh object id, the converters of an integer
    // client.
    ClientChannel(StreamingEngine* owner, bool isInput);
    ClientChannel(const ClientChannel&) = delete;
    ClientChannel& operator=(const ClientChannel&) = delete;

    // The converters for the client's sample kind:
    //             integer client        float client
    //   to Q31    unchanged             float to Q31
    //   from Q31  unchanged             Q31 to float
    //   to float  Q31 to float          unchanged
    //   from float float to Q31         unchanged
    void SelectConverters(bool floatClient);

    u64 id;
    u8 input;
    StreamingEngine* engine;
    IntrusiveListLink entryLink;   // in the directory entry's started list
    IntrusiveListLink clientLink;  // in the client's list
    StreamingClient* client;
    ChannelDirectoryEntry* directoryEntry;  // null after detaching
    SampleConverter toQ31;      // playback into integer channel buffers
    SampleConverter fromQ31;    // capture from integer channel buffers
    SampleConverter toFloat;    // playback into float channel buffers
    SampleConverter fromFloat;  // capture from float channel buffers
    UserBufferLock bufferLock;  // both halves, locked and mapped
    u32* ringStart;
    u32* ringEnd;
    u32* current;
};
