// "simbus": the bus driver of the simulated machine for tests. Each plugged
// device is a PDO that answers the PnP manager's identity queries from its
// configuration, completes START, STOP and REMOVE, succeeds power IRPs, and
// leaves everything it does not own untouched (BusRelations, unknown
// interfaces, QUERY_PNP_DEVICE_STATE...). Per minor code it can fail, pend
// (complete later from another machine thread) or hold an IRP until cancelled.

#include "pnp_manager.h"

#include <cstring>
#include <map>

namespace sim {

namespace {

// Per-PDO state of the bus. config is a copy taken at plug time and is changed later only through
// SetSwitch or Config. plugged is cleared only by SimBusMarkUnplugged. received records every PnP
// minor code in arrival order, including the ones a switch fails, pends or holds.
struct BusDevice {
    SimBusDeviceConfig config;
    PDEVICE_OBJECT pdo = nullptr;
    bool plugged = true;
    std::vector<UCHAR> received;
};

// Holds all devices, keyed by PDO and owned here; the map is allocated once and never deleted.
// Because it is shared by every SimBus instance, Shutdown checks each PDO's driver object.
std::map<PDEVICE_OBJECT, std::unique_ptr<BusDevice>>& Devices() {
    static auto* devices = new std::map<PDEVICE_OBJECT, std::unique_ptr<BusDevice>>;
    return *devices;
}

// The device extension holds only a pointer to the BusDevice (PlugAsync sizes it as
// sizeof(BusDevice*)). The pointer stays valid until the map entry is erased.
BusDevice* DeviceOf(PDEVICE_OBJECT pdo) { return *static_cast<BusDevice**>(pdo->DeviceExtension); }

const ULONG kIdTag = POOL_TAG('S', 'b', 'I', 'd');

// Returns pool text: either text with one NUL, or with multi a MULTI_SZ in which each list entry
// ends in NUL and one more NUL follows. For example, {"A","BC"} becomes "A\0BC\0\0", 6 char16_t or
// 12 bytes. Returns null when the allocation fails.
PWSTR PoolText(const std::u16string& text, bool multi, const std::vector<std::u16string>& list = {}) {
    std::u16string all;
    if (multi) {
        for (const auto& s : list) {
            all += s;
            all.push_back(u'\0');
        }
        all.push_back(u'\0');
    } else {
        all = text;
        all.push_back(u'\0');
    }
    // The byte count is the number of char16_t units times 2.
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, all.size() * 2, kIdTag));
    if (p) std::memcpy(p, all.data(), all.size() * 2);
    return p;
}

// The normal answer of the PDO; leaves IoStatus alone for what it does not own.
void Answer(BusDevice* dev, PIRP irp) {
    // Only sets IoStatus and never completes the IRP, so the Normal path and the Pend thread can
    // share it.
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const SimBusDeviceConfig& c = dev->config;
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // The lifecycle requests simply succeed, because the PDO keeps no hardware state to
        // change.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID: {
        PWSTR text = nullptr;
        bool known = true;
        switch (s->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: text = PoolText(c.deviceId, false); break;
        case BusQueryInstanceID: text = PoolText(c.instanceId, false); break;
        case BusQueryHardwareIDs: text = PoolText({}, true, c.hardwareIds); break;
        case BusQueryCompatibleIDs:
            // Without configured compatible ids the request counts as unknown and keeps its
            // incoming status.
            if (c.compatibleIds.empty()) {
                known = false;
            } else {
                text = PoolText({}, true, c.compatibleIds);
            }
            break;
        default: known = false; break;
        }
        // For unknown id types IoStatus stays as it arrived. If a known id cannot be allocated,
        // the result is STATUS_INSUFFICIENT_RESOURCES with a null Information.
        if (!known) break;
        irp->IoStatus.Status = text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        const std::u16string* text = nullptr;
        if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) text = &c.description;
        if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) text = &c.location;
        // Only the description and location are answered, and only when they are non-empty; every
        // other text type passes through unchanged.
        if (text == nullptr || text->empty()) break;
        PWSTR p = PoolText(*text, false);
        irp->IoStatus.Status = p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(p);
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
        if (caps == nullptr) {
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            break;
        }
        // Size and Version are always overwritten. A config whose capabilities Size is 0 counts as
        // unset and gets defaults: no address or UI number, removable, surprise-removal OK, D0
        // while working and D3 in every state from Sleeping1 on.
        DEVICE_CAPABILITIES t = c.capabilities;
        t.Size = sizeof(DEVICE_CAPABILITIES);
        t.Version = 1;
        if (c.capabilities.Size == 0) {
            t.Address = 0xFFFFFFFF;
            t.UINumber = 0xFFFFFFFF;
            t.Removable = 1;
            t.SurpriseRemovalOK = 1;
            t.DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int i = PowerSystemSleeping1; i < PowerSystemMaximum; ++i) {
                t.DeviceState[i] = PowerDeviceD3;
            }
        }
        *caps = t;
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // For TargetDeviceRelation the answer is a one-entry list holding the PDO itself. The PDO
        // gets the reference that a returned relation carries.
        if (s->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* r = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), POOL_TAG('S', 'b', 'D', 'R')));
            if (r == nullptr) {
                irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            r->Count = 1;
            r->Objects[0] = dev->pdo;
            ObReferenceObject(dev->pdo);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
        }
        break;  // BusRelations and the rest: not ours, unchanged
    case IRP_MN_QUERY_INTERFACE:
        // The callback returns true when it handled the interface, and only then is its status
        // written.
        if (c.queryInterface) {
            NTSTATUS status = irp->IoStatus.Status;
            if (c.queryInterface(s, &status)) irp->IoStatus.Status = status;
        }
        break;
    default:
        break;  // unchanged
    }
}

