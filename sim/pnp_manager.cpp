// The PnP manager: its thread and queue, the IRPs it sends, and the device
// tree sequences (enumeration, start, relations, removal, rebalance, power).

#include "pnp_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Answers of QUERY_PNP_DEVICE_STATE.
constexpr ULONG kPnpDeviceFailed = 0x00000004;

// Completion routine that SendIrp installs on every IRP it sends. It signals the caller's event
// and returns STATUS_MORE_PROCESSING_REQUIRED, so completion stops there and SendIrp can still
// read IoStatus and free the IRP itself with IoFreeIrp.
IO_COMPLETION_ROUTINE SignalCompletion;
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is ours again
}

// Size of the pool block that starts at p, or 0 when p is not one.
// The container of the computer itself, which its built-in devices share.
constexpr GUID kComputerContainerId = {0x00000000, 0x0000, 0x0000, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// A random (version 4) container id from the machine's own sequence.
GUID RandomContainerId(std::uint64_t* state) {
    // Fills 16 bytes from two splitmix64 outputs and advances *state once per half. The same
    // starting state therefore yields the same sequence of container ids on a machine.
    std::uint8_t bytes[16];
    for (int half = 0; half < 2; ++half) {
        // splitmix64
        std::uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(bytes + half * 8, &z, 8);
    }
    GUID g;
    std::memcpy(&g, bytes, sizeof g);
    // Sets the version nibble of Data3 to 4, as a version 4 GUID requires.
    g.Data3 = static_cast<USHORT>((g.Data3 & 0x0FFF) | 0x4000);
    // Sets the top two bits of Data4[0] to binary 10, the RFC 4122 variant.
    g.Data4[0] = static_cast<UCHAR>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

// Linear search of the kernel's outstanding pool allocations. Only an exact block start matches,
// so a pointer into the middle of a block gives 0.
std::size_t PoolBlockSize(const void* p) {
    for (const auto& a : simk::OutstandingPool()) {
        if (a.address == p) return a.size;
    }
    return 0;
}

// Reads a NUL-terminated (or double-NUL-terminated) answer from pool memory,
// never past the block. False when it is not terminated inside the block.
bool ReadPoolText(const void* p, bool multi, std::vector<std::u16string>* out) {
    // Scans at most size/2 UTF-16 units, and an odd trailing byte is ignored. Example: a 12-byte
    // block holding A,B,0,C,0,0 gives {"AB","C"} and true in multi mode, and {"AB"} and true in
    // single mode.
    out->clear();
    const std::size_t size = PoolBlockSize(p);
    // Callers free the answer with ExFreePool, so an answer that is not a pool block is reported
    // through the verifier.
    if (size == 0) simk::VerifierStop("PnP answer %p is not a pool block (the PnP manager frees it with ExFreePool)", p);
    const auto* w = static_cast<const char16_t*>(p);
    const std::size_t n = size / 2;
    std::u16string current;
    for (std::size_t i = 0; i < n; ++i) {
        // In multi mode a NUL at the very start ends an empty list, which returns true with
        // nothing in out.
        if (w[i] == 0) {
            if (!multi) {
                out->push_back(current);
                return true;
            }
            if (current.empty()) return true;  // the empty string ends the list
            out->push_back(current);
            current.clear();
        } else {
            current.push_back(w[i]);
        }
    }
    // Reaching the end of the block without a terminator returns false; in multi mode the closing
    // empty string is also needed. Strings completed before that point stay in out, so callers
    // clear it themselves.
    return false;
}

// Lists children before their parent, in children order. Example: root R with children A (which
// has child A1) and B gives A1, A, B, R. The removal, stop and power-down walks rely on this order
// so a child is handled before its parent.
std::vector<DeviceNode*> PostOrder(DeviceNode* node) {
    std::vector<DeviceNode*> out;
    std::function<void(DeviceNode*)> walk = [&](DeviceNode* n) {
        for (DeviceNode* c : n->children) walk(c);
        out.push_back(n);
    };
    walk(node);
    return out;
}

// True only in the states reached after a successful AddDevice, before any REMOVE or surprise
// removal has been sent.
bool HasStack(const DeviceNode* n) {
    return n->state == NodeState::Added || n->state == NodeState::Started || n->state == NodeState::Stopped;
}

// Handles the machine opened and device files of user processes still open
// (or still being cleaned up and closed).
int SubtreeHandles(const DeviceNode* n) {
    // Sums the machine's own handle count and the kernel's count of files open on the PDO, over
    // the node and all its descendants. MaybeFinishSurpriseRemoval holds the REMOVE while this is
    // above zero.
    int total = n->openHandles + static_cast<int>(simk::OpenFileCount(n->pdo));
    for (const DeviceNode* c : n->children) total += SubtreeHandles(c);
    return total;
}

}  // namespace

// ASCII-only uppercase: only a-z are shifted by 32, and every other character is kept as is.
// SameId's case-insensitive matching of hardware and filter ids rests on this.
std::u16string Upper(const std::u16string& s) {
    std::u16string r = s;
    for (auto& c : r) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return r;
}

bool SameId(const std::u16string& a, const std::u16string& b) { return Upper(a) == Upper(b); }

// Reads back the ContainerID value that EnumerateAndStart wrote under the node's Enum key. Returns
// false when the value is absent, is not REG_SZ, is shorter than one character, or is not a braced
// GUID.
bool ContainerIdOf(const std::u16string& instancePath, GUID* containerId) {
    const std::optional<simreg::Value> value = simreg::GetValue(simreg::kEnum + u"\\" + instancePath, u"ContainerID");
    if (!value || value->type != REG_SZ || value->data.size() < 2) return false;
    // REG_SZ data is raw bytes. They are copied as UTF-16 units and trailing NULs are stripped, so
    // ParseGuidText sees exactly the 38 text characters.
    std::u16string text(value->data.size() / 2, u'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return ParseGuidText(text, containerId);
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", hexadecimal digits of either case.
bool ParseGuidText(const std::u16string& text, GUID* guid) {
    // 38 characters are 32 hex digits, 4 dashes and 2 braces.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    std::uint8_t bytes[16];
    std::size_t at = 1;
    for (int i = 0; i < 16; ++i) {
        // The dashes sit at positions 9, 14, 19 and 24, after 8, 4, 4 and 4 digits. Each dash is
        // checked and skipped before the next byte's two digits are read.
        if (at == 9 || at == 14 || at == 19 || at == 24) {
            if (text[at] != u'-') return false;
            ++at;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k, ++at) {
            const char16_t c = text[at];
            int digit;
            if (c >= u'0' && c <= u'9') {
                digit = c - u'0';
            } else if (c >= u'a' && c <= u'f') {
                digit = c - u'a' + 10;
            } else if (c >= u'A' && c <= u'F') {
                digit = c - u'A' + 10;
            } else {
                return false;
            }
            value = value * 16 + digit;
        }
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    // The first three fields are read big-endian from the text, so "{01020304-0506-0708-...}"
    // gives Data1 0x01020304, Data2 0x0506 and Data3 0x0708. Data4 keeps the text's byte order.
    guid->Data1 = static_cast<ULONG>(bytes[0]) << 24 | static_cast<ULONG>(bytes[1]) << 16 |
                  static_cast<ULONG>(bytes[2]) << 8 | bytes[3];
    guid->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
    guid->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return true;
}


// UTF-8 form used for log lines and the format arguments of verifier messages.
std::string Narrow(const std::u16string& s) { return simreg::ToUtf8(s); }

// workEvent_ is a synchronization event, so each set wakes the PnP thread once and then resets.
// idleEvent_ is a notification event that starts signaled, so a wait before any work is queued
// returns at once. exitEvent_ stays set once the thread ends.
PnpManager::PnpManager(Machine& m) : machine(m) {
    KeInitializeEvent(&workEvent_, SynchronizationEvent, FALSE);
    KeInitializeEvent(&idleEvent_, NotificationEvent, TRUE);
    KeInitializeEvent(&exitEvent_, NotificationEvent, FALSE);
}

PnpManager::~PnpManager() = default;

// ---------------------------------------------------------------------------
// Thread and queue

void PnpManager::Start() {
    // running_ lets Stop do nothing when the thread was never started.
    running_ = true;
    simk::StartSystemThread([this] { ThreadMain(); }, "pnp");
    // A user process closing its last file on a surprise-removed device lets
    // the device's REMOVE go.
    simk::SetUserFileClosedHook([this](PDEVICE_OBJECT pdo) {
        // The hook can fire on any thread, so the check runs as queued PnP work. Find checks
        // again, when the work runs, that the PDO still has a live node.
        Queue([this, pdo] {
            if (DeviceNode* node = Find(pdo)) HandleClosed(node);
        });
    });
}

// Walks up from the closed device, starting with the node itself, to the first node that is
// surprise-removed and no longer reported, and tries only that one. A handle on a descendant
// counts in that node's SubtreeHandles, so its REMOVE waits for the handle.
void PnpManager::HandleClosed(DeviceNode* node) {
    for (DeviceNode* n = node; n != nullptr; n = n->parent) {
        if (n->state == NodeState::SurpriseRemoved && !n->reported) {
            MaybeFinishSurpriseRemoval(n);
            return;
        }
    }
}

// Takes one work item at a time under queueMutex_ and runs it with the lock released, so a work
// item may itself call Queue. busy_ marks an item in progress, which WaitIdle checks together with
// the queue.
void PnpManager::ThreadMain() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            // idleEvent_ is set and stop_ honored only when the queue is empty, so everything
            // queued before Stop is run before the thread exits.
            if (queue_.empty()) {
                busy_ = false;
                if (stop_) break;
                KeSetEvent(&idleEvent_, IO_NO_INCREMENT, FALSE);
                lock.unlock();
                // Waits with the lock released. Queue sets workEvent_ after every push, so a push
                // made between the unlock and this wait still wakes the thread.
                KeWaitForSingleObject(&workEvent_, Executive, KernelMode, FALSE, nullptr);
                continue;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        work();
    }
    // idleEvent_ is set on exit so a later WaitIdle does not block; exitEvent_ releases Stop.
    KeSetEvent(&idleEvent_, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&exitEvent_, IO_NO_INCREMENT, FALSE);
}

// The file-closed hook is cleared first so user closes queue nothing new. Stop then wakes the
// thread and waits until it has drained the queue and exited.
void PnpManager::Stop() {
    if (!running_) return;
    simk::SetUserFileClosedHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stop_ = true;
    }
    KeSetEvent(&workEvent_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&exitEvent_, Executive, KernelMode, FALSE, nullptr);
    running_ = false;
}

// idleEvent_ is cleared under the same lock as the push. ThreadMain sets idle only under that lock
// with an empty queue, so it cannot mark the machine idle after this push.
void PnpManager::Queue(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(work));
        KeClearEvent(&idleEvent_);
    }
    KeSetEvent(&workEvent_, IO_NO_INCREMENT, FALSE);
}

