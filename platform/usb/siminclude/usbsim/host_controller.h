// The simulated USB host controller and root hub below the client drivers.
//
// Model:
// - One controller per machine, on the machine clock: 1 ms frames numbered by
//   a 32-bit counter (its start can be set near the wrap), 8 microframes per
//   frame at high speed.
// - Each connected Function sits on a Port whose PDO (a device object of the
//   small "usbhub" driver) answers PnP, power and the internal device I/O
//   controls: URBs, port status, port reset.
// - A transfer is attempted according to its completion plan: inline inside
//   IoCallDriver, at the end of a later frame from the frame DPC
//   (DISPATCH_LEVEL), or never (until cancelled). Different delays on one
//   endpoint complete transfers out of order. A function that NAKs parks the
//   transfer until it wakes its port. Isochronous transfers complete at the
//   end of their last frame.
// - Interrupt endpoints are polled every 2^(bInterval-1) microframes at high
//   speed and every bInterval frames at full speed, at multiples of that
//   period on the bus clock: a deferred interrupt transfer, or one whose
//   function wakes the port, is attempted at the end of the next polled
//   frame. Periods below one frame are polled at every frame end.
// - URB_FUNCTION_CONTROL_TRANSFER_EX with a Timeout (ms, 0 = none) that the
//   function has not answered by the end of the frame in which that time is
//   reached completes with USBD_STATUS_TIMEOUT.
// - Pending IRPs are cancellable (IoCancelIrp); ABORT_PIPE cancels the pipe's
//   transfers; a disconnect fails every pending transfer with
//   USBD_STATUS_DEVICE_GONE and the port reports "not connected".
//
// IRP status next to the URB status: success STATUS_SUCCESS; a failed URB
// STATUS_UNSUCCESSFUL (invalid arguments STATUS_INVALID_PARAMETER); a device
// that is gone STATUS_NO_SUCH_DEVICE with USBD_STATUS_DEVICE_GONE; a
// cancelled or aborted transfer STATUS_CANCELLED with USBD_STATUS_CANCELED;
// a timed-out control transfer STATUS_IO_TIMEOUT with USBD_STATUS_TIMEOUT (a
// failure with its own status, as a gone device and a cancellation have, so a
// client can tell an unanswered request from a refused one).
//
// Machine side: normal C++. Call it at PASSIVE_LEVEL from an attached thread
// (tests, the machine) unless a method says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "usbbusif.h"
#include "usbioctl.h"
#include "usbsim/function.h"
#include "usbsim/request_log.h"
#include "wdm.h"

namespace usbsim {

class HostController;
struct Transfer;

enum class CompletionMode {
    Inline,    // attempted and completed inside IoCallDriver when the function answers at once
    Deferred,  // attempted at the end of frame (current + frames - 1), from the frame DPC
    Never,     // held until cancelled, aborted or the device is gone
};

struct CompletionPlan {
    CompletionMode mode = CompletionMode::Deferred;
    std::uint32_t frames = 1;

    static CompletionPlan Inline() { return {CompletionMode::Inline, 0}; }
    static CompletionPlan After(std::uint32_t frames) { return {CompletionMode::Deferred, frames < 1 ? 1 : frames}; }
    static CompletionPlan Never() { return {CompletionMode::Never, 0}; }
};

enum class AbortMode {
    Normal,           // pending transfers of the pipe complete cancelled, then the abort succeeds
    IgnoreTransfers,  // the abort succeeds but leaves the transfers pending
    Never,            // the abort request itself stays pending until cancelled
};

// One URB as the port saw it, for tests.
struct UrbRecord {
    USHORT function = 0;
    std::uint8_t endpoint = 0;  // endpoint of the pipe, 0 for the default pipe
    SetupPacket setup;          // control requests sent to the function
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    std::uint32_t length = 0;   // bytes moved
    // Isochronous transfers: the last frame of the schedule and the frame in
    // which the transfer completed (frames since the controller started).
    // On time, the completion comes at the end of the last frame.
    bool isochronous = false;
    std::uint64_t isoLastFrame = 0;
    std::uint64_t completedFrame = 0;
    bool CompletedLate() const { return isochronous && completedFrame > isoLastFrame + 1; }
};

// Isochronous transfers of one endpoint as the port completed them.
struct IsoTransferCounts {
    std::uint64_t transfers = 0;  // completed, whatever their outcome
    std::uint64_t failed = 0;     // completed with an error status (refused, cancelled, gone, all packets failed)
    std::uint64_t late = 0;       // completed after the end of their last frame (UrbRecord::CompletedLate)
    std::uint64_t refused = 0;    // refused at submission, never scheduled (bad start frame, bad packet layout)
};

struct PipeState {
    std::uint8_t endpointAddress = 0;
    std::uint8_t interval = 0;
    std::uint16_t maxPacketSize = 0;  // wMaxPacketSize as in the descriptor
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    std::uint8_t interfaceNumber = 0;
    std::uint64_t nextIsoFrame = 0;  // frame after the last scheduled isochronous transfer
    bool isoActive = false;
};

class Port {
public:
    Port(HostController& hc, unsigned number, std::shared_ptr<Function> function);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    PDEVICE_OBJECT Pdo() const { return pdo_; }
    unsigned Number() const { return number_; }
    bool Connected() const { return connected_; }
    Function& Device() const { return *function_; }
    std::shared_ptr<Function> DeviceShared() const { return function_; }
    HostController& Controller() const { return hc_; }