void Finish(BusDevice* dev, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // The REMOVE of a device that is still plugged keeps the PDO, so the device can be started
    // again. Only an unplugged device is deleted.
    const bool remove = s->MinorFunction == IRP_MN_REMOVE_DEVICE && !dev->plugged;
    PDEVICE_OBJECT pdo = dev->pdo;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // remove and pdo are read before completion. Erasing the entry destroys dev, so dev must not
    // be used after this point.
    if (remove) {
        // No longer present: the PDO goes with its REMOVE.
        Devices().erase(pdo);
        IoDeleteDevice(pdo);
    }
}

DRIVER_CANCEL CancelHeld;
// The cancel spin lock is released first, and then the IRP is completed as cancelled with no
// information.
void CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

struct SimBusDispatch {
    static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
        BusDevice* dev = DeviceOf(device);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        dev->received.push_back(s->MinorFunction);
        // A minor code with no configured switch uses a default-constructed Switch.
        Switch sw;
        auto it = dev->config.pnpSwitches.find(s->MinorFunction);
        if (it != dev->config.pnpSwitches.end()) sw = it->second;
        switch (sw.mode) {
        case AnswerMode::Normal: {
            Answer(dev, irp);
            // The status is read before Finish, because after IoCompleteRequest the IRP must not
            // be touched and the PDO may be deleted.
            NTSTATUS status = irp->IoStatus.Status;
            Finish(dev, irp);
            return status;
        }
        case AnswerMode::Fail: {
            // A failed IRP is completed here directly, bypassing Finish, so a failed REMOVE never
            // deletes the PDO.
            irp->IoStatus.Status = sw.failStatus;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return sw.failStatus;
        }
        case AnswerMode::Pend:
            // The IRP is marked pending before the thread can complete it. The lambda captures dev
            // raw, so the device must still exist when the thread runs.
            IoMarkIrpPending(irp);
            simk::StartSystemThread(
                [dev, irp] {
                    Answer(dev, irp);
                    Finish(dev, irp);
                },
                "simbus-completion");
            return STATUS_PENDING;
        case AnswerMode::Hold:
            IoMarkIrpPending(irp);
            // If the IRP was cancelled before the routine was installed, clearing the routine
            // returns non-null only when CancelHeld has not claimed the IRP. This way exactly one
            // side completes it, and STATUS_PENDING is still returned as the pending mark
            // requires.
            IoSetCancelRoutine(irp, CancelHeld);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                irp->IoStatus.Status = STATUS_CANCELLED;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
            return STATUS_PENDING;
        }
        // Reached only for a mode value none of the cases names.
        return STATUS_SUCCESS;
    }

    static NTSTATUS Power(PDEVICE_OBJECT, PIRP irp) {
        // Only SET_POWER and QUERY_POWER are succeeded. Other power minors, such as WAIT_WAKE,
        // complete with the status they arrived with.
        PoStartNextPowerIrp(irp);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER) {
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    static NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }

    // Any major function without its own routine completes with the status already in the IRP, so
    // it neither succeeds nor fails on its own.
    static NTSTATUS Other(PDEVICE_OBJECT, PIRP irp) {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
};

