#include "ks_pin.h"

#include "ks_device.h"
#include "ks_filter.h"

namespace {

constexpr ULONG kMidiPacketHeader = sizeof(KSMUSICFORMAT);

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// The stream pointer GetBuffer locked, kept in the lent record.
PKSSTREAM_POINTER LentPointer(const KsStreamBuffer& buffer) {
    return static_cast<PKSSTREAM_POINTER>(buffer.StreamPointer);
}

}  // namespace

// ---------------------------------------------------------------------------
// KsPin: list membership

KsPin::KsPin(PKSPIN ksPin, KsFilterContext* filterContext)
    : KsObject(kKsPinKind),
      m_link{},
      m_ksPin(ksPin),
      m_lastState(KSSTATE_STOP),
      m_buffer{},
      m_lent(0),
      m_ownerId(filterContext != nullptr ? filterContext->OwnerId() : 0),
      m_position(0),
      m_positionSequence(0),
      m_stream(nullptr),
      m_started(0),
      m_startMs(0),
      m_device(nullptr),
      m_ksDevice(nullptr),
      m_streamLock{} {
    KeInitializeMutex(&m_streamLock, 0);
    if (filterContext == nullptr) return;
    m_ksDevice = KsGetDevice(filterContext->KsFilterObject());
    m_device = KsDeviceContext::FromDevice(m_ksDevice);
    if (m_ksDevice != nullptr) KsAcquireDevice(m_ksDevice);
    KsPinList& list = filterContext->Pins();
    list.linkOffset = static_cast<u32>(reinterpret_cast<UCHAR*>(&m_link) - reinterpret_cast<UCHAR*>(this));
    m_link.previous = list.last;
    if (list.last != nullptr) {
        list.last->m_link.next = this;
    } else {
        list.first = this;
    }
    list.last = this;
    m_link.list = &list;
    if (m_ksDevice != nullptr) KsReleaseDevice(m_ksDevice);
}

KsPin::~KsPin() { UnlinkFromFilter(); }

void KsPin::UnlinkFromFilter() {
    if (m_link.list == nullptr) return;
    KsDeviceContext* device = KsDeviceContext::FromDevice(m_ksDevice);
    if (m_ksDevice != nullptr) KsAcquireDevice(m_ksDevice);
    if (device != nullptr) device->WaitForPinWalks();
    KsPinList& list = *m_link.list;
    if (m_link.previous != nullptr) {
        m_link.previous->m_link.next = m_link.next;
    } else {
        list.first = m_link.next;
    }
    if (m_link.next != nullptr) {
        m_link.next->m_link.previous = m_link.previous;
    } else {
        list.last = m_link.previous;
    }
    m_link = {};
    if (m_ksDevice != nullptr) KsReleaseDevice(m_ksDevice);
}

// ---------------------------------------------------------------------------
// KsPin: common operations

KsPin::StreamLock::StreamLock(KsPin* pin) : m_pin(pin) {
    KeWaitForSingleObject(&m_pin->m_streamLock, Executive, KernelMode, FALSE, nullptr);
}

KsPin::StreamLock::~StreamLock() { KeReleaseMutex(&m_pin->m_streamLock, FALSE); }

KsHostInterface* KsPin::Host() const { return m_device != nullptr ? m_device->Host() : nullptr; }

bool KsPin::IsRender() const { return m_ksPin != nullptr && m_ksPin->DataFlow == KSPIN_DATAFLOW_IN; }

ULONG KsPin::NowMs() {
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart <= 0) return 0;
    const ULONG64 ticks = static_cast<ULONG64>(counter.QuadPart);
    const ULONG64 perSecond = static_cast<ULONG64>(frequency.QuadPart);
    // Whole seconds and the remainder apart, so nothing overflows.
    return static_cast<ULONG>((ticks / perSecond) * 1000 + (ticks % perSecond) * 1000 / perSecond);
}

