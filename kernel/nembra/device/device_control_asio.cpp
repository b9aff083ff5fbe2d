// The ASIO client requests of the device I/O control interface: opening a
// client on a handle, channels, buffers, the timing block, start and stop,
// suspension, the thread priorities of the client's threads and the
// per-buffer signal; and the device's side of its clients (their device,
// stopping and releasing the clients of an engine).
//
// Every handler but the per-buffer signal runs under the driver mutex after
// the request's gates passed; those with the client gate find the handle's
// client there.
#include "device_control.h"

#include <driver_object.h>

namespace {

// Copies the bytes out rather than casting the pointer, so a value at any offset is read without
// assuming alignment of the buffer.
u32 ReadU32(const u8* buffer, u32 offset) {
    u32 value;
    RtlCopyMemory(&value, buffer + offset, sizeof value);
    return value;
}

u64 ReadU64(const u8* buffer, u32 offset) {
    u64 value;
    RtlCopyMemory(&value, buffer + offset, sizeof value);
    return value;
}

// A user address or handle of the request: a 32-bit caller fills the low
// four bytes of the 8-byte slot only.
u64 UserValue(const DeviceControlRequest* request, u64 slot) {
    // For example, a slot holding 0xFFFFFFFF00001234 from a 32-bit process yields 0x1234, while a
    // 64-bit process gets the full value.
    return IoIs32bitProcess(request->irp) ? static_cast<u32>(slot) : slot;
}

// Walks the driver's device list in order and returns the first device with this object id, or
// null when none has it.
ZivIduroDevice* FindDeviceById(u64 objectId) {
    IntrusiveList& devices = TheDriver()->m_deviceList;
    for (void* p = devices.first; p != nullptr; p = devices.Next(p)) {
        auto* device = static_cast<ZivIduroDevice*>(p);
        if (device->m_objectId == objectId) return device;
    }
    return nullptr;
}

// Devices without a current instance are skipped; the first device whose current instance has this
// index wins, else null.
ZivIduroDevice* FindDeviceOfInstance(u32 index) {
    IntrusiveList& devices = TheDriver()->m_deviceList;
    for (void* p = devices.first; p != nullptr; p = devices.Next(p)) {
        auto* device = static_cast<ZivIduroDevice*>(p);
        if (device->m_asio.current != nullptr && device->m_asio.current->index == index) return device;
    }
    return nullptr;
}

// Handed to each new client as its channel callback: it broadcasts for the given instance index
// together with the calling process.
void BroadcastChannels(u32 instanceIndex) { BroadcastAsioChannelNotification(instanceIndex, IoGetCurrentProcess()); }

// Every client of every instance of the driver.
template <class Visit>
void ForEachClient(Visit visit) {
    IntrusiveList& instances = TheDriver()->m_asioInstanceList;
    for (void* i = instances.first; i != nullptr; i = instances.Next(i)) {
        IntrusiveList& clients = static_cast<AsioInstance*>(i)->clients;
        // The next link is taken before the visit, so the walk does not depend on the visited
        // client's link once the visit has run.
        for (void* c = clients.first; c != nullptr;) {
            void* next = clients.Next(c);
            visit(static_cast<StreamingClient*>(c));
            c = next;
        }
    }
}

bool UsesEngine(StreamingClient* client, StreamingEngine* engine) {
    // A null engine matches every client. Otherwise a client matches through its device's client
    // engine or through any one of its channels.
    if (engine == nullptr) return true;
    if (client->device != nullptr && client->device->ClientEngine() == engine) return true;
    for (ClientChannel* cc = client->FirstChannel(); cc != nullptr; cc = client->NextChannel(cc)) {
        if (cc->engine == engine) return true;
    }
    return false;
}

// A worker priority or a requested priority is used only within 1 to 31; a value outside that
// range means there is no cap, or the request is refused.
constexpr KPRIORITY kLowestPriority = 1;
constexpr KPRIORITY kHighestPriority = 31;
// KeSetBasePriorityThread takes increments within this range.
constexpr LONG kBaseIncrementLimit = 2;

}  // namespace

// ---------------------------------------------------------------------------
// The device's side