SimBus::SimBus(Machine& machine) : machine_(machine) {
    driver_ = simk::CreateDriverObject(u"simbus", simreg::ServiceKeyPath(u"simbus"), "simbus", nullptr);
    // Every major function defaults to Other before PnP, power, create, close and cleanup get
    // their own routines.
    for (auto& f : driver_->MajorFunction) f = SimBusDispatch::Other;
    driver_->MajorFunction[IRP_MJ_PNP] = SimBusDispatch::Pnp;
    driver_->MajorFunction[IRP_MJ_POWER] = SimBusDispatch::Power;
    driver_->MajorFunction[IRP_MJ_CREATE] = SimBusDispatch::CreateClose;
    driver_->MajorFunction[IRP_MJ_CLOSE] = SimBusDispatch::CreateClose;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = SimBusDispatch::CreateClose;
}

SimBus::~SimBus() { Shutdown(); }

void SimBus::Shutdown() {
    // A second call, including the one from the destructor after an explicit Shutdown, does
    // nothing.
    if (driver_ == nullptr) return;
    // PDOs still here were never removed by the PnP manager (never plugged in
    // or left over): delete them before the driver object.
    for (auto it = Devices().begin(); it != Devices().end();) {
        if (it->second->pdo->DriverObject == driver_) {
            IoDeleteDevice(it->second->pdo);
            it = Devices().erase(it);
        } else {
            ++it;
        }
    }
    simk::DeleteDriverObject(driver_);
    driver_ = nullptr;
}

PDEVICE_OBJECT SimBus::PlugAsync(const SimBusDeviceConfig& config) {
    PDEVICE_OBJECT pdo = nullptr;
    // The extension holds only the BusDevice pointer. If creation fails, nothing is registered and
    // null is returned.
    NTSTATUS status = IoCreateDevice(driver_, sizeof(BusDevice*), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return nullptr;
    auto dev = std::make_unique<BusDevice>();
    dev->config = config;
    dev->pdo = pdo;
    *static_cast<BusDevice**>(pdo->DeviceExtension) = dev.get();
    Devices()[pdo] = std::move(dev);
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    if (config.powerPagable) pdo->Flags |= DO_POWER_PAGABLE;
    // The initializing flag is cleared only after the map and the extension are set, and before
    // the PnP manager sees the PDO.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    machine_.PlugRootAsync(pdo);
    return pdo;
}

PDEVICE_OBJECT SimBus::Plug(const SimBusDeviceConfig& config) {
    PDEVICE_OBJECT pdo = PlugAsync(config);
    // This is the synchronous form: it waits until the PnP manager has finished enumerating the
    // new PDO.
    if (pdo) machine_.WaitForPnpIdle();
    return pdo;
}

void SimBus::SetSwitch(PDEVICE_OBJECT pdo, UCHAR pnpMinor, Switch s) {
    // PDOs that are unknown or already deleted are ignored without error.
    if (SimBusDeviceConfig* c = Config(pdo)) c->pnpSwitches[pnpMinor] = s;
}

SimBusDeviceConfig* SimBus::Config(PDEVICE_OBJECT pdo) {
    auto it = Devices().find(pdo);
    return it == Devices().end() ? nullptr : &it->second->config;
}

std::vector<UCHAR> SimBus::ReceivedAtPdo(PDEVICE_OBJECT pdo) {
    auto it = Devices().find(pdo);
    // Returns a copy of the received codes. Once a PDO is deleted its history is gone, and the
    // result is empty.
    return it == Devices().end() ? std::vector<UCHAR>{} : it->second->received;
}

// Called by the machine when the root enumerator stops reporting a PDO.
void SimBusMarkUnplugged(PDEVICE_OBJECT pdo) {
    auto it = Devices().find(pdo);
    // This only marks the device; the PDO is deleted later, in Finish, when its REMOVE completes.
    if (it != Devices().end()) it->second->plugged = false;
}

}  // namespace sim
