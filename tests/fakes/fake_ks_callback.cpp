/*
 * Records every call the code under test makes on the KS callback interface and checks how it uses
 * filters and pin buffers. CreateFilter copies the blob and hands out a distinct handle, which
 * DestroyFilter marks but never removes, so double and unknown destroys are caught. Tests make
 * pins with AddPin and QueueFrame. GetBuffer lends the front frame through the pin's single
 * KsStreamBuffer, and ReleaseBuffer moves the used bytes to the completed list and advances the
 * position. Each entry point takes mutex_, and rule breaks go into violations_ while the call
 * still answers.
 */
#include "fake_ks_callback.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace contract_fakes {

// One test pin. frames holds the frames still to be lent, completed holds each frame consumed by a
// release cut to the bytes used, and position is the total of those bytes.
struct FakeKsCallback::Pin {
    std::deque<std::vector<UCHAR>> frames;  // front() is the leading edge
    std::vector<std::vector<UCHAR>> completed;
    ULONG64 position = 0;
    // True between a GetBuffer that lent a frame and its release; while it is set, GetBuffer lends
    // nothing.
    bool lent = false;
    KsStreamBuffer buffer{};  // the only record the pin lends
    // Compared at release to catch changes to any field other than BytesUsed.
    KsStreamBuffer lentCopy{};  // the fields as they were lent
};

FakeKsCallback::FakeKsCallback() = default;
FakeKsCallback::~FakeKsCallback() = default;

ULONG FakeKsCallback::GetVersion() {
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::GetVersion});
    return KS_HOST_INTERFACE_VERSION;
}

NTSTATUS FakeKsCallback::Reserved1() {
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::Reserved1});
    return 0;
}

void FakeKsCallback::SetDiagnosticLevel(ULONG level) {
    std::lock_guard lock(mutex_);
    Call call{Op::SetDiagnosticLevel};
    call.value = level;
    calls_.push_back(call);
}

NTSTATUS FakeKsCallback::Reserved3() {
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::Reserved3});
    return 0;
}

// A null out pointer or blob is refused with STATUS_INVALID_PARAMETER and a violation. A preset
// failure status is answered without a violation. In either case no filter is made and the call is
// still logged.
NTSTATUS FakeKsCallback::CreateFilter(KsFilter** filter, ULONG64 ownerId, const KsFilterBlob* blob) {
    std::lock_guard lock(mutex_);
    Call call{Op::CreateFilter};
    call.ownerId = ownerId;
    if (filter == nullptr || blob == nullptr) {
        ViolationLocked("CreateFilter without an out handle or a blob");
        call.status = STATUS_INVALID_PARAMETER;
        calls_.push_back(call);
        return call.status;
    }
    if (createFailure_ != 0) {
        call.status = createFailure_;
        calls_.push_back(call);
        return createFailure_;
    }
    // The blob is copied, so the caller may free or reuse its own blob after the call.
    FilterRecord record{nullptr, ownerId, std::make_unique<KsFilterBlob>(*blob)};
    // The handle is opaque to the caller; the address of the blob copy keeps
    // every handle distinct for the life of the fake.
    record.handle = reinterpret_cast<KsFilter*>(record.blob.get());
    *filter = record.handle;
    call.filter = record.handle;
    filters_.push_back(std::move(record));
    calls_.push_back(call);
    return 0;
}

void FakeKsCallback::DestroyFilter(KsFilter* filter) {
    std::lock_guard lock(mutex_);
    Call call{Op::DestroyFilter};
    call.filter = filter;
    calls_.push_back(call);
    // Records are never removed, so a handle stays findable after destroy. A second DestroyFilter
    // is therefore reported as a double destroy, not as an unknown handle.
    FilterRecord* record = FindFilterLocked(filter);
    if (record == nullptr) {
        ViolationLocked("DestroyFilter with a handle CreateFilter never returned");
        return;
    }
    if (record->destroyed) {
        ViolationLocked("DestroyFilter of a filter already destroyed");
        return;
    }
    record->destroyed = true;
}

