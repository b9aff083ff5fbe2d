// Construction of the records that link channels to their clients.
#include "channel_directory.h"
#include "audio_channel.h"
#include "client_channel.h"
#include "ks_stream_client.h"

ChannelDirectoryEntry::ChannelDirectoryEntry(StreamingEngine* owner, const ChannelDirectoryIdentity& entryIdentity)
    : id(NewObjectId()),
      input(entryIdentity.input),
      engine(owner),
      startedClients{},
      channel(nullptr),
      identity(entryIdentity),
      directoryLink{} {
    startedClients.Init(INTRUSIVE_LINK_OFFSET(ClientChannel, entryLink));
}

void ChannelDirectoryEntry::AddStarted(ClientChannel* c) {
    if (startedClients.IsEmpty() && channel != nullptr) channel->AddClientSources(1);
    startedClients.Append(c);
}

void ChannelDirectoryEntry::RemoveStarted(ClientChannel* c) {
    if (!startedClients.Contains(c)) return;
    startedClients.Remove(c);
    if (startedClients.IsEmpty() && channel != nullptr) channel->AddClientSources(-1);
}

void ChannelDirectoryEntry::BindChannel(AudioChannel* c) {
    const bool source = !startedClients.IsEmpty();
    if (channel != nullptr) {
        if (source) channel->AddClientSources(-1);
        channel->directoryEntry = nullptr;
    }
    channel = c;
    if (c != nullptr) {
        c->directoryEntry = this;
        if (source) c->AddClientSources(1);
    }
}

ClientChannel::ClientChannel(StreamingEngine* owner, bool isInput)
    : id(NewObjectId()),
      input(isInput ? 1 : 0),
      engine(owner),
      entryLink{},
      clientLink{},
      client(nullptr),
      directoryEntry(nullptr),
      toQ31(nullptr),
      fromQ31(nullptr),
      toFloat(nullptr),
      fromFloat(nullptr),
      bufferLock{},
      ringStart(nullptr),
      ringEnd(nullptr),
      current(nullptr) {
    SelectConverters(false);
}

void ClientChannel::SelectConverters(bool floatClient) {
    toQ31 = floatClient ? ConvertFloatToQ31 : ConvertUnchanged;
    fromQ31 = floatClient ? ConvertQ31ToFloat : ConvertUnchanged;
    toFloat = floatClient ? ConvertUnchanged : ConvertQ31ToFloat;
    fromFloat = floatClient ? ConvertUnchanged : ConvertFloatToQ31;
}
