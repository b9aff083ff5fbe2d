// The simulated host controller: frame clock, transfer scheduling and the
// URB functions. The hub PDO's dispatch routines live in hub_pdo.cpp.
#include "host_controller_private.h"

#include <algorithm>
#include <cstring>

#include "simkernel.h"

namespace usbsim {

namespace {

// One frame spans one millisecond of simulated ticks; a microframe is an eighth of it
// (kTicksPerFrame / 8), which BusInterval and CurrentMicroframeCounter divide by.
constexpr std::int64_t kTicksPerFrame = simk::kTicksPerMs;

// The first frame at or after `frame` whose end is a poll point of an
// interrupt endpoint polled every `period` frames. Poll points are the
// multiples of the period on the bus clock since the controller started.
std::uint64_t PollFrame(std::uint64_t frame, std::uint32_t period) {
    // A period of 0 or 1 polls at the end of every frame, so the frame itself is the answer.
    if (period <= 1) return frame;
    // Returns the first f at or after frame with (f + 1) a multiple of period. With period 4:
    // frame 5 gives (9 / 4) * 4 - 1 = 7, frame 7 stays 7, and frame 8 gives 11.
    return (frame + period) / period * period - 1;
}

// Frames between polls of an interrupt endpoint: 2^(bInterval-1) microframes
// at high and super speed (bInterval clamped to 1..16), bInterval frames at
// full speed (0 taken as 1). A period shorter than a frame is polled at every
// frame end, the granularity of this controller's schedule.
std::uint32_t InterruptPollFrames(Speed speed, std::uint8_t bInterval) {
    // At full speed bInterval counts frames directly: 10 polls every 10 frames.
    if (speed == Speed::Full) return bInterval < 1 ? 1u : bInterval;
    // At other speeds bInterval is an exponent, clamped so the shift below stays within 0..15.
    unsigned b = bInterval < 1 ? 1 : (bInterval > 16 ? 16 : bInterval);
    std::uint32_t microframes = 1u << (b - 1);
    // Eight microframes make a frame. For example, bInterval 4 gives 8 microframes, which is 1
    // frame; bInterval 6 gives 32 microframes, which is 4 frames. Anything up to 8 microframes
    // rounds to every frame.
    return microframes <= 8 ? 1u : microframes / 8;
}

}  // namespace

// ---------------------------------------------------------------------------
// Port

Port::Port(HostController& hc, unsigned number, std::shared_ptr<Function> function)
    : hc_(hc), number_(number), function_(std::move(function)) {}

Port::~Port() {
    // Deletes whatever Transfer objects are still listed, without completing their IRPs. The
    // controller's destructor fails those of connected ports before ports_ is cleared.
    for (Transfer* t : pending_) delete t;
}

void Port::SetDefaultCompletion(CompletionPlan plan) {
    KIRQL irql;
    // The frame DPC and SubmitUrb read these fault fields under the controller's lock, so every
    // setter that changes scheduling takes that same lock.
    KeAcquireSpinLock(&hc_.lock_, &irql);
    defaultPlan_ = plan;
    KeReleaseSpinLock(&hc_.lock_, irql);
}

void Port::ScriptCompletions(std::uint8_t endpointAddress, std::vector<CompletionPlan> plans) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    auto& q = scripts_[endpointAddress];
    // Replaces any script left for this endpoint. SubmitUrb pops one plan per submission to the
    // endpoint and falls back to defaultPlan_ once the queue is empty.
    q.assign(plans.begin(), plans.end());
    KeReleaseSpinLock(&hc_.lock_, irql);
}

bool Port::CompletionsHalted(const Transfer& t) const {
    // Transfers on the default pipe (pipe 0) and transfers already cancelled late are never held,
    // so halting only affects transfers on opened pipes.
    if (t.cancelledLate || t.pipe == 0) return false;
    auto it = haltedCompletions_.find(t.endpoint);
    return it != haltedCompletions_.end() && it->second;
}

void Port::HaltCompletions(std::uint8_t endpointAddress) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    haltedCompletions_[endpointAddress] = true;
    // Held transfers drop out of the port's earliest due frame, so the kept value is marked for a
    // full refresh. The timer is not re-armed here: firing early does no harm, because
    // ProcessFrames re-arms afterwards.
    dueStale_ = true;
    KeReleaseSpinLock(&hc_.lock_, irql);
}

void Port::ResumeCompletions(std::uint8_t endpointAddress) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    haltedCompletions_.erase(endpointAddress);
    // Released transfers may already be overdue. Re-arming makes ArmTimerLocked refresh this port
    // and fire at the end of the current frame at the latest.
    dueStale_ = true;
    hc_.ArmTimerLocked();
    KeReleaseSpinLock(&hc_.lock_, irql);
}

void Port::SetCompletionRunTime(std::uint8_t endpointAddress, std::int64_t ticks) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // A zero or negative time removes the entry, so CompleteTransfer spends no extra time for this
    // endpoint.
    if (ticks > 0) {
        completionRunTime_[endpointAddress] = ticks;
    } else {
        completionRunTime_.erase(endpointAddress);
    }
    KeReleaseSpinLock(&hc_.lock_, irql);
}

void Port::SetAbortMode(AbortMode mode) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // Read by Prepare when an ABORT_PIPE arrives: Normal cancels the pipe's transfers, Never
    // leaves the abort pending, and any other mode completes it without cancelling.
    abortMode_ = mode;
    KeReleaseSpinLock(&hc_.lock_, irql);
}

void Port::SetCancelDelay(std::uint32_t frames) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // Zero makes CancelRoutine complete a cancelled transfer at once. N > 0 holds it for N frames
    // and completes it from the frame DPC.
    cancelDelayFrames_ = frames;
    KeReleaseSpinLock(&hc_.lock_, irql);
}

void Port::InjectUrbFailure(USHORT urbFunction, USBD_STATUS status, std::uint32_t count) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // Count is the number of submissions of this URB function to fail. For example, with a count
    // of 2, the next two submissions fail with status, the second one erases the entry, and the
    // third reaches Prepare. A count of 0 stores an entry that never fires.
    urbFailures_[urbFunction] = {status, count};
    KeReleaseSpinLock(&hc_.lock_, irql);
}

// These store answers for the PnP queries of the port's PDO. A later call for the same key
// replaces the earlier one; they take no lock.
void Port::FailQueryId(BUS_QUERY_ID_TYPE type, NTSTATUS status) { queryIdFailures_[type] = status; }
void Port::FailQueryCapabilities(NTSTATUS status) {
    failCapabilities_ = true;
    capabilitiesStatus_ = status;
}
void Port::FailBusInterface(USHORT version, NTSTATUS status) { busInterfaceFailures_[version] = status; }

// Clears scripts, URB failures, halts, completion run times and abort mode. It leaves
// defaultPlan_, cancelDelayFrames_ and the read log limit as they are.
void Port::ClearFaults() {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    urbFailures_.clear();
    scripts_.clear();
    haltedCompletions_.clear();
    completionRunTime_.clear();
    abortMode_ = AbortMode::Normal;
    dueStale_ = true;
    // Transfers that were halted become due again, so the timer is recomputed while still under
    // the lock.
    hc_.ArmTimerLocked();
    KeReleaseSpinLock(&hc_.lock_, irql);
    // The PnP query faults are cleared after the lock is released, just as their setters store
    // them without it.
    queryIdFailures_.clear();
    failCapabilities_ = false;
    busInterfaceFailures_.clear();
}

std::size_t Port::PendingTransfers() const {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // The count includes transfers held for a late cancel and transfers that never complete.
    std::size_t n = pending_.size();
    KeReleaseSpinLock(&hc_.lock_, irql);
    return n;
}

