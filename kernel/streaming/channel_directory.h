// An entry of the engine's channel directory: one exposed channel as clients
// see it, with the ASIO client channels started on it.
#pragma once

#include <intrusive_list.h>

#include "streaming_base.h"

struct ChannelDirectoryIdentity {
    u8 input;      // 1 capture, 0 playback
    u8 isVirtual;
    u16 index;     // within its stream or virtual group
    WCHAR name[42];  // at most 41 characters, terminated
    u8 hidden;
    u8 reserved[3];
};
static_assert(sizeof(ChannelDirectoryIdentity) == 92);

struct ChannelDirectoryEntry {
    // A fresh object id, the identity, no started client channel and no
    // bound channel.
    ChannelDirectoryEntry(StreamingEngine* owner, const ChannelDirectoryIdentity& entryIdentity);
    ChannelDirectoryEntry(const ChannelDirectoryEntry&) = delete;
    ChannelDirectoryEntry& operator=(const ChannelDirectoryEntry&) = delete;

    ClientChannel* FirstStarted() const { return static_cast<ClientChannel*>(startedClients.first); }
    // The started list changes only through these: the bound channel counts
    // the entry as a client source while the list is not empty.
    void AddStarted(ClientChannel* c);
    void RemoveStarted(ClientChannel* c);  // nothing when c is not on the list
    // Binds the entry to a channel (null: unbinds it), moving the source.
    void BindChannel(AudioChannel* c);
    ClientChannel* NextStarted(ClientChannel* c) const { return static_cast<ClientChannel*>(startedClients.Next(c)); }

    u64 id;
    u8 input;
    StreamingEngine* engine;
    // ClientChannel::entryLink; walked by the channel's mixer and
    // distributor, changed only under the driver-wide spin lock.
    IntrusiveList startedClients;
    AudioChannel* channel;  // the bound channel, null while unbound
    ChannelDirectoryIdentity identity;
    IntrusiveListLink directoryLink;  // in the engine's directory
};