// The idle event alone is not enough. RunUntilIdle then lets driver threads and work items run,
// and they may queue more PnP work, so the queue and busy_ are checked again and the wait repeats
// until both are quiet.
void PnpManager::WaitIdle() {
    for (;;) {
        KeWaitForSingleObject(&idleEvent_, Executive, KernelMode, FALSE, nullptr);
        // Work items and threads the drivers started may queue more PnP work.
        simk::RunUntilIdle();
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.empty() && !busy_) return;
    }
}

void PnpManager::RunAndWait(std::function<void()> work) {
    Queue(std::move(work));
    WaitIdle();
}

// Log and Record both append under recordMutex, the one lock guarding eventLog and transcript.
void PnpManager::Log(const std::string& text) {
    std::lock_guard<std::mutex> lock(recordMutex);
    eventLog.push_back(text);
}

void PnpManager::Record(const IrpRecord& record) {
    std::lock_guard<std::mutex> lock(recordMutex);
    transcript.push_back(record);
}

// Only nodes still in live are found. Removed nodes stay owned by allNodes, but their PDOs map to
// nothing.
DeviceNode* PnpManager::Find(PDEVICE_OBJECT pdo) {
    auto it = live.find(pdo);
    return it == live.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Sending IRPs

NTSTATUS PnpManager::SendIrp(DeviceNode* node, UCHAR major, UCHAR minor, ULONG detail,
                             const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG_PTR* information) {
    // information is zeroed first so a caller sees 0 even when the IRP cannot be allocated.
    if (information) *information = 0;
    IrpRecord rec;
    // A node whose device id is not yet known is recorded as (unnamed).
    rec.device = node->instancePath.empty() ? u"(unnamed)" : node->instancePath;
    rec.pdo = node->pdo;
    rec.major = major;
    rec.minor = minor;
    rec.detail = detail;

    // The IRP goes to the top of the stack. The reference taken here is dropped on both exit
    // paths, after the IRP is freed on the normal one.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    if (top->Flags & DO_DEVICE_INITIALIZING) {
        simk::VerifierStop("PnP request %s sent to device object %p that is still DO_DEVICE_INITIALIZING",
                           MinorName(major, minor).c_str(), static_cast<void*>(top));
    }
    // The top device's StackSize covers every driver below it. The completion routine is set in
    // the same next location, so it runs when the top driver's location completes.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        rec.status = STATUS_INSUFFICIENT_RESOURCES;
        Record(rec);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a minor that no driver handles comes back with
    // that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // Parameters are zeroed so that any field setup leaves alone reads as 0.
    std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (setup) setup(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine runs on success, error and cancel, so done is set however the IRP ends.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // Power IRPs are passed with PoCallDriver and all others with IoCallDriver.
    NTSTATUS status = major == IRP_MJ_POWER ? PoCallDriver(top, irp) : IoCallDriver(top, irp);
    // Waits when the driver pended the IRP, or returned before the IRP completed. A completion
    // made inside the call has already set done, so no wait is needed then.
    if (status == STATUS_PENDING || KeReadStateEvent(&done) == 0) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // The result is the IRP's own status, not the return value. The completion routine kept the
    // IRP, so IoStatus is still readable here, and it is freed right after.
    status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    rec.status = status;
    rec.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    Record(rec);
    return status;
}

NTSTATUS PnpManager::SendPnp(DeviceNode* node, UCHAR minor, ULONG_PTR* information,
                             const std::function<void(PIO_STACK_LOCATION)>& setup) {
    ULONG detail = 0;
    ULONG_PTR info = 0;
    std::function<void(PIO_STACK_LOCATION)> s = setup;
    // For these three minors, setup is also run on a scratch stack location to read the first
    // ULONG of Parameters, which holds the id, text or relation type for the transcript. Setup
    // therefore runs twice and must touch nothing but the stack location.
    if (s && (minor == IRP_MN_QUERY_ID || minor == IRP_MN_QUERY_DEVICE_TEXT || minor == IRP_MN_QUERY_DEVICE_RELATIONS)) {
        // The detail recorded: the id type, text type or relation type.
        IO_STACK_LOCATION probe{};
        s(&probe);
        std::memcpy(&detail, &probe.Parameters, sizeof(detail));
    }
    NTSTATUS status = SendIrp(node, IRP_MJ_PNP, minor, detail, s, &info);
    if (information) *information = info;
    return status;
}

// ---------------------------------------------------------------------------
// Enumeration

DeviceNode* PnpManager::NewNode(PDEVICE_OBJECT pdo, DeviceNode* parent) {
    // allNodes owns every node ever created, so node pointers stay valid after removal. live maps
    // only current PDOs. Each new node goes to the end of its parent's children, or of roots.
    auto node = std::make_unique<DeviceNode>();
    node->pdo = pdo;
    node->parent = parent;
    DeviceNode* n = node.get();
    allNodes.push_back(std::move(node));
    live[pdo] = n;
    if (parent) {
        parent->children.push_back(n);
    } else {
        roots.push_back(n);
    }
    ObReferenceObject(pdo);  // the device node holds the PDO until it is gone
    // Links the PDO back to its node in the kernel; each removal path clears this link again.
    simk::SetDeviceNode(pdo, n);
    return n;
}

void PnpManager::EnumerateAndStart(DeviceNode* node) {
    // A bus driver must clear DO_DEVICE_INITIALIZING on a PDO before reporting it.
    if (node->pdo->Flags & DO_DEVICE_INITIALIZING) {
        simk::VerifierStop("PDO %p reported while still DO_DEVICE_INITIALIZING", static_cast<void*>(node->pdo));
    }
    // Identity first, before any driver is involved.
    auto queryId = [&](BUS_QUERY_ID_TYPE type, bool multi, std::vector<std::u16string>* out) {
        ULONG_PTR info = 0;
        NTSTATUS status = SendPnp(node, IRP_MN_QUERY_ID, &info,
                                  [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
        out->clear();
        if (NT_SUCCESS(status) && info != 0) {
            void* p = reinterpret_cast<void*>(info);
            if (!ReadPoolText(p, multi, out)) {
                out->clear();
                status = STATUS_INVALID_PARAMETER;
            }
            ExFreePool(p);
        }
        return status;
    };
    std::vector<std::u16string> list;
    // Only the device id's status decides failure later. The other id queries just leave their
    // lists empty when they fail.
    NTSTATUS idStatus = queryId(BusQueryDeviceID, false, &list);
    node->deviceId = list.empty() ? u"" : list[0];
    node->instancePath = node->deviceId;  // provisional name for the transcript
    queryId(BusQueryInstanceID, false, &list);
    node->instanceId = list.empty() ? u"" : list[0];
    // A missing instance id becomes "0". Device SIMBUS\DEV_0001 with instance 1 gives
    // SIMBUS\DEV_0001\1; without an instance id it gives SIMBUS\DEV_0001\0.
    if (!node->deviceId.empty()) {
        node->instancePath = node->deviceId + u"\\" + (node->instanceId.empty() ? u"0" : node->instanceId);
    }
    queryId(BusQueryHardwareIDs, true, &node->hardwareIds);
    queryId(BusQueryCompatibleIDs, true, &node->compatibleIds);

    // Defaults are set before the query: Address and UINumber stay 0xFFFFFFFF unless the stack
    // fills them in. The answer is kept only when the query succeeds.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_CAPABILITIES, nullptr,
                           [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }))) {
        node->capabilities = caps;
    }
    // The container: the bus driver's when it gives one; else a removable
    // device is a container of its own, new at each enumeration, and any
    // other device belongs to its parent's (at the top, the computer's).
    GUID containerId = kComputerContainerId;
    // A bus answer that fails, is empty or does not parse as a braced GUID falls through to the
    // rules below.
    const NTSTATUS containerStatus = queryId(BusQueryContainerID, false, &list);
    if (!NT_SUCCESS(containerStatus) || list.empty() || !ParseGuidText(list[0], &containerId)) {
        containerId = kComputerContainerId;
        // Removable comes from the capabilities just queried. Each removable device draws a new id
        // and advances containerRandomState.
        if (node->capabilities.Removable) {
            containerId = RandomContainerId(&containerRandomState);
        } else if (node->parent != nullptr) {
            // The parent's id is read back from the registry value written at the parent's own
            // enumeration; without it the computer's container is used.
            if (!ContainerIdOf(node->parent->instancePath, &containerId)) containerId = kComputerContainerId;
        }
    }
    // When the query fails or the answer is not terminated, description and location keep whatever
    // they held before.
    auto queryText = [&](DEVICE_TEXT_TYPE type, std::u16string* out) {
        ULONG_PTR info = 0;
        NTSTATUS status = SendPnp(node, IRP_MN_QUERY_DEVICE_TEXT, &info, [type](PIO_STACK_LOCATION s) {
            s->Parameters.QueryDeviceText.DeviceTextType = type;
            s->Parameters.QueryDeviceText.LocaleId = 0x409;
        });
        if (NT_SUCCESS(status) && info != 0) {
            std::vector<std::u16string> t;
            void* p = reinterpret_cast<void*>(info);
            if (ReadPoolText(p, false, &t)) *out = t[0];
            ExFreePool(p);
        }
    };
    queryText(DeviceTextDescription, &node->description);
    queryText(DeviceTextLocationInformation, &node->location);
    ULONG_PTR info = 0;
    // Bus information and resource requirements are asked for and their answers freed, but nothing
    // from them is kept.
    if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_BUS_INFORMATION, &info)) && info) ExFreePool(reinterpret_cast<void*>(info));
    info = 0;
    if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, &info)) && info) {
        ExFreePool(reinterpret_cast<void*>(info));
    }

    // A device id query that failed, or that succeeded with an empty id, fails the node after all
    // the queries have been sent. The problem is the query status, or STATUS_INVALID_PARAMETER for
    // an empty id. No registry keys or drivers are set up for it.
    if (!NT_SUCCESS(idStatus) || node->deviceId.empty()) {
        node->state = NodeState::Failed;
        node->problem = NT_SUCCESS(idStatus) ? STATUS_INVALID_PARAMETER : idStatus;
        node->instancePath = u"(no device id)";
        Log("device " + std::to_string(reinterpret_cast<std::uintptr_t>(node->pdo)) + " has no device id: not installed");
        return;
    }
    node->instancePath = node->deviceId + u"\\" + (node->instanceId.empty() ? u"0" : node->instanceId);

    // Find the drivers: the function driver serves the first matching id
    // (hardware ids before compatible ids); filters join for any id.
    std::vector<std::u16string> ids = node->hardwareIds;
    ids.insert(ids.end(), node->compatibleIds.begin(), node->compatibleIds.end());
    node->functionService.clear();
    node->filterServices.clear();
    // The outer loop walks hardware ids before compatible ids, and the inner loop walks services
    // in install order. A service serving any hardware id therefore beats one serving only a
    // compatible id, and for one id the earliest installed service wins.
    for (const auto& id : ids) {
        if (!node->functionService.empty()) break;
        for (const auto& name : installOrder) {
            const DriverService& svc = services[Upper(name)];
            for (const auto& served : svc.hardwareIds) {
                if (SameId(served, id)) {
                    node->functionService = svc.name;
                    break;
                }
            }
            if (!node->functionService.empty()) break;
        }
    }
    // Filters are added in install order, each service at most once, however many ids it matches.
    // A service can be both the function driver and a filter.
    for (const auto& name : installOrder) {
        const DriverService& svc = services[Upper(name)];
        bool joins = false;
        for (const auto& id : ids) {
            for (const auto& f : svc.upperFilterFor) joins = joins || SameId(f, id);
        }
        if (joins) node->filterServices.push_back(svc.name);
    }

    // The device's registry keys.
    simpnp::DeviceRecord record;
    record.instancePath = node->instancePath;
    char key[64];
    // Each enumerated node takes the next four-digit driver key: counter 7 gives ...\0007. The
    // counter is only ever incremented, so a device that is enumerated again gets a new key.
    std::snprintf(key, sizeof(key), "{4d36e96c-e325-11ce-bfc1-08002be10318}\\%04u", driverKeyCounter++);
    record.driverKey = simreg::ToU16(key);
    record.classGuid = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
    record.description = node->description;
    record.location = node->location;
    record.hardwareIds = node->hardwareIds;
    record.compatibleIds = node->compatibleIds;
    // The enumerator name is the device id up to its first backslash: SIMBUS\DEV_0001 gives
    // SIMBUS. An id without a backslash is used whole.
    record.enumeratorName = node->deviceId.substr(0, node->deviceId.find(u'\\'));
    record.serviceName = node->functionService;
    record.address = node->capabilities.Address;
    record.uiNumber = node->capabilities.UINumber;
    simpnp::RegisterDevice(node->pdo, record);
    // Id, text and Service values are written only when present, while ContainerID and Driver are
    // written for every installed node. A NoDriver node still gets all its keys before the return
    // below.
    const std::u16string enumKey = simreg::kEnum + u"\\" + node->instancePath;
    simreg::CreateKey(enumKey + u"\\Device Parameters");
    if (!node->hardwareIds.empty()) simreg::SetValue(enumKey, u"HardwareID", simreg::MultiSz(node->hardwareIds));
    if (!node->compatibleIds.empty()) simreg::SetValue(enumKey, u"CompatibleIDs", simreg::MultiSz(node->compatibleIds));
    if (!node->description.empty()) simreg::SetValue(enumKey, u"DeviceDesc", simreg::Sz(node->description));
    if (!node->location.empty()) simreg::SetValue(enumKey, u"LocationInformation", simreg::Sz(node->location));
    simreg::SetValue(enumKey, u"ContainerID", simreg::Sz(simpnp::GuidText(containerId)));
    if (!node->functionService.empty()) simreg::SetValue(enumKey, u"Service", simreg::Sz(node->functionService));
    simreg::SetValue(enumKey, u"Driver", simreg::Sz(record.driverKey));
    simreg::CreateKey(simreg::kMachineSystem + u"\\Control\\Class\\" + record.driverKey);

    if (node->functionService.empty()) {
        node->state = NodeState::NoDriver;
        Log("no function driver for " + Narrow(node->instancePath));
        return;
    }
    BuildStackAndStart(node);
}

