// The machine: boot and teardown, and the public calls, which queue work for
// the PnP manager's thread and wait for it.

#include "event_trace.h"
#include "pnp_manager.h"
#include "registry_file.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

void SimBusMarkUnplugged(PDEVICE_OBJECT pdo);

namespace {

// The single live machine, set by the constructor and cleared at the end of Shutdown.
Machine* g_current = nullptr;

IO_COMPLETION_ROUTINE HandleIrpDone;
// Signals the waiting sender and returns STATUS_MORE_PROCESSING_REQUIRED, so completion stops and
// the IRP stays with SendIo, which reads its status and frees it.
NTSTATUS HandleIrpDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

const char* NodeStateName(NodeState state) {
    switch (state) {
    case NodeState::Enumerated: return "enumerated";
    case NodeState::NoDriver: return "no-driver";
    case NodeState::Added: return "added";
    case NodeState::Started: return "started";
    case NodeState::Stopped: return "stopped";
    case NodeState::Disabled: return "disabled";
    case NodeState::SurpriseRemoved: return "surprise-removed";
    case NodeState::RemovePending: return "remove-pending";
    case NodeState::Removed: return "removed";
    case NodeState::Failed: return "failed";
    }
    return "?";
}

// The PnP table is indexed by minor code from 0x00 through 0x17. Unknown power minors, PnP minors
// past the table and unlisted majors all print the minor as 0x%02X.
std::string MinorName(UCHAR major, UCHAR minor) {
    if (major == IRP_MJ_POWER) {
        switch (minor) {
        case IRP_MN_WAIT_WAKE: return "WAIT_WAKE";
        case IRP_MN_POWER_SEQUENCE: return "POWER_SEQUENCE";
        case IRP_MN_SET_POWER: return "SET_POWER";
        case IRP_MN_QUERY_POWER: return "QUERY_POWER";
        }
    } else if (major == IRP_MJ_PNP) {
        static const char* const names[] = {"START_DEVICE", "QUERY_REMOVE_DEVICE", "REMOVE_DEVICE",
                                            "CANCEL_REMOVE_DEVICE", "STOP_DEVICE", "QUERY_STOP_DEVICE",
                                            "CANCEL_STOP_DEVICE", "QUERY_DEVICE_RELATIONS", "QUERY_INTERFACE",
                                            "QUERY_CAPABILITIES", "QUERY_RESOURCES", "QUERY_RESOURCE_REQUIREMENTS",
                                            "QUERY_DEVICE_TEXT", "FILTER_RESOURCE_REQUIREMENTS", "0x0E",
                                            "READ_CONFIG", "WRITE_CONFIG", "EJECT", "SET_LOCK", "QUERY_ID",
                                            "QUERY_PNP_DEVICE_STATE", "QUERY_BUS_INFORMATION",
                                            "DEVICE_USAGE_NOTIFICATION", "SURPRISE_REMOVAL"};
        if (minor < sizeof(names) / sizeof(names[0])) return names[minor];
    } else {
        switch (major) {
        case IRP_MJ_CREATE: return "CREATE";
        case IRP_MJ_CLEANUP: return "CLEANUP";
        case IRP_MJ_CLOSE: return "CLOSE";
        case IRP_MJ_DEVICE_CONTROL: return "DEVICE_CONTROL";
        }
    }
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02X", minor);
    return text;
}

std::string IrpRecord::Text() const {
    // Only PNP and POWER have their own major names; every other major prints as IO, with
    // MinorName giving the detail.
    const char* majorName = major == IRP_MJ_PNP ? "PNP" : major == IRP_MJ_POWER ? "POWER" : "IO";
    char text[256];
    std::snprintf(text, sizeof(text), "%s %s %s(%u) -> 0x%08X", simreg::ToUtf8(device).c_str(), majorName,
                  MinorName(major, minor).c_str(), static_cast<unsigned>(detail), static_cast<unsigned>(status));
    return text;
}

// ---------------------------------------------------------------------------

Machine::Machine(MachineOptions options) : options_(std::move(options)) {
    // Checked before the kernel is created, so a second Machine throws without touching the first
    // one's kernel.
    if (g_current != nullptr) throw std::logic_error("one simulated machine per process at a time");
    simk::CreateKernel(options_.kernel);
    g_current = this;
    // The registry, device list and trace are process-wide and are cleared so each machine starts
    // empty. The registry file loads after the reset, so its keys survive.
    simreg::ResetRegistry();
    simpnp::ClearDevices();
    MachineEventTrace().Reset();
    if (!options_.registryFile.empty()) {
        std::string error;
        if (!LoadRegistryFile(options_.registryFile, &error)) {
            throw std::runtime_error("registry file " + options_.registryFile + ": " + error);
        }
    }
    pnp_ = std::make_unique<PnpManager>(*this);
    PnpManager* pnp = pnp_.get();
    // Two callbacks, and both only queue work. The first takes a PDO and a relation type and
    // queues a relations query for BusRelations only. The second queues a fresh read of a started
    // node's PnP device state.
    simpnp::SetHandlers(simpnp::Handlers{
        [pnp](PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
            if (type != BusRelations) return;
            pnp->Queue([pnp, pdo] {
                // The node is looked up again when the work runs on the PnP thread, and nothing
                // happens if it has gone.
                if (DeviceNode* n = pnp->Find(pdo)) pnp->QueryRelations(n);
            });
        },
        [pnp](PDEVICE_OBJECT pdo) {
            pnp->Queue([pnp, pdo] {
                DeviceNode* n = pnp->Find(pdo);
                if (n == nullptr || n->state != NodeState::Started) return;
                ULONG_PTR info = 0;
                if (NT_SUCCESS(pnp->SendPnp(n, IRP_MN_QUERY_PNP_DEVICE_STATE, &info))) {
                    n->pnpDeviceState = static_cast<ULONG>(info);
                }
            });
        },
    });
    // The handlers and the bus exist before the PnP manager starts.
    bus_ = std::make_unique<SimBus>(*this);
    pnp_->Start();
}

Machine::~Machine() {
    // A Shutdown already called explicitly makes this call return at once.
    Shutdown();
}

Machine* Machine::Current() { return g_current; }

std::vector<std::string> Machine::Shutdown() {
    std::vector<std::string> leaks;
    // A second call returns an empty list.
    if (shutDown_) return leaks;
    shutDown_ = true;
    PnpManager* pnp = pnp_.get();
    // Roots are marked unplugged on the bus before the PnP thread removes every node and unloads
    // every driver that has no devices left.
    for (DeviceNode* root : pnp->roots) SimBusMarkUnplugged(root->pdo);
    pnp->RunAndWait([pnp] {
        pnp->RemoveEverything();
        pnp->UnloadUnused(true);
    });
    pnp->Stop();
    // Cleared after the PnP thread stops, so later kernel calls queue no work.
    simpnp::SetHandlers({});
    bus_->Shutdown();
    // Each pool allocation still outstanding after all removals becomes one line with its tag,
    // size and module.
    for (const auto& a : simk::OutstandingPool()) {
        char text[160];
        std::snprintf(text, sizeof(text), "pool outstanding: tag %s, %zu bytes, module %s",
                      simk::TagText(a.tag).c_str(), a.size, a.module.c_str());
        leaks.push_back(text);
    }
    simpnp::ClearDevices();
    // Drivers still loaded (with device objects) are reported, not unloaded.
    for (auto& [name, d] : pnp->drivers) {
        leaks.push_back("driver " + Narrow(d->service.name) + " still loaded with device objects");
    }
    // A non-empty list stops through the verifier only with checkLeaksAtShutdown; otherwise the
    // caller just gets the list back.
    const bool report = options_.checkLeaksAtShutdown && !leaks.empty();
    if (report) {
        std::string all;
        for (const auto& l : leaks) all += "\n  " + l;
        simk::VerifierStop("machine shut down with resources outstanding:%s", all.c_str());
    }
    // The kernel is destroyed after the leak list is built from its pool. Clearing g_current lets
    // a new Machine be made.
    simk::DestroyKernel();
    g_current = nullptr;
    return leaks;
}

// --- drivers ---

void Machine::InstallDriver(const DriverService& service) {
    PnpManager* pnp = pnp_.get();
    // The service is copied into the work item, so it does not depend on the caller's object.
    pnp->RunAndWait([pnp, service] { pnp->Install(service); });
}

NTSTATUS Machine::LoadDriver(const std::u16string& service) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PnpManager* pnp = pnp_.get();
    // Capturing by reference relies on RunAndWait returning only after the work has run.
    pnp->RunAndWait([&] { status = pnp->Load(service); });
    return status;
}

