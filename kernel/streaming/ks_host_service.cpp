/*
 * Implements the host interface that a bound kernel-streaming driver calls. AnswerQueryInterface
 * keeps the driver's callback object, Connect queues filter creation, and CreateKsFilters then
 * builds one filter per sound device that has channels. Audio stream clients and MIDI streams are
 * opened, started, stopped and closed here, and volume, mute and jack requests are routed to the
 * device. Each entry point that uses the device returns early once device_ is null, which
 * LeaveDevice sets. Lists that the streaming side walks change under a spin lock (the driver's for
 * audio, the port list's for MIDI), most often inside the driver mutex.
 */
#include "ks_host_service.h"

#include <new>

#include "audio_channel.h"

namespace {

// Takes the driver-wide mutex for a scope.
class DriverLock {
public:
    // Locks on construction and unlocks in the destructor, so every early return below releases
    // the mutex; copying is deleted so the mutex is released exactly once.
    explicit DriverLock(KsHostDevice* device) : device_(device) { device_->LockDriver(); }
    ~DriverLock() { device_->UnlockDriver(); }
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;

private:
    KsHostDevice* device_;
};

// Takes the driver-wide spin lock for a scope.
class SpinLock {
public:
    // KeAcquireSpinLock raises IRQL to DISPATCH_LEVEL and saves the previous IRQL in irql_, which
    // the destructor restores.
    explicit SpinLock(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &irql_); }
    ~SpinLock() { KeReleaseSpinLock(lock_, irql_); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL irql_;
};

// XSTATUS codes reach the caller as NTSTATUS values by a plain cast, with no mapping between the
// two.
constexpr NTSTATUS Status(XSTATUS x) { return static_cast<NTSTATUS>(x); }

}  // namespace

KsHostService::KsHostService(KsHostDevice* owner)
    : engineLink{}, device_(owner), callback_(nullptr), audioStreams_{}, midi_{} {
    // The list links through KsStreamClient::hostLink; the offset lets list operations find that
    // link inside each client.
    audioStreams_.Init(INTRUSIVE_LINK_OFFSET(KsStreamClient, hostLink));
}

// Closes and frees every stream still open, through LeaveDevice.
KsHostService::~KsHostService() { LeaveDevice(); }

void KsHostService::LeaveDevice() {
    // A second call returns here. The loops below take the list head on each pass because each
    // close removes its stream. device_ must still be set while they run: both close methods
    // return without closing when it is null, and the loop would then never end.
    if (device_ == nullptr) return;
    while (auto* client = static_cast<KsStreamClient*>(audioStreams_.first)) CloseAudioStream(client);
    while (auto* stream = static_cast<KsMidiStream*>(midi_.streams.first)) CloseMidiStream(stream);
    // The MIDI host link leaves the port list only after its streams are closed.
    if (MidiPortList* ports = device_->KsMidiPorts()) ports->DetachHost(&midi_);
    callback_ = nullptr;
    device_ = nullptr;
}

// The caller holds the driver-wide spin lock. Clients stay in audioStreams_, and CloseAudioStream
// later finds soundDevice null, so its ReleaseSoundDevice releases nothing further.
void KsHostService::DetachStreamClients() {
    for (auto* client = static_cast<KsStreamClient*>(audioStreams_.first); client != nullptr;
         client = static_cast<KsStreamClient*>(audioStreams_.Next(client))) {
        SoundDevice* sd = client->soundDevice;
        // A client that was already detached is skipped, so calling this twice changes nothing.
        if (sd == nullptr) continue;
        // StopLocked uses client->soundDevice to leave the running list, so it must run before the
        // field is cleared.
        StopLocked(client);
        client->soundDevice = nullptr;
        sd->ReleaseChannelClaims();
    }
}