    // Completion plans. The script of an endpoint (0 for the default pipe and
    // every control-pipe URB) is used up one plan per submitted transfer;
    // then the default applies. The packets of an isochronous transfer move
    // at the end of its last frame whatever the plan; After(n) completes it
    // n - 1 frames later (completion latency: the client sees its frames in
    // the past), Never holds it unattempted, Inline is the same as After(1).
    void SetDefaultCompletion(CompletionPlan plan);
    void ScriptCompletions(std::uint8_t endpointAddress, std::vector<CompletionPlan> plans);
    // Halts every completion of one endpoint's pipe: its transfers (pending
    // and new) stay pending, unattempted, until ResumeCompletions, a cancel,
    // an abort or a disconnect. A resumed transfer is attempted at the end of
    // the current frame (or of its own last frame, if later).
    void HaltCompletions(std::uint8_t endpointAddress);
    void ResumeCompletions(std::uint8_t endpointAddress);
    // Each completion of the endpoint's transfers runs long: the clock moves
    // by `ticks` when the completion routine returns (simk::SpendTime), so
    // later completions of the same frame, timers and DPCs come late. 0: off.
    void SetCompletionRunTime(std::uint8_t endpointAddress, std::int64_t ticks);
    void SetAbortMode(AbortMode mode);
    // A cancelled transfer completes `frames` frames after IoCancelIrp
    // instead of at once (0, the default): the stack still owns the IRP in
    // between, as a real controller does while it unlinks the transfer.
    void SetCancelDelay(std::uint32_t frames);

    // Faults of the stack itself.
    // The next `count` URBs of this function fail with `status` (the IRP with
    // STATUS_UNSUCCESSFUL, or STATUS_NO_SUCH_DEVICE for USBD_STATUS_DEVICE_GONE).
    void InjectUrbFailure(USHORT urbFunction, USBD_STATUS status, std::uint32_t count = 1);
    // QUERY_ID of this type fails with status; STATUS_SUCCESS answers null.
    void FailQueryId(BUS_QUERY_ID_TYPE type, NTSTATUS status);
    void FailQueryCapabilities(NTSTATUS status);
    // QUERY_INTERFACE(USBDI) of this version fails with status.
    void FailBusInterface(USHORT version, NTSTATUS status);
    void ClearFaults();

    // Inspection.
    LONG BusInterfaceReferences() const { return busInterfaceReferences_; }
    std::size_t PendingTransfers() const;
    // Those of one endpoint (bEndpointAddress).
    std::size_t PendingTransfers(std::uint8_t endpointAddress) const;
    // Every URB in completion order; of the isochronous transfers only the
    // first kMaxIsoUrbRecords (a stream of minutes would fill memory), while
    // IsoCounts counts them all.
    static constexpr std::size_t kMaxIsoUrbRecords = 65536;
    std::vector<UrbRecord> UrbLog() const;
    std::size_t UrbCount(USHORT urbFunction) const;
    // With a limit, the log keeps only the latest `keep` reads on the
    // default pipe (every other record stays); 0: every one (the default).
    void SetReadLogLimit(std::size_t keep);
    std::size_t ReadLogLimit() const;
    std::uint64_t ReadsNotKept() const;
    // Per endpoint address; kept apart from the URB log so long streams cost
    // no more than a few counters.
    std::map<std::uint8_t, IsoTransferCounts> IsoCounts() const;
    void ClearUrbLog();
    bool Configured() const { return configurationValue_ != 0; }
    std::uint8_t ConfigurationValue() const { return configurationValue_; }
    // Pipe of a handle answered by a select request, or null when invalid.
    const PipeState* Pipe(USBD_PIPE_HANDLE handle) const;
    bool PdoDeleted() const { return pdoDeleted_; }

private:
    friend class HostController;
    friend struct HubDispatch;