// Read directly on the caller's thread, not through the PnP queue.
bool Machine::DriverLoaded(const std::u16string& service) const { return pnp_->Loaded(service) != nullptr; }

PDRIVER_OBJECT Machine::DriverObject(const std::u16string& service) const {
    LoadedDriver* d = pnp_->Loaded(service);
    return d ? d->object : nullptr;
}

std::vector<std::string> Machine::DriverEvents() const { return pnp_->driverEvents; }

// --- devices ---

void Machine::PlugRootAsync(PDEVICE_OBJECT pdo) {
    PnpManager* pnp = pnp_.get();
    pnp->Queue([pnp, pdo] {
        // A PDO that already has a node is ignored, so plugging it twice makes one node.
        if (pnp->Find(pdo)) return;
        DeviceNode* n = pnp->NewNode(pdo, nullptr);
        pnp->EnumerateAndStart(n);
    });
}

DeviceNode* Machine::PlugRoot(PDEVICE_OBJECT pdo) {
    PlugRootAsync(pdo);
    // Waits until the PnP queue is idle, so the returned node has been through enumeration and
    // start. The result is null if no node was made.
    WaitForPnpIdle();
    return Node(pdo);
}

void Machine::UnplugRootAsync(PDEVICE_OBJECT pdo) {
    // The bus mark is set at once on the caller's thread; the node itself is handled later on the
    // PnP thread.
    SimBusMarkUnplugged(pdo);
    PnpManager* pnp = pnp_.get();
    pnp->Queue([pnp, pdo] {
        DeviceNode* n = pnp->Find(pdo);
        // Handles only roots that are still reported, and only once: reported is cleared first, so
        // a second unplug is ignored.
        if (n == nullptr || n->parent != nullptr || !n->reported) return;
        n->reported = false;
        pnp->GoneMissing(n);
    });
}

