// A recording stand-in for nembraks's side of the kernel-streaming host
// contract: the KsCallbackInterface that nembra calls.
//
// Tests create pins and queue frames on them; nembra borrows the frames
// through GetBuffer and hands them back through ReleaseBuffer under the same
// rules as the real pins:
//   - one buffer per pin is lent at a time; a second GetBuffer while one is
//     out, or a GetBuffer with no frame queued, answers null;
//   - ReleaseBuffer with BytesUsed 0 leaves the frame queued, so the next
//     GetBuffer lends the same frame again;
//   - any other BytesUsed completes the frame: the pin keeps the first
//     BytesUsed bytes of it (what nembra played or recorded), its position
//     grows by BytesUsed and the next frame may be lent.
// The caller may only write BytesUsed; the fake records a violation when it
// finds any other field of the lent buffer changed, when a buffer comes back
// that was not lent, or when BytesUsed exceeds the size.
//
// CreateFilter succeeds with a new filter handle and a copy of the blob, or,
// while a failure status is set, answers that status and leaves the handle
// unwritten. Every call is recorded in order. Safe to call from several
// threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ks_host_interface.h"

namespace contract_fakes {

class FakeKsCallback final : public KsCallbackInterface {
public:
    enum class Op {
        GetVersion,
        Reserved1,
        SetDiagnosticLevel,
        Reserved3,
        CreateFilter,
        DestroyFilter,
        GetBuffer,
        ReleaseBuffer,
        NotifyVolumeChange,
        NotifyMuteChange,
        NotifyJackChange,
        Reserved11,
    };

    struct Call {
        Op op;
        KsFilter* filter = nullptr;  // filter operations (CreateFilter: the handle made, if any)
        KsPin* pin = nullptr;        // buffer operations
        ULONG64 ownerId = 0;         // CreateFilter
        ULONG value = 0;             // SetDiagnosticLevel, Reserved11
        ULONG bytesUsed = 0;         // ReleaseBuffer
        NTSTATUS status = 0;         // CreateFilter
        KsStreamBuffer* buffer = nullptr;  // GetBuffer answer, ReleaseBuffer argument
    };

    struct FilterRecord {
        KsFilter* handle;
        ULONG64 ownerId;
        std::unique_ptr<KsFilterBlob> blob;  // the copy taken at creation
        bool destroyed = false;
    };

    FakeKsCallback();
    ~FakeKsCallback();
    FakeKsCallback(const FakeKsCallback&) = delete;
    FakeKsCallback& operator=(const FakeKsCallback&) = delete;

    // KsCallbackInterface
    ULONG GetVersion() override;
    NTSTATUS Reserved1() override;
    void SetDiagnosticLevel(ULONG level) override;
    NTSTATUS Reserved3() override;
    NTSTATUS CreateFilter(KsFilter** filter, ULONG64 ownerId, const KsFilterBlob* blob) override;
    void DestroyFilter(KsFilter* filter) override;
    KsStreamBuffer* GetBuffer(KsPin* pin) override;
    void ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) override;
    void NotifyVolumeChange(KsFilter* filter) override;
    void NotifyMuteChange(KsFilter* filter) override;
    void NotifyJackChange(KsFilter* filter) override;
    void Reserved11(ULONG value) override;

    // Pins. A pin handle is what the test hands to KsHostInterface::
    // OpenAudioStream / OpenMidiStream as the pin.
    KsPin* AddPin();
    // A frame of data to play (render) or of room to fill (capture; the
    // bytes are what nembra finds before it writes). Empty frames are refused
    // (std::invalid_argument): a real pin never lends one.
    void QueueFrame(KsPin* pin, std::vector<UCHAR> bytes);
    void QueueCaptureFrame(KsPin* pin, std::size_t size) { QueueFrame(pin, std::vector<UCHAR>(size, 0)); }
    std::size_t QueuedFrames(KsPin* pin) const;
    // The first BytesUsed bytes of every completed frame, in order.
    std::vector<std::vector<UCHAR>> CompletedFrames(KsPin* pin) const;
    ULONG64 Position(KsPin* pin) const;
    bool IsLent(KsPin* pin) const;

    // While status is not 0, CreateFilter answers it and makes no filter.
    void SetCreateFilterFailure(NTSTATUS status);
    // Filters made so far (destroyed ones included), in creation order.
    std::size_t FilterCount() const;
    std::size_t LiveFilterCount() const;
    // Copy of the record of the filter made n-th (0-based).
    KsFilter* FilterHandle(std::size_t n) const;
    ULONG64 FilterOwner(std::size_t n) const;
    KsFilterBlob FilterBlob(std::size_t n) const;
    bool FilterDestroyed(std::size_t n) const;

    std::vector<Call> Calls() const;
    std::size_t CountOf(Op op) const;
    void ClearCalls();
    // Contract breaches seen so far, as readable messages; empty when the
    // caller kept every rule.
    std::vector<std::string> Violations() const;

private:
    struct Pin;
    Pin* FindPinLocked(KsPin* pin) const;
    FilterRecord* FindFilterLocked(KsFilter* filter);
    void ViolationLocked(std::string message);
    void NotifyLocked(Op op, KsFilter* filter);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Pin>> pins_;
    std::vector<FilterRecord> filters_;
    std::vector<Call> calls_;
    std::vector<std::string> violations_;
    NTSTATUS createFailure_ = 0;
    ULONG nextFilter_ = 1;
};

}  // namespace contract_fakes
