// The PnP manager of the simulated machine (internal to the machine library).
//
// One machine thread works through a queue of work items, one at a time, so
// PnP and power requests reach the device tree one at a time, as on Windows.
// Everything that touches the device tree or the driver table runs on that
// thread; the public Machine calls queue work and wait for the queue to drain.
// Machine threads share one simulated processor and give it up only in kernel
// waits, so the tree needs no lock; the queue and the transcript have one
// because invalidation may arrive from a DPC.
#pragma once

#include "machine.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct LoadedDriver {
    DriverService service;
    void* library = nullptr;           // dlopen handle (null for in-process drivers)
    PDRIVER_OBJECT object = nullptr;
    std::u16string registryPath;
    std::string module;
    bool servedDevice = false;         // unloaded once its last device object is gone
};

class PnpManager {
public:
    explicit PnpManager(Machine& machine);
    ~PnpManager();

    void Start();
    void Stop();  // ends the thread once the queue is empty

    // Queues work for the PnP thread (any IRQL up to DISPATCH_LEVEL).
    void Queue(std::function<void()> work);
    // Runs work on the PnP thread and waits until the queue has drained.
    void RunAndWait(std::function<void()> work);
    void WaitIdle();

    // --- driver database and loader (PnP thread) ---
    void Install(const DriverService& service);
    NTSTATUS Load(const std::u16string& service);
    void UnloadUnused(bool all = false);
    LoadedDriver* Loaded(const std::u16string& service);
    const DriverService* Installed(const std::u16string& service) const;
    std::vector<std::string> driverEvents;

    // --- device tree (PnP thread) ---
    DeviceNode* NewNode(PDEVICE_OBJECT pdo, DeviceNode* parent);
    void EnumerateAndStart(DeviceNode* node);
    NTSTATUS BuildStackAndStart(DeviceNode* node);
    NTSTATUS StartNode(DeviceNode* node);
    void QueryRelations(DeviceNode* node);
    void GoneMissing(DeviceNode* node);
    void RemoveGoneSubtree(DeviceNode* node);
    // REMOVE to the children of a device whose start failed (surprise removal
    // first for started ones), children first, before the device's own
    // REMOVE; children already waiting for their REMOVE stay.
    void RemoveChildrenOfFailed(DeviceNode* node);
    // Stop for rebalance of a started device and every started device below
    // it (children first, after QUERY_STOP to all; a veto cancels and stops
    // nothing); *stopped gets them in the order they stopped.
    NTSTATUS StopSubtree(DeviceNode* node, std::vector<DeviceNode*>* stopped);
    // START again for what StopSubtree stopped, parents first; returns the
    // status of the top device's start.
    NTSTATUS RestartSubtree(const std::vector<DeviceNode*>& stopped);
    NTSTATUS Rebalance(DeviceNode* node);
    NTSTATUS Disable(DeviceNode* node);
    NTSTATUS Enable(DeviceNode* node);
    NTSTATUS TargetRelation(DeviceNode* node);
    void MaybeFinishSurpriseRemoval(DeviceNode* node);
    // A handle on the node closed: the nearest surprise-removed ancestor (or
    // the node itself) may now get its REMOVE.
    void HandleClosed(DeviceNode* node);
    NTSTATUS SystemPower(UCHAR minor, SYSTEM_POWER_STATE state);
    void RemoveEverything();

    // Sends one PnP or power IRP to the top of the node's stack and waits.
    NTSTATUS SendIrp(DeviceNode* node, UCHAR major, UCHAR minor, ULONG detail,
                     const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG_PTR* information);
    NTSTATUS SendPnp(DeviceNode* node, UCHAR minor, ULONG_PTR* information = nullptr,
                     const std::function<void(PIO_STACK_LOCATION)>& setup = {});

    DeviceNode* Find(PDEVICE_OBJECT pdo);
    void Log(const std::string& text);
    void Record(const IrpRecord& record);

    Machine& machine;
    std::vector<std::unique_ptr<DeviceNode>> allNodes;  // every node ever made (pointers stay valid)
    std::vector<DeviceNode*> roots;
    std::map<PDEVICE_OBJECT, DeviceNode*> live;
    std::map<std::u16string, std::unique_ptr<LoadedDriver>> drivers;  // key: upper-case service name
    std::map<std::u16string, DriverService> services;                  // installed
    std::vector<std::u16string> installOrder;
    bool delayRemoveOfMissing = false;
    std::vector<DeviceNode*> delayedRemoves;
    unsigned driverKeyCounter = 0;
    // The source of the random container ids of removable devices without
    // one from their bus: fixed at boot, so a machine's run repeats.
    std::uint64_t containerRandomState = 0x6a09e667f3bcc909ull;

    mutable std::mutex recordMutex;
    std::vector<IrpRecord> transcript;
    std::vector<std::string> eventLog;

private:
    void ThreadMain();

    std::mutex queueMutex_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stop_ = false;
    bool running_ = false;
    KEVENT workEvent_{};
    KEVENT idleEvent_{};
    KEVENT exitEvent_{};
};

std::u16string Upper(const std::u16string& s);
bool SameId(const std::u16string& a, const std::u16string& b);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (digits of either case) to a GUID.
bool ParseGuidText(const std::u16string& text, GUID* guid);
// The container id the PnP manager assigned to a device node at its last
// enumeration (its Enum key's ContainerID); false when it has none.
bool ContainerIdOf(const std::u16string& instancePath, GUID* containerId);
std::string Narrow(const std::u16string& s);

}  // namespace sim
