/*
 * Records what a kernel-streaming host does through the callback interface so tests can check it.
 * Bind queries and connects the host interface. CreateFilter and AddPin build filter and pin
 * records that the driver owns. GetBuffer and ReleaseBuffer move each pin's queued frames into its
 * completed list, lending one frame at a time. Misuse is not fatal: it is appended to violations_
 * as a message, and the call returns or answers nullptr. Filter and pin handles are only compared
 * by value.
 */
#include "recording_ks_driver.h"

#include <cstring>

namespace kstest {

namespace {

IO_COMPLETION_ROUTINE KeepRequest;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the IRP comes back to Bind to be
// freed with IoFreeIrp.
NTSTATUS KeepRequest(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

}  // namespace

RecordingKsDriver::RecordingKsDriver() = default;

RecordingKsDriver::~RecordingKsDriver() = default;

NTSTATUS RecordingKsDriver::Bind(const std::function<NTSTATUS(PIRP)>& deliver) {
    KsHostInterfaceRecord record{};
    record.Header.Size = KS_HOST_INTERFACE_RECORD_SIZE;
    record.Header.Version = KS_HOST_INTERFACE_VERSION;
    record.CallbackInterface = this;
    // One stack location is enough: the request is filled in the next location, which the
    // receiving driver sees as its current one.
    PIRP irp = IoAllocateIrp(1, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Preset as PnP expects, so a receiver that ignores the query leaves STATUS_NOT_SUPPORTED as
    // the answer.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = IRP_MN_QUERY_INTERFACE;
    s->Parameters.QueryInterface.InterfaceType = &GUID_KS_HOST_INTERFACE;
    s->Parameters.QueryInterface.Size = KS_HOST_INTERFACE_RECORD_SIZE;
    s->Parameters.QueryInterface.Version = KS_HOST_INTERFACE_VERSION;
    s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&record);
    IoSetCompletionRoutine(irp, KeepRequest, nullptr, TRUE, TRUE, TRUE);
    // record lives on this stack, so deliver must be done with the IRP before it returns.
    const NTSTATUS status = deliver(irp);
    IoFreeIrp(irp);
    if (status != STATUS_SUCCESS) return status;
    // The host interface comes back at byte 40 of the record.
    KsHostInterface* host = nullptr;
    std::memcpy(&host, reinterpret_cast<const UCHAR*>(&record) + 40, sizeof(host));
    if (host == nullptr) return STATUS_UNSUCCESSFUL;
    // A host of another version is released at once, so no reference is kept.
    if (host->GetVersion() != KS_HOST_INTERFACE_VERSION) {
        host->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    host_ = host;
    return host_->Connect();
}

void RecordingKsDriver::Unbind() {
    if (host_ == nullptr) return;
    host_->Release();
    host_ = nullptr;
}

KsChannelMap RecordingKsDriver::BuildChannelMap(ULONG filterChannels, ULONG streamChannels) {
    KsChannelMap map{filterChannels, streamChannels, {}};
    // Map is indexed by device channel and holds the stream channel found there; unused entries
    // stay KS_CHANNEL_MAP_NONE. For example, 4 stream channels on a 6-channel filter give
    // Map[0]=0, Map[1]=1, Map[4]=2 and Map[5]=3, and 1 stream channel on a 2-channel filter puts
    // stream channel 0 in both entries 0 and 1.
    for (LONG& entry : map.Map) entry = KS_CHANNEL_MAP_NONE;
    if (streamChannels == 1 && filterChannels == 2) {
        map.Map[0] = map.Map[1] = 0;
    } else if (streamChannels == 1 && filterChannels > 2) {
        map.Map[2] = 0;
    } else if (streamChannels == 4 && filterChannels > 4) {
        const ULONG device[4] = {0, 1, 4, 5};
        for (ULONG i = 0; i < 4; ++i) map.Map[device[i]] = static_cast<LONG>(i);
    } else {
        // Identity, capped at KS_CHANNEL_MAP_ENTRIES; 1 stream channel on a 1-channel filter gives
        // Map[0]=0.
        for (ULONG i = 0; i < streamChannels && i < KS_CHANNEL_MAP_ENTRIES; ++i) map.Map[i] = static_cast<LONG>(i);
    }
    return map;
}

RecordingKsDriver::Pin* RecordingKsDriver::FindPin(KsPin* pin) const {
    for (const auto& p : pins_) {
        // A pin handle is the address of its Pin record, so matching is by pointer.
        if (reinterpret_cast<KsPin*>(p.get()) == pin) return p.get();
    }
    return nullptr;
}

RecordingKsDriver::Filter* RecordingKsDriver::FindFilter(KsFilter* filter) const {
    for (const auto& f : filters_) {
        if (f->handle == filter) return f.get();
    }
    return nullptr;
}

const RecordingKsDriver::Filter* RecordingKsDriver::FilterOf(ULONG64 ownerId) const {
    // Searches newest first and skips destroyed filters, so an owner that made a filter again gets
    // its live one.
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
        if ((*it)->ownerId == ownerId && !(*it)->destroyed) return it->get();
    }
    return nullptr;
}

KsPin* RecordingKsDriver::AddPin(KsFilter* filter) {
    pins_.push_back(std::make_unique<Pin>());
    // An unknown handle leaves filter null, and DestroyFilter then never poisons such a pin.
    pins_.back()->filter = FindFilter(filter);
    return reinterpret_cast<KsPin*>(pins_.back().get());
}

void RecordingKsDriver::QueueRenderFrame(KsPin* pin, std::vector<UCHAR> bytes) {
    if (Pin* p = FindPin(pin)) p->frames.push_back(std::move(bytes));
}

std::size_t RecordingKsDriver::QueuedFrames(KsPin* pin) const {
    const Pin* p = FindPin(pin);
    return p != nullptr ? p->frames.size() : 0;
}

std::vector<std::vector<UCHAR>> RecordingKsDriver::CompletedFrames(KsPin* pin) const {
    const Pin* p = FindPin(pin);
    return p != nullptr ? p->completed : std::vector<std::vector<UCHAR>>{};
}

std::vector<UCHAR> RecordingKsDriver::CompletedBytes(KsPin* pin) const {
    std::vector<UCHAR> all;
    for (const auto& frame : CompletedFrames(pin)) all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

bool RecordingKsDriver::IsLent(KsPin* pin) const {
    const Pin* p = FindPin(pin);
    return p != nullptr && p->lent;
}

NTSTATUS RecordingKsDriver::CreateFilter(KsFilter** filter, ULONG64 ownerId, const KsFilterBlob* blob) {
    if (filter == nullptr || blob == nullptr) {
        violations_.push_back("CreateFilter without an out handle or a description");
        return STATUS_INVALID_PARAMETER;
    }
    if (blob->Kind != KS_FILTER_KIND_AUDIO && blob->Kind != KS_FILTER_KIND_DIGITAL_AUDIO &&
        blob->Kind != KS_FILTER_KIND_MIDI) {
        // An unsupported kind is refused without recording a violation or a filter.
        return STATUS_NOT_SUPPORTED;
    }
    auto record = std::make_unique<Filter>();
    record->handle = reinterpret_cast<KsFilter*>(nextFilter_);
    nextFilter_ += 0x10;
    record->ownerId = ownerId;
    std::memcpy(&record->blob, blob, sizeof(KsFilterBlob));
    *filter = record->handle;
    filters_.push_back(std::move(record));
    return STATUS_SUCCESS;
}

void RecordingKsDriver::DestroyFilter(KsFilter* filter) {
    Filter* f = FindFilter(filter);
    if (f == nullptr || f->destroyed) {
        violations_.push_back("DestroyFilter of a filter that does not exist");
        return;
    }
    // The record stays in filters_. Its pins are poisoned even if one of them still lends a
    // buffer.
    f->destroyed = true;
    for (auto& p : pins_) {
        if (p->filter != f) continue;
        if (p->lent) violations_.push_back("a filter was destroyed while one of its pins lent a buffer");
        p->poisoned = true;
    }
}

KsStreamBuffer* RecordingKsDriver::GetBuffer(KsPin* pin) {
    Pin* p = FindPin(pin);
    if (p == nullptr || p->poisoned) {
        violations_.push_back(p == nullptr ? "GetBuffer on an unknown pin" : "GetBuffer on a pin of a destroyed filter");
        return nullptr;
    }
    // Only one frame is lent per pin; until it is released, this answers nullptr.
    if (p->lent) return nullptr;
    // With frames [empty, empty, data], both tries complete an empty frame and nullptr is
    // returned, leaving the data frame for the next call. With [empty, data], the data frame is
    // lent.
    for (int tries = 0; tries < 2 && !p->frames.empty(); ++tries) {
        if (p->frames.front().empty()) {
            // A frame without data is completed and the lookup repeated.
            p->completed.emplace_back();
            p->frames.pop_front();
            continue;
        }
        std::vector<UCHAR>& frame = p->frames.front();
        // The buffer points straight into the queued frame, which stays at the front until it is
        // released, so a capture writes into it in place.
        p->buffer = KsStreamBuffer{frame.data(), static_cast<ULONG>(frame.size()), 0, &frame, 0};
        p->lent = true;
        return &p->buffer;
    }
    return nullptr;
}

void RecordingKsDriver::ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) {
    Pin* p = FindPin(pin);
    if (p == nullptr || p->poisoned) {
        violations_.push_back(p == nullptr ? "ReleaseBuffer on an unknown pin"
                                           : "ReleaseBuffer on a pin of a destroyed filter");
        return;
    }
    if (!p->lent || buffer != &p->buffer) {
        violations_.push_back("ReleaseBuffer of a buffer that was not lent");
        return;
    }
    p->lent = false;
    // Clamped so the resize below never grows the frame.
    if (buffer->BytesUsed > buffer->Size) {
        violations_.push_back("ReleaseBuffer with more bytes used than the buffer holds");
        buffer->BytesUsed = buffer->Size;
    }
    // The frame stays queued and is lent again by the next GetBuffer.
    if (buffer->BytesUsed == 0) return;
    std::vector<UCHAR> frame = std::move(p->frames.front());
    p->frames.pop_front();
    // Only the used part is kept: a 512-byte frame released with BytesUsed 128 completes as 128
    // bytes.
    frame.resize(buffer->BytesUsed);
    p->completed.push_back(std::move(frame));
}

void RecordingKsDriver::NotifyVolumeChange(KsFilter* filter) {
    // A notification for an unknown filter is ignored, not recorded as a violation.
    if (Filter* f = FindFilter(filter)) f->volumeChanges++;
}

void RecordingKsDriver::NotifyMuteChange(KsFilter* filter) {
    if (Filter* f = FindFilter(filter)) f->muteChanges++;
}

void RecordingKsDriver::NotifyJackChange(KsFilter* filter) {
    if (Filter* f = FindFilter(filter)) f->jackChanges++;
}

}  // namespace kstest