void Machine::UnplugRoot(PDEVICE_OBJECT pdo) {
    UnplugRootAsync(pdo);
    WaitForPnpIdle();
}

NTSTATUS Machine::Rebalance(PDEVICE_OBJECT pdo) {
    // Stays STATUS_NO_SUCH_DEVICE when the PDO has no node; Disable and Enable below follow the
    // same pattern.
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([&] {
        if (DeviceNode* n = pnp->Find(pdo)) status = pnp->Rebalance(n);
    });
    return status;
}

NTSTATUS Machine::Disable(PDEVICE_OBJECT pdo) {
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([&] {
        if (DeviceNode* n = pnp->Find(pdo)) status = pnp->Disable(n);
    });
    return status;
}

NTSTATUS Machine::Enable(PDEVICE_OBJECT pdo) {
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([&] {
        if (DeviceNode* n = pnp->Find(pdo)) status = pnp->Enable(n);
    });
    return status;
}

void Machine::InvalidateRelations(PDEVICE_OBJECT pdo) {
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([pnp, pdo] {
        if (DeviceNode* n = pnp->Find(pdo)) pnp->QueryRelations(n);
    });
}

NTSTATUS Machine::RegisterHandleNotification(PDEVICE_OBJECT pdo) {
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([&] {
        // Asks the PnP manager to act on the node as a handle-notification target; the result is
        // whatever TargetRelation returns.
        if (DeviceNode* n = pnp->Find(pdo)) status = pnp->TargetRelation(n);
    });
    return status;
}

void Machine::SetDelayRemoveOfMissing(bool on) {
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([pnp, on] { pnp->delayRemoveOfMissing = on; });
}

void Machine::ReleaseDelayedRemoves() {
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([pnp] {
        std::vector<DeviceNode*> held;
        // The held list is swapped out first, so nodes delayed during this walk wait for a later
        // release. Nodes no longer remove-pending are skipped.
        held.swap(pnp->delayedRemoves);
        for (DeviceNode* n : held) {
            if (n->state != NodeState::RemovePending) continue;
            // Set back to SurpriseRemoved so MaybeFinishSurpriseRemoval can decide whether the
            // removal finishes now.
            n->state = NodeState::SurpriseRemoved;
            pnp->MaybeFinishSurpriseRemoval(n);
        }
    });
}