std::size_t Port::PendingTransfers(std::uint8_t endpointAddress) const {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    std::size_t n = 0;
    for (const Transfer* t : pending_) n += t->endpoint == endpointAddress ? 1 : 0;
    KeReleaseSpinLock(&hc_.lock_, irql);
    return n;
}

std::vector<UrbRecord> Port::UrbLog() const {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // Callers get a copy, so they can walk it without holding the spin lock while completions keep
    // appending.
    std::vector<UrbRecord> copy = log_;
    KeReleaseSpinLock(&hc_.lock_, irql);
    return copy;
}

std::size_t Port::UrbCount(USHORT urbFunction) const {
    std::size_t n = 0;
    // Takes a fresh copy of the log per call; the comparison adds 0 or 1.
    for (const UrbRecord& r : UrbLog()) n += r.function == urbFunction;
    return n;
}

std::map<std::uint8_t, IsoTransferCounts> Port::IsoCounts() const {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    std::map<std::uint8_t, IsoTransferCounts> copy = isoCounts_;
    KeReleaseSpinLock(&hc_.lock_, irql);
    return copy;
}

void Port::SetReadLogLimit(std::size_t keep) {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // Rolling entries are default-pipe IN control requests, as chosen in CompleteTransfer. For
    // example, with keep 3 the seventh read pushes the count past 6 and drops the four oldest
    // reads, leaving 3. A new limit takes effect at the next read appended.
    readRolls_.SetKeep(keep);
    KeReleaseSpinLock(&hc_.lock_, irql);
}

std::size_t Port::ReadLogLimit() const {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    const std::size_t keep = readRolls_.Keep();
    KeReleaseSpinLock(&hc_.lock_, irql);
    return keep;
}

std::uint64_t Port::ReadsNotKept() const {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    // This counter is cumulative: ClearUrbLog resets the rolling count but not the dropped count.
    const std::uint64_t n = readRolls_.Dropped();
    KeReleaseSpinLock(&hc_.lock_, irql);
    return n;
}

void Port::ClearUrbLog() {
    KIRQL irql;
    KeAcquireSpinLock(&hc_.lock_, &irql);
    log_.clear();
    readRolls_.Clear();
    // Restarts the per-port cap so isochronous URBs are recorded again, up to
    // Port::kMaxIsoUrbRecords.
    isoUrbRecords_ = 0;
    KeReleaseSpinLock(&hc_.lock_, irql);
}

const PipeState* Port::Pipe(USBD_PIPE_HANDLE handle) const {
    // Pipe handles are keyed by their integer value. This takes no lock and returns null for a
    // handle the port never handed out.
    auto it = pipes_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == pipes_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// HostController

HostController::HostController(ControllerOptions options) : options_(options) {
    // lock_ guards ports_, the pending lists and the fault tables; the frame timer queues dpc_,
    // which runs ProcessFrames on this controller.
    KeInitializeSpinLock(&lock_);
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, &HostController::FrameDpc, this);
    // Frame 0 starts at epoch_; every frame index, poll point and time-out frame is counted from
    // here.
    epoch_ = simk::Now();
    hubDriver_ = CreateHubDriver();
}