NTSTATUS PnpManager::BuildStackAndStart(DeviceNode* node) {
    // The function driver comes first, then the filters in order. Each AddDevice runs after the
    // ones before it have attached to this PDO.
    std::vector<std::u16string> order{node->functionService};
    order.insert(order.end(), node->filterServices.begin(), node->filterServices.end());
    NTSTATUS status = STATUS_SUCCESS;
    for (const auto& name : order) {
        // The first load, missing AddDevice or failed AddDevice stops the loop with its status.
        status = Load(name);
        if (!NT_SUCCESS(status)) break;
        LoadedDriver* d = Loaded(name);
        d->servedDevice = true;
        auto addDevice = d->object->DriverExtension ? d->object->DriverExtension->AddDevice : nullptr;
        if (addDevice == nullptr) {
            status = STATUS_INVALID_DEVICE_REQUEST;
            Log("driver " + Narrow(name) + " has no AddDevice");
            break;
        }
        status = addDevice(d->object, node->pdo);
        if (!NT_SUCCESS(status)) {
            char text[160];
            std::snprintf(text, sizeof(text), "AddDevice of %s for %s failed: 0x%08X", Narrow(name).c_str(),
                          Narrow(node->instancePath).c_str(), static_cast<unsigned>(status));
            Log(text);
            break;
        }
        // After each AddDevice every device object above the PDO is checked, since AddDevice must
        // clear DO_DEVICE_INITIALIZING before it returns.
        for (PDEVICE_OBJECT dev = node->pdo->AttachedDevice; dev; dev = dev->AttachedDevice) {
            if (dev->Flags & DO_DEVICE_INITIALIZING) {
                simk::VerifierStop("AddDevice of %s left device object %p with DO_DEVICE_INITIALIZING set",
                                   Narrow(name).c_str(), static_cast<void*>(dev));
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        node->state = NodeState::Failed;
        node->problem = status;
        // REMOVE goes to the stack only when something attached, and UnloadUnused runs afterwards.
        // The node stays in the tree as Failed, with the failing status as problem.
        if (node->pdo->AttachedDevice) SendPnp(node, IRP_MN_REMOVE_DEVICE);  // tear down what was attached
        UnloadUnused();
        return status;
    }
    node->state = NodeState::Added;
    return StartNode(node);
}

NTSTATUS PnpManager::StartNode(DeviceNode* node) {
    // On a failed START the node's children are torn down first, then the node's own stack gets
    // REMOVE. The node stays known as Failed, with the START status as problem.
    NTSTATUS status = SendPnp(node, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        char text[160];
        std::snprintf(text, sizeof(text), "START_DEVICE of %s failed: 0x%08X", Narrow(node->instancePath).c_str(),
                      static_cast<unsigned>(status));
        Log(text);
        node->state = NodeState::Failed;
        node->problem = status;
        RemoveChildrenOfFailed(node);
        SendPnp(node, IRP_MN_REMOVE_DEVICE);
        UnloadUnused();
        return status;
    }
    node->state = NodeState::Started;
    // problem is cleared on every successful start, so a restart after an earlier failure shows
    // success.
    node->problem = STATUS_SUCCESS;
    // Capabilities are queried again with the same defaults; a failed query keeps the values from
    // enumeration.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_CAPABILITIES, nullptr,
                           [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }))) {
        node->capabilities = caps;
    }
    ULONG_PTR info = 0;
    // The state bits are stored. A set failed bit is only logged and the node stays Started.
    if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE, &info))) {
        node->pnpDeviceState = static_cast<ULONG>(info);
        if (info & kPnpDeviceFailed) Log("device " + Narrow(node->instancePath) + " reports itself failed");
    }
    // Children found here are enumerated and started from inside this call, so one START can bring
    // up a whole subtree within the same work item.
    QueryRelations(node);
    return STATUS_SUCCESS;
}