void KsPin::BeginPositionUpdate() { __atomic_fetch_add(&m_positionSequence, 1, __ATOMIC_SEQ_CST); }
void KsPin::EndPositionUpdate() { __atomic_fetch_add(&m_positionSequence, 1, __ATOMIC_SEQ_CST); }

void KsPin::ResetPosition() {
    BeginPositionUpdate();
    __atomic_store_n(&m_position, 0, __ATOMIC_RELEASE);
    EndPositionUpdate();
}

// PASSIVE_LEVEL. A release runs between BeginPositionUpdate and
// EndPositionUpdate, on another processor; the reads are repeated until
// none fell between them.
NTSTATUS KsPin::ReadPosition(ULONG64* position, ULONG64* queued) {
    if (m_ksPin == nullptr) return STATUS_NOT_SUPPORTED;
    for (;;) {
        const ULONG before = __atomic_load_n(&m_positionSequence, __ATOMIC_ACQUIRE);
        if (before & 1) continue;
        const ULONG64 released = __atomic_load_n(&m_position, __ATOMIC_ACQUIRE);
        LONG input = 0;
        LONG output = 0;
        const NTSTATUS status = KsPinGetAvailableByteCount(m_ksPin, &input, &output);
        if (!NT_SUCCESS(status)) return status;
        if (__atomic_load_n(&m_positionSequence, __ATOMIC_ACQUIRE) != before) continue;
        const LONG bytes = IsRender() ? input : output;
        *position = released;
        *queued = bytes > 0 ? static_cast<ULONG64>(bytes) : 0;
        return STATUS_SUCCESS;
    }
}

NTSTATUS KsPin::Process() { return STATUS_PENDING; }

void KsPin::Reset() { ResetPosition(); }

// PASSIVE_LEVEL, from the class, one step at a time.
NTSTATUS KsPin::SetDeviceState(KSSTATE to, KSSTATE) {
    StreamLock lock(this);
    const KSSTATE old = m_lastState;
    NTSTATUS status = STATUS_SUCCESS;
    switch (to) {
    case KSSTATE_STOP:
        Stop();
        ResetPosition();
        Close();
        break;
    case KSSTATE_ACQUIRE:
        // Refused on the way up; on the way down from PAUSE or RUN nothing
        // depends on it.
        if (!Acquire() && (old == KSSTATE_STOP || old == KSSTATE_ACQUIRE)) status = STATUS_DEVICE_BUSY;
        break;
    case KSSTATE_PAUSE:
        Stop();
        break;
    case KSSTATE_RUN:
        m_startMs = NowMs();
        if (!Run()) status = STATUS_DEVICE_BUSY;
        break;
    default:
        break;
    }
    if (NT_SUCCESS(status)) m_lastState = to;
    return status;
}

// ---------------------------------------------------------------------------
// KsAudioPin

KsAudioPin::KsAudioPin(PKSPIN ksPin, KsFilterContext* filterContext, KsFilter* filter)
    : KsPin(ksPin, filterContext), m_filter(filter), m_format() {}

// Out of the power walk's reach first, then out of nembra's streams.
KsAudioPin::~KsAudioPin() {
    UnlinkFromFilter();
    Stop();
    Close();
}