u32 ZivIduroDevice::AsioSide::ClientDsdFactor() {
    AudioFunctionController& af = device->m_audioFunction;
    // Input is checked before output, and the first DSD format found decides. With no input format
    // and a DSD64 output, the result is 64; with no DSD format at all, it is 1.
    for (bool in : {true, false}) {
        AsStreamFormat* f = af.CurrentFormat(in);
        if (f == nullptr) continue;
        if (af.DsdMode() && f->DsdTwin() != nullptr) f = f->DsdTwin();
        if (f->SampleFormatCode() == afcode::kDsd64) return 64;
        if (f->SampleFormatCode() == afcode::kDsd32) return 32;
    }
    return 1;
}

u32 ZivIduroDevice::StreamingBufferDepth() {
    // Without a current instance, the device's own depth in milliseconds is used; otherwise the
    // instance derives it from the DSD factor, the current rate and that depth.
    if (m_asio.current == nullptr) return m_bufferDepthMs;
    return m_asio.current->GetBufferDepth(m_asio.AsioDsdFactor(), m_audioFunction.CurrentRate(),
                                          m_bufferDepthMs);
}

// Covers only the clients that use this device's own streaming engine.
void ZivIduroDevice::ReleaseAsioClients() { ReleaseAsioClientsOfEngine(&m_streaming); }

void ZivIduroDevice::StopAsioClientsOfEngine(StreamingEngine* engine) {
    ForEachClient([engine](StreamingClient* client) {
        if (UsesEngine(client, engine)) client->StopLocked();
    });
}

void ZivIduroDevice::ReleaseAsioClientsOfEngine(StreamingEngine* engine) {
    ForEachClient([engine](StreamingClient* client) {
        if (UsesEngine(client, engine)) client->ReleaseAllChannels();
    });
}

// The order matters: channels are released before ClientClosed is counted, the link to the device
// is cut, and only then is the client's reset signalled.
void ZivIduroDevice::DetachAsioClients() {
    AsioClientDevice* self = &m_asio;
    ForEachClient([self](StreamingClient* client) {
        if (client->device != self) return;
        client->ReleaseAllChannels();
        self->ClientClosed();
        client->device = nullptr;
        client->SignalReset();
    });
}

// ---------------------------------------------------------------------------
// Opening a client