// BusRelations: compare the answer with what the device reported before.
void PnpManager::QueryRelations(DeviceNode* node) {
    // Only a Started node is asked for BusRelations.
    if (node->state != NodeState::Started) return;
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, &info,
                              [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; });
    if (!NT_SUCCESS(status)) return;  // a failed query changes nothing
    std::vector<PDEVICE_OBJECT> listed;
    if (info != 0) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        const std::size_t size = PoolBlockSize(relations);
        if (size == 0) simk::VerifierStop("BusRelations answer %p is not a pool block", static_cast<void*>(relations));
        // room is how many PDO pointers fit after the header: a block of the header plus three
        // pointers has room 3. A Count above room is reported before the entries are read.
        const std::size_t room = size < offsetof(DEVICE_RELATIONS, Objects)
                                     ? 0
                                     : (size - offsetof(DEVICE_RELATIONS, Objects)) / sizeof(PDEVICE_OBJECT);
        if (relations->Count > room) {
            simk::VerifierStop("BusRelations answer lists %u devices in a block with room for %zu",
                               static_cast<unsigned>(relations->Count), room);
        }
        for (ULONG i = 0; i < relations->Count; ++i) {
            if (relations->Objects[i] == nullptr) simk::VerifierStop("BusRelations answer has a null entry %u", i);
            listed.push_back(relations->Objects[i]);
        }
        ExFreePool(relations);
    }
    std::vector<DeviceNode*> fresh;
    std::set<PDEVICE_OBJECT> seen;
    for (PDEVICE_OBJECT pdo : listed) {
        // A PDO listed twice is enumerated once. Both entries stay in listed, so both of the
        // answer's references are released below.
        if (!seen.insert(pdo).second) continue;  // listed twice: enumerate once
        DeviceNode* known = Find(pdo);
        // A child already known under this node is left as it is.
        if (known && known->parent == node) continue;
        if (known) {
            simk::VerifierStop("BusRelations of %s lists PDO %p that belongs to another parent",
                               Narrow(node->instancePath).c_str(), static_cast<void*>(pdo));
        }
        fresh.push_back(NewNode(pdo, node));
    }
    std::vector<DeviceNode*> missing;
    for (DeviceNode* c : node->children) {
        // A child no longer reported is skipped, so each child goes missing only once.
        if (!c->reported) continue;
        if (std::find(listed.begin(), listed.end(), c->pdo) == listed.end()) missing.push_back(c);
    }
    // The answer's references are dropped only after NewNode took its own, so a fresh PDO stays
    // referenced.
    for (PDEVICE_OBJECT pdo : listed) ObDereferenceObject(pdo);  // the answer's references
    // Missing children are handled before new ones are enumerated. Example: the answer {B, C} for
    // children {A, B} surprise-removes A, then enumerates and starts C.
    for (DeviceNode* c : missing) {
        c->reported = false;
        GoneMissing(c);
    }
    for (DeviceNode* c : fresh) EnumerateAndStart(c);
}