// --- handles ---

namespace {

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;
};

// Sends an IRP to the top of the node's device stack, waits for it on the calling thread, and
// records it in the transcript. The reference taken on the top device is dropped on every path.
IoResult SendIo(PnpManager& pnp, DeviceNode* node, UCHAR major, PFILE_OBJECT file,
                const std::function<void(PIRP, PIO_STACK_LOCATION)>& setup) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    // Parameters are zeroed, so a setup callback fills only what its request uses.
    std::memset(&s->Parameters, 0, sizeof(s->Parameters));
    s->MajorFunction = major;
    s->FileObject = file;
    if (setup) setup(irp, s);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE arguments run the routine on success, error and cancel, so the event is set
    // for every outcome.
    IoSetCompletionRoutine(irp, HandleIrpDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    // A synchronous completion has already set the event, so the wait is skipped. A pending
    // return, or an event not yet set, waits.
    if (status == STATUS_PENDING || KeReadStateEvent(&done) == 0) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // Read before IoFreeIrp, which the completion routine left to this code.
    IoResult r{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    IrpRecord rec;
    rec.device = node->instancePath;
    rec.pdo = node->pdo;
    rec.major = major;
    rec.status = r.status;
    rec.information = r.information;
    pnp.Record(rec);
    return r;
}

}  // namespace

// Only a started node can be opened. The FILE_OBJECT is heap-allocated and owned by the handle;
// after a failed CREATE it is deleted and the handle keeps no file.
Machine::Handle Machine::OpenHandle(PDEVICE_OBJECT pdo) {
    Handle h;
    h.pdo = pdo;
    DeviceNode* node = pnp_->Find(pdo);
    if (node == nullptr || node->state != NodeState::Started) {
        h.status = STATUS_NO_SUCH_DEVICE;
        return h;
    }
    auto* file = new FILE_OBJECT{};
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = pdo;
    IoResult r = SendIo(*pnp_, node, IRP_MJ_CREATE, file, {});
    h.status = r.status;
    if (!NT_SUCCESS(r.status)) {
        delete file;
        return h;
    }
    h.file = file;
    // Counts successful opens; CloseHandle lowers it again.
    ++node->openHandles;
    return h;
}

NTSTATUS Machine::CloseHandle(Handle& handle) {
    // CLEANUP's status is ignored and CLOSE's is returned. For a node that is no longer known, the
    // file object is still freed and STATUS_SUCCESS is returned.
    if (!handle) return STATUS_INVALID_HANDLE;
    DeviceNode* node = pnp_->Find(handle.pdo);
    NTSTATUS status = STATUS_SUCCESS;
    if (node != nullptr) {
        SendIo(*pnp_, node, IRP_MJ_CLEANUP, handle.file, {});
        status = SendIo(*pnp_, node, IRP_MJ_CLOSE, handle.file, {}).status;
        --node->openHandles;
        // The last handle of a surprise-removed subtree lets its REMOVE go.
        PnpManager* pnp = pnp_.get();
        // Walks from the node up through its parents and queues a removal check for the first one
        // that is surprise-removed and no longer reported. For example, closing a handle on a
        // child whose parent was pulled queues the check for the parent.
        for (DeviceNode* n = node; n != nullptr; n = n->parent) {
            if (n->state == NodeState::SurpriseRemoved && !n->reported) {
                PDEVICE_OBJECT p = n->pdo;
                pnp->Queue([pnp, p] {
                    if (DeviceNode* gone = pnp->Find(p)) pnp->MaybeFinishSurpriseRemoval(gone);
                });
                break;
            }
        }
    }
    delete handle.file;
    handle.file = nullptr;
    handle.status = STATUS_INVALID_HANDLE;
    // Waits so any removal this close let go has finished before returning.
    WaitForPnpIdle();
    return status;
}