// Lends at most one frame per pin at a time. With a frame already lent or an empty queue it
// answers null and logs the call with a null buffer, without a violation.
KsStreamBuffer* FakeKsCallback::GetBuffer(KsPin* handle) {
    std::lock_guard lock(mutex_);
    Call call{Op::GetBuffer};
    call.pin = handle;
    Pin* pin = FindPinLocked(handle);
    if (pin == nullptr) {
        ViolationLocked("GetBuffer for an unknown pin");
    } else if (!pin->lent && !pin->frames.empty()) {
        std::vector<UCHAR>& frame = pin->frames.front();
        // Every field is refilled on each lend, so BytesUsed starts at 0 even if the last release
        // set it.
        pin->buffer.Data = frame.data();
        pin->buffer.Size = static_cast<ULONG>(frame.size());
        pin->buffer.BytesUsed = 0;
        pin->buffer.StreamPointer = &frame;
        pin->buffer.Reserved = 0;
        // The snapshot is taken after filling, so the release check compares against exactly what
        // was lent.
        pin->lentCopy = pin->buffer;
        pin->lent = true;
        call.buffer = &pin->buffer;
    }
    calls_.push_back(call);
    return call.buffer;
}

void FakeKsCallback::ReleaseBuffer(KsPin* handle, KsStreamBuffer* buffer) {
    std::lock_guard lock(mutex_);
    Call call{Op::ReleaseBuffer};
    call.pin = handle;
    call.buffer = buffer;
    // BytesUsed is logged before any check, so the log shows what the caller returned even for a
    // rejected release.
    if (buffer != nullptr) call.bytesUsed = buffer->BytesUsed;
    calls_.push_back(call);
    Pin* pin = FindPinLocked(handle);
    if (pin == nullptr) {
        ViolationLocked("ReleaseBuffer for an unknown pin");
        return;
    }
    // The released pointer must be the pin's own buffer record; a copy with equal fields is still
    // refused.
    if (!pin->lent || buffer != &pin->buffer) {
        ViolationLocked("ReleaseBuffer of a buffer the pin has not lent");
        return;
    }
    if (buffer->Data != pin->lentCopy.Data || buffer->Size != pin->lentCopy.Size ||
        buffer->StreamPointer != pin->lentCopy.StreamPointer || buffer->Reserved != pin->lentCopy.Reserved) {
        ViolationLocked("the caller changed a field of the lent buffer other than BytesUsed");
    }
    // lent is cleared even when fields were changed, so the next GetBuffer can lend again.
    pin->lent = false;
    ULONG used = buffer->BytesUsed;
    // With 0 used, the next GetBuffer lends the same frame again.
    if (used == 0) return;  // the frame stays at the leading edge
    // Example: a 480-byte frame released with BytesUsed 500 logs a violation and completes 480
    // bytes.
    if (used > pin->lentCopy.Size) {
        ViolationLocked("ReleaseBuffer with BytesUsed beyond the buffer's size");
        used = pin->lentCopy.Size;
    }
    // A partial release still consumes the whole frame: with 480 bytes lent and 240 used, 240
    // bytes go to completed, the other 240 are dropped, and position grows by 240.
    std::vector<UCHAR> frame = std::move(pin->frames.front());
    pin->frames.pop_front();
    frame.resize(used);
    pin->completed.push_back(std::move(frame));
    pin->position += used;
}

void FakeKsCallback::NotifyVolumeChange(KsFilter* filter) {
    std::lock_guard lock(mutex_);
    NotifyLocked(Op::NotifyVolumeChange, filter);
}

void FakeKsCallback::NotifyMuteChange(KsFilter* filter) {
    std::lock_guard lock(mutex_);
    NotifyLocked(Op::NotifyMuteChange, filter);
}

void FakeKsCallback::NotifyJackChange(KsFilter* filter) {
    std::lock_guard lock(mutex_);
    NotifyLocked(Op::NotifyJackChange, filter);
}

void FakeKsCallback::Reserved11(ULONG value) {
    std::lock_guard lock(mutex_);
    Call call{Op::Reserved11};
    call.value = value;
    calls_.push_back(call);
}