// A device its parent (or the root enumerator) no longer reports.
void PnpManager::GoneMissing(DeviceNode* node) {
    // SURPRISE_REMOVAL goes children first, and only to Started or Stopped nodes, which then
    // become SurpriseRemoved. Other descendants keep their state.
    for (DeviceNode* n : PostOrder(node)) {
        if (n->state == NodeState::Started || n->state == NodeState::Stopped) {
            SendPnp(n, IRP_MN_SURPRISE_REMOVAL);
            n->state = NodeState::SurpriseRemoved;
        }
    }
    // The node itself becomes SurpriseRemoved whatever its state, so a missing Failed or NoDriver
    // node also goes down the removal path.
    node->state = NodeState::SurpriseRemoved;
    // In leaked-PDO mode the node waits in delayedRemoves as RemovePending, and
    // MaybeFinishSurpriseRemoval ignores it until it is released.
    if (delayRemoveOfMissing) {
        node->state = NodeState::RemovePending;
        delayedRemoves.push_back(node);
        Log("REMOVE of " + Narrow(node->instancePath) + " held back");
        return;
    }
    MaybeFinishSurpriseRemoval(node);
}

void PnpManager::MaybeFinishSurpriseRemoval(DeviceNode* node) {
    // Called after GoneMissing and again on each handle close. The state check turns later calls
    // into no-ops once the subtree is removed, and skips RemovePending nodes.
    if (node->state != NodeState::SurpriseRemoved) return;
    if (SubtreeHandles(node) > 0) return;  // REMOVE waits for the last handle
    RemoveGoneSubtree(node);
}