XSTATUS DeviceControlHandlers::AsioOpen(ZivIduroDevice* device, DeviceControlRequest* request) {
    HandleContext* handle = request->handle;
    // A handle owns at most one client, so a second open on it answers ALREADY_DONE.
    if (handle->asioClient != nullptr) return XSTATUS_ALREADY_DONE;
    AsioOpenRequest open;
    RtlCopyMemory(&open, request->buffer, sizeof open);
    // The instance index comes from the request, and the client is bound to whichever device
    // currently holds that instance, which may not be the device the request arrived on.
    ZivIduroDevice* bound = FindDeviceOfInstance(open.Instance);
    if (bound == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    AsioInstance* instance = bound->m_asio.current;
    // The checks run only while the instance already has clients. An empty instance always
    // accepts; a non-sharing instance refuses a second client, and any client in DSD mode blocks
    // new ones.
    for (void* c = instance->clients.first; c != nullptr; c = instance->clients.Next(c)) {
        if (instance->sharing == 0) return XSTATUS_NOT_ALLOWED;
        if (static_cast<StreamingClient*>(c)->dsdMode != 0) return XSTATUS_NOT_POSSIBLE;
    }
    StreamingClient* client =
        StreamingClient::Create(instance, &bound->m_asio, open.Float != 0, device->DriverSpinLock(), &BroadcastChannels);
    if (client == nullptr) return XSTATUS_NO_MEMORY;
    KIRQL irql;
    // The list is changed under the driver spin lock, the same lock the client was given at
    // creation.
    KeAcquireSpinLock(device->DriverSpinLock(), &irql);
    instance->clients.Append(client);
    KeReleaseSpinLock(device->DriverSpinLock(), irql);
    // The handle takes the client only after the append succeeded; every earlier return leaves the
    // handle without a client.
    handle->asioClient = client;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioGetChannelList(ZivIduroDevice*, DeviceControlRequest* request) {
    StreamingClient* client = request->handle->asioClient;
    AsioChannelList* list = reinterpret_cast<AsioChannelList*>(request->buffer);
    // Zeroing makes the counts and unused slots 0, and the full record is answered even when no
    // device holds the instance, so the caller then sees empty lists.
    RtlZeroMemory(list, sizeof *list);
    request->answered = sizeof *list;
    ZivIduroDevice* bound = FindDeviceOfInstance(client->instance->index);
    if (bound == nullptr) return XSTATUS_SUCCESS;
    StreamingEngine& engine = bound->m_streaming;
    const bool showHidden = request->handle->showHiddenChannels != 0;
    for (ChannelDirectoryEntry* e = engine.FirstEntry(); e != nullptr; e = engine.NextEntry(e)) {
        // Entries without a channel are skipped. Hidden ones appear only for a handle that asked
        // for them through AsioShowHiddenChannels.
        if (e->channel == nullptr || (e->identity.hidden != 0 && !showHidden)) continue;
        u32& count = e->input != 0 ? list->InputCount : list->OutputCount;
        AsioChannelRef* refs = e->input != 0 ? list->Inputs : list->Outputs;
        // Each direction holds at most 256 references; further entries are dropped without an
        // error.
        if (count >= 256) continue;
        refs[count].DeviceId = bound->m_objectId;
        refs[count].ChannelId = e->id;
        count++;
    }
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Channels and buffers

XSTATUS DeviceControlHandlers::AsioActivateChannel(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioChannelRef ref;
    RtlCopyMemory(&ref, request->buffer, sizeof ref);
    ZivIduroDevice* target = FindDeviceById(ref.DeviceId);
    if (target == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    // The channel may belong to any device, but that device must currently hold an instance.
    if (target->m_asio.current == nullptr) return XSTATUS_REJECTED;
    return request->handle->asioClient->ActivateChannel(&target->m_asio, ref.ChannelId);
}

XSTATUS DeviceControlHandlers::AsioReleaseChannel(ZivIduroDevice*, DeviceControlRequest* request) {
    // The channel id is read from byte 8 of the request.
    return request->handle->asioClient->ReleaseChannel(ReadU64(request->buffer, 8));
}

XSTATUS DeviceControlHandlers::AsioRegisterChannelBuffer(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioChannelBufferRegistration r;
    RtlCopyMemory(&r, request->buffer, sizeof r);
    // The buffer address is narrowed for 32-bit callers. The requestor mode is passed on so the
    // client can tell a user caller from a kernel caller.
    return request->handle->asioClient->RegisterChannelBuffer(r.ChannelId, r.BytesPerHalf, r.BitsPerSample,
                                                               UserValue(request, r.Buffer),
                                                               request->irp->RequestorMode);
}

XSTATUS DeviceControlHandlers::AsioUnregisterChannelBuffer(ZivIduroDevice*, DeviceControlRequest* request) {
    return request->handle->asioClient->UnregisterChannelBuffer(ReadU64(request->buffer, 8));
}

XSTATUS DeviceControlHandlers::AsioRegisterStatistics(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioStatisticsRegistration r;
    RtlCopyMemory(&r, request->buffer, sizeof r);
    StreamingClient* client = request->handle->asioClient;
    const XSTATUS status = client->RegisterStatistics(
        UserValue(request, r.TimingBlock), UserValue(request, r.BufferReadyEvent), UserValue(request, r.ResetRequestEvent),
        UserValue(request, r.LatenciesChangedEvent), request->irp->RequestorMode);
    if (status != XSTATUS_SUCCESS) return status;
    KIRQL irql;
    KeAcquireSpinLock(client->spinLock, &irql);
    // The timing block's enable flag reflects whether any timing user exists at this moment, and
    // it is written under the client's spin lock.
    client->WriteTimingEnable(TheDriver()->m_timingUsers > 0);
    KeReleaseSpinLock(client->spinLock, irql);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioUnregisterStatistics(ZivIduroDevice*, DeviceControlRequest* request) {
    request->handle->asioClient->UnregisterStatistics();
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start, stop, suspension

XSTATUS DeviceControlHandlers::AsioStart(ZivIduroDevice*, DeviceControlRequest* request) {
    StreamingClient* client = request->handle->asioClient;
    // The first u32 of the request goes to Start unchanged; the timing enable is refreshed only
    // when the start succeeds.
    const XSTATUS status = client->Start(ReadU32(request->buffer, 0));
    if (status != XSTATUS_SUCCESS) return status;
    KIRQL irql;
    KeAcquireSpinLock(client->spinLock, &irql);
    client->WriteTimingEnable(TheDriver()->m_timingUsers > 0);
    KeReleaseSpinLock(client->spinLock, irql);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioStop(ZivIduroDevice*, DeviceControlRequest* request) {
    StreamingClient* client = request->handle->asioClient;
    client->StopLocked();
    // Clearing the buffer size after the stop means a later start does not reuse the old size.
    client->bufferSize = 0;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioSetSuspended(ZivIduroDevice*, DeviceControlRequest* request) {
    AsioSuspendRequest r;
    RtlCopyMemory(&r, request->buffer, sizeof r);
    request->handle->asioClient->SetSuspended(r.Suspend != 0, r.Resume != 0);
    return XSTATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Thread priorities: only for the threads of a handle with an open client,
// never above the instance's AsioWorkerThreadPriority.

XSTATUS DeviceControlHandlers::AsioPrepare(ZivIduroDevice*, DeviceControlRequest* request) {
    StreamingClient* client = request->handle->asioClient;
    PKTHREAD thread = KeGetCurrentThread();
    if (thread == nullptr) {
        // A value of -1 records that there was no current thread to prepare.
        client->statistics.preparedThreadPriority = -1;
        return XSTATUS_SUCCESS;
    }
    const i32 p = client->instance->workerPriority;
    // This only raises the priority, never lowers it. With a worker priority of 24, a thread at 15
    // goes to 24, while a thread at 26 keeps 26; the value recorded is whatever the thread ends up
    // with.
    if (p >= kLowestPriority && p <= kHighestPriority && KeQueryPriorityThread(thread) < p) {
        KeSetPriorityThread(thread, p);
    }
    client->statistics.preparedThreadPriority = KeQueryPriorityThread(thread);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioGetThreadPriority(ZivIduroDevice*, DeviceControlRequest* request) {
    PKTHREAD thread = KeGetCurrentThread();
    if (thread == nullptr) return XSTATUS_NOT_POSSIBLE;
    const u32 priority = static_cast<u32>(KeQueryPriorityThread(thread));
    RtlCopyMemory(request->buffer, &priority, sizeof priority);
    request->answered = sizeof priority;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioSetThreadPriority(ZivIduroDevice*, DeviceControlRequest* request) {
    const i32 wanted = static_cast<i32>(ReadU32(request->buffer, 0));
    if (wanted < kLowestPriority || wanted > kHighestPriority) return XSTATUS_INVALID_PARAMETER;
    PKTHREAD thread = KeGetCurrentThread();
    if (thread == nullptr) return XSTATUS_NOT_POSSIBLE;
    // A user program never lifts a thread past what the instance allows;
    // an instance without a worker priority lets it only lower the thread.
    const i32 cap = request->handle->asioClient->instance->workerPriority;
    // For example, with a cap of 20, a wish of 25 gives 20. With a cap outside 1 to 31 and the
    // thread at 10, a wish of 12 gives 10 and a wish of 8 gives 8.
    const i32 limit = cap >= kLowestPriority && cap <= kHighestPriority ? cap : KeQueryPriorityThread(thread);
    KeSetPriorityThread(thread, wanted < limit ? wanted : limit);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioSetThreadBasePriority(ZivIduroDevice*, DeviceControlRequest* request) {
    const i32 increment = static_cast<i32>(ReadU32(request->buffer, 0));
    // Only increments from -2 to 2 are passed to the kernel; anything else answers
    // INVALID_PARAMETER.
    if (increment < -kBaseIncrementLimit || increment > kBaseIncrementLimit) return XSTATUS_INVALID_PARAMETER;
    PKTHREAD thread = KeGetCurrentThread();
    if (thread == nullptr) return XSTATUS_NOT_POSSIBLE;
    KeSetBasePriorityThread(thread, increment);
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::AsioShowHiddenChannels(ZivIduroDevice*, DeviceControlRequest* request) {
    // Any nonzero value stores 1. The flag lives on the handle and is read by AsioGetChannelList.
    request->handle->showHiddenChannels = ReadU32(request->buffer, 0) != 0 ? 1 : 0;
    return XSTATUS_SUCCESS;
}
