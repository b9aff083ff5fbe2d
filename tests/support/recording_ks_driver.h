// A recording kernel-streaming driver: the stand-in for nembraks that the
// streaming tests bind to nembra, following the services nembraks offers.
//
//   - Binding: it asks for the host interface with a 48-byte query record
//     (Size 48, Version 0x060B, its callback object at byte 32), reads the
//     host interface from byte 40, requires GetVersion to answer 1547 (else
//     it releases the host and fails with STATUS_INSUFFICIENT_RESOURCES) and
//     connects. Unbind releases the host once.
//   - Filters: kinds 0 and 2 (audio) and 3 (MIDI) are built, any other kind
//     answers STATUS_NOT_SUPPORTED; each description is kept whole for the
//     test. A pin belongs to one filter; after DestroyFilter its pins are
//     poisoned, and a later GetBuffer or ReleaseBuffer on them is recorded as
//     a violation.
//   - Pins lend one frame at a time, render frames with data and capture
//     frames with room; an empty frame is completed and skipped (at most two
//     tries per GetBuffer). BytesUsed 0 gives the frame back unconsumed.
//   - Channel maps are built as nembraks builds them from a pin's format.
//   - Every Notify* call is counted per filter.
//
// Single-threaded use from the simulated machine's processor and the test.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ks_host_interface.h>

namespace kstest {

class RecordingKsDriver final : public KsCallbackInterface {
public:
    RecordingKsDriver();
    ~RecordingKsDriver();
    RecordingKsDriver(const RecordingKsDriver&) = delete;
    RecordingKsDriver& operator=(const RecordingKsDriver&) = delete;

    // Binds through a query-interface request that `deliver` sends to the
    // kernel-streaming child (it gets the request with its next stack
    // location filled and returns the answer's status).
    NTSTATUS Bind(const std::function<NTSTATUS(PIRP)>& deliver);
    // Releases the host interface once, if bound.
    void Unbind();
    KsHostInterface* Host() const { return host_; }

    // The channel map of a pin with `streamChannels` on a filter of
    // `filterChannels`: identity, mono on two device channels (0 and 1) or
    // on device channel 2 of a wider filter, four channels on 0, 1, 4 and 5
    // of a wider filter.
    static KsChannelMap BuildChannelMap(ULONG filterChannels, ULONG streamChannels);

    // Pins of a filter made by CreateFilter.
    KsPin* AddPin(KsFilter* filter);
    void QueueRenderFrame(KsPin* pin, std::vector<UCHAR> bytes);
    void QueueCaptureFrame(KsPin* pin, std::size_t bytes) { QueueRenderFrame(pin, std::vector<UCHAR>(bytes, 0)); }
    // A frame that holds nothing (the pin skips it).
    void QueueEmptyFrame(KsPin* pin) { QueueRenderFrame(pin, {}); }
    std::size_t QueuedFrames(KsPin* pin) const;
    // The used part of every completed frame, in order.
    std::vector<std::vector<UCHAR>> CompletedFrames(KsPin* pin) const;
    // All completed bytes of the pin, one after the other.
    std::vector<UCHAR> CompletedBytes(KsPin* pin) const;
    bool IsLent(KsPin* pin) const;

    struct Filter {
        KsFilter* handle;
        ULONG64 ownerId;
        KsFilterBlob blob;  // as CreateFilter received it
        bool destroyed = false;
        unsigned volumeChanges = 0;
        unsigned muteChanges = 0;
        unsigned jackChanges = 0;
    };
    // Filters made so far, destroyed ones included, in creation order.
    const std::vector<std::unique_ptr<Filter>>& Filters() const { return filters_; }
    const Filter* FilterOf(ULONG64 ownerId) const;
    std::vector<ULONG> DiagnosticLevels() const { return levels_; }
    std::vector<std::string> Violations() const { return violations_; }

    // KsCallbackInterface
    ULONG GetVersion() override { return KS_HOST_INTERFACE_VERSION; }
    NTSTATUS Reserved1() override { return 0; }
    void SetDiagnosticLevel(ULONG level) override { levels_.push_back(level); }
    NTSTATUS Reserved3() override { return 0; }
    NTSTATUS CreateFilter(KsFilter** filter, ULONG64 ownerId, const KsFilterBlob* blob) override;
    void DestroyFilter(KsFilter* filter) override;
    KsStreamBuffer* GetBuffer(KsPin* pin) override;
    void ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) override;
    void NotifyVolumeChange(KsFilter* filter) override;
    void NotifyMuteChange(KsFilter* filter) override;
    void NotifyJackChange(KsFilter* filter) override;
    void Reserved11(ULONG) override {}

private:
    struct Pin {
        Filter* filter;
        bool poisoned = false;
        std::deque<std::vector<UCHAR>> frames;
        std::vector<std::vector<UCHAR>> completed;
        bool lent = false;
        KsStreamBuffer buffer{};
    };
    Pin* FindPin(KsPin* pin) const;
    Filter* FindFilter(KsFilter* filter) const;

    KsHostInterface* host_ = nullptr;
    std::vector<std::unique_ptr<Filter>> filters_;
    std::vector<std::unique_ptr<Pin>> pins_;
    std::vector<ULONG> levels_;
    std::vector<std::string> violations_;
    std::uintptr_t nextFilter_ = 0x1000;
};

}  // namespace kstest