// REMOVE to a subtree that is gone for good, children first; the nodes are
// then forgotten (their bus drivers delete the PDOs).
void PnpManager::RemoveGoneSubtree(DeviceNode* node) {
    for (DeviceNode* n : PostOrder(node)) {
        // A node already Removed gets no second REMOVE, but it is still unlinked below.
        if (n->state != NodeState::Removed) SendPnp(n, IRP_MN_REMOVE_DEVICE);
        n->state = NodeState::Removed;
        n->reported = false;
        simpnp::UnregisterDevice(n->pdo);
        live.erase(n->pdo);
        simk::SetDeviceNode(n->pdo, nullptr);
        // The PDO pointer is saved before unlinking, and NewNode's reference is dropped last, once
        // the node is out of live and out of the tree.
        PDEVICE_OBJECT pdo = n->pdo;
        // The children were already handled, because post order visits them before this node.
        n->children.clear();
        if (n->parent) {
            auto& siblings = n->parent->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), n), siblings.end());
        } else {
            roots.erase(std::remove(roots.begin(), roots.end(), n), roots.end());
        }
        ObDereferenceObject(pdo);
    }
    UnloadUnused();
}

void PnpManager::RemoveChildrenOfFailed(DeviceNode* node) {
    std::vector<DeviceNode*> waiting;
    // Iterates over a copy because the result replaces children. Children already surprise-removed
    // or held back are kept for their own pending REMOVE; all the others are torn down, children
    // first, and forgotten.
    for (DeviceNode* c : std::vector<DeviceNode*>(node->children)) {
        if (c->state == NodeState::SurpriseRemoved || c->state == NodeState::RemovePending) {
            waiting.push_back(c);
            continue;
        }
        for (DeviceNode* n : PostOrder(c)) {
            // A running stack gets SURPRISE_REMOVAL before its REMOVE.
            if (n->state == NodeState::Started || n->state == NodeState::Stopped) SendPnp(n, IRP_MN_SURPRISE_REMOVAL);
            if (n->state != NodeState::Removed) SendPnp(n, IRP_MN_REMOVE_DEVICE);
            n->state = NodeState::Removed;
            n->reported = false;
            simpnp::UnregisterDevice(n->pdo);
            live.erase(n->pdo);
            simk::SetDeviceNode(n->pdo, nullptr);
            n->children.clear();
            ObDereferenceObject(n->pdo);
        }
    }
    node->children = waiting;
}