    // Under the controller's lock.
    bool CompletionsHalted(const Transfer& t) const;

    HostController& hc_;
    unsigned number_;
    std::shared_ptr<Function> function_;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool pdoDeleted_ = false;
    bool connected_ = true;

    std::vector<std::uint8_t> deviceDescriptor_;  // read at enumeration
    std::u16string serial_, product_;
    std::uint8_t firstInterfaceClass_[3] = {0, 0, 0};
    bool haveFirstInterface_ = false;

    CompletionPlan defaultPlan_;
    std::map<std::uint8_t, std::deque<CompletionPlan>> scripts_;
    std::map<std::uint8_t, bool> haltedCompletions_;
    std::map<std::uint8_t, std::int64_t> completionRunTime_;
    AbortMode abortMode_ = AbortMode::Normal;
    std::uint32_t cancelDelayFrames_ = 0;
    std::map<USHORT, std::pair<USBD_STATUS, std::uint32_t>> urbFailures_;
    std::map<int, NTSTATUS> queryIdFailures_;
    bool failCapabilities_ = false;
    NTSTATUS capabilitiesStatus_ = STATUS_SUCCESS;
    std::map<USHORT, NTSTATUS> busInterfaceFailures_;
    LONG busInterfaceReferences_ = 0;

    std::uint8_t configurationValue_ = 0;
    std::vector<std::uint8_t> configuration_;  // copy of the selected configuration block
    std::map<std::uintptr_t, PipeState> pipes_;  // live pipe handles
    std::uintptr_t configurationHandle_ = 0;

    std::list<Transfer*> pending_;
    // The earliest frame whose end has work among pending_ (a transfer to
    // attempt or a time-out; parked transfers wait for woken_), kept so the
    // controller's schedule costs no walk over other ports' transfers.
    // Stale after anything but an addition; refreshed from pending_.
    std::uint64_t dueFrame_ = 0;
    bool hasDue_ = false;
    bool dueStale_ = true;
    std::vector<UrbRecord> log_;
    RollingCount readRolls_;
    std::map<std::uint8_t, IsoTransferCounts> isoCounts_;
    std::size_t isoUrbRecords_ = 0;
    // Set by the function from any context without a lock (it may be called
    // while the controller holds its own): wake NAKed transfers, leave the bus.
    std::atomic<bool> woken_{false};
    std::atomic<bool> detachRequested_{false};
    std::atomic<std::int64_t> reconnectAfterMs_{-1};
};

struct ControllerOptions {
    ULONG startFrame = 0;  // frame number at creation
    // Answers of QueryControllerType (a made-up EHCI-class controller).
    ULONG hcdiOptionFlags = 0;
    USHORT pciVendorId = 0x1AF4;
    USHORT pciDeviceId = 0x5E1D;
    UCHAR pciClass = 0x0C;
    UCHAR pciSubClass = 0x03;
    UCHAR pciRevisionId = 0x01;
    UCHAR pciProgIf = 0x20;
};

class HostController {
public:
    explicit HostController(ControllerOptions options = {});
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Attaches a function: bus reset, enumeration reads of the device
    // descriptor, a new PDO, then the arrival handler. portNumber 0 picks the
    // next free number.
    Port& Connect(std::shared_ptr<Function> function, unsigned portNumber = 0);
    // Surprise disconnect: pending transfers fail with DEVICE_GONE, the port
    // reports not connected, then the departure handler runs. The PDO stays
    // until IRP_MN_REMOVE_DEVICE deletes it. A function away to re-enumerate
    // (or about to leave for it) is unplugged as well: it does not come back,
    // and its port is no longer held for it.
    void Disconnect(Port& port);