HostController::~HostController() {
    *alive_ = false;
    KeCancelTimer(&timer_);
    // Both the timer and any queued DPC are stopped before ports are torn down, so ProcessFrames
    // cannot run on freed ports.
    KeRemoveQueueDpc(&dpc_);
    for (auto& p : ports_) {
        if (p->connected_) FailAllTransfers(*p, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
        // pdoDeleted_ guards against deleting a PDO twice.
        if (p->pdo_ != nullptr && !p->pdoDeleted_) {
            p->pdoDeleted_ = true;
            IoDeleteDevice(p->pdo_);
        }
    }
    ports_.clear();
    if (hubDriver_ != nullptr) simk::DeleteDriverObject(hubDriver_);
}

std::uint64_t HostController::FrameIndex() const {
    simk::Ticks now = simk::Now();
    // Whole frames since epoch_; a clock at or before epoch_ counts as frame 0. For example, 2.5
    // ms after epoch_ is frame 2.
    return now <= epoch_ ? 0 : static_cast<std::uint64_t>((now - epoch_) / kTicksPerFrame);
}

std::uint64_t HostController::BusInterval(const Port& p) const {
    // Full-speed functions count in frames, other speeds in microframes. The function reads this
    // through the PortLink set up in Connect.
    if (p.function_->BusSpeed() == Speed::Full) return FrameIndex();
    simk::Ticks now = simk::Now();
    return now <= epoch_ ? 0 : static_cast<std::uint64_t>((now - epoch_) / (kTicksPerFrame / 8));
}

// Truncation to ULONG makes the reported frame number wrap around.
ULONG HostController::CurrentFrame() const { return static_cast<ULONG>(options_.startFrame + FrameIndex()); }

ULONG HostController::CurrentMicroframeCounter() const {
    simk::Ticks now = simk::Now();
    std::uint64_t micro = now <= epoch_ ? 0 : static_cast<std::uint64_t>((now - epoch_) / (kTicksPerFrame / 8));
    // Counts from the configured start frame in microframes: with startFrame 100, 3 ms after
    // epoch_ gives 800 + 24 = 824.
    return static_cast<ULONG>(static_cast<std::uint64_t>(options_.startFrame) * 8 + micro);
}

std::vector<Port*> HostController::Ports() const {
    std::vector<Port*> out;
    // Includes ports whose function has left, because ports_ keeps every Port object until the
    // controller is destroyed.
    for (const auto& p : ports_) out.push_back(p.get());
    return out;
}

Port* HostController::ConnectedPort(unsigned number) const {
    for (const auto& p : ports_) {
        // Several Port objects can share a number after a reconnect; only the one still connected
        // is returned.
        if (p->number_ == number && p->connected_) return p.get();
    }
    return nullptr;
}

Port& HostController::Connect(std::shared_ptr<Function> function, unsigned portNumber) {
    if (portNumber == 0) {
        // A port whose function is away to re-enumerate is still plugged:
        // a new function takes a free one.
        const auto reserved = [this](unsigned number) {
            for (const auto& p : ports_)
                if (p->number_ == number && !p->connected_ && p->reconnectAfterMs_ >= 0) return true;
            return false;
        };
        // Picks the lowest number that is neither connected nor reserved. For example, with port 1
        // connected and port 2 away to re-enumerate, the new function gets 3.
        portNumber = 1;
        while (ConnectedPort(portNumber) != nullptr || reserved(portNumber)) ++portNumber;
    }
    // Each Connect builds a new Port, even when a function returns to its old number; the old
    // object stays in ports_ disconnected.
    auto port = std::make_unique<Port>(*this, portNumber, function);
    Port& p = *port;
    // The function is reset before its descriptors are read, so enumeration sees it in its default
    // state.
    function->BusReset();
    Enumerate(p);
    // The callbacks capture the port by reference; Leave installs an empty link so a function that
    // has left can no longer wake or detach it.
    function->SetPortLink(PortLink{
        [this, &p] { Wake(p); },
        [this, &p](std::int64_t reconnectAfterMs) { RequestDetach(p, reconnectAfterMs); },
        [this, &p] { return BusInterval(p); },
    });
    // The PDO is created before the port joins ports_. The push happens under the lock because
    // ProcessFrames walks ports_ under it, and arrival_ then runs outside the lock.
    CreatePdo(p);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ports_.push_back(std::move(port));
    KeReleaseSpinLock(&lock_, irql);
    if (arrival_) arrival_(p);
    return p;
}

void HostController::Disconnect(Port& port) {
    // Clearing the reconnect delay makes a pending reconnect thread skip Connect, and frees the
    // number in Connect's reservation check.
    port.detachRequested_ = false;
    port.reconnectAfterMs_ = -1;
    Leave(port);
}

void HostController::Leave(Port& port) {
    // Leaving twice does nothing: the second call finds the port already disconnected.
    if (!port.connected_) return;
    // The link is cut before transfers are failed, so completion routines that reach the function
    // cannot re-arm this port.
    port.function_->SetPortLink({});
    // This also marks the port disconnected, so later submissions fail at once in SubmitUrb.
    FailAllTransfers(port, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    if (departure_) departure_(port);
}

// Reads what the hub needs for the PDO's ids straight from the function, as
// the hub does during enumeration. A function that does not answer still gets
// a PDO (its ids then carry zeros), so drivers can be tested against it.
void HostController::Enumerate(Port& p) {
    Function& f = *p.function_;
    std::uint8_t buf[255];
    SetupPacket s{0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0,
                  18};
    std::memset(buf, 0, sizeof buf);
    // The request asks for the 18 bytes of a device descriptor on endpoint 0.
    TransferResult r = f.Control(s, buf);
    // Only acknowledged bytes are kept, and at most 18 of them.
    if (r.handshake == Handshake::Ack) p.deviceDescriptor_.assign(buf, buf + std::min<std::uint32_t>(r.length, 18));
    // Padding to 18 lets the descriptor fields below be read even when the function answered short
    // or not at all. The zero string indices then skip the string reads.
    p.deviceDescriptor_.resize(18, 0);

    // Returns an empty string for index 0, for a refused request, or for a reply too short to
    // carry text.
    auto readString = [&](std::uint8_t index) -> std::u16string {
        if (index == 0) return {};
        SetupPacket l{0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_STRING_DESCRIPTOR_TYPE, 0),
                      0, 255};
        std::memset(buf, 0, sizeof buf);
        TransferResult lr = f.Control(l, buf);
        if (lr.handshake != Handshake::Ack || lr.length < 4) return {};
        // Takes the first LANGID of string descriptor 0 (bytes 2 and 3, little-endian) as the
        // language for the real string.
        std::uint16_t lang = static_cast<std::uint16_t>(buf[2] | buf[3] << 8);
        SetupPacket q{0x80, USB_REQUEST_GET_DESCRIPTOR,
                      USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_STRING_DESCRIPTOR_TYPE, index), lang, 255};
        std::memset(buf, 0, sizeof buf);
        TransferResult qr = f.Control(q, buf);
        if (qr.handshake != Handshake::Ack || qr.length < 2) return {};
        // The text ends at the shortest of the reply length, the descriptor's own bLength and the
        // buffer size.
        std::uint32_t n = std::min<std::uint32_t>({qr.length, buf[0], 255});
        std::u16string text;
        // Decodes UTF-16LE code units from offset 2. For example, a bLength of 10 yields 4
        // characters (offsets 2, 4, 6 and 8); an odd trailing byte is ignored.
        for (std::uint32_t i = 2; i + 1 < n; i += 2) text.push_back(static_cast<char16_t>(buf[i] | buf[i + 1] << 8));
        return text;
    };
    const auto* dd = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(p.deviceDescriptor_.data());
    p.product_ = readString(dd->iProduct);
    p.serial_ = readString(dd->iSerialNumber);

    // First interface of configuration 0 for the compatible ids.
    SetupPacket c{0x80, USB_REQUEST_GET_DESCRIPTOR,
                  USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0, 255};
    std::memset(buf, 0, sizeof buf);
    TransferResult cr = f.Control(c, buf);
    if (cr.handshake == Handshake::Ack) {
        std::uint32_t n = std::min<std::uint32_t>(cr.length, sizeof buf);
        std::uint32_t pos = 0;
        // Walks the descriptors by bLength. The walk stops at a length under 2, which would not
        // advance, or at one that runs past the bytes received.
        while (pos + 2 <= n && buf[pos] >= 2 && pos + buf[pos] <= n) {
            // Interface descriptors shorter than 9 bytes are skipped, since the class, subclass
            // and protocol sit at offsets 5 to 7.
            if (buf[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && buf[pos] >= 9) {
                p.firstInterfaceClass_[0] = buf[pos + 5];
                p.firstInterfaceClass_[1] = buf[pos + 6];
                p.firstInterfaceClass_[2] = buf[pos + 7];
                p.haveFirstInterface_ = true;
                break;
            }
            pos += buf[pos];
        }
    }
    // Enumeration leaves the function unconfigured, as after a bus reset.
    f.BusReset();
}

// Both run in any context, possibly under the controller's lock (a function
// answering a request decides to leave the bus): flags and a timer only.
void HostController::Wake(Port& p) {
    // ProcessFrames reads and clears this flag, and the parked transfers of the port are then
    // attempted.
    p.woken_ = true;
    // The timer is set for the end of the current frame, which is never later than an armed frame,
    // so armedFrame_ is left as it was. The early fire is followed by ProcessFrames re-arming.
    ArmAtFrameEnd();
}

void HostController::RequestDetach(Port& p, std::int64_t reconnectAfterMs) {
    p.reconnectAfterMs_ = reconnectAfterMs;
    // The reconnect delay is stored before the flag, so ProcessFrames reads a matching delay once
    // it sees the request.
    p.detachRequested_ = true;
    ArmAtFrameEnd();
}

void HostController::ArmAtFrameEnd() {
    // The boundary is the end of the frame in progress. For example, at 2.3 frames past epoch_ it
    // is 3 frames, 0.7 frame away.
    simk::Ticks boundary = epoch_ + static_cast<simk::Ticks>(FrameIndex() + 1) * kTicksPerFrame;
    simk::Ticks delta = boundary - simk::Now();
    // A boundary already passed still gets a one-tick delay, so the DPC runs as soon as it can.
    if (delta < 1) delta = 1;
    LARGE_INTEGER when;
    // A negative due time is relative for KeSetTimer.
    when.QuadPart = -delta;
    KeSetTimer(&timer_, when, &dpc_);
}

// A transfer's share of its port's earliest frame with work: its time-out,
// and its attempt unless it is held, halted or parked (a parked transfer
// waits for the port's wake, which the controller checks per port).
namespace {
// Folds the transfer into a running minimum: *any false means *due holds no value yet.
void NoteTransferDue(const Transfer& t, bool halted, bool* any, std::uint64_t* due) {
    // A time-out completes the transfer even while it is held, parked or set never to complete, so
    // it counts before the checks below.
    if (t.hasTimeout && !t.cancelledLate) {
        if (!*any || t.timeoutFrame < *due) *due = t.timeoutFrame;
        *any = true;
    }
    // A transfer cancelled late has never, parked and halted all false, so its completion frame
    // always counts here.
    if (t.never || halted || t.parked) return;
    if (!*any || t.dueFrame < *due) *due = t.dueFrame;
    *any = true;
}
}  // namespace

void HostController::RefreshDueLocked(Port& p) {
    bool any = false;
    std::uint64_t due = 0;
    for (const Transfer* t : p.pending_) {
        // examined_ counts every transfer a walk looks at.
        ++examined_;
        NoteTransferDue(*t, p.CompletionsHalted(*t), &any, &due);
    }
    // With nothing due, hasDue_ is false and dueFrame_ is left at 0.
    p.hasDue_ = any;
    p.dueFrame_ = due;
    p.dueStale_ = false;
}

void HostController::NoteDueLocked(Port& p, const Transfer& t) {
    if (p.dueStale_) return;  // refreshed whole when the timer is armed
    // Merging one transfer can only lower the kept minimum, so no walk is needed while the value
    // is fresh.
    NoteTransferDue(t, p.CompletionsHalted(t), &p.hasDue_, &p.dueFrame_);
}

// A transfer just added: the frame timer stays as it is when it already
// fires at the end of a frame no later than the transfer's work, so a
// submission walks neither the ports nor the pending transfers.
void HostController::ArmForTransferLocked(Port& p, const Transfer& t) {
    bool any = false;
    std::uint64_t due = 0;
    // A transfer with no work of its own (never completes, or halted, without a time-out) leaves
    // any false.
    NoteTransferDue(t, p.CompletionsHalted(t), &any, &due);
    // For example, with the timer armed for frame 10, a transfer due at frame 12 keeps it, while
    // one due at frame 8 re-arms it. A stale port always forces the full recompute.
    if (timerArmed_ && !p.dueStale_ && (!any || due >= armedFrame_)) return;
    ArmTimerLocked();
}

// Arms the frame timer for the end of the earliest frame that has work: per
// port its kept earliest frame (refreshed where it went stale), or the frame
// in progress when the port was woken or asked to leave the bus.
void HostController::ArmTimerLocked() {
    // recomputations_ counts full walks of the ports.
    ++recomputations_;
    std::uint64_t now = FrameIndex();
    bool any = false;
    std::uint64_t due = now;
    for (auto& p : ports_) {
        if (!p->connected_) continue;
        // A woken or detaching port needs the current frame. Later ports can still lower due below
        // now; that is clamped below.
        if (p->detachRequested_ || p->woken_) {
            any = true;
            due = now;
        }
        if (p->dueStale_) RefreshDueLocked(*p);
        if (p->hasDue_) {
            if (!any || p->dueFrame_ < due) due = p->dueFrame_;
            any = true;
        }
    }
    // Without work on any connected port the timer is cancelled, and a later submission re-arms it
    // through ArmForTransferLocked.
    if (!any) {
        timerArmed_ = false;
        KeCancelTimer(&timer_);
        return;
    }
    // Overdue work fires at the end of the current frame, not in the past.
    if (due < now) due = now;
    timerArmed_ = true;
    armedFrame_ = due;
    simk::Ticks boundary = epoch_ + static_cast<simk::Ticks>(due + 1) * kTicksPerFrame;
    simk::Ticks delta = boundary - simk::Now();
    if (delta < 1) delta = 1;
    LARGE_INTEGER when;
    when.QuadPart = -delta;
    KeSetTimer(&timer_, when, &dpc_);
}

void HostController::FrameDpc(PKDPC, PVOID context, PVOID, PVOID) {
    // The context is the controller pointer given to KeInitializeDpc in the constructor.
    static_cast<HostController*>(context)->ProcessFrames();
}

// Runs at DISPATCH_LEVEL from the frame timer: attempts every transfer whose
// frame has ended, then completes the finished ones outside the lock.
void HostController::ProcessFrames() {
    std::vector<Completion> done;
    std::vector<PendingDetach> detaches;
    KeAcquireSpinLockAtDpcLevel(&lock_);
    // ArmForTransferLocked relies on timerArmed_, so it must read false until this pass re-arms
    // the timer.
    timerArmed_ = false;  // it fired; armed again below
    for (auto& p : ports_) {
        // exchange clears the request atomically, because RequestDetach sets it without the lock.
        // The detach is acted on only after the lock is released, since Leave completes IRPs and
        // calls departure_.
        if (p->connected_ && p->detachRequested_.exchange(false)) detaches.push_back({p.get(), p->reconnectAfterMs_});
    }
    // Frames numbered below now have ended; work due in them is ready.
    std::uint64_t now = FrameIndex();
    for (auto& p : ports_) {
        if (!p->connected_) continue;
        bool woken = p->woken_.exchange(false);
        // A port with nothing due in the frames that ended is left alone.
        if (!woken && !p->dueStale_ && (!p->hasDue_ || p->dueFrame_ >= now)) continue;
        // Attempts and completions change the pending set; RefreshDueLocked at the end of the loop
        // recomputes the due frame from what is left.
        p->dueStale_ = true;
        // Attempt in due order, submission order among equals.
        std::vector<Transfer*> ready;
        for (Transfer* t : p->pending_) {
            ++examined_;
            if (t->never) continue;
            if (p->CompletionsHalted(*t)) continue;
            // Interrupt transfers polled every frame skip this step and are attempted right away
            // below.
            if (t->parked && woken && t->pollFrames > 1 && !t->cancelledLate) {
                // New data on an interrupt endpoint waits for its next poll
                // (the wake came during the frame that just ended).
                t->parked = false;
                // For example, a wake ending frame 9 with a poll every 4 frames gives PollFrame(9,
                // 4) = 11, attempted once frame 11 ends. Woken at now 12, PollFrame(11, 4) = 11 is
                // ready at once.
                t->dueFrame = PollFrame(now == 0 ? 0 : now - 1, t->pollFrames);
            }
            // Other parked transfers wait for a wake whatever their due frame, and are then
            // attempted in this pass.
            if (t->parked) {
                if (woken) ready.push_back(t);
                continue;
            }
            // A time-out that fell before the attempt's frame wins over it.
            if (t->hasTimeout && !t->cancelledLate && t->timeoutFrame < t->dueFrame && t->timeoutFrame < now) continue;
            if (t->dueFrame < now) ready.push_back(t);
        }
        std::stable_sort(ready.begin(), ready.end(), [](const Transfer* a, const Transfer* b) {
            return a->dueFrame != b->dueFrame ? a->dueFrame < b->dueFrame : a->sequence < b->sequence;
        });
        for (Transfer* t : ready) {
            // An earlier attempt (a new configuration) may have taken it off.
            if (std::find(p->pending_.begin(), p->pending_.end(), t) == p->pending_.end()) continue;
            // The cancel routine already set STATUS_CANCELLED and ran; the transfer is simply
            // completed now that its delay has passed.
            if (t->cancelledLate) {
                p->pending_.remove(t);
                done.push_back({p.get(), t});
                continue;
            }
            // An isochronous transfer already attempted is only waiting for its late completion
            // and is not attempted again. A failed attempt parks the transfer until the port's
            // next wake.
            if (!(t->isIso && t->isoAttempted) && !Attempt(*p, *t)) {
                t->parked = true;
                continue;
            }
            if (t->isIso && t->isoLatency > 0) {
                // The packets moved in their frames; the completion comes late.
                t->dueFrame += t->isoLatency;
                t->isoLatency = 0;
                continue;
            }
            // IoSetCancelRoutine returns the previous routine; null means the cancel routine has
            // already taken the IRP.
            if (IoSetCancelRoutine(t->irp, nullptr) == nullptr) {
                // The cancel routine owns it now and completes it.
                continue;
            }
            p->pending_.remove(t);
            // Completions are collected and run after the lock is released, so completion routines
            // can submit again.
            done.push_back({p.get(), t});
        }
        // Control transfers with a time-out that the function has not
        // answered by the end of their last frame.
        for (auto it = p->pending_.begin(); it != p->pending_.end();) {
            Transfer* t = *it;
            // timeoutFrame >= now means the deadline's frame has not ended. For example, a
            // time-out at frame 15 fires in the first pass with now at 16 or later.
            if (!t->hasTimeout || t->cancelledLate || t->timeoutFrame >= now ||
                IoSetCancelRoutine(t->irp, nullptr) == nullptr) {
                ++it;  // a transfer being cancelled completes from the cancel routine
                continue;
            }
            it = p->pending_.erase(it);
            // A timed-out transfer reports no bytes moved.
            t->actual = 0;
            t->status = STATUS_IO_TIMEOUT;
            t->usbdStatus = USBD_STATUS_TIMEOUT;
            done.push_back({p.get(), t});
        }
        // What is left, while its transfers are at hand: the submissions
        // of the completion routines only add to it.
        RefreshDueLocked(*p);
    }
    KeReleaseSpinLockFromDpcLevel(&lock_);

    // Transfers reaped during the attempts (a new configuration or alternate setting) complete
    // before the frame's own completions.
    DrainReaped();
    for (const Completion& c : done) CompleteTransfer(*c.port, c.transfer);
    for (const PendingDetach& d : detaches) {
        Port* port = d.port;
        // A port disconnected since the request was taken has already left, so there is nothing to
        // do.
        if (!port->connected_) continue;
        // The function and number are copied before Leave, because the thread reconnects them as a
        // new Port.
        std::shared_ptr<Function> function = port->function_;
        unsigned number = port->number_;
        std::int64_t after = d.reconnectAfterMs;
        // Leave completes IRPs and calls departure_, so it runs outside the lock.
        Leave(*port);
        if (after >= 0) {
            std::shared_ptr<std::atomic<bool>> alive = alive_;
            simk::StartSystemThread(
                [this, alive, function, number, after, port] {
                    LARGE_INTEGER delay;
                    // Milliseconds become negative ticks, a relative delay. A delay of 0
                    // reconnects without waiting.
                    delay.QuadPart = -(after * simk::kTicksPerMs);
                    if (after > 0) KeDelayExecutionThread(KernelMode, FALSE, &delay);
                    // Unless it was unplugged while away.
                    if (*alive && port->reconnectAfterMs_ >= 0) {
                        // Reconnects on the same number. The old Port still reserves it until the
                        // next line clears its delay.
                        Connect(function, number);
                        port->reconnectAfterMs_ = -1;  // back: the port no longer waits for it
                    }
                },
                "usb-reconnect");
        }
    }

    KeAcquireSpinLockAtDpcLevel(&lock_);
    // Completion routines and reconnects may have added work, so the whole schedule is recomputed
    // rather than merged.
    ArmTimerLocked();
    KeReleaseSpinLockFromDpcLevel(&lock_);
}

// Fails every pending transfer of the port and marks it disconnected.
void HostController::FailAllTransfers(Port& p, NTSTATUS status, USBD_STATUS usbd) {
    std::vector<Transfer*> out;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Set under the lock before any completion, so a concurrent SubmitUrb fails at once instead of
    // queueing on a gone port.
    p.connected_ = false;
    p.dueStale_ = true;
    for (auto it = p.pending_.begin(); it != p.pending_.end();) {
        Transfer* t = *it;
        // A late-cancelled transfer keeps its cancelled status rather than taking the status
        // passed in.
        if (t->cancelledLate) {
            it = p.pending_.erase(it);  // already cancelled: complete it now
            out.push_back(t);
            continue;
        }
        if (IoSetCancelRoutine(t->irp, nullptr) == nullptr) {
            // The cancel routine, which waits on this lock, removes the transfer and completes it.
            ++it;  // being cancelled: the cancel routine completes it
            continue;
        }
        it = p.pending_.erase(it);
        t->status = status;
        t->usbdStatus = usbd;
        out.push_back(t);
    }
    KeReleaseSpinLock(&lock_, irql);
    // Completion happens outside the lock, because completion routines may call back into the
    // controller.
    for (Transfer* t : out) CompleteTransfer(p, t);
}

// ---------------------------------------------------------------------------
// Submission

// Entry from the hub PDO's IRP_MJ_INTERNAL_DEVICE_CONTROL dispatch.
NTSTATUS HostController::SubmitUrb(Port& p, PIRP irp, PURB urb) {
    // A missing URB completes the IRP directly: no Transfer is made and nothing is logged.
    if (urb == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    auto* t = new Transfer();
    t->irp = irp;
    t->urb = urb;
    t->function = urb->UrbHeader.Function;
    // Clients see a pending status in the URB while the transfer is queued.
    urb->UrbHeader.Status = USBD_STATUS_PENDING;

    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // The number is taken under the lock, so it orders submissions across threads; ProcessFrames
    // uses it to break ties between equal due frames.
    t->sequence = ++sequence_;
    NTSTATUS prepared = STATUS_SUCCESS;
    if (!p.connected_) {
        // A submission to a departed port is still recorded in the log, through CompleteTransfer.
        t->status = STATUS_NO_SUCH_DEVICE;
        t->usbdStatus = USBD_STATUS_DEVICE_GONE;
        prepared = STATUS_UNSUCCESSFUL;
    } else {
        // Injected failures come before validation, so even a malformed URB of that function fails
        // with the injected status.
        auto f = p.urbFailures_.find(t->function);
        if (f != p.urbFailures_.end() && f->second.second > 0) {
            if (--f->second.second == 0) {
                t->usbdStatus = f->second.first;
                p.urbFailures_.erase(f);
            } else {
                t->usbdStatus = f->second.first;
            }
            // Only DEVICE_GONE maps to STATUS_NO_SUCH_DEVICE; every other injected status becomes
            // STATUS_UNSUCCESSFUL.
            t->status = t->usbdStatus == USBD_STATUS_DEVICE_GONE ? STATUS_NO_SUCH_DEVICE : STATUS_UNSUCCESSFUL;
            prepared = STATUS_UNSUCCESSFUL;
        } else {
            prepared = Prepare(p, *t);
        }
    }
    // Failed and immediate transfers return before the script lookup, so they consume no scripted
    // plan.
    if (!NT_SUCCESS(prepared) || t->immediate) {
        // Answered without the bus: complete inline (after the transfers an
        // abort took off the schedule).
        KeReleaseSpinLock(&lock_, irql);
        DrainReaped();
        // The IRP completes before SubmitUrb returns, and its final status is returned instead of
        // STATUS_PENDING.
        return CompleteTransfer(p, t);
    }

    // Completion plan for this transfer.
    CompletionPlan plan = p.defaultPlan_;
    // Control requests use endpoint 0 here, so a script for endpoint 0 applies to them.
    auto s = p.scripts_.find(t->endpoint);
    if (s != p.scripts_.end() && !s->second.empty()) {
        plan = s->second.front();
        s->second.pop_front();
    }
    // Set only by ABORT_PIPE in AbortMode::Never; such a request stays pending until it is
    // cancelled or the port leaves.
    if (t->forceNever) plan = CompletionPlan::Never();
    std::uint64_t now = FrameIndex();
    if (t->isIso) {
        // dueFrame was set by Prepare: the last frame of the transfer.
        if (plan.mode == CompletionMode::Never) t->never = true;
        // Deferred by N frames completes N - 1 frames after the transfer's last frame; other modes
        // complete at that last frame.
        if (plan.mode == CompletionMode::Deferred && plan.frames > 1) t->isoLatency = plan.frames - 1;
    } else if (plan.mode == CompletionMode::Never) {
        t->never = true;
    } else if (plan.mode == CompletionMode::Inline) {
        // The attempt runs under the lock. On success the IRP completes synchronously after the
        // lock is released.
        if (Attempt(p, *t)) {
            KeReleaseSpinLock(&lock_, irql);
            DrainReaped();
            return CompleteTransfer(p, t);
        }
        // A failed inline attempt waits for the function's wake. dueFrame only places it among the
        // transfers attempted with it.
        t->parked = true;
        t->dueFrame = now;
    } else {
        // Due at the end of frame now + frames - 1, moved to the next poll point for interrupt
        // pipes. For example, now 10 with frames 3 and a poll every 8 frames gives PollFrame(12,
        // 8) = 15.
        t->dueFrame = PollFrame(now + plan.frames - 1, t->pollFrames);
    }

    IoMarkIrpPending(irp);
    // CancelRoutine finds the transfer and its port through these two slots; CompleteTransfer
    // clears them.
    irp->Tail.Overlay.DriverContext[0] = t;
    irp->Tail.Overlay.DriverContext[1] = &p;
    p.pending_.push_back(t);
    NoteDueLocked(p, *t);
    // The cancel routine is set last, after the transfer is listed, so a cancel that runs from
    // here on finds it in pending_.
    IoSetCancelRoutine(irp, &HostController::CancelRoutine);
    // When the IRP was already cancelled, taking the routine back proves the cancel routine never
    // ran, so the transfer is completed here. A null result means the routine runs and completes
    // it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was set: complete it here.
        p.pending_.remove(t);
        // The timer is not re-armed; the stale flag makes the next arming refresh this port.
        p.dueStale_ = true;
        t->status = STATUS_CANCELLED;
        t->usbdStatus = USBD_STATUS_CANCELED;
        KeReleaseSpinLock(&lock_, irql);
        CompleteTransfer(p, t);
        // STATUS_PENDING is returned because IoMarkIrpPending was already called.
        return STATUS_PENDING;
    }
    // A transfer that stays queued may need the timer sooner than it is armed.
    ArmForTransferLocked(p, *t);
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_PENDING;
}

void HostController::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls this with the cancel spin lock held; it is dropped before the
    // controller's lock is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* t = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
    auto* p = static_cast<Port*>(irp->Tail.Overlay.DriverContext[1]);
    HostController& hc = p->hc_;
    KIRQL irql;
    KeAcquireSpinLock(&hc.lock_, &irql);
    t->status = STATUS_CANCELLED;
    t->usbdStatus = USBD_STATUS_CANCELED;
    p->dueStale_ = true;
    // The delay applies only to a connected port; on a departed port the cancel completes at once.
    if (p->cancelDelayFrames_ > 0 && p->connected_) {
        // Completed later from the frame DPC.
        t->cancelledLate = true;
        // Clearing never and parked makes the transfer complete at its delay frame even if it was
        // set never to complete or was waiting for a wake.
        t->never = false;
        t->parked = false;
        // A delay of 1 completes at the end of the current frame; a delay of 3 completes two
        // frames later.
        t->dueFrame = hc.FrameIndex() + p->cancelDelayFrames_ - 1;
        hc.ArmTimerLocked();
        KeReleaseSpinLock(&hc.lock_, irql);
        return;
    }
    p->pending_.remove(t);
    // Removing the transfer may lower the due frame, so the timer is recomputed before completing
    // outside the lock.
    hc.ArmTimerLocked();
    KeReleaseSpinLock(&hc.lock_, irql);
    hc.CompleteTransfer(*p, t);
}