// A stop for rebalance reaches the whole subtree, as it does on Windows:
// no device stays started on a parent that has given up its resources.
// QUERY_STOP goes to every started device, children first; a veto cancels
// the ones asked (in reverse) and nothing stops. Then STOP, children first.
NTSTATUS PnpManager::StopSubtree(DeviceNode* node, std::vector<DeviceNode*>* stopped) {
    stopped->clear();
    // Only a Started node can be rebalanced; otherwise nothing is sent and stopped stays empty.
    if (node->state != NodeState::Started) return STATUS_INVALID_DEVICE_STATE;
    std::vector<DeviceNode*> order;
    // order holds only the Started nodes, children first, with the rebalanced node last.
    for (DeviceNode* n : PostOrder(node)) {
        if (n->state == NodeState::Started) order.push_back(n);
    }
    std::vector<DeviceNode*> queried;
    for (DeviceNode* n : order) {
        queried.push_back(n);
        NTSTATUS status = SendPnp(n, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(status)) {
            // CANCEL_STOP goes in reverse order to every device queried, including the one that
            // vetoed.
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) SendPnp(*it, IRP_MN_CANCEL_STOP_DEVICE);
            return status;
        }
    }
    for (DeviceNode* n : order) {
        SendPnp(n, IRP_MN_STOP_DEVICE);
        n->state = NodeState::Stopped;
    }
    *stopped = order;
    return STATUS_SUCCESS;
}

// Starts again what StopSubtree stopped, parents first; a device whose
// parent did not come back (or that its parent no longer reports) is left
// as that outcome left it.
NTSTATUS PnpManager::RestartSubtree(const std::vector<DeviceNode*>& stopped) {
    NTSTATUS first = STATUS_SUCCESS;
    // Walks stopped in reverse, so the rebalanced node starts first and parents start before
    // children. Example: stopped {A1, A, B, R} restarts R, B, A, then A1.
    for (auto it = stopped.rbegin(); it != stopped.rend(); ++it) {
        DeviceNode* n = *it;
        const bool top = it == stopped.rbegin();
        // A node no longer Stopped is skipped: for example one that a parent's restart found
        // missing, or that a failed parent start tore down.
        if (n->state != NodeState::Stopped) continue;
        // A child is restarted only while its parent is Started again.
        if (!top && (n->parent == nullptr || n->parent->state != NodeState::Started)) continue;
        NTSTATUS status = StartNode(n);
        // Only the top node's START status is returned; the children's failures show in their node
        // state and problem.
        if (top) first = status;
    }
    return first;
}

NTSTATUS PnpManager::Rebalance(DeviceNode* node) {
    std::vector<DeviceNode*> stopped;
    NTSTATUS status = StopSubtree(node, &stopped);
    if (!NT_SUCCESS(status)) return status;
    return RestartSubtree(stopped);
}

