// The simulated machine: the kernel, the registry, the driver database and
// loader, the PnP manager, the power manager and a small bus driver for tests.
//
// Threads: the thread that constructs a Machine is attached to the simulated
// kernel and holds its processor. The PnP manager runs on its own machine
// thread and works through a queue, one request at a time for the whole
// device tree, as Windows does. Public calls that change the device tree
// (Plug, Unplug, Disable, Rebalance, power transitions...) queue work and,
// unless named ...Async, wait until the PnP manager has finished it; waiting
// lets every other machine thread run, and the clock moves on by itself to the
// next deadline when everything is blocked (a 20 ms remove delay takes no wall
// time). Call them from an attached thread (the test thread).
//
// Device identity: a device node is identified by its PDO. A PDO is any device
// object at the bottom of a stack that answers QUERY_ID etc.: the simbus PDOs
// below, the USB stack's hub PDOs, or child PDOs of a bus driver. Root devices
// are plugged with PlugRoot (the machine's root enumerator then reports them);
// children appear when their parent's stack lists them in BusRelations.
#pragma once

#include "simkernel.h"
#include "simregistry.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// ---------------------------------------------------------------------------
// Driver database

struct DriverService {
    std::u16string name;          // service name: "nembra"
    std::string imagePath;        // a .sys built with nembra_add_driver_image; or empty with entry set
    PDRIVER_INITIALIZE entry = nullptr;  // in-process driver (tests): used when imagePath is empty
    std::vector<std::u16string> hardwareIds;     // ids it serves as function driver (case-insensitive)
    std::vector<std::u16string> upperFilterFor;  // ids whose stacks it joins as an upper filter
    // Values written to Services\<name>\Parameters at install; the key is
    // created even when this is empty, as an INF does.
    std::vector<std::pair<std::u16string, simreg::Value>> parameters;
};

// ---------------------------------------------------------------------------
// Device nodes

enum class NodeState {
    Enumerated,        // ids queried, no stack built yet
    NoDriver,          // no function driver serves its ids
    Added,             // AddDevice done
    Started,
    Stopped,           // after STOP during a rebalance
    Disabled,          // REMOVE sent while still present (disable): can be enabled again
    SurpriseRemoved,   // SURPRISE_REMOVAL sent, REMOVE waits for handles
    RemovePending,     // reported missing, REMOVE held back (leaked-PDO mode)
    Removed,           // REMOVE sent after it went missing; the node is gone
    Failed,            // a query, driver load, AddDevice or START failed
};
const char* NodeStateName(NodeState state);

struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode* parent = nullptr;               // null for root devices
    std::vector<DeviceNode*> children;          // in the order first reported
    NodeState state = NodeState::Enumerated;
    bool reported = true;                       // still listed by its parent (or plugged)
    NTSTATUS problem = STATUS_SUCCESS;          // status of the step that failed
    std::u16string deviceId, instanceId, instancePath, description, location;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    DEVICE_CAPABILITIES capabilities{};
    std::u16string functionService;             // empty: no function driver
    std::vector<std::u16string> filterServices;
    int openHandles = 0;
    ULONG pnpDeviceState = 0;                   // last QUERY_PNP_DEVICE_STATE answer
};

// One IRP the PnP or power manager sent (and the handle API): the device node
// by instance path, the IRP, and how it ended.
struct IrpRecord {
    std::u16string device;        // instance path of the node
    PDEVICE_OBJECT pdo = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    ULONG detail = 0;             // id type, text type, relation type or power state
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::string Text() const;     // "PNP START_DEVICE -> 0x00000000"
};
std::string MinorName(UCHAR major, UCHAR minor);

// ---------------------------------------------------------------------------
// The bus driver for tests ("simbus"): supplies root PDOs.

enum class AnswerMode {
    Normal,   // answer at once
    Fail,     // complete with failStatus
    Pend,     // return STATUS_PENDING, answer later from another machine thread
    Hold,     // return STATUS_PENDING and complete only when cancelled (STATUS_CANCELLED)
};
struct Switch {
    AnswerMode mode = AnswerMode::Normal;
    NTSTATUS failStatus = STATUS_UNSUCCESSFUL;
};

struct SimBusDeviceConfig {
    std::u16string deviceId = u"SIMBUS\\DEV_0001";
    std::u16string instanceId = u"1";
    std::vector<std::u16string> hardwareIds{u"SIMBUS\\DEV_0001"};
    std::vector<std::u16string> compatibleIds;
    std::u16string description = u"Simulated device";
    std::u16string location = u"Simulated bus slot 1";
    DEVICE_CAPABILITIES capabilities{};  // Size/Version/Address/UINumber filled in when left 0
    bool powerPagable = true;
    // Answers by PnP minor code (IRP_MN_*); missing = Normal.
    std::map<UCHAR, Switch> pnpSwitches;
    // Interfaces it answers (QUERY_INTERFACE); return true when answered
    // (the status is then set to what it returns through *status).
    std::function<bool(PIO_STACK_LOCATION stack, NTSTATUS* status)> queryInterface;
};

class Machine;

class SimBus {
public:
    // Creates a PDO and plugs it in (the root enumerator reports it); waits
    // until the PnP manager has enumerated and started it.
    PDEVICE_OBJECT Plug(const SimBusDeviceConfig& config);
    PDEVICE_OBJECT PlugAsync(const SimBusDeviceConfig& config);
    // Answer switches of a plugged PDO, changeable at any time.
    void SetSwitch(PDEVICE_OBJECT pdo, UCHAR pnpMinor, Switch s);
    SimBusDeviceConfig* Config(PDEVICE_OBJECT pdo);
    PDRIVER_OBJECT Driver() const { return driver_; }
    // PnP minors the PDO itself received (bottom of the stack), in order.
    std::vector<UCHAR> ReceivedAtPdo(PDEVICE_OBJECT pdo);