NTSTATUS HostController::CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Writes the outcome into the URB, logs it and completes the IRP. Called
// without the lock.
NTSTATUS HostController::CompleteTransfer(Port& p, Transfer* t) {
    PURB urb = t->urb;
    urb->UrbHeader.Status = t->usbdStatus;
    // isoAttempted unset means the transfer failed or was cancelled before its packets moved, so
    // each packet reports the transfer's status.
    if (t->isIso && !t->isoAttempted) {
        // Never reached the bus: every packet carries the transfer's status.
        auto& iso = urb->UrbIsochronousTransfer;
        const bool in = (t->endpoint & 0x80) != 0;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Status = t->usbdStatus;
            if (in) iso.IsoPacket[i].Length = 0;
        }
        iso.ErrorCount = iso.NumberOfPackets;
    }
    // Writes the bytes moved back into the URB's length field, which Prepare pointed at the
    // client's TransferBufferLength.
    if (t->lengthField != nullptr) *t->lengthField = t->actual;
    UrbRecord rec;
    rec.function = t->function;
    rec.endpoint = t->endpoint;
    rec.setup = t->setup;
    rec.status = t->status;
    rec.usbdStatus = t->usbdStatus;
    rec.length = t->actual;
    if (t->isIso) {
        rec.isochronous = true;
        rec.isoLastFrame = t->isoLastFrame;
        // The frame at completion lets the record tell how late it came against isoLastFrame.
        rec.completedFrame = FrameIndex();
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Non-isochronous records are always appended. The per-port counter grows only for isochronous
    // URBs, so once kMaxIsoUrbRecords of them are logged, later ones are left out until
    // ClearUrbLog.
    if (rec.function != URB_FUNCTION_ISOCH_TRANSFER || p.isoUrbRecords_++ < Port::kMaxIsoUrbRecords) {
        p.readRolls_.Append(p.log_, rec, [](const UrbRecord& r) {
            // Only default-pipe IN control requests roll; requests that change the device and all
            // isochronous records are kept.
            return !r.isochronous && r.endpoint == 0 && r.setup.In();
        });
    }
    // The counts are updated even when the record was left out of the log.
    if (rec.isochronous) {
        IsoTransferCounts& c = p.isoCounts_[rec.endpoint];
        ++c.transfers;
        c.failed += NT_SUCCESS(rec.status) ? 0 : 1;
        c.late += rec.CompletedLate() ? 1 : 0;
    } else if (rec.function == URB_FUNCTION_ISOCH_TRANSFER && rec.endpoint != 0) {
        ++p.isoCounts_[rec.endpoint].refused;
    }
    std::int64_t runTime = 0;
    // The run time is read under the lock, because SetCompletionRunTime changes the map under it.
    if (auto it = p.completionRunTime_.find(t->endpoint); it != p.completionRunTime_.end()) runTime = it->second;
    KeReleaseSpinLock(&lock_, irql);
    PIRP irp = t->irp;
    // The IRP and status are copied out first, because the Transfer is deleted before the IRP
    // completes.
    NTSTATUS status = t->status;
    delete t;
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    irp->Tail.Overlay.DriverContext[1] = nullptr;
    // Completion runs with no lock held, so a completion routine may submit again through
    // SubmitUrb.
    CompleteIrp(irp, status);
    if (runTime > 0) simk::SpendTime(runTime);  // the completion routine ran long
    return status;
}