NTSTATUS Machine::DeviceControl(const Handle& handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                ULONG outputLength, ULONG_PTR* information) {
    if (information) *information = 0;
    if (!handle) return STATUS_INVALID_HANDLE;
    DeviceNode* node = pnp_->Find(handle.pdo);
    if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
    // One system buffer sized for the larger length, with the input copied to its front. For
    // example, 4 bytes in and 16 out gives 16 bytes. Zero for both gives an empty vector and a
    // null SystemBuffer.
    std::vector<UCHAR> system(std::max(inputLength, outputLength));
    if (inputLength && input) std::memcpy(system.data(), input, inputLength);
    IoResult r = SendIo(*pnp_, node, IRP_MJ_DEVICE_CONTROL, handle.file, [&](PIRP irp, PIO_STACK_LOCATION s) {
        irp->AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
        irp->UserBuffer = output;
        s->Parameters.DeviceIoControl.IoControlCode = code;
        s->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        s->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        // UserBuffer and Type3InputBuffer carry the caller's own pointers for requests that do not
        // use the system buffer.
        s->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    });
    // On success, copies back at most outputLength bytes, and only for METHOD_BUFFERED, the low
    // two bits of the code. For example, GET_INFO with Information 16 and a 16-byte output copies
    // 16. The full Information value is still returned.
    ULONG_PTR copied = std::min<ULONG_PTR>(r.information, outputLength);
    if (NT_SUCCESS(r.status) && output && copied && (code & 3) == METHOD_BUFFERED) {
        std::memcpy(output, system.data(), copied);
    }
    if (information) *information = r.information;
    return r.status;
}

// --- power ---

NTSTATUS Machine::SendSystemPower(UCHAR minor, SYSTEM_POWER_STATE state) {
    NTSTATUS status = STATUS_SUCCESS;
    PnpManager* pnp = pnp_.get();
    pnp->RunAndWait([&] { status = pnp->SystemPower(minor, state); });
    return status;
}

NTSTATUS Machine::Sleep(SYSTEM_POWER_STATE state) {
    // A failed query returns at once, and no SET_POWER is sent.
    NTSTATUS status = SendSystemPower(IRP_MN_QUERY_POWER, state);
    if (!NT_SUCCESS(status)) return status;
    return SendSystemPower(IRP_MN_SET_POWER, state);
}

NTSTATUS Machine::Wake() { return SendSystemPower(IRP_MN_SET_POWER, PowerSystemWorking); }

// --- waiting and inspection ---

void Machine::WaitForPnpIdle() { pnp_->WaitIdle(); }

// Moves simulated time forward first, so timers due within d fire, then waits for the PnP work
// they queue.
void Machine::Settle(simk::Ticks d) {
    simk::Advance(d);
    WaitForPnpIdle();
}

DeviceNode* Machine::Node(PDEVICE_OBJECT pdo) { return pnp_->Find(pdo); }

// Searches every node in the tree, comparing instance paths with SameId.
DeviceNode* Machine::NodeByInstancePath(const std::u16string& instancePath) {
    for (DeviceNode* n : Nodes()) {
        if (SameId(n->instancePath, instancePath)) return n;
    }
    return nullptr;
}

// Depth-first, with each parent before its children, and roots in the PnP manager's order. Runs on
// the caller's thread, not through the queue.
std::vector<DeviceNode*> Machine::Nodes() {
    std::vector<DeviceNode*> out;
    std::function<void(DeviceNode*)> walk = [&](DeviceNode* n) {
        out.push_back(n);
        for (DeviceNode* c : n->children) walk(c);
    };
    for (DeviceNode* r : pnp_->roots) walk(r);
    return out;
}

std::vector<IrpRecord> Machine::Transcript() const {
    // Copied under recordMutex, so the caller gets a fixed list.
    std::lock_guard<std::mutex> lock(pnp_->recordMutex);
    return pnp_->transcript;
}

void Machine::ClearTranscript() {
    std::lock_guard<std::mutex> lock(pnp_->recordMutex);
    pnp_->transcript.clear();
}

std::vector<std::string> Machine::EventLog() const {
    std::lock_guard<std::mutex> lock(pnp_->recordMutex);
    return pnp_->eventLog;
}

SimBus& Machine::Bus() { return *bus_; }
PnpManager& Machine::Pnp() { return *pnp_; }

}  // namespace sim