// PASSIVE_LEVEL. The class has already put the new format in
// KSPIN.ConnectionFormat (and puts the old one back on a refusal); a refused
// format leaves the pin's format as it was. In STOP the format is only kept.
// Past STOP nembra is told at once, as the state steps would tell it: in
// ACQUIRE and PAUSE it checks the new format's rate and layout, and a stream
// that runs is stopped, closed and started again with the new format and
// channel map (it never plays or records one format with another's layout).
// When nembra refuses, the old format goes back, with a stream that ran.
NTSTATUS KsAudioPin::SetDataFormat(PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                   const KSATTRIBUTE_LIST*) {
    if (m_filter == nullptr || m_ksPin == nullptr) return STATUS_NO_MATCH;
    const GUID* bridge = m_filter->GetBridgeCategory();
    const bool speaker = bridge != nullptr && IsEqualGUID(*bridge, KSNODETYPE_SPEAKER);
    StreamLock lock(this);
    const KsAudioPinFormat old = m_format;
    const NTSTATUS status = AudioPinSetDataFormat(&m_format, m_filter->Blob(), speaker, m_ksPin->ConnectionFormat, range);
    if (!NT_SUCCESS(status) || m_lastState == KSSTATE_STOP) return status;
    // A stream the power walk closed is opened again by the walk back to D0.
    const bool streaming = m_stream != nullptr;
    if (ApplyFormat(streaming)) return STATUS_SUCCESS;
    m_format = old;
    ApplyFormat(streaming);
    return STATUS_DEVICE_BUSY;
}

bool KsAudioPin::ApplyFormat(bool streaming) {
    if (streaming) {
        Stop();
        Close();
    }
    if (!Acquire()) return false;
    return !streaming || Run();
}

bool KsAudioPin::Acquire() {
    StreamLock lock(this);
    if (m_format.SampleRate == 0) return true;
    KsHostInterface* host = Host();
    if (host == nullptr) return false;
    return host->SetStreamFormat(m_ownerId, m_format.SampleRate, m_format.SampleType, m_format.FormatCode) ==
           STATUS_SUCCESS;
}

bool KsAudioPin::Run() {
    StreamLock lock(this);
    KsHostInterface* host = Host();
    if (host == nullptr) return false;
    if (m_stream == nullptr) {
        KsStreamClient* stream = nullptr;
        if (host->OpenAudioStream(&stream, m_ownerId, this, m_format.SampleRate, m_format.SampleType,
                                  m_format.FormatCode) != STATUS_SUCCESS ||
            stream == nullptr) {
            return false;
        }
        m_stream = stream;
    }
    if (m_started) return true;
    if (host->StartAudioStream(Stream(), &m_format.ChannelMap) != STATUS_SUCCESS) return false;
    m_started = 1;
    return true;
}

// nembra hands back a buffer it holds when its stream stops or closes.
void KsAudioPin::Stop() {
    StreamLock lock(this);
    if (m_stream == nullptr || !m_started) return;
    if (KsHostInterface* host = Host()) {
        host->StopAudioStream(Stream());
        host->CloseAudioStream(Stream());
    }
    m_started = 0;
    m_stream = nullptr;
}

void KsAudioPin::Close() {
    StreamLock lock(this);
    if (m_stream == nullptr) return;
    if (KsHostInterface* host = Host()) host->CloseAudioStream(Stream());
    m_started = 0;
    m_stream = nullptr;
}

// DISPATCH_LEVEL, from nembra's streaming path. The lent bytes start where
// the frame's consumed part ends, so a partly released frame is never lent
// twice from its start.
KsStreamBuffer* KsAudioPin::GetBuffer() {
    if (m_ksPin == nullptr || Lent()) return nullptr;
    const bool render = IsRender();
    for (int tries = 0; tries < 2; ++tries) {
        PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(m_ksPin, KSSTREAM_POINTER_STATE_LOCKED);
        if (pointer == nullptr) return nullptr;
        const KSSTREAM_POINTER_OFFSET& offset = render ? pointer->OffsetIn : pointer->OffsetOut;
        if (offset.Remaining != 0 && offset.Data != nullptr) {
            m_buffer.Data = offset.Data;
            m_buffer.Size = offset.Remaining;
            m_buffer.BytesUsed = 0;
            m_buffer.StreamPointer = pointer;
            m_buffer.Reserved = 0;
            __atomic_store_n(&m_lent, 1, __ATOMIC_RELEASE);
            return &m_buffer;
        }
        // An empty frame completes; one without data cannot be lent and is
        // ejected rather than left to block the queue.
        KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, 0, offset.Data == nullptr);
    }
    return nullptr;
}