// The client's buffer of a transfer: TransferBuffer, else the MDL's address.
bool HostController::ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, std::uint8_t** out) {
    *out = nullptr;
    // A zero-length transfer succeeds with a null buffer, whatever the buffer and MDL hold.
    if (length == 0) return true;
    // TransferBuffer wins when both it and an MDL are given.
    if (buffer != nullptr) {
        *out = static_cast<std::uint8_t*>(buffer);
        return true;
    }
    if (mdl == nullptr) return false;
    // An MDL shorter than the requested length is refused rather than read past its end.
    if (MmGetMdlByteCount(mdl) < length) return false;
    // A mapped or nonpaged MDL uses its system address; any other MDL uses its virtual address.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        *out = static_cast<std::uint8_t*>(mdl->MappedSystemVa);
    } else {
        *out = static_cast<std::uint8_t*>(MmGetMdlVirtualAddress(mdl));
    }
    // Fails when the chosen address is null.
    return *out != nullptr;
}

namespace {

void FailPrepared(Transfer& t, USBD_STATUS s) {
    t.usbdStatus = s;
    // Callers that need a more specific status overwrite status afterwards.
    t.status = STATUS_UNSUCCESSFUL;
}

// A control request to the default pipe from a URB's fields.
void SetControl(Transfer& t, std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                std::uint16_t wIndex, std::uint8_t* data, ULONG length) {
    t.kind = TransferKind::Control;
    t.setup = SetupPacket{bmRequestType, bRequest, wValue, wIndex,
                          static_cast<std::uint16_t>(length > 0xFFFF ? 0xFFFF : length)};
    t.data = data;
    // The transfer length follows the clamped wLength, not the caller's length.
    t.length = t.setup.wLength;
}

}  // namespace