    // internal
    explicit SimBus(Machine& machine);
    ~SimBus();
    void Shutdown();

private:
    friend struct SimBusDispatch;
    Machine& machine_;
    PDRIVER_OBJECT driver_ = nullptr;
};

// ---------------------------------------------------------------------------
// The machine

struct MachineOptions {
    simk::KernelOptions kernel;
    std::string registryFile;   // JSON loaded at boot (optional)
    bool checkLeaksAtShutdown = true;
};

class PnpManager;

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();  // removes every device, unloads every driver, checks leaks, destroys the kernel
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine* Current();  // the machine of this process, if any

    // --- drivers ---
    void InstallDriver(const DriverService& service);  // registry service key + database entry
    // Loads a driver now (normally loaded for the first device it serves).
    NTSTATUS LoadDriver(const std::u16string& service);
    bool DriverLoaded(const std::u16string& service) const;
    PDRIVER_OBJECT DriverObject(const std::u16string& service) const;
    // Services loaded and unloaded, in order ("load nembra", "unload nembra").
    std::vector<std::string> DriverEvents() const;

    // --- devices ---
    // Plugs a PDO created by any bus driver as a root device and waits for its
    // enumeration and start (PlugRootAsync only queues).
    DeviceNode* PlugRoot(PDEVICE_OBJECT pdo);
    void PlugRootAsync(PDEVICE_OBJECT pdo);
    // The root enumerator stops reporting it: surprise removal of its subtree,
    // REMOVE once its handles are closed. The bus driver deletes the PDO on
    // that REMOVE: a bus driver other than simbus marks its PDO as gone before
    // calling this. At shutdown every root device still known gets REMOVE the
    // same way, so other bus drivers unplug (or mark gone) their PDOs first.
    void UnplugRoot(PDEVICE_OBJECT pdo);
    void UnplugRootAsync(PDEVICE_OBJECT pdo);

    // QUERY_STOP -> STOP -> START (QUERY_STOP vetoed -> CANCEL_STOP). Returns
    // the QUERY_STOP or START status.
    NTSTATUS Rebalance(PDEVICE_OBJECT pdo);
    // QUERY_REMOVE to the subtree deepest first, then the device (veto ->
    // CANCEL_REMOVE to everyone queried, returns the veto status); then REMOVE
    // children first. The device stays known (Disabled) while still reported.
    NTSTATUS Disable(PDEVICE_OBJECT pdo);
    // AddDevice and START again for a Disabled device.
    NTSTATUS Enable(PDEVICE_OBJECT pdo);
    // Asks the device's stack for BusRelations now (like IoInvalidateDeviceRelations).
    void InvalidateRelations(PDEVICE_OBJECT pdo);
    // A user-mode program registers for handle notifications on the device:
    // QUERY_DEVICE_RELATIONS/TargetDeviceRelation to its stack. Returns the status.
    NTSTATUS RegisterHandleNotification(PDEVICE_OBJECT pdo);

    // Leaked-PDO mode: the REMOVE of a PDO reported missing by its parent is
    // held back (node state RemovePending) until ReleaseDelayedRemoves.
    void SetDelayRemoveOfMissing(bool on);
    void ReleaseDelayedRemoves();

    // Handles on a device: IRP_MJ_CREATE with a FILE_OBJECT to the top of its
    // stack; close sends CLEANUP and CLOSE. Counted per node.
    struct Handle {
        PDEVICE_OBJECT pdo = nullptr;
        PFILE_OBJECT file = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        explicit operator bool() const { return NT_SUCCESS(status) && file != nullptr; }
    };
    Handle OpenHandle(PDEVICE_OBJECT pdo);
    NTSTATUS CloseHandle(Handle& handle);
    // Sends IRP_MJ_DEVICE_CONTROL through an open handle (buffered); returns
    // the status, *information gets the bytes returned.
    NTSTATUS DeviceControl(const Handle& handle, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information);

    // --- power ---
    // S-IRPs to every started stack: power-down children first, power-up
    // parents first; one IRP at a time. QUERY_POWER failing anywhere ends the
    // transition (returns that status, nothing is set).
    NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    NTSTATUS Wake();
    NTSTATUS SendSystemPower(UCHAR minor, SYSTEM_POWER_STATE state);  // one minor to every stack

    // --- waiting and inspection ---
    void WaitForPnpIdle();   // blocks until the PnP queue is empty and nothing is in progress
    void Settle(simk::Ticks d);  // advances the clock by d, then WaitForPnpIdle
    DeviceNode* Node(PDEVICE_OBJECT pdo);
    DeviceNode* NodeByInstancePath(const std::u16string& instancePath);
    std::vector<DeviceNode*> Nodes();  // depth first, parents before children
    std::vector<IrpRecord> Transcript() const;
    void ClearTranscript();
    SimBus& Bus();
    PnpManager& Pnp();
    // Messages from the machine itself (driver loads, failures), in order.
    std::vector<std::string> EventLog() const;

    // Removes every device, unloads the drivers, reports pool still held per
    // module (empty when clean). Called by the destructor; may be called first.
    std::vector<std::string> Shutdown();

private:
    friend class SimBus;
    friend class PnpManager;
    MachineOptions options_;
    std::unique_ptr<PnpManager> pnp_;
    std::unique_ptr<SimBus> bus_;
    bool shutDown_ = false;
};

}  // namespace sim