// DISPATCH_LEVEL. Only the buffer this pin lent is taken back; nembra's
// count is held to the lent size.
void KsAudioPin::ReleaseBuffer(KsStreamBuffer* buffer) {
    if (buffer != &m_buffer || !Lent()) return;
    PKSSTREAM_POINTER pointer = LentPointer(m_buffer);
    const ULONG used = Smaller(m_buffer.BytesUsed, m_buffer.Size);
    m_buffer.StreamPointer = nullptr;
    if (used == 0) {
        KsStreamPointerUnlock(pointer, FALSE);
    } else {
        BeginPositionUpdate();
        if (IsRender()) {
            KsStreamPointerAdvanceOffsetsAndUnlock(pointer, used, 0, FALSE);
        } else {
            // Everything written into the frame so far, this piece included.
            const KSSTREAM_POINTER_OFFSET& out = pointer->OffsetOut;
            pointer->StreamHeader->DataUsed = out.Count - out.Remaining + used;
            KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, used, FALSE);
        }
        __atomic_store_n(&m_position, m_position + used, __ATOMIC_RELEASE);
        EndPositionUpdate();
    }
    __atomic_store_n(&m_lent, 0, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// KsMidiPin

KsMidiPin::KsMidiPin(PKSPIN ksPin, KsFilterContext* filterContext, KsFilter*)
    : KsPin(ksPin, filterContext), m_kickGate(0), m_kicksDone{} {
    KeInitializeEvent(&m_kicksDone, NotificationEvent, TRUE);
}

KsMidiPin::~KsMidiPin() {
    UnlinkFromFilter();
    Stop();
    Close();
}

NTSTATUS KsMidiPin::SetDataFormat(PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                  const KSATTRIBUTE_LIST*) {
    const KSDATAFORMAT* format = m_ksPin != nullptr ? m_ksPin->ConnectionFormat : nullptr;
    if (format == nullptr || range == nullptr) return STATUS_NO_MATCH;
    if (!IsEqualGUID(format->MajorFormat, range->MajorFormat) || !IsEqualGUID(format->SubFormat, range->SubFormat) ||
        !IsEqualGUID(format->Specifier, range->Specifier)) {
        return STATUS_NO_MATCH;
    }
    return STATUS_SUCCESS;
}

// DISPATCH_LEVEL, from the class when frames arrive in RUN, on any
// processor and at the same time as a state change or the power walk. The
// gate is open only while the stream is started; inside it the stream
// handle cannot change, since Close waits for the kicks to leave first.
NTSTATUS KsMidiPin::Process() {
    LONG gate = __atomic_load_n(&m_kickGate, __ATOMIC_ACQUIRE);
    do {
        if ((gate & kKickGateOpen) == 0) return STATUS_PENDING;
    } while (!__atomic_compare_exchange_n(&m_kickGate, &gate, gate + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    if (KsHostInterface* host = Host()) host->KickMidiOutput(Stream());
    // The last kick out of a shut gate lets a waiting Close go on.
    if (__atomic_sub_fetch(&m_kickGate, 1, __ATOMIC_ACQ_REL) == 0) KeSetEvent(&m_kicksDone, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// Under the stream lock, once the stream has started.
void KsMidiPin::OpenKickGate() {
    KeClearEvent(&m_kicksDone);
    __atomic_fetch_or(&m_kickGate, kKickGateOpen, __ATOMIC_RELEASE);
}

// Under the stream lock: no kick starts after this.
void KsMidiPin::ShutKickGate() {
    if ((__atomic_fetch_and(&m_kickGate, ~kKickGateOpen, __ATOMIC_ACQ_REL) & ~kKickGateOpen) == 0) {
        KeSetEvent(&m_kicksDone, IO_NO_INCREMENT, FALSE);
    }
}

// PASSIVE_LEVEL, under the stream lock, with the gate shut. The event is
// waited for even when the count already reads 0: the last kick may still be
// about to signal it, and the pin must outlive that.
void KsMidiPin::WaitForKicks() { KeWaitForSingleObject(&m_kicksDone, Executive, KernelMode, FALSE, nullptr); }

bool KsMidiPin::Acquire() {
    StreamLock lock(this);
    if (m_stream != nullptr) return true;
    KsHostInterface* host = Host();
    if (host == nullptr) return false;
    KsMidiStream* stream = nullptr;
    if (host->OpenMidiStream(&stream, m_ownerId, this) != STATUS_SUCCESS || stream == nullptr) return false;
    m_stream = stream;
    return true;
}

bool KsMidiPin::Run() {
    StreamLock lock(this);
    if (m_stream == nullptr) return false;
    if (m_started) return true;
    KsHostInterface* host = Host();
    if (host == nullptr || host->StartMidiStream(Stream()) != STATUS_SUCCESS) return false;
    m_started = 1;
    OpenKickGate();
    return true;
}

// The stream stays open until Close; kicks already under way may still
// reach it, which a stopped stream takes without harm.
void KsMidiPin::Stop() {
    StreamLock lock(this);
    if (m_stream == nullptr || !m_started) return;
    ShutKickGate();
    if (KsHostInterface* host = Host()) host->StopMidiStream(Stream());
    m_started = 0;
}

void KsMidiPin::Close() {
    StreamLock lock(this);
    if (m_stream == nullptr) return;
    ShutKickGate();
    WaitForKicks();
    if (KsHostInterface* host = Host()) host->CloseMidiStream(Stream());
    m_started = 0;
    m_stream = nullptr;
}

// DISPATCH_LEVEL. One KSMUSICFORMAT packet per frame: the lent bytes follow
// the packet header. A render frame lends no more than its first packet
// holds of the data it carries; a capture frame is cleared and lends its room.
KsStreamBuffer* KsMidiPin::GetBuffer() {
    if (m_ksPin == nullptr || Lent()) return nullptr;
    const bool render = IsRender();
    for (;;) {
        PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(m_ksPin, KSSTREAM_POINTER_STATE_LOCKED);
        if (pointer == nullptr) return nullptr;
        PKSSTREAM_HEADER header = pointer->StreamHeader;
        auto* data = static_cast<PUCHAR>(header->Data);
        ULONG size = 0;
        if (header->FrameExtent > kMidiPacketHeader && data != nullptr) {
            if (render) {
                if (header->DataUsed > kMidiPacketHeader) {
                    const auto* packet = reinterpret_cast<const KSMUSICFORMAT*>(data);
                    size = Smaller(Smaller(packet->ByteCount, header->FrameExtent - kMidiPacketHeader),
                                   header->DataUsed - kMidiPacketHeader);
                }
            } else {
                RtlZeroMemory(data, header->FrameExtent);
                size = header->FrameExtent - kMidiPacketHeader;
            }
        }
        if (size != 0) {
            m_buffer.Data = data + kMidiPacketHeader;
            m_buffer.Size = size;
            m_buffer.BytesUsed = 0;
            m_buffer.StreamPointer = pointer;
            m_buffer.Reserved = 0;
            __atomic_store_n(&m_lent, 1, __ATOMIC_RELEASE);
            return &m_buffer;
        }
        // Nothing to lend: the frame completes empty.
        header->DataUsed = 0;
        KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, 0, TRUE);
    }
}

// DISPATCH_LEVEL. A used packet completes its frame whole; render bytes
// beyond the frame's first packet are not delivered.
void KsMidiPin::ReleaseBuffer(KsStreamBuffer* buffer) {
    if (buffer != &m_buffer || !Lent()) return;
    PKSSTREAM_POINTER pointer = LentPointer(m_buffer);
    const ULONG used = Smaller(m_buffer.BytesUsed, m_buffer.Size);
    m_buffer.StreamPointer = nullptr;
    if (used == 0) {
        KsStreamPointerUnlock(pointer, FALSE);
    } else {
        if (!IsRender()) {
            PKSSTREAM_HEADER header = pointer->StreamHeader;
            auto* packet = static_cast<KSMUSICFORMAT*>(header->Data);
            packet->ByteCount = used;
            packet->TimeDeltaMs = NowMs() - m_startMs;
            // The packet header and its bytes, padded to a multiple of 4.
            header->DataUsed = Smaller(header->FrameExtent, (used + kMidiPacketHeader + 3) & ~3u);
            header->PresentationTime.Time = 0;
            header->PresentationTime.Numerator = 1;
            header->PresentationTime.Denominator = 1;
            header->OptionsFlags = 0;
        }
        KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, 0, TRUE);
    }
    __atomic_store_n(&m_lent, 0, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Pin dispatch

namespace {

// Until a pin object exists, KSPIN.Context holds the filter instance's
// context, as the class sets it up.
template <class PinClass>
NTSTATUS CreatePinObject(PKSPIN ksPin) {
    if (ContextAs<KsPin>(ksPin->Context, kKsPinKind) != nullptr) return STATUS_SUCCESS;
    auto* instance = ContextAs<KsFilterContext>(ksPin->Context, kKsFilterContextKind);
    KsFilter* filter = instance != nullptr ? instance->Filter() : nullptr;
    if (filter == nullptr) return STATUS_INVALID_DEVICE_STATE;
    auto* pin = NewKsObject<PinClass>(kContextTag, ksPin, instance, filter);
    if (pin == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = KsAddItemToObjectBag(ksPin->Bag, pin, FreeKsObject);
    if (!NT_SUCCESS(status)) {
        delete pin;
        return status;
    }
    ksPin->Context = pin;
    return STATUS_SUCCESS;
}

template <class PinClass>
NTSTATUS PinCreate(PKSPIN ksPin, PIRP) {
    return CreatePinObject<PinClass>(ksPin);
}

KsPin* PinOf(PKSPIN ksPin) { return ContextAs<KsPin>(ksPin->Context, kKsPinKind); }

// The class sets the format while it creates the pin, before Create: either
// call makes the object.
template <class PinClass>
NTSTATUS PinSetDataFormat(PKSPIN ksPin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                          const KSDATARANGE* range, const KSATTRIBUTE_LIST* attributes) {
    const NTSTATUS status = CreatePinObject<PinClass>(ksPin);
    if (!NT_SUCCESS(status)) return status;
    return PinOf(ksPin)->SetDataFormat(oldFormat, oldAttributes, range, attributes);
}

NTSTATUS PinProcess(PKSPIN ksPin) {
    KsPin* pin = PinOf(ksPin);
    return pin != nullptr ? pin->Process() : STATUS_SUCCESS;
}

void PinReset(PKSPIN ksPin) {
    if (KsPin* pin = PinOf(ksPin)) pin->Reset();
}

NTSTATUS PinSetDeviceState(PKSPIN ksPin, KSSTATE to, KSSTATE from) {
    KsPin* pin = PinOf(ksPin);
    return pin != nullptr ? pin->SetDeviceState(to, from) : STATUS_SUCCESS;
}

}  // namespace

const KSPIN_DISPATCH kKsAudioPinDispatch = {PinCreate<KsAudioPin>,
                                            nullptr,
                                            PinProcess,
                                            PinReset,
                                            PinSetDataFormat<KsAudioPin>,
                                            PinSetDeviceState,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};

// The MIDI pin's reset is not wired: its position means nothing to a
// MIDI client.
const KSPIN_DISPATCH kKsMidiPinDispatch = {PinCreate<KsMidiPin>,
                                           nullptr,
                                           PinProcess,
                                           nullptr,
                                           PinSetDataFormat<KsMidiPin>,
                                           PinSetDeviceState,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr};