// The caller holds mutex_. Only a null handle is checked; an unknown or destroyed handle is logged
// without a violation.
void FakeKsCallback::NotifyLocked(Op op, KsFilter* filter) {
    Call call{op};
    call.filter = filter;
    calls_.push_back(call);
    // The real driver ignores a handle that is no longer one of its filters,
    // but nembra never notifies without a filter handle.
    if (filter == nullptr) ViolationLocked("change notification without a filter handle");
}

// The handle is the Pin's own address. unique_ptr keeps that address fixed as pins_ grows, and
// pins are never removed.
KsPin* FakeKsCallback::AddPin() {
    std::lock_guard lock(mutex_);
    pins_.push_back(std::make_unique<Pin>());
    return reinterpret_cast<KsPin*>(pins_.back().get());
}

void FakeKsCallback::QueueFrame(KsPin* handle, std::vector<UCHAR> bytes) {
    // Checked before the lock. Both errors throw std::invalid_argument to the test and are not
    // recorded as violations.
    if (bytes.empty()) throw std::invalid_argument("a pin never lends an empty frame");
    std::lock_guard lock(mutex_);
    Pin* pin = FindPinLocked(handle);
    if (pin == nullptr) throw std::invalid_argument("unknown pin");
    // Frames live in a deque, so queuing never moves the lent frame.
    pin->frames.push_back(std::move(bytes));
}

// This and the queries below answer 0, an empty list or false for an unknown pin instead of
// throwing.
std::size_t FakeKsCallback::QueuedFrames(KsPin* handle) const {
    std::lock_guard lock(mutex_);
    Pin* pin = FindPinLocked(handle);
    return pin == nullptr ? 0 : pin->frames.size();
}

std::vector<std::vector<UCHAR>> FakeKsCallback::CompletedFrames(KsPin* handle) const {
    std::lock_guard lock(mutex_);
    Pin* pin = FindPinLocked(handle);
    return pin == nullptr ? std::vector<std::vector<UCHAR>>{} : pin->completed;
}

ULONG64 FakeKsCallback::Position(KsPin* handle) const {
    std::lock_guard lock(mutex_);
    Pin* pin = FindPinLocked(handle);
    return pin == nullptr ? 0 : pin->position;
}

bool FakeKsCallback::IsLent(KsPin* handle) const {
    std::lock_guard lock(mutex_);
    Pin* pin = FindPinLocked(handle);
    return pin != nullptr && pin->lent;
}

void FakeKsCallback::SetCreateFilterFailure(NTSTATUS status) {
    std::lock_guard lock(mutex_);
    createFailure_ = status;
}

std::size_t FakeKsCallback::FilterCount() const {
    std::lock_guard lock(mutex_);
    return filters_.size();
}

std::size_t FakeKsCallback::LiveFilterCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(filters_.begin(), filters_.end(), [](const FilterRecord& f) { return !f.destroyed; }));
}

// n counts filters in creation order, destroyed ones included; at() throws std::out_of_range past
// FilterCount().
KsFilter* FakeKsCallback::FilterHandle(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return filters_.at(n).handle;
}

ULONG64 FakeKsCallback::FilterOwner(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return filters_.at(n).ownerId;
}

KsFilterBlob FakeKsCallback::FilterBlob(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return *filters_.at(n).blob;
}

bool FakeKsCallback::FilterDestroyed(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return filters_.at(n).destroyed;
}

std::vector<FakeKsCallback::Call> FakeKsCallback::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeKsCallback::CountOf(Op op) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

void FakeKsCallback::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::vector<std::string> FakeKsCallback::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

// Linear search by address. The const method can hand back a non-const Pin because const on pins_
// does not reach the objects the unique_ptrs own.
FakeKsCallback::Pin* FakeKsCallback::FindPinLocked(KsPin* handle) const {
    for (const auto& pin : pins_) {
        if (reinterpret_cast<KsPin*>(pin.get()) == handle) return pin.get();
    }
    return nullptr;
}

FakeKsCallback::FilterRecord* FakeKsCallback::FindFilterLocked(KsFilter* filter) {
    for (auto& record : filters_) {
        if (record.handle == filter) return &record;
    }
    return nullptr;
}

// The caller holds mutex_.
void FakeKsCallback::ViolationLocked(std::string message) { violations_.push_back(std::move(message)); }

}  // namespace contract_fakes