    // The PnP side of the machine learns of new and departed PDOs here.
    void SetArrivalHandler(std::function<void(Port&)> handler) { arrival_ = std::move(handler); }
    void SetDepartureHandler(std::function<void(Port&)> handler) { departure_ = std::move(handler); }

    ULONG CurrentFrame() const;            // 32-bit frame number (QueryBusTime)
    // The bus interval in progress for the port's function: microframes
    // (high and super speed) or frames since creation.
    std::uint64_t BusInterval(const Port& port) const;
    std::uint64_t FrameIndex() const;      // frames since creation
    ULONG CurrentMicroframeCounter() const;  // QueryBusTimeEx
    PDRIVER_OBJECT HubDriver() const { return hubDriver_; }
    const ControllerOptions& Options() const { return options_; }
    std::vector<Port*> Ports() const;
    // The connected port of a number, or null.
    Port* ConnectedPort(unsigned number) const;
    // Pending transfers the schedule has looked at so far (arming the frame
    // timer and attempting due transfers): a port's traffic must not cost
    // more for the transfers pending on the others.
    std::uint64_t TransfersExamined() const { return examined_; }
    // Times the frame timer was worked out anew from every port (armed or
    // cancelled): a submission due no earlier than the timer fires leaves it.
    std::uint64_t TimerRecomputations() const { return recomputations_; }

private:
    friend class Port;
    friend struct HubDispatch;

    struct Completion {
        Port* port;
        Transfer* transfer;
    };
    static KDEFERRED_ROUTINE FrameDpc;
    static DRIVER_CANCEL CancelRoutine;
    PDRIVER_OBJECT CreateHubDriver();
    void CreatePdo(Port& port);
    void Enumerate(Port& port);
    void Wake(Port& port);
    void RequestDetach(Port& port, std::int64_t reconnectAfterMs);
    // The function leaves the port (Disconnect without its unplugging).
    void Leave(Port& port);
    void ProcessFrames();
    void ArmTimerLocked();
    // The port's earliest frame with work, from its own pending transfers.
    void RefreshDueLocked(Port& port);
    // A transfer just added to the port's schedule.
    void NoteDueLocked(Port& port, const Transfer& transfer);
    // Then the frame timer for it, when it does not fire early enough yet.
    void ArmForTransferLocked(Port& port, const Transfer& transfer);
    void ArmAtFrameEnd();
    void FailAllTransfers(Port& port, NTSTATUS status, USBD_STATUS usbd);
    void DrainReaped();
    NTSTATUS SubmitUrb(Port& port, PIRP irp, PURB urb);
    static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
    NTSTATUS CompleteTransfer(Port& port, Transfer* transfer);
    static bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, std::uint8_t** out);
    NTSTATUS Prepare(Port& port, Transfer& transfer);
    NTSTATUS PrepareSelectConfiguration(Port& port, Transfer& transfer);
    NTSTATUS PrepareSelectInterface(Port& port, Transfer& transfer);
    NTSTATUS PrepareIso(Port& port, Transfer& transfer);
    bool Attempt(Port& port, Transfer& transfer);
    void FinishSelect(Port& port, Transfer& transfer);
    void RunIso(Port& port, Transfer& transfer);
    void CancelPipeLocked(Port& port, std::uintptr_t pipe, Transfer* except);
    std::uintptr_t NewHandleLocked() { return nextHandle_ += 0x10; }

    ControllerOptions options_;
    PDRIVER_OBJECT hubDriver_ = nullptr;
    std::int64_t epoch_ = 0;
    mutable KSPIN_LOCK lock_ = 0;
    KTIMER timer_{};
    KDPC dpc_{};
    // The frame whose end the timer was last armed for by ArmTimerLocked,
    // until it fires or is cancelled (a wake or a detach may arm it earlier).
    bool timerArmed_ = false;
    std::uint64_t armedFrame_ = 0;
    std::vector<std::unique_ptr<Port>> ports_;
    std::function<void(Port&)> arrival_, departure_;
    std::uint64_t sequence_ = 0;
    std::uint64_t examined_ = 0;
    std::uint64_t recomputations_ = 0;
    std::uintptr_t nextHandle_ = 0x5000;
    struct PendingDetach {
        Port* port;
        std::int64_t reconnectAfterMs;
    };
    std::vector<Completion> reaped_;  // cancelled under the lock, completed after it
    // Cleared by the destructor; a reconnect thread still sleeping checks it.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace usbsim