// Validates a URB and fills in the transfer. Returns a failure (with the
// transfer's statuses set) for a URB refused at once. Called under the lock.
NTSTATUS HostController::Prepare(Port& p, Transfer& t) {
    PURB urb = t.urb;
    const USHORT len = urb->UrbHeader.Length;
    // The URB header's Length must cover every field the case reads. A shorter URB fails with
    // INVALID_PARAMETER for both statuses.
    auto needs = [&](std::size_t size) {
        if (len < size) {
            t.usbdStatus = USBD_STATUS_INVALID_PARAMETER;
            t.status = STATUS_INVALID_PARAMETER;
            return false;
        }
        return true;
    };
    std::uint8_t* data = nullptr;

    switch (t.function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        // Only the fixed part in front of the interface list is checked here.
        if (!needs(offsetof(struct _URB_SELECT_CONFIGURATION, Interface))) return STATUS_UNSUCCESSFUL;
        return PrepareSelectConfiguration(p, t);
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
        // Requires room for at least one interface entry with no pipes.
        if (!needs(offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(0))) {
            return STATUS_UNSUCCESSFUL;
        }
        return PrepareSelectInterface(p, t);
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
        if (!needs(sizeof(struct _URB_PIPE_REQUEST))) return STATUS_UNSUCCESSFUL;
        // All four pipe requests fail with INVALID_PIPE_HANDLE for a handle the port does not
        // know.
        auto it = p.pipes_.find(reinterpret_cast<std::uintptr_t>(urb->UrbPipeRequest.PipeHandle));
        if (it == p.pipes_.end()) {
            FailPrepared(t, USBD_STATUS_INVALID_PIPE_HANDLE);
            return STATUS_UNSUCCESSFUL;
        }
        const PipeState& pipe = it->second;
        if (t.function == URB_FUNCTION_ABORT_PIPE) {
            // The abort itself is counted on endpoint 0, so endpoint 0 scripts and run times apply
            // to it.
            t.endpoint = 0;
            if (p.abortMode_ == AbortMode::Never) {
                t.kind = TransferKind::Abort;
                t.forceNever = true;
                return STATUS_SUCCESS;
            }
            // Cancelled transfers go to reaped_, and SubmitUrb's DrainReaped completes them before
            // the abort request.
            if (p.abortMode_ == AbortMode::Normal) CancelPipeLocked(p, it->first, nullptr);
            t.immediate = true;
            t.status = STATUS_SUCCESS;
            t.usbdStatus = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
        }
        // Resetting the host side is immediate; clearing the halt is a
        // CLEAR_FEATURE(ENDPOINT_HALT) to the function.
        it->second.isoActive = false;
        if (t.function == URB_FUNCTION_SYNC_RESET_PIPE) {
            t.immediate = true;
            t.status = STATUS_SUCCESS;
            t.usbdStatus = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
        }
        // bmRequestType 0x02 is a standard host-to-device request to an endpoint, with wIndex
        // naming the endpoint address.
        SetControl(t, 0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe.endpointAddress, nullptr, 0);
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
        if (!needs(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))) return STATUS_UNSUCCESSFUL;
        urb->UrbGetCurrentFrameNumber.FrameNumber = CurrentFrame();
        t.immediate = true;
        t.status = STATUS_SUCCESS;
        t.usbdStatus = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX: {
        if (!needs(sizeof(struct _URB_CONTROL_TRANSFER))) return STATUS_UNSUCCESSFUL;
        auto& c = urb->UrbControlTransfer;
        USBD_PIPE_HANDLE h = c.PipeHandle;
        // A non-null handle is checked only when the default-pipe flag is clear; a null handle or
        // the flag sends the request to the default pipe.
        if (!(c.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) && h != nullptr &&
            p.pipes_.find(reinterpret_cast<std::uintptr_t>(h)) == p.pipes_.end()) {
            FailPrepared(t, USBD_STATUS_INVALID_PIPE_HANDLE);
            return STATUS_UNSUCCESSFUL;
        }
        // The two URB layouts keep the setup packet in different places.
        const std::uint8_t* sp = t.function == URB_FUNCTION_CONTROL_TRANSFER ? c.SetupPacket
                                                                            : urb->UrbControlTransferEx.SetupPacket;
        ULONG length = c.TransferBufferLength;
        if (!ResolveBuffer(c.TransferBuffer, c.TransferBufferMDL, length, &data)) {
            FailPrepared(t, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        // wLength is read little-endian from bytes 6 and 7; the data moved is the smaller of it
        // and the buffer, so a 64-byte buffer with wLength 18 moves 18.
        std::uint16_t wLength = static_cast<std::uint16_t>(sp[6] | sp[7] << 8);
        SetControl(t, sp[0], sp[1], static_cast<std::uint16_t>(sp[2] | sp[3] << 8),
                   static_cast<std::uint16_t>(sp[4] | sp[5] << 8), data, std::min<ULONG>(length, wLength));
        // The direction comes from the transfer flags, as the stack does.
        if (c.TransferFlags & USBD_TRANSFER_DIRECTION_IN) t.setup.bmRequestType |= 0x80;
        t.lengthField = &c.TransferBufferLength;
        // Only the EX form carries a time-out; 0 means none.
        const ULONG timeoutMs = t.function == URB_FUNCTION_CONTROL_TRANSFER_EX ? urb->UrbControlTransferEx.Timeout : 0;
        if (timeoutMs != 0) {
            // The first frame whose end is at least Timeout ms from now.
            simk::Ticks now = simk::Now();
            simk::Ticks deadline = (now <= epoch_ ? 0 : now - epoch_) +
                                   static_cast<simk::Ticks>(timeoutMs) * simk::kTicksPerMs;
            t.hasTimeout = true;
            // Rounds up to a frame end, minus one to get the frame index. For example, 2.4 frames
            // past epoch_ with a 3 ms time-out gives a deadline at 5.4 frames, ceiling 6, so frame
            // 5; the transfer times out once frame 5 has ended.
            t.timeoutFrame = static_cast<std::uint64_t>((deadline + kTicksPerFrame - 1) / kTicksPerFrame) - 1;
        }
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        if (!needs(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))) return STATUS_UNSUCCESSFUL;
        auto& b = urb->UrbBulkOrInterruptTransfer;
        auto it = p.pipes_.find(reinterpret_cast<std::uintptr_t>(b.PipeHandle));
        // The handle must name a bulk or interrupt pipe; any other pipe type is refused as an
        // invalid handle.
        if (it == p.pipes_.end() ||
            (it->second.type != UsbdPipeTypeBulk && it->second.type != UsbdPipeTypeInterrupt)) {
            FailPrepared(t, USBD_STATUS_INVALID_PIPE_HANDLE);
            return STATUS_UNSUCCESSFUL;
        }
        if (!ResolveBuffer(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &data)) {
            FailPrepared(t, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        t.kind = TransferKind::BulkOrInterrupt;
        if (it->second.type == UsbdPipeTypeInterrupt) {
            // Only interrupt pipes get a poll period; it decides which frame ends SubmitUrb and
            // ProcessFrames schedule them on.
            t.pollFrames = InterruptPollFrames(p.function_->BusSpeed(), it->second.interval);
        }
        // The pipe key is what CancelPipeLocked matches and what CompletionsHalted requires to be
        // non-zero.
        t.pipe = it->first;
        t.endpoint = it->second.endpointAddress;
        t.data = data;
        t.length = b.TransferBufferLength;
        t.lengthField = &b.TransferBufferLength;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_ISOCH_TRANSFER:
        return PrepareIso(p, t);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
        if (!needs(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))) return STATUS_UNSUCCESSFUL;
        auto& d = urb->UrbControlDescriptorRequest;
        if (!ResolveBuffer(d.TransferBuffer, d.TransferBufferMDL, d.TransferBufferLength, &data)) {
            FailPrepared(t, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        std::uint8_t recipient = 0;
        // Recipient 0 is the device, 1 the interface and 2 the endpoint; a GET sets the IN bit.
        bool get = true;
        switch (t.function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: recipient = 1; break;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: recipient = 2; break;
        case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE: get = false; break;
        case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE: recipient = 1; get = false; break;
        case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: recipient = 2; get = false; break;
        default: break;
        }
        SetControl(t, static_cast<std::uint8_t>((get ? 0x80 : 0x00) | recipient),
                   get ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR,
                   USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index), d.LanguageId, data,
                   d.TransferBufferLength);
        t.lengthField = &d.TransferBufferLength;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        if (!needs(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST))) return STATUS_UNSUCCESSFUL;
        auto& g = urb->UrbControlGetStatusRequest;
        // GET_STATUS needs at least two bytes of buffer and always asks for exactly two.
        if (!ResolveBuffer(g.TransferBuffer, g.TransferBufferMDL, g.TransferBufferLength, &data) ||
            g.TransferBufferLength < 2) {
            FailPrepared(t, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        // Recipient 3 (other) covers the remaining function.
        std::uint8_t recipient = t.function == URB_FUNCTION_GET_STATUS_FROM_DEVICE      ? 0
                                 : t.function == URB_FUNCTION_GET_STATUS_FROM_INTERFACE ? 1
                                 : t.function == URB_FUNCTION_GET_STATUS_FROM_ENDPOINT  ? 2
                                                                                        : 3;
        SetControl(t, static_cast<std::uint8_t>(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, g.Index, data, 2);
        t.lengthField = &g.TransferBufferLength;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
        if (!needs(sizeof(struct _URB_CONTROL_FEATURE_REQUEST))) return STATUS_UNSUCCESSFUL;
        auto& f = urb->UrbControlFeatureRequest;
        std::uint8_t recipient = 0;
        bool set = true;
        switch (t.function) {
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE: recipient = 1; break;
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT: recipient = 2; break;
        case URB_FUNCTION_SET_FEATURE_TO_OTHER: recipient = 3; break;
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE: set = false; break;
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE: recipient = 1; set = false; break;
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: recipient = 2; set = false; break;
        case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: recipient = 3; set = false; break;
        default: break;
        }
        // The recipient alone forms bmRequestType: a standard host-to-device request with no data
        // stage.
        SetControl(t, recipient, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, f.FeatureSelector, f.Index,
                   nullptr, 0);
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        if (!needs(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))) return STATUS_UNSUCCESSFUL;
        auto& v = urb->UrbControlVendorClassRequest;
        if (!ResolveBuffer(v.TransferBuffer, v.TransferBufferMDL, v.TransferBufferLength, &data)) {
            FailPrepared(t, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        std::uint8_t type = 0, recipient = 0;
        switch (t.function) {
        case URB_FUNCTION_VENDOR_DEVICE: type = 2; recipient = 0; break;
        case URB_FUNCTION_VENDOR_INTERFACE: type = 2; recipient = 1; break;
        case URB_FUNCTION_VENDOR_ENDPOINT: type = 2; recipient = 2; break;
        case URB_FUNCTION_VENDOR_OTHER: type = 2; recipient = 3; break;
        case URB_FUNCTION_CLASS_DEVICE: type = 1; recipient = 0; break;
        case URB_FUNCTION_CLASS_INTERFACE: type = 1; recipient = 1; break;
        case URB_FUNCTION_CLASS_ENDPOINT: type = 1; recipient = 2; break;
        default: type = 1; recipient = 3; break;
        }
        // Bit 7 is the direction, bits 5 and 6 the type (1 class, 2 vendor), and the low bits the
        // recipient; the client's reserved bits are ORed in as given. For example, an IN vendor
        // request to an interface gives 0x80 | 0x40 | 0x01 = 0xC1.
        std::uint8_t bm = static_cast<std::uint8_t>(((v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) |
                                                    type << 5 | recipient | v.RequestTypeReservedBits);
        SetControl(t, bm, v.Request, v.Value, v.Index, data, v.TransferBufferLength);
        t.lengthField = &v.TransferBufferLength;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_GET_CONFIGURATION: {
        if (!needs(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST))) return STATUS_UNSUCCESSFUL;
        auto& g = urb->UrbControlGetConfigurationRequest;
        if (!ResolveBuffer(g.TransferBuffer, g.TransferBufferMDL, g.TransferBufferLength, &data) ||
            g.TransferBufferLength < 1) {
            FailPrepared(t, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        // GET_CONFIGURATION always reads one byte from the device.
        SetControl(t, 0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, data, 1);
        t.lengthField = &g.TransferBufferLength;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_GET_INTERFACE: {
        if (!needs(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST))) return STATUS_UNSUCCESSFUL;
        auto& g = urb->UrbControlGetInterfaceRequest;
        if (!ResolveBuffer(g.TransferBuffer, g.TransferBufferMDL, g.TransferBufferLength, &data) ||
            g.TransferBufferLength < 1) {
            FailPrepared(t, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        // GET_INTERFACE is an IN request to an interface (0x81) that names the interface in wIndex
        // and reads one byte.
        SetControl(t, 0x81, USB_REQUEST_GET_INTERFACE, 0, g.Interface, data, 1);
        t.lengthField = &g.TransferBufferLength;
        return STATUS_SUCCESS;
    }
    default:
        FailPrepared(t, USBD_STATUS_INVALID_URB_FUNCTION);
        // An unknown function reports INVALID_PARAMETER rather than FailPrepared's
        // STATUS_UNSUCCESSFUL.
        t.status = STATUS_INVALID_PARAMETER;
        return STATUS_UNSUCCESSFUL;
    }
}

// Takes every pending transfer of a pipe off the schedule as cancelled
// (ABORT_PIPE, a new alternate setting or configuration). Under the lock; the
// caller completes them with DrainReaped once the lock is released, so no
// completion routine runs under it. pipe 0 takes every non-default pipe.
void HostController::CancelPipeLocked(Port& p, std::uintptr_t pipe, Transfer* except) {
    for (auto it = p.pending_.begin(); it != p.pending_.end();) {
        Transfer* t = *it;
        // Pipe 0 matches every transfer on an opened pipe; requests on the default pipe are never
        // taken.
        bool match = pipe == 0 ? t->pipe != 0 : t->pipe == pipe;
        // The caller's own transfer, transfers already cancelled late and IRPs the cancel routine
        // has claimed all stay in pending_.
        if (t == except || !match || t->cancelledLate || IoSetCancelRoutine(t->irp, nullptr) == nullptr) {
            ++it;
            continue;
        }
        it = p.pending_.erase(it);
        // The removed transfer may have held the port's earliest due frame, so the kept value is
        // refreshed later.
        p.dueStale_ = true;
        t->status = STATUS_CANCELLED;
        t->usbdStatus = USBD_STATUS_CANCELED;
        // Completion is deferred to DrainReaped, so no completion routine runs under the lock.
        reaped_.push_back({&p, t});
    }
}

void HostController::DrainReaped() {
    // Loops until reaped_ is empty, because the completion routines run here may submit requests
    // that reap more transfers.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        std::vector<Completion> batch;
        // The batch is swapped out under the lock and completed outside it.
        batch.swap(reaped_);
        KeReleaseSpinLock(&lock_, irql);
        if (batch.empty()) return;
        for (const Completion& c : batch) CompleteTransfer(*c.port, c.transfer);
    }
}

}  // namespace usbsim