NTSTATUS PnpManager::Disable(DeviceNode* node) {
    std::vector<DeviceNode*> order;
    for (DeviceNode* n : PostOrder(node)) {
        // Nodes with a stack, plus Failed and NoDriver ones, all get REMOVE below, but only
        // Started and Stopped ones are asked QUERY_REMOVE.
        if (HasStack(n) || n->state == NodeState::Failed || n->state == NodeState::NoDriver) order.push_back(n);
    }
    std::vector<DeviceNode*> queried;
    for (DeviceNode* n : order) {
        if (n->state != NodeState::Started && n->state != NodeState::Stopped) continue;
        queried.push_back(n);
        NTSTATUS status = SendPnp(n, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status)) {
            // CANCEL_REMOVE goes in reverse order to every node queried, including the one that
            // vetoed, and nothing is removed.
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) SendPnp(*it, IRP_MN_CANCEL_REMOVE_DEVICE);
            return status;
        }
    }
    // REMOVE goes children first, and each node becomes Disabled before the children's nodes are
    // forgotten below.
    for (DeviceNode* n : order) {
        SendPnp(n, IRP_MN_REMOVE_DEVICE);
        n->state = NodeState::Disabled;
    }
    // The device's own bus driver deleted the children with its FDO, except
    // those already gone missing and still waiting for their own REMOVE
    // (handles open, or held back): their REMOVE comes later.
    std::vector<DeviceNode*> waiting;
    for (DeviceNode* c : std::vector<DeviceNode*>(node->children)) {
        if (c->state == NodeState::SurpriseRemoved || c->state == NodeState::RemovePending) {
            waiting.push_back(c);
            continue;
        }
        for (DeviceNode* n : PostOrder(c)) {
            n->state = NodeState::Removed;
            n->reported = false;
            simpnp::UnregisterDevice(n->pdo);
            live.erase(n->pdo);
            simk::SetDeviceNode(n->pdo, nullptr);
            n->children.clear();
            ObDereferenceObject(n->pdo);
        }
    }
    node->children = waiting;
    // The node itself stays in live and in the tree as Disabled, even when it had no stack.
    node->state = NodeState::Disabled;
    UnloadUnused();
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::Enable(DeviceNode* node) {
    if (node->state != NodeState::Disabled) return STATUS_INVALID_DEVICE_STATE;
    // A node with no function driver only gets START again.
    if (node->functionService.empty()) return StartNode(node);
    if (node->pdo->AttachedDevice != nullptr) {
        // The function driver kept its device object (a PDO that stays alive
        // after REMOVE has no FDO above it only when none attached).
        return StartNode(node);
    }
    // Otherwise the drivers are loaded and AddDevice runs again before START, as at first
    // enumeration.
    return BuildStackAndStart(node);
}

NTSTATUS PnpManager::TargetRelation(DeviceNode* node) {
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, &info, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    if (NT_SUCCESS(status) && info != 0) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        if (PoolBlockSize(relations) == 0) simk::VerifierStop("TargetDeviceRelation answer is not a pool block");
        // The answer must list exactly one object; any other count turns the status into
        // STATUS_INVALID_PARAMETER.
        if (relations->Count != 1) status = STATUS_INVALID_PARAMETER;
        for (ULONG i = 0; i < relations->Count && i < 1; ++i) ObDereferenceObject(relations->Objects[i]);
        ExFreePool(relations);
    } else if (NT_SUCCESS(status)) {
        status = STATUS_INVALID_PARAMETER;  // success without an answer
    }
    return status;
}

NTSTATUS PnpManager::SystemPower(UCHAR minor, SYSTEM_POWER_STATE state) {
    std::vector<DeviceNode*> order;
    // Any target other than PowerSystemWorking counts as going down.
    const bool down = state != PowerSystemWorking;
    std::function<void(DeviceNode*)> pre = [&](DeviceNode* n) {
        order.push_back(n);
        for (DeviceNode* c : n->children) pre(c);
    };
    // Going down, each root's subtree is visited in post order, children first; going up, in pre
    // order, parents first. Both directions take the roots in the order they were added.
    for (DeviceNode* r : roots) {
        if (down) {
            auto post = PostOrder(r);
            order.insert(order.end(), post.begin(), post.end());
        } else {
            pre(r);
        }
    }
    for (DeviceNode* n : order) {
        // Only Started nodes receive power IRPs; the others are skipped and nothing is recorded
        // for them.
        if (n->state != NodeState::Started) continue;
        ULONG_PTR info = 0;
        NTSTATUS status = SendIrp(n, IRP_MJ_POWER, minor, static_cast<ULONG>(state),
                                  [state](PIO_STACK_LOCATION s) {
                                      s->Parameters.Power.Type = SystemPowerState;
                                      s->Parameters.Power.State.SystemState = state;
                                      // ShutdownType is PowerActionNone for the working state and
                                      // PowerActionSleep for any other state passed in.
                                      s->Parameters.Power.ShutdownType =
                                          state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
                                  },
                                  &info);
        // Only a failed QUERY_POWER stops the walk. Failures of other minors are recorded in the
        // transcript and the walk goes on.
        if (!NT_SUCCESS(status) && minor == IRP_MN_QUERY_POWER) return status;
    }
    return STATUS_SUCCESS;
}

void PnpManager::RemoveEverything() {
    // Held-back nodes go back to SurpriseRemoved, and RemoveGoneSubtree then sends them their
    // REMOVE like any other node.
    for (DeviceNode* n : delayedRemoves) {
        if (n->state == NodeState::RemovePending) n->state = NodeState::SurpriseRemoved;
    }
    delayedRemoves.clear();
    // Roots go last-added first. RemoveGoneSubtree erases each root from roots, which is what ends
    // this loop.
    while (!roots.empty()) {
        DeviceNode* root = roots.back();
        // Handle counts are zeroed so the machine's own handle count holds nothing back. Every
        // node not already Removed gets REMOVE, children first.
        for (DeviceNode* n : PostOrder(root)) n->openHandles = 0;
        RemoveGoneSubtree(root);
    }
    UnloadUnused();
}

}  // namespace sim
