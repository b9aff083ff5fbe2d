// MIDI ports, pipes and kernel-streaming MIDI streams.
#include "midi_port.h"

#include <nembra_statistics.h>

namespace {

// Holds the list's spin lock for a scope.
class ListLock {
public:
    // Acquires the list's spin lock on construction and keeps the previous IRQL in irql_, so the
    // destructor can restore it; copying is deleted so each guard releases the lock exactly once.
    explicit ListLock(MidiPortList* list) : lock_(&list->lock) { KeAcquireSpinLock(lock_, &irql_); }
    ~ListLock() { KeReleaseSpinLock(lock_, irql_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL irql_;
};

// USB MIDI event packets are 4 bytes: the first byte carries the cable number in its high nibble
// and the code index in its low nibble, as ParseInPacket reads them.
constexpr u32 kPacketBytes = 4;
// Length of each wait for the driver mutex in RecoverFromError; between waits the loop checks
// again whether the pipe still runs.
constexpr i64 kRecoveryMutexSliceMs = 10;
// The filter descriptions handed to kernel streaming.
constexpr ULONG kKsFilterTag = POOL_TAG('A', 'v', 's', 'F');

// A transfer counts as good only if both the IRP status and the URB's USBD status succeed; if
// either fails, ProcessCompletedTransfers treats it as failed.
bool TransferSucceeded(const UsbRequest* request) {
    return NT_SUCCESS(request->irp->IoStatus.Status) &&
           USBD_SUCCESS(request->urb->UrbBulkOrInterruptTransfer.Hdr.Status);
}

// Casts the list's nodes to T, so callers must name the type whose link offset the list was
// initialised with.
template <class T>
T* First(const IntrusiveList& list) {
    return static_cast<T*>(list.first);
}
template <class T>
T* Next(const IntrusiveList& list, T* node) {
    return static_cast<T*>(list.Next(node));
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

MidiHostLink::MidiHostLink() : link{}, callback(nullptr), streams{}, disconnected(0) {
    // Streams join a host through hostLink and a port through portLink, so one stream can sit on
    // both lists at once.
    streams.Init(INTRUSIVE_LINK_OFFSET(KsMidiStream, hostLink));
}

// A new stream has no port, no buffers and is not attached; AllocateBuffers and then Attach must
// run before it moves any data.
KsMidiStream::KsMidiStream(MidiPortList* list, bool input, KsCallbackInterface* callbackObject, KsPin* pinContext)
    : id(NewObjectId()),
      in(input),
      owner(list),
      hostLink{},
      portLink{},
      port(nullptr),
      callback(callbackObject),
      pin(pinContext),
      buffer(nullptr),
      position(nullptr),
      end(nullptr),
      attached(0),
      suspended(0),
      inputStorage_(nullptr),
      messageStorage_(nullptr) {}

KsMidiStream::~KsMidiStream() { FreeBuffers(); }

void KsMidiStream::FreeBuffers() {
    // The coder is re-initialised with no storage before the pool is freed, so it keeps no pointer
    // into freed memory.
    coder.Init(0, nullptr, 0, nullptr, 0);
    if (inputStorage_ != nullptr) ExFreePoolWithTag(inputStorage_, pooltag::kBlock);
    if (messageStorage_ != nullptr) ExFreePoolWithTag(messageStorage_, pooltag::kBlock);
    inputStorage_ = nullptr;
    messageStorage_ = nullptr;
}

// Needs passive level, a bound owner and a target port; it frees any earlier storage, then
// allocates both rings zeroed at the sizes in the settings. If either allocation fails, both are
// freed and port stays unchanged; on success the coder is tied to the target's cable, but the
// stream is still not on the port's list.
XSTATUS KsMidiStream::AllocateBuffers(MidiPort* target) {
    FW_PASSIVE_CODE();
    if (owner == nullptr || !owner->IsBound() || target == nullptr) return XSTATUS_FAILED;
    FreeBuffers();
    const MidiPortSettings& s = owner->Settings();
    inputStorage_ = static_cast<UCHAR*>(AllocateZeroedPool(NonPagedPoolNx, s.parserInputSize, pooltag::kBlock));
    messageStorage_ = static_cast<UCHAR*>(AllocateZeroedPool(NonPagedPoolNx, s.parserOutputSize, pooltag::kBlock));
    if (inputStorage_ == nullptr || messageStorage_ == nullptr) {
        FreeBuffers();
        return XSTATUS_NO_MEMORY;
    }
    coder.Init(target->config.cable, inputStorage_, s.parserInputSize, messageStorage_, s.parserOutputSize);
    port = target;
    return XSTATUS_SUCCESS;
}

XSTATUS KsMidiStream::Attach() {
    // Rejects a stream with no port and a second attach. It clears suspended and resets the coder
    // and output cursor, so bytes left from before a stop are not mixed into new traffic.
    if (port == nullptr || attached != 0) return XSTATUS_REJECTED;
    port->streams.Append(this);
    port->streamCount++;
    attached = 1;
    suspended = 0;
    coder.Reset();
    position = end = nullptr;
    return XSTATUS_SUCCESS;
}

void KsMidiStream::Unlink() {
    // attached is cleared even when the stream has no port. The count drops only when Remove
    // actually found the stream, so calling this twice does not count down twice.
    attached = 0;
    if (port == nullptr || !port->streams.Remove(this)) return;
    port->streamCount--;
    // Clearing activeStream keeps ReadPacket from reading a stream that is no longer on the port.
    if (port->activeStream == this) port->activeStream = nullptr;
}

// Gives the held buffer back to kernel streaming with BytesUsed 0. buffer is cleared before the
// callback, so the same buffer is never released twice.
void KsMidiStream::ReturnBuffer() {
    if (buffer == nullptr) return;
    KsStreamBuffer* lent = buffer;
    buffer = nullptr;
    position = end = nullptr;
    lent->BytesUsed = 0;
    callback->ReleaseBuffer(pin, lent);
}

// Moves each complete message out of the coder into its own kernel-streaming buffer; the loop ends
// when the coder has nothing complete or when no usable buffer is available.
void KsMidiStream::DeliverInput() {
    while (coder.CollectMessage()) {
        if (buffer == nullptr) buffer = callback->GetBuffer(pin);
        // A missing buffer, or one with no data or zero size, is handed back empty; the message
        // stays in the coder, and bufferWaits records the stall.
        if (buffer == nullptr || buffer->Data == nullptr || buffer->Size == 0) {
            // The message waits in the ring for the next buffer.
            ReturnBuffer();
            if (port != nullptr) port->bufferWaits++;
            return;
        }
        ULONG used = 0;
        // A pending real-time byte goes out alone in a one-byte buffer ahead of the message;
        // otherwise ReadMessageBytes copies up to buffer->Size bytes of the message.
        if (const UCHAR realTime = coder.TakeRealTime(); realTime != 0) {
            buffer->Data[0] = realTime;
            used = 1;
        } else {
            used = coder.ReadMessageBytes(buffer->Data, buffer->Size);
        }
        // buffer is cleared before release, so the next loop pass fetches a fresh buffer for the
        // next message.
        KsStreamBuffer* filled = buffer;
        buffer = nullptr;
        filled->BytesUsed = used;
        callback->ReleaseBuffer(pin, filled);
        if (port != nullptr) {
            port->buffersPassed++;
            port->bytes += used;
        }
    }
}

// Render direction: returns true once the coder yields a packet. To get one, it feeds the coder
// bytes from the current kernel-streaming buffer, releases each buffer it has fully consumed, and
// fetches the next one. It returns false when no buffer is available.
bool KsMidiStream::ReadOutputPacket(UCHAR packet[4]) {
    while (!coder.EncodePacket(packet)) {
        // A buffer is released as fully used (BytesUsed = Size) only after every byte from
        // position to end has gone into the coder.
        if (buffer != nullptr && position == end) {
            KsStreamBuffer* used = buffer;
            buffer = nullptr;
            position = end = nullptr;
            used->BytesUsed = used->Size;
            callback->ReleaseBuffer(pin, used);
            if (port != nullptr) port->buffersPassed++;
        }
        if (buffer == nullptr) {
            buffer = callback->GetBuffer(pin);
            if (buffer == nullptr) return false;
            position = buffer->Data;
            // A buffer without data gets end equal to position, so the next pass releases it and
            // asks for another.
            end = buffer->Data != nullptr ? buffer->Data + buffer->Size : buffer->Data;
        }
        // WriteInput returns how much the input ring accepted; for example, with 10 bytes left and
        // 6 taken, position advances by 6 and the loop tries to encode again.
        const ULONG taken = coder.WriteInput(position, static_cast<ULONG>(end - position));
        position += taken;
        if (port != nullptr) port->bytes += taken;
        // A full input ring that still yields no packet cannot move on now.
        if (taken == 0 && position != end) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Ports

MidiPort::MidiPort()
    : id(NewObjectId()),
      in(false),
      owner(nullptr),
      listLink{},
      pipeLink{},
      streams{},
      streamCount(0),
      activeStream(nullptr),
      pipe(nullptr),
      config{},
      filter(nullptr),
      buffersPassed(0),
      bufferWaits(0),
      bytes(0),
      packets(0),
      coderCopy{} {
    // The port's streams are linked through each stream's portLink.
    streams.Init(INTRUSIVE_LINK_OFFSET(KsMidiStream, portLink));
}

// The last stream that produced a packet is asked first, so its bytes keep flowing until it runs
// dry. After that, the other streams are tried in list order, and the first that yields becomes
// the active stream.
bool MidiPort::ReadPacket(UCHAR packet[4]) {
    if (activeStream != nullptr && activeStream->ReadOutputPacket(packet)) {
        packets++;
        return true;
    }
    for (auto* s = First<KsMidiStream>(streams); s != nullptr; s = Next(streams, s)) {
        if (s == activeStream) continue;
        if (s->ReadOutputPacket(packet)) {
            activeStream = s;
            packets++;
            return true;
        }
    }
    return false;
}

// Coder counters come only from the first stream on the port; with no streams, coderCopy keeps its
// last snapshot.
void MidiPort::FillStatistics(DeviceStatistics* record, bool reset) {
    if (auto* first = First<KsMidiStream>(streams)) {
        ULONG counters[kMidiCounterCount];
        first->coder.SnapshotCounters(counters);
        for (ULONG w = 0; w < kMidiCounterCount / 2; ++w) {
            // Packs each pair of 32-bit counters into one word, low half first; for example,
            // counters 5 and 1 become 0x0000000100000005.
            coderCopy[w] = static_cast<u64>(counters[2 * w]) | static_cast<u64>(counters[2 * w + 1]) << 32;
        }
    }
    MidiPortStatisticsList* list = nullptr;
    // With no record, or a full entry array, no entry is written, but a requested reset still
    // happens below.
    if (record != nullptr) list = in ? &record->midiInputPorts : &record->midiOutputPorts;
    if (list != nullptr && list->count < sizeof(list->entries) / sizeof(list->entries[0])) {
        MidiPortStatisticsEntry& e = list->entries[list->count++];
        e.input = in ? 1 : 0;
        // The port's name is kept terminated within the 128 characters.
        for (ULONG i = 0; i + 1 < kMidiPortNameChars && config.name[i] != 0; ++i) e.name[i] = config.name[i];
        // Reports -1 when the port has no pipe or the pipe's address is 0.
        e.endpointAddress = pipe != nullptr && pipe->endpointAddress != 0 ? pipe->endpointAddress : -1;
        e.cable = config.cable;
        e.sharing = config.sharingAllowed != 0 ? 1 : 0;
        e.streamCount = streamCount;
        e.buffersPassed = buffersPassed;
        e.bufferWaits = bufferWaits;
        for (ULONG w = 0; w < kMidiCounterCount / 2; ++w) e.coderWords[w] = coderCopy[w];
    }
    // Only buffersPassed, bufferWaits and the coder words are reset; packets and bytes keep
    // counting.
    if (!reset) return;
    buffersPassed = 0;
    bufferWaits = 0;
    for (u64& w : coderCopy) w = 0;
    // Every stream of the port restarts, so whichever becomes the first
    // next reports only what came after the reset.
    for (auto* s = First<KsMidiStream>(streams); s != nullptr; s = Next(streams, s)) s->coder.ClearCounters();
}

// ---------------------------------------------------------------------------
// Pipes

MidiPipe::MidiPipe(MidiPortList* list, bool input, u8 address, u32 packetSize)
    : id(NewObjectId()),
      owner(list),
      endpointAddress(address),
      maxPacketSize(packetSize),
      in(input),
      listLink{},
      ports{},
      slots{},
      held(nullptr),
      heldOffset(0),
      shortTransfers(0),
      invalidPackets(0),
      packetsWithoutPort(0),
      failedTransfers(0),
      lastFailureStatus(STATUS_SUCCESS),
      lastUsbStatus(USBD_STATUS_SUCCESS),
      packets(0),
      transferBytes(0) {
    // A pipe's ports are linked through each port's pipeLink.
    ports.Init(INTRUSIVE_LINK_OFFSET(MidiPort, pipeLink));
    // Completions are handled at dispatch level: moving MIDI bytes needs
    // only the list's spin lock.
    passiveProcessing = 0;
    resetOnError = 1;
}

MidiPipe::~MidiPipe() { BeginDestruction(); }

// Reads running and accepting together under the pipe's lock; the pipe counts as running only
// while both are set.
bool MidiPipe::IsRunning() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    const bool runningNow = running != 0 && accepting != 0;
    KeReleaseSpinLock(&lock, irql);
    return runningNow;
}

// Runs at or below dispatch level and holds the list's lock for the whole pass, so ports and
// streams cannot change while data is parsed.
void MidiPipe::ProcessCompletions() {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    ListLock guard(owner);
    ProcessCompletedTransfers();
}

// First resumes a held IN request at its saved offset, then takes completed requests until none
// remain. Failed transfers are counted and queue recovery; good IN data is parsed into the ports'
// streams. If parsing must stop early, the request is held and the loop ends, so no later transfer
// overtakes it. Afterwards, a running pipe refills its IN requests or sends pending output.
void MidiPipe::ProcessCompletedTransfers() {
    for (;;) {
        UsbRequest* request = held;
        u32 offset = heldOffset;
        // A resumed request was already counted in transferBytes when it first completed.
        const bool resumed = request != nullptr;
        if (resumed) {
            held = nullptr;
            heldOffset = 0;
        } else {
            request = TakeCompletedRequest();
            offset = 0;
            if (request == nullptr) break;
        }
        if (!TransferSucceeded(request)) {
            const NTSTATUS ioStatus = request->irp->IoStatus.Status;
            const USBD_STATUS usbStatus = request->urb->UrbBulkOrInterruptTransfer.Hdr.Status;
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            // Read under the pipe's lock so running and accepting are seen as one state.
            const bool acceptingNow = running != 0 && accepting != 0;
            KeReleaseSpinLock(&lock, irql);
            // Every transfer the device or the bus failed counts, also those
            // that complete after an earlier failure stopped the pipe; only
            // the requests our own abort takes back (stop, recovery) do not.
            const bool aborted = !acceptingNow && (ioStatus == STATUS_CANCELLED || usbStatus == USBD_STATUS_CANCELED);
            if (!aborted) {
                failedTransfers++;
                lastFailureStatus = ioStatus;
                lastUsbStatus = usbStatus;
                // Stops accepting and queues RecoverFromError, once.
                QueueRecovery();
            }
            request->ReturnToPool();
            continue;
        }
        if (!resumed) transferBytes += request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        // A held request stays out of the pool, so one fewer IN request is outstanding until its
        // data drains.
        if (in && running != 0 && !ConsumeTransfer(request, offset)) break;  // held
        request->ReturnToPool();
    }
    // This also runs after a held request ended the loop, so other free requests are still
    // resubmitted.
    if (!IsRunning()) return;
    if (in) {
        SubmitFreeRequests();
    } else {
        SendPendingOutput();
    }
}

// Returns true when the request can go back to the pool and false when it is held. For example, a
// 12-byte transfer that stops at offset 8 is held with heldOffset 8 and resumed there later.
bool MidiPipe::ConsumeTransfer(UsbRequest* request, u32 offset) {
    const u32 length = request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    const auto* data = static_cast<const UCHAR*>(request->dataAddress);
    // A length larger than the buffer, or no data address, drops the whole transfer.
    if (length > request->dataSize || data == nullptr) return true;
    // Only a fresh transfer shorter than one packet counts as short; a resumed one already passed
    // this check.
    if (offset == 0 && length < kPacketBytes) {
        shortTransfers++;
        return true;
    }
    const u32 stop = ParseInData(data, length, offset);
    if (stop >= length) return true;
    held = request;
    heldOffset = stop;
    return false;
}

// Returns the offset where parsing stopped, or length when the transfer is used up; for example,
// with length 10, packets at 0 and 4 are parsed and the 2-byte tail is skipped.
u32 MidiPipe::ParseInData(const UCHAR* data, u32 length, u32 offset) {
    // A tail of fewer than 4 bytes is no packet and is dropped.
    for (; offset + kPacketBytes <= length; offset += kPacketBytes) {
        if (ParseInPacket(data + offset)) continue;
        if (owner->settings_.flowControl == 0) {
            // The packet is lost (the streams counted it), and the rest of
            // the transfer with it: a later packet that fits must not join
            // the message whose middle went missing.
            return length;
        }
        return offset;
    }
    return length;
}

bool MidiPipe::ParseInPacket(const UCHAR packet[4]) {
    // UsbMidiCinByteCount gives the MIDI byte count for the code index; 0 marks an unusable
    // packet, which is counted and consumed.
    const UCHAR bytes = UsbMidiCinByteCount(packet[0] & 0xF);
    if (bytes == 0) {
        invalidPackets++;
        return true;
    }
    // The high nibble selects one of the cable slots 0 to 15; if no port has that cable, the
    // packet is counted and consumed.
    MidiPort* port = slots[packet[0] >> 4];
    if (port == nullptr) {
        packetsWithoutPort++;
        return true;
    }
    // A port with no streams consumes the packet without counting it in packets.
    if (port->streams.IsEmpty()) return true;  // nobody listens: discarded
    // What the streams already hold goes to kernel streaming first, then the
    // packet goes only where every stream has room for it, so that streams
    // sharing a port see the same bytes.
    ULONG room = ~0u;
    for (auto* s = First<KsMidiStream>(port->streams); s != nullptr; s = Next(port->streams, s)) {
        s->DeliverInput();
        if (s->coder.Input().Free() < room) room = s->coder.Input().Free();
    }
    if (room < bytes) {
        // Not consumed: held for later (flow control) or lost to every
        // stream alike.
        if (owner->settings_.flowControl == 0) {
            for (auto* s = First<KsMidiStream>(port->streams); s != nullptr; s = Next(port->streams, s)) {
                // Each stream's coder is told of the dropped packet, so all of them treat the
                // message alike.
                s->coder.DropPacket();
            }
        }
        return false;
    }
    for (auto* s = First<KsMidiStream>(port->streams); s != nullptr; s = Next(port->streams, s)) {
        (void)s->coder.WritePacket(packet);
        s->DeliverInput();
    }
    packets++;
    port->packets++;
    return true;
}

// Zeroes the URB and fills a bulk or interrupt transfer for this pipe's handle, using the
// request's flags, data MDL and the given length; the length is also kept in transferLength.
bool MidiPipe::SubmitOut(UsbRequest* request, u32 length) {
    RtlZeroMemory(request->urb, request->urbSize);
    auto& t = request->urb->UrbBulkOrInterruptTransfer;
    t.Hdr.Length = static_cast<USHORT>(request->urbSize);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = pipeInfo.PipeHandle;
    t.TransferFlags = request->transferFlags;  // 0: OUT
    t.TransferBufferLength = length;
    t.TransferBufferMDL = request->dataMdl;
    request->transferLength = length;
    return SubmitRequest(request);
}

// Fills requests from the pool with packets from the pipe's ports and submits them. It stops when
// the pool is empty, when no port has anything to send, or when a submit fails.
void MidiPipe::SendPendingOutput() {
    if (in || !IsRunning()) return;
    // Rounds the endpoint's packet size down to whole packets; for example, 64 stays 64 and 10
    // becomes 8.
    const u32 capacity = maxPacketSize & ~(kPacketBytes - 1);
    for (;;) {
        UsbRequest* request = pool.Get();
        if (request == nullptr) return;
        auto* data = static_cast<UCHAR*>(request->dataAddress);
        // The room per request is the smaller of that capacity and the request's buffer; a request
        // without a data buffer gets 0 and goes back unused.
        const u32 room = data == nullptr ? 0 : (capacity < request->dataSize ? capacity : request->dataSize);
        u32 length = 0;
        // Passes over the ports, one packet per port per pass: ports sharing
        // the pipe take turns within every transfer.
        for (bool added = true; added && room - length >= kPacketBytes;) {
            added = false;
            for (auto* port = First<MidiPort>(ports); port != nullptr && room - length >= kPacketBytes;
                 port = Next(ports, port)) {
                if (port->ReadPacket(data + length)) {
                    length += kPacketBytes;
                    added = true;
                }
            }
        }
        if (length == 0) {
            request->ReturnToPool();
            return;
        }
        // packets counts whole 4-byte packets per transfer.
        packets += length / kPacketBytes;
        if (!SubmitOut(request, length)) {
            request->ReturnToPool();
            return;
        }
    }
}

// Runs at passive level as queued work. It gets the driver mutex, runs RecoverAfterError, restarts
// traffic if the pipe still runs, and then releases the mutex.
void MidiPipe::RecoverFromError() {
    FW_PASSIVE_CODE();
    // The pipes' stop holds the driver mutex while it waits for this work
    // (a surprise removal fails the transfers that queue it): the mutex is
    // waited for in slices, and the recovery gives up once the pipe stops.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        const bool wanted = running != 0;
        KeReleaseSpinLock(&lock, irql);
        if (!wanted) return;
        LARGE_INTEGER slice = RelativeMs(kRecoveryMutexSliceMs);
        // A timed-out wait returns a status other than success, so the loop checks running again
        // before waiting another slice.
        if (KeWaitForSingleObject(owner->driverMutex_, Executive, KernelMode, FALSE, &slice) == STATUS_SUCCESS) break;
    }
    RecoverAfterError();
    {
        ListLock guard(owner);
        // Checked again because the pipe may have stopped, or may not be accepting again, after
        // RecoverAfterError.
        if (IsRunning()) {
            if (in) {
                SubmitFreeRequests();
            } else {
                SendPendingOutput();
            }
        }
    }
    KeReleaseMutex(owner->driverMutex_, FALSE);
}

// ---------------------------------------------------------------------------
// The list

MidiPortList::MidiPortList()
    : lock(0),
      started(0),
      pipes{},
      ports{},
      hosts{},
      usbDevice_(nullptr),
      configuration_(nullptr),
      workDevice_(nullptr),
      driverMutex_(nullptr) {
    // Pipes, ports and hosts each link through their own field, so one port can be on both this
    // list and its pipe's list.
    KeInitializeSpinLock(&lock);
    pipes.Init(INTRUSIVE_LINK_OFFSET(MidiPipe, listLink));
    ports.Init(INTRUSIVE_LINK_OFFSET(MidiPort, listLink));
    hosts.Init(INTRUSIVE_LINK_OFFSET(MidiHostLink, link));
}

// Pipes are stopped before anything is destroyed, so no transfer completes into freed ports or
// streams.
MidiPortList::~MidiPortList() {
    StopPipes();
    DestroyAll();
}

// Must come before CreatePipe, which copies usbDevice_ and workDevice_ into each new pipe;
// OpenPipe reads configuration_, and streams read the copied settings.
void MidiPortList::Bind(UsbDevice* usbDevice, UsbConfiguration* configuration, PDEVICE_OBJECT workDevice,
                        PRKMUTEX driverMutex, const MidiPortSettings& settings) {
    usbDevice_ = usbDevice;
    configuration_ = configuration;
    workDevice_ = workDevice;
    driverMutex_ = driverMutex;
    settings_ = settings;
}

// Linear search by id; returns null when no port matches.
MidiPort* MidiPortList::FindPort(u64 portId) const {
    for (auto* p = First<MidiPort>(ports); p != nullptr; p = Next(ports, p)) {
        if (p->id == portId) return p;
    }
    return nullptr;
}

MidiPipe* MidiPortList::FindPipe(u64 pipeId) const {
    for (auto* p = First<MidiPipe>(pipes); p != nullptr; p = Next(pipes, p)) {
        if (p->id == pipeId) return p;
    }
    return nullptr;
}

// Pipes can be created only while the list is stopped. The new pipe joins the list under the spin
// lock, and its id is reported only on success.
XSTATUS MidiPortList::CreatePipe(u64* pipeId, bool in, u8 endpointAddress, u32 maxPacketSize) {
    FW_PASSIVE_CODE();
    if (started != 0) return XSTATUS_REJECTED;
    auto* pipe = NewPoolObject<MidiPipe>(pooltag::kGeneral, this, in, endpointAddress, maxPacketSize);
    if (pipe == nullptr) return XSTATUS_NO_MEMORY;
    pipe->usbDevice = usbDevice_;
    pipe->workDevice = workDevice_;
    {
        ListLock guard(this);
        pipes.Append(pipe);
    }
    *pipeId = pipe->id;
    return XSTATUS_SUCCESS;
}

XSTATUS MidiPortList::CreatePort(const MidiPortConfig& config, u64 pipeId, u64* portId) {
    FW_PASSIVE_CODE();
    if (started != 0) return XSTATUS_REJECTED;
    MidiPipe* pipe = FindPipe(pipeId);
    if (pipe == nullptr) return XSTATUS_OBJECT_NOT_FOUND;
    // The storage is zeroed and the port built in place; DestroyAll runs the destructor explicitly
    // and frees it with the same tag.
    auto* port = static_cast<MidiPort*>(AllocateZeroedPool(NonPagedPoolNx, sizeof(MidiPort), pooltag::kGeneral));
    if (port == nullptr) return XSTATUS_NO_MEMORY;
    new (port) MidiPort();
    port->owner = this;
    // A port always takes its pipe's direction.
    port->in = pipe->in;
    port->pipe = pipe;
    port->config = config;
    // The cable is masked to 0 to 15 so it indexes a valid slot and fits the packet's high nibble.
    port->config.cable &= 0xF;
    // Forces termination of the copied name.
    port->config.name[kMidiPortNameChars - 1] = 0;
    {
        ListLock guard(this);
        ports.Append(port);
        pipe->ports.Append(port);
        // A later port with the same cable takes the slot.
        pipe->slots[port->config.cable] = port;
    }
    *portId = port->id;
    return XSTATUS_SUCCESS;
}

// Tears down in order: filters through a connected host, outside the lock; then streams are
// detached and ports freed under the lock; then pipes are taken off the list one at a time and
// destroyed outside it.
void MidiPortList::DestroyAll() {
    FW_PASSIVE_CODE();
    // Filters first, through a host that can still reach its driver.
    for (auto* host = First<MidiHostLink>(hosts); host != nullptr; host = Next(hosts, host)) {
        // Hosts without a callback, or marked disconnected, are skipped; since each filter pointer
        // is cleared once destroyed, each filter is destroyed only once.
        if (host->callback == nullptr || host->disconnected != 0) continue;
        for (auto* port = First<MidiPort>(ports); port != nullptr; port = Next(ports, port)) {
            if (port->filter == nullptr) continue;
            host->callback->DestroyFilter(port->filter);
            port->filter = nullptr;
        }
    }
    {
        ListLock guard(this);
        // Streams that outlive their port can only be closed.
        for (auto* host = First<MidiHostLink>(hosts); host != nullptr; host = Next(hosts, host)) {
            for (auto* s = First<KsMidiStream>(host->streams); s != nullptr; s = Next(host->streams, s)) {
                s->Unlink();
                s->ReturnBuffer();
                // With no port, a later Attach on this stream is rejected.
                s->port = nullptr;
                s->suspended = 0;
            }
        }
        while (auto* port = static_cast<MidiPort*>(ports.PopFront())) {
            if (port->pipe != nullptr) {
                port->pipe->ports.Remove(port);
                // The slot is cleared only if it still names this port, since a later port with
                // the same cable may hold it.
                if (port->pipe->slots[port->config.cable] == port) port->pipe->slots[port->config.cable] = nullptr;
            }
            port->~MidiPort();
            ExFreePoolWithTag(port, pooltag::kGeneral);
        }
    }
    for (;;) {
        MidiPipe* pipe = nullptr;
        {
            ListLock guard(this);
            pipe = static_cast<MidiPipe*>(pipes.PopFront());
        }
        if (pipe == nullptr) break;
        // Destroy runs outside the spin lock; only the pop from the list needs it.
        pipe->Destroy(kDestroyFree);
    }
}

// Finds the first pipe description in the configuration with a matching endpoint address; the
// number of requests comes from the settings for the pipe's direction.
NTSTATUS MidiPortList::OpenPipe(MidiPipe* pipe) {
    const USBD_PIPE_INFORMATION* found = nullptr;
    if (configuration_ != nullptr) {
        for (UsbInterfaceRecord* r = configuration_->FirstRecord(); r != nullptr && found == nullptr;
             r = configuration_->NextRecord(r)) {
            for (ULONG i = 0; i < r->info.NumberOfPipes; ++i) {
                if (r->info.Pipes[i].EndpointAddress == pipe->endpointAddress) {
                    found = &r->info.Pipes[i];
                    break;
                }
            }
        }
    }
    if (found == nullptr) return static_cast<NTSTATUS>(XSTATUS_OBJECT_NOT_FOUND);
    const u32 count = pipe->in ? settings_.inRequestCount : settings_.outRequestCount;
    return pipe->Open(*found, count, pipe->maxPacketSize);
}

NTSTATUS MidiPortList::StartPipe(MidiPipe* pipe) {
    // The pipe must be open and not already running; the reset is done first, only when the
    // settings ask for it for this direction.
    if (pipe->device == nullptr || pipe->running != 0) return STATUS_UNSUCCESSFUL;
    if ((pipe->in ? settings_.resetInPipe : settings_.resetOutPipe) != 0) {
        const NTSTATUS status = pipe->Reset();
        if (!NT_SUCCESS(status)) return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // device is checked again under the pipe's lock, and then running and accepting are set
    // together, which is the state IsRunning looks for.
    if (pipe->device == nullptr) {
        KeReleaseSpinLock(&pipe->lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    pipe->consecutiveRecoveries = 0;
    pipe->accepting = 1;
    pipe->running = 1;
    KeReleaseSpinLock(&pipe->lock, irql);
    // Every IN request stays outstanding while the pipe runs.
    if (pipe->in) pipe->SubmitFreeRequests();
    return STATUS_SUCCESS;
}

// Opens every pipe, puts suspended streams back on their ports, then starts every pipe, keeping
// the first error while going on with the rest. On any error, started stays 0 and that error is
// returned, even though pipes that did start keep running.
XSTATUS MidiPortList::StartPipes() {
    FW_PASSIVE_CODE();
    if (started != 0) return XSTATUS_INTERNAL_ERROR;
    NTSTATUS first = STATUS_SUCCESS;
    for (auto* pipe = First<MidiPipe>(pipes); pipe != nullptr; pipe = Next(pipes, pipe)) {
        const NTSTATUS status = OpenPipe(pipe);
        if (!NT_SUCCESS(status) && NT_SUCCESS(first)) first = status;
    }
    {
        // Streams that were started when the pipes stopped (power-down) go
        // on; they are on their ports again before the first IN transfer
        // can complete, so nothing the device sends first is lost.
        ListLock guard(this);
        for (auto* host = First<MidiHostLink>(hosts); host != nullptr; host = Next(hosts, host)) {
            for (auto* s = First<KsMidiStream>(host->streams); s != nullptr; s = Next(host->streams, s)) {
                if (s->suspended != 0) (void)s->Attach();
            }
        }
    }
    for (auto* pipe = First<MidiPipe>(pipes); pipe != nullptr; pipe = Next(pipes, pipe)) {
        const NTSTATUS status = StartPipe(pipe);
        if (!NT_SUCCESS(status) && NT_SUCCESS(first)) first = status;
    }
    if (!NT_SUCCESS(first)) return static_cast<XSTATUS>(first);
    started = 1;
    return XSTATUS_SUCCESS;
}

// Caller holds the list's lock. Attached streams are marked suspended so StartPipes reattaches
// them; every stream leaves its port and returns its buffer.
void MidiPortList::DetachStreams() {
    for (auto* host = First<MidiHostLink>(hosts); host != nullptr; host = Next(hosts, host)) {
        for (auto* s = First<KsMidiStream>(host->streams); s != nullptr; s = Next(host->streams, s)) {
            if (s->attached != 0) s->suspended = 1;
            s->Unlink();
            s->ReturnBuffer();
        }
    }
}

// running is cleared under the pipe's lock first, so the cancellations from Abort are seen as the
// pipe's own and are not counted as failures. After that, recovery is waited for, transfers are
// aborted, and a held IN request is returned under the list lock.
void MidiPortList::StopPipe(MidiPipe* pipe) {
    if (pipe->running != 0) {
        KIRQL irql;
        KeAcquireSpinLock(&pipe->lock, &irql);
        pipe->running = 0;
        KeReleaseSpinLock(&pipe->lock, irql);
        pipe->StopAccepting();
        // A queued recovery sees the pipe stopped and ends; it must be done
        // before the pipe can go.
        pipe->recoveryWork.WaitIdle();
        pipe->Abort();
        pipe->ReleaseRequests();
        ListLock guard(this);
        if (pipe->held != nullptr) {
            pipe->held->ReturnToPool();
            pipe->held = nullptr;
            pipe->heldOffset = 0;
        }
    }
    // Runs even for a pipe that never started, so OpenPipe must run again before the next
    // StartPipe.
    pipe->device = nullptr;
    RtlZeroMemory(&pipe->pipeInfo, sizeof(pipe->pipeInfo));
    pipe->pool.DeleteAll();
}

// Streams leave their ports under the list lock before any pipe stops; started is cleared once
// every pipe has stopped.
void MidiPortList::StopPipes() {
    FW_PASSIVE_CODE();
    {
        ListLock guard(this);
        DetachStreams();
    }
    for (auto* pipe = First<MidiPipe>(pipes); pipe != nullptr; pipe = Next(pipes, pipe)) StopPipe(pipe);
    started = 0;
}

// For each connected host, builds a filter for each port that has none yet. The description is
// allocated, filled in, passed to CreateFilter, and freed right after.
void MidiPortList::CreateKsFilters() {
    FW_PASSIVE_CODE();
    for (auto* host = First<MidiHostLink>(hosts); host != nullptr; host = Next(hosts, host)) {
        if (host->callback == nullptr || host->disconnected != 0) continue;
        for (auto* port = First<MidiPort>(ports); port != nullptr; port = Next(ports, port)) {
            if (port->filter != nullptr) continue;  // built by an earlier connect
            auto* blob =
                static_cast<KsFilterBlob*>(AllocateZeroedPool(NonPagedPoolNx, sizeof(KsFilterBlob), kKsFilterTag));
            if (blob == nullptr) continue;
            blob->Kind = KS_FILTER_KIND_MIDI;
            blob->Direction = port->in ? KS_FILTER_DIRECTION_CAPTURE : KS_FILTER_DIRECTION_RENDER;
            // For example, an input port numbered 3 on cable 1 gets the reference string
            // midi_in_03_01.
            RtlStringCchPrintfW(blob->ReferenceString, KS_FILTER_REFERENCE_CHARS, WIDE("midi_%s_%02u_%02u"),
                                port->in ? WIDE("in") : WIDE("out"), port->config.portNumber,
                                static_cast<u32>(port->config.cable));
            // Cut to the field: a longer name keeps its first 63 characters.
            RtlStringCchCopyW(blob->FriendlyName, KS_FILTER_FRIENDLY_NAME_CHARS, port->config.name);
            if (port->config.sharingAllowed != 0) blob->Flags = KS_FILTER_FLAG_MIDI_SHARED;
            // A port whose filter cannot be built simply has none.
            KsFilter* filter = nullptr;
            // The filter is kept only on STATUS_SUCCESS with a non-null result; otherwise the port
            // stays without one, and a later call tries again.
            if (host->callback->CreateFilter(&filter, port->id, blob) == STATUS_SUCCESS && filter != nullptr) {
                port->filter = filter;
            }
            ExFreePoolWithTag(blob, kKsFilterTag);
        }
    }
}

// Under the list lock, writes one entry per pipe, then lets each port write its own. A reset
// applies even when there is no record or the entry array is full.
void MidiPortList::FillStatistics(DeviceStatistics* record, bool reset) {
    ListLock guard(this);
    for (auto* pipe = First<MidiPipe>(pipes); pipe != nullptr; pipe = Next(pipes, pipe)) {
        MidiPipeStatisticsList* list = nullptr;
        if (record != nullptr) list = pipe->in ? &record->midiInputPipes : &record->midiOutputPipes;
        if (list != nullptr && list->count < sizeof(list->entries) / sizeof(list->entries[0])) {
            MidiPipeStatisticsEntry& e = list->entries[list->count++];
            e.input = pipe->in ? 1 : 0;
            e.endpointAddress = pipe->endpointAddress;
            e.shortTransfers = pipe->shortTransfers;
            e.invalidPackets = pipe->invalidPackets;
            e.packetsWithoutPort = pipe->packetsWithoutPort;
            e.failedTransfers = pipe->failedTransfers;
            e.lastFailureStatus = static_cast<u32>(pipe->lastFailureStatus);
            e.lastUsbStatus = static_cast<u32>(pipe->lastUsbStatus);
        }
        if (reset) {
            pipe->shortTransfers = 0;
            pipe->invalidPackets = 0;
            pipe->packetsWithoutPort = 0;
            pipe->failedTransfers = 0;
            pipe->lastFailureStatus = STATUS_SUCCESS;
            pipe->lastUsbStatus = USBD_STATUS_SUCCESS;
        }
    }
    for (auto* port = First<MidiPort>(ports); port != nullptr; port = Next(ports, port)) {
        port->FillStatistics(record, reset);
    }
}

// Connects or reconnects a host: the callback is replaced and disconnected cleared; the host is
// appended only if it is not already listed.
void MidiPortList::AttachHost(MidiHostLink* host, KsCallbackInterface* callback) {
    ListLock guard(this);
    host->callback = callback;
    host->disconnected = 0;
    if (!hosts.Contains(host)) hosts.Append(host);
}

// Clears every port's filter pointer without destroying the filter, and marks the host
// disconnected, so DestroyAll and CreateKsFilters skip it while it stays on the list.
void MidiPortList::ForgetHost(MidiHostLink* host) {
    ListLock guard(this);
    for (auto* port = First<MidiPort>(ports); port != nullptr; port = Next(ports, port)) port->filter = nullptr;
    host->callback = nullptr;
    host->disconnected = 1;
}

// Only removes the host from the list; its streams and callback are left as they are.
void MidiPortList::DetachHost(MidiHostLink* host) {
    ListLock guard(this);
    hosts.Remove(host);
}

// ---------------------------------------------------------------------------
// Names

void FormatMidiPortName(WCHAR (&name)[kMidiPortNameChars], const WCHAR* product, bool in, bool numbered, u32 cable) {
    // Builds one of four forms; for example, product Synth, input, numbered, cable 2 gives Synth
    // MIDI IN 2, and with no product it is MIDI IN 2.
    const WCHAR* direction = in ? WIDE("IN") : WIDE("OUT");
    // A product string too long for the field is cut with the rest: the
    // formatter stops at the field's end and terminates it.
    if (product != nullptr && product[0] != 0) {
        if (numbered) {
            RtlStringCchPrintfW(name, kMidiPortNameChars, WIDE("%s MIDI %s %u"), product, direction, cable);
        } else {
            RtlStringCchPrintfW(name, kMidiPortNameChars, WIDE("%s MIDI %s"), product, direction);
        }
    } else if (numbered) {
        RtlStringCchPrintfW(name, kMidiPortNameChars, WIDE("MIDI %s %u"), direction, cable);
    } else {
        RtlStringCchPrintfW(name, kMidiPortNameChars, WIDE("MIDI %s"), direction);
    }
    // Terminates the last character as well, so the name ends within the field in every case.
    name[kMidiPortNameChars - 1] = 0;
}