NTSTATUS KsHostService::AnswerQueryInterface(PIRP irp) {
    FW_PASSIVE_CODE();
    auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    // Starting from the status the IRP arrived with means a request for another interface is
    // completed unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    if (q.InterfaceType == nullptr || q.Interface == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        auto* record = reinterpret_cast<KsHostInterfaceRecord*>(q.Interface);
        if (IsEqualGUID(*q.InterfaceType, GUID_KS_HOST_INTERFACE) && q.Size == KS_HOST_INTERFACE_RECORD_SIZE &&
            q.Version == KS_HOST_INTERFACE_VERSION && record->Header.Size == KS_HOST_INTERFACE_RECORD_SIZE &&
            record->Header.Version == KS_HOST_INTERFACE_VERSION && record->CallbackInterface != nullptr) {
            // callback_ and the MIDI attachment change under the driver mutex, the same lock under
            // which CreateKsFilters and Release read and clear callback_.
            DriverLock lock(device_);
            callback_ = record->CallbackInterface;
            if (MidiPortList* ports = device_->KsMidiPorts()) ports->AttachHost(&midi_, callback_);
            record->HostInterface = this;
            device_->PropagateDiagnosticLevel();
            status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// device_ is tested before locking because the lock itself goes through device_. callback_ is
// tested only after locking because Release clears it under that lock.
void KsHostService::CreateKsFilters() {
    FW_PASSIVE_CODE();
    if (device_ == nullptr) return;
    DriverLock lock(device_);
    if (callback_ == nullptr) return;
    SoundDeviceList& list = device_->KsSoundDevices();
    for (SoundDevice* sd = list.First(); sd != nullptr; sd = list.NextOf(sd)) {
        // A sound device without bound channels gets no filter; one whose
        // filter fails stays without one.
        if (sd->filterHandle == nullptr && sd->channelCount != 0) sd->CreateKsFilter(callback_);
    }
}

// Calls DestroyKsFilter on every sound device, including one without a filter, passing the
// callback that is still bound.
void KsHostService::DestroyKsFilters() {
    FW_PASSIVE_CODE();
    if (device_ == nullptr) return;
    DriverLock lock(device_);
    if (callback_ == nullptr) return;
    SoundDeviceList& list = device_->KsSoundDevices();
    for (SoundDevice* sd = list.First(); sd != nullptr; sd = list.NextOf(sd)) sd->DestroyKsFilter(callback_);
}

// Linear search that returns the first sound device whose id matches, or null. Callers hold the
// driver mutex and have already checked device_.
SoundDevice* KsHostService::FindSoundDevice(ULONG64 ownerId) {
    SoundDeviceList& list = device_->KsSoundDevices();
    for (SoundDevice* sd = list.First(); sd != nullptr; sd = list.NextOf(sd)) {
        if (sd->id == ownerId) return sd;
    }
    return nullptr;
}

ULONG KsHostService::GetVersion() { return KS_HOST_INTERFACE_VERSION; }

// The filters are forgotten, not destroyed. After this, CreateKsFilters does nothing until a new
// AnswerQueryInterface binds a callback.
void KsHostService::Release() {
    if (device_ == nullptr) {
        callback_ = nullptr;
        return;
    }
    DriverLock lock(device_);
    SoundDeviceList& list = device_->KsSoundDevices();
    // The filters go with the kernel-streaming driver.
    for (SoundDevice* sd = list.First(); sd != nullptr; sd = list.NextOf(sd)) sd->filterHandle = nullptr;
    if (MidiPortList* ports = device_->KsMidiPorts()) ports->ForgetHost(&midi_);
    callback_ = nullptr;
}

// Only queues the work, because filter creation runs at PASSIVE_LEVEL in CreateKsFilters. It
// reports success even when the device is gone.
NTSTATUS KsHostService::Connect() {
    if (device_ == nullptr) return STATUS_SUCCESS;
    device_->QueueKsFilterCreation();
    return STATUS_SUCCESS;
}

// The owner id is ignored because the sample rate belongs to the whole device.
NTSTATUS KsHostService::GetSampleRate(ULONG64, ULONG* rate) {
    if (device_ == nullptr) return STATUS_UNSUCCESSFUL;
    DriverLock lock(device_);
    *rate = device_->KsSampleRate();
    return STATUS_SUCCESS;
}

// Changes nothing. Compressed formats are refused while any channel of the sound device has an
// ASIO or kernel-streaming user; for example, AC3 with one channel at ksUserCount 1 gives
// XSTATUS_IN_USE. Otherwise the result is the device's check of the rate. formatCode is not used.
NTSTATUS KsHostService::SetStreamFormat(ULONG64 ownerId, ULONG rate, ULONG sampleType, ULONG) {
    if (device_ == nullptr) return STATUS_UNSUCCESSFUL;
    DriverLock lock(device_);
    SoundDevice* sd = FindSoundDevice(ownerId);
    if (sd == nullptr) return STATUS_UNSUCCESSFUL;
    if (sampleType == KS_FORMAT_TYPE_AC3 || sampleType == KS_FORMAT_TYPE_WMA_PRO) {
        for (u32 i = 0; i < sd->channelCount; ++i) {
            if (sd->channels[i]->asioChannelCount != 0 || sd->channels[i]->ksUserCount != 0) {
                return Status(XSTATUS_IN_USE);
            }
        }
    }
    return Status(device_->CheckSampleRateChange(rate));
}

// Counterpart of the placement new in OpenAudioStream: runs the destructor explicitly, then frees
// with the same pool tag.
void KsHostService::FreeClient(KsStreamClient* client) {
    client->~KsStreamClient();
    ExFreePoolWithTag(client, pooltag::kGeneral);
}

// Steps run in order: reserve the sound device, set the rate, add a kernel-streaming user, wait
// until the engine runs, then publish the client. Each failure undoes the steps already taken in
// reverse order. The client joins audioStreams_ last, under the spin lock, so the list only ever
// holds fully opened clients.
NTSTATUS KsHostService::OpenAudioStream(KsStreamClient** stream, ULONG64 ownerId, KsPin* pin, ULONG rate,
                                        ULONG sampleType, ULONG formatCode) {
    *stream = nullptr;
    if (device_ == nullptr) return STATUS_UNSUCCESSFUL;
    DriverLock lock(device_);
    if (device_->KsDsdMode()) return STATUS_UNSUCCESSFUL;
    SoundDevice* sd = FindSoundDevice(ownerId);
    if (sd == nullptr) return STATUS_UNSUCCESSFUL;
    void* memory = AllocateZeroedPool(NonPagedPoolNx, sizeof(KsStreamClient), pooltag::kGeneral);
    if (memory == nullptr) return Status(XSTATUS_NO_MEMORY);
    // soundDevice stays null until Reserve succeeds, so the FreeClient on that failure has no
    // reservation to drop.
    auto* client = new (memory) KsStreamClient(nullptr, sd->IsInput(), callback_, pin);
    client->noBufferSkipInterval = device_->KsNoBufferSkipInterval();
    client->timingUsers = device_->KsTimingStatisticsUsers();
    if (sd->Reserve(sampleType) != XSTATUS_SUCCESS) {
        FreeClient(client);
        return Status(XSTATUS_IN_USE);
    }
    client->soundDevice = sd;
    client->filterFormatType = sampleType;
    client->pinFormatCode = formatCode;
    const XSTATUS rateStatus = device_->SetSampleRateFromKs(rate);
    if (rateStatus != XSTATUS_SUCCESS) {
        // Drops the reservation taken by Reserve before the client memory goes.
        client->ReleaseSoundDevice();
        FreeClient(client);
        return Status(rateStatus);
    }
    // The user is added before waiting because adding one starts streaming when the engine is
    // activated. If the wait fails, the user is removed again.
    device_->AddKsUser();
    if (device_->WaitUntilRunning() != XSTATUS_SUCCESS) {
        client->ReleaseSoundDevice();
        FreeClient(client);
        device_->RemoveKsUser();
        // Any failure of the wait is reported as a timeout.
        return Status(XSTATUS_TIMEOUT);
    }
    {
        SpinLock spin(device_->DriverSpinLock());
        audioStreams_.Append(client);
    }
    *stream = client;
    return STATUS_SUCCESS;
}

// BytesUsed 0 gives the buffer back unconsumed. The client's pointers are cleared before
// ReleaseBuffer so it never points into a returned buffer. This calls the callback directly, so no
// release timing is recorded here.
void KsHostService::StopLocked(KsStreamClient* client) {
    if (client->soundDevice != nullptr) client->soundDevice->RemoveRunning(client);
    if (client->buffer != nullptr) {
        KsStreamBuffer* held = client->buffer;
        held->BytesUsed = 0;
        client->buffer = nullptr;
        client->position = nullptr;
        client->end = nullptr;
        client->callback->ReleaseBuffer(client->pin, held);
    }
}

// The stream is stopped and unlinked under the spin lock. The user count and reservation are then
// released under the mutex only, and the client is freed, so the caller's pointer is dead
// afterwards.
void KsHostService::CloseAudioStream(KsStreamClient* client) {
    if (client == nullptr) return;
    if (device_ == nullptr) return;
    DriverLock lock(device_);
    {
        SpinLock spin(device_->DriverSpinLock());
        StopLocked(client);
        audioStreams_.Remove(client);
    }
    device_->RemoveKsUser();
    client->ReleaseSoundDevice();
    FreeClient(client);
}

// Both locks are held for the whole start. A client that was detached (soundDevice null) or that
// is already running is refused.
NTSTATUS KsHostService::StartAudioStream(KsStreamClient* client, const KsChannelMap* map) {
    if (client == nullptr || map == nullptr) return Status(XSTATUS_INVALID_PARAMETER);
    if (device_ == nullptr) return Status(XSTATUS_REJECTED);
    DriverLock lock(device_);
    SpinLock spin(device_->DriverSpinLock());
    SoundDevice* sd = client->soundDevice;
    if (sd == nullptr || sd->runningClients.Contains(client)) return Status(XSTATUS_REJECTED);
    // The map must describe this filter, and a stream never has more
    // channels than the device channels it feeds; every entry names a
    // stream channel or none (checked with the format below).
    if (map->DeviceChannels != sd->channelCount || map->StreamChannels > map->DeviceChannels) {
        return Status(XSTATUS_INVALID_PARAMETER);
    }
    // Order matters: PrepareSampleExchange clears skipping, so the start skip is armed only after
    // it succeeds.
    const NTSTATUS status = client->PrepareSampleExchange(client->pinFormatCode, *map);
    if (status != STATUS_SUCCESS) return status;
    client->skipInterval = device_->KsStartSkipInterval();
    // An interval of 0 means no start skip. Otherwise the start count and the counter frequency
    // are recorded so that elapsed time can be measured from them.
    if (client->skipInterval != 0) {
        LARGE_INTEGER frequency;
        client->skipping = 1;
        client->skipStart = static_cast<u64>(KeQueryPerformanceCounter(&frequency).QuadPart);
        client->performanceFrequency = static_cast<u64>(frequency.QuadPart);
    }
    // The client joins the running list last, so the streaming side only ever sees a prepared
    // client.
    sd->AddRunning(client);
    return STATUS_SUCCESS;
}

// The client stays open, and a later StartAudioStream can run it again.
void KsHostService::StopAudioStream(KsStreamClient* client) {
    if (client == nullptr) return;
    if (device_ == nullptr) return;
    DriverLock lock(device_);
    SpinLock spin(device_->DriverSpinLock());
    StopLocked(client);
}

// Channel -1 is the master and maps to logical -1 with control record 0. Other negative channels
// are not supported, channels past config.channelCount are not found, and virtual slots are
// refused. For example, channel 3 whose slot has channelIndex 5 gives logical 5 and record 3.
NTSTATUS KsHostService::MapControlChannel(const SoundDevice* sd, LONG channel, LONG* logical, u32* record) {
    if (channel == -1) {
        *logical = -1;
        *record = 0;
        return STATUS_SUCCESS;
    }
    if (channel < -1) return Status(XSTATUS_NOT_SUPPORTED);
    // channel is at least 0 here, so the cast keeps its value.
    if (static_cast<u32>(channel) >= sd->config.channelCount) return Status(XSTATUS_OBJECT_NOT_FOUND);
    const SoundDeviceSlot& slot = sd->config.slots[channel];
    if (slot.isVirtual != 0) return Status(XSTATUS_NOT_SUPPORTED);
    *logical = slot.channelIndex;
    *record = static_cast<u32>(channel);
    return STATUS_SUCCESS;
}

// fn runs with the driver mutex still held, and its status is returned unchanged.
template <class Fn>
NTSTATUS KsHostService::WithControlChannel(ULONG64 ownerId, LONG channel, Fn&& fn) {
    if (device_ == nullptr) return STATUS_UNSUCCESSFUL;
    DriverLock lock(device_);
    SoundDevice* sd = FindSoundDevice(ownerId);
    if (sd == nullptr) return STATUS_UNSUCCESSFUL;
    LONG logical = 0;
    u32 record = 0;
    NTSTATUS status = MapControlChannel(sd, channel, &logical, &record);
    if (status != STATUS_SUCCESS) return status;
    return fn(sd, logical, record);
}

// *volume and the cached last read are written only when the device read succeeds.
NTSTATUS KsHostService::GetVolume(ULONG64 ownerId, LONG channel, LONG* volume) {
    return WithControlChannel(ownerId, channel, [&](SoundDevice* sd, LONG logical, u32 record) {
        LONG value = 0;
        NTSTATUS status = Status(device_->GetCorrectedChannelVolume(sd->IsInput(), logical, &value));
        if (status != STATUS_SUCCESS) return status;
        *volume = value;
        sd->controls[record].lastVolumeRead = value;
        return NTSTATUS(STATUS_SUCCESS);
    });
}

// The last set volume is cached only after the device accepts it.
NTSTATUS KsHostService::SetVolume(ULONG64 ownerId, LONG channel, LONG volume) {
    return WithControlChannel(ownerId, channel, [&](SoundDevice* sd, LONG logical, u32 record) {
        NTSTATUS status = Status(device_->SetCorrectedChannelVolume(sd->IsInput(), logical, volume));
        if (status == STATUS_SUCCESS) sd->controls[record].lastVolumeSet = volume;
        return status;
    });
}

// The device's bool becomes 0 or 1, both for the caller and in the cache.
NTSTATUS KsHostService::GetMute(ULONG64 ownerId, LONG channel, UCHAR* mute) {
    return WithControlChannel(ownerId, channel, [&](SoundDevice* sd, LONG logical, u32 record) {
        bool value = false;
        NTSTATUS status = Status(device_->GetChannelMute(sd->IsInput(), logical, &value));
        if (status != STATUS_SUCCESS) return status;
        *mute = value ? 1 : 0;
        sd->controls[record].lastMuteRead = value ? 1 : 0;
        return NTSTATUS(STATUS_SUCCESS);
    });
}

NTSTATUS KsHostService::SetMute(ULONG64 ownerId, LONG channel, ULONG mute) {
    return WithControlChannel(ownerId, channel, [&](SoundDevice* sd, LONG logical, u32 record) {
        // Only the low byte is kept: a mute of 0x101 becomes 1, and 0x100 becomes 0 (unmuted).
        const UCHAR value = static_cast<UCHAR>(mute & 0xFF);
        NTSTATUS status = Status(device_->SetChannelMute(sd->IsInput(), logical, value));
        if (status == STATUS_SUCCESS) sd->controls[record].lastMuteSet = value;
        return status;
    });
}

// *connected is 0 on every failure before the device query. After the query, value is written
// whatever status it returned.
NTSTATUS KsHostService::GetJackState(ULONG64 ownerId, ULONG jackIndex, UCHAR* connected) {
    if (device_ == nullptr) {
        *connected = 0;
        return STATUS_UNSUCCESSFUL;
    }
    DriverLock lock(device_);
    *connected = 0;
    SoundDevice* sd = FindSoundDevice(ownerId);
    if (sd == nullptr) return STATUS_UNSUCCESSFUL;
    u8 value = 0;
    const NTSTATUS status = Status(sd->IsJackInserted(jackIndex, &value));
    *connected = value;
    return status;
}

// MIDI streams. The stream lists and everything that moves data change
// under the port list's spin lock; open, close and the start and stop of a
// stream also hold the driver mutex, so they never meet the pipes' start
// and stop.

void KsHostService::FreeMidiStream(KsMidiStream* stream) {
    stream->~KsMidiStream();
    ExFreePoolWithTag(stream, pooltag::kGeneral);
}

// Needs a port for ownerId and a bound callback. The direction comes from port->in. A failed
// buffer allocation is reported as XSTATUS_IN_USE, and the stream joins the list under the port
// list's spin lock.
NTSTATUS KsHostService::OpenMidiStream(KsMidiStream** stream, ULONG64 ownerId, KsPin* pin) {
    if (stream == nullptr) return STATUS_UNSUCCESSFUL;
    *stream = nullptr;
    if (device_ == nullptr) return STATUS_UNSUCCESSFUL;
    DriverLock lock(device_);
    MidiPortList* ports = device_->KsMidiPorts();
    MidiPort* port = ports != nullptr ? ports->FindPort(ownerId) : nullptr;
    if (port == nullptr || callback_ == nullptr) return STATUS_UNSUCCESSFUL;
    void* memory = AllocateZeroedPool(NonPagedPoolNx, sizeof(KsMidiStream), pooltag::kGeneral);
    if (memory == nullptr) return Status(XSTATUS_NO_MEMORY);
    auto* midi = new (memory) KsMidiStream(ports, port->in, callback_, pin);
    if (midi->AllocateBuffers(port) != XSTATUS_SUCCESS) {
        FreeMidiStream(midi);
        return Status(XSTATUS_IN_USE);
    }
    {
        SpinLock spin(&ports->lock);
        midi_.streams.Append(midi);
    }
    *stream = midi;
    return STATUS_SUCCESS;
}

// Ignores a stream that is not in this host's list. Unlink, buffer return, removal and clearing
// the port all happen under the port list's spin lock, which KickMidiOutput also takes. Freeing
// happens after the lock is dropped.
void KsHostService::CloseMidiStream(KsMidiStream* stream) {
    if (stream == nullptr || device_ == nullptr) return;
    DriverLock lock(device_);
    MidiPortList* ports = device_->KsMidiPorts();
    if (ports == nullptr || !midi_.streams.Contains(stream)) return;
    {
        SpinLock spin(&ports->lock);
        stream->Unlink();
        stream->ReturnBuffer();
        midi_.streams.Remove(stream);
        stream->port = nullptr;
    }
    FreeMidiStream(stream);
}

// Attach runs under the port list's spin lock, and its status is returned.
NTSTATUS KsHostService::StartMidiStream(KsMidiStream* stream) {
    if (stream == nullptr || device_ == nullptr) return Status(XSTATUS_REJECTED);
    DriverLock lock(device_);
    MidiPortList* ports = device_->KsMidiPorts();
    if (ports == nullptr || !midi_.streams.Contains(stream)) return Status(XSTATUS_REJECTED);
    SpinLock spin(&ports->lock);
    return Status(stream->Attach());
}

// The stream stays in the list with suspended cleared and its buffer returned, so it can be
// started again.
void KsHostService::StopMidiStream(KsMidiStream* stream) {
    if (stream == nullptr || device_ == nullptr) return;
    DriverLock lock(device_);
    MidiPortList* ports = device_->KsMidiPorts();
    if (ports == nullptr || !midi_.streams.Contains(stream)) return;
    SpinLock spin(&ports->lock);
    stream->Unlink();
    stream->suspended = 0;
    stream->ReturnBuffer();
}

// Without the driver mutex: called from the kernel-streaming driver's
// processing, up to DISPATCH_LEVEL.
void KsHostService::KickMidiOutput(KsMidiStream* stream) {
    // Only the port list's spin lock is taken here. Membership is checked under that lock, the
    // same lock under which CloseMidiStream removes a stream.
    if (stream == nullptr || device_ == nullptr) return;
    MidiPortList* ports = device_->KsMidiPorts();
    if (ports == nullptr) return;
    SpinLock spin(&ports->lock);
    if (!midi_.streams.Contains(stream)) return;
    if (stream->attached != 0 && stream->port != nullptr) {
        // An input stream delivers pending input. An output stream pushes its port's pipe.
        if (stream->in) {
            stream->DeliverInput();
        } else if (stream->port->pipe != nullptr) {
            stream->port->pipe->SendPendingOutput();
        }
    }
    // Every pipe of the port list finishes its completed transfers, whatever the state of the
    // stream that was passed in.
    for (auto* pipe = static_cast<MidiPipe*>(ports->pipes.first); pipe != nullptr;
         pipe = static_cast<MidiPipe*>(ports->pipes.Next(pipe))) {
        pipe->ProcessCompletedTransfers();
    }
}
