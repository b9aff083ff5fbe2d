// The plain-WDM bus and filter test driver (see bus_test_driver.h).

#include "bus_test_driver.h"

#include <passthrough_driver.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace testdrv {

namespace {

enum class Role { Function, Filter, Child };

struct Ext {
    Role role;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    bool isBus;
    bool reported;
    int index;
    char name[48];
};

Behaviour g_config;
std::vector<std::string> g_log;
PDRIVER_OBJECT g_functionDriver = nullptr;
PDEVICE_OBJECT g_busFdo = nullptr;
std::vector<PDEVICE_OBJECT> g_children;
int g_nextChild = 0;

Ext* X(PDEVICE_OBJECT d) { return static_cast<Ext*>(d->DeviceExtension); }

void Note(Ext* e, const std::string& what) { g_log.push_back(std::string(e->name) + ":" + what); }

using wdmtest::ForwardAndWait;

NTSTATUS PassDown(Ext* e, PIRP irp) { return wdmtest::PassDown(e->lower, irp); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    return wdmtest::CompleteIrp(irp, status, information);
}

PWSTR PoolText(const std::u16string& text, bool multi) {
    std::u16string all = text;
    all.push_back(u'\0');
    if (multi) all.push_back(u'\0');
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, all.size() * 2, POOL_TAG('T', 'd', 'I', 'd')));
    if (p) std::memcpy(p, all.data(), all.size() * 2);
    return p;
}

void DeleteChild(PDEVICE_OBJECT child) {
    g_children.erase(std::remove(g_children.begin(), g_children.end(), child), g_children.end());
    Note(X(child), "deleted");
    IoDeleteDevice(child);
}

NTSTATUS ChildPnp(Ext* e, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        std::u16string text;
        switch (s->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: text = u"TESTBUS\\CHILD"; break;
        case BusQueryHardwareIDs: text = u"TESTBUS\\CHILD"; break;
        case BusQueryInstanceID: text = simreg::ToU16(std::to_string(e->index)); break;
        default: return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        PWSTR p = PoolText(text, s->Parameters.QueryId.IdType == BusQueryHardwareIDs);
        return Complete(irp, p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, reinterpret_cast<ULONG_PTR>(p));
    }
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        Complete(irp, STATUS_SUCCESS);
        if (!e->reported) DeleteChild(e->self);  // gone from the bus: the PDO goes now
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (s->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* r = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), POOL_TAG('T', 'd', 'D', 'R')));
            r->Count = 1;
            r->Objects[0] = e->self;
            ObReferenceObject(e->self);
            return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(r));
        }
        [[fallthrough]];
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS BusRelationsAnswer(Ext*, PIRP irp) {
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    std::vector<PDEVICE_OBJECT> list;
    if (old) list.assign(old->Objects, old->Objects + old->Count);  // entries from above stay first
    for (PDEVICE_OBJECT c : g_children) {
        if (X(c)->reported) list.push_back(c);
    }
    std::size_t bytes = sizeof(DEVICE_RELATIONS) + (list.empty() ? 0 : (list.size() - 1) * sizeof(PDEVICE_OBJECT));
    auto* r = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, POOL_TAG('T', 'd', 'D', 'R')));
    r->Count = static_cast<ULONG>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        r->Objects[i] = list[i];
        if (!old || i >= old->Count) ObReferenceObject(list[i]);
    }
    if (old) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    Ext* e = X(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const UCHAR minor = s->MinorFunction;
    Note(e, sim::MinorName(IRP_MJ_PNP, minor));
    if (e->role == Role::Child) return ChildPnp(e, irp);
    if (e->role == Role::Filter) {
        // The filter is the top of its stack: it sees the PnP manager's preset.
        if (irp->IoStatus.Status != STATUS_NOT_SUPPORTED || irp->IoStatus.Information != 0) {
            g_log.push_back("bad-preset:" + sim::MinorName(IRP_MJ_PNP, minor));
        }
        if (minor == IRP_MN_REMOVE_DEVICE) {
            // The device below deletes itself on the way; keep it referenced
            // until it is detached.
            PDEVICE_OBJECT lower = e->lower;
            ObReferenceObject(lower);
            NTSTATUS status = PassDown(e, irp);
            IoDetachDevice(lower);
            ObDereferenceObject(lower);
            IoDeleteDevice(device);
            return status;
        }
        return PassDown(e, irp);
    }
    switch (minor) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(e->lower, irp);
        return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        if (e->isBus && g_config.vetoQueryStop != STATUS_SUCCESS) return Complete(irp, g_config.vetoQueryStop);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(e, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (e->isBus && g_config.vetoQueryRemove != STATUS_SUCCESS) return Complete(irp, g_config.vetoQueryRemove);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(e, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(e, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (e->isBus && s->Parameters.QueryDeviceRelations.Type == BusRelations) BusRelationsAnswer(e, irp);
        return PassDown(e, irp);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(e, irp);
        if (e->isBus) {
            // Children still reported go with the bus; one already reported
            // missing is deleted by its own REMOVE.
            for (PDEVICE_OBJECT c : std::vector<PDEVICE_OBJECT>(g_children)) {
                if (X(c)->reported) DeleteChild(c);
            }
            g_busFdo = nullptr;
        }
        IoDetachDevice(e->lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(e, irp);
    }
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    Ext* e = X(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    char text[48];
    std::snprintf(text, sizeof(text), "%s(%d)", sim::MinorName(IRP_MJ_POWER, s->MinorFunction).c_str(),
                  static_cast<int>(s->Parameters.Power.State.SystemState));
    Note(e, text);
    if (e->role == Role::Child) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_SUCCESS);
    }
    return wdmtest::PassPowerDown(e->lower, irp);
}

NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
    Ext* e = X(device);
    Note(e, sim::MinorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction, 0));
    if (e->role == Role::Child) return Complete(irp, STATUS_SUCCESS);
    return PassDown(e, irp);
}

void Unload(PDRIVER_OBJECT driver) {
    g_log.push_back(driver == g_functionDriver ? "unload:fdo" : "unload:filter");
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, Role role) {
    PDEVICE_OBJECT d = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &d);
    if (!NT_SUCCESS(status)) return status;
    Ext* e = X(d);
    std::memset(e, 0, sizeof(*e));
    e->role = role;
    e->self = d;
    e->pdo = pdo;
    const bool onChild = pdo->DriverObject == g_functionDriver;
    if (role == Role::Filter) {
        std::snprintf(e->name, sizeof(e->name), "filter");
    } else if (onChild) {
        std::snprintf(e->name, sizeof(e->name), "fdo.%.40s", X(pdo)->name);
    } else {
        std::snprintf(e->name, sizeof(e->name), "fdo");
        e->isBus = g_busFdo == nullptr;
        if (e->isBus) g_busFdo = d;
    }
    e->lower = IoAttachDeviceToDeviceStack(d, pdo);
    if (e->lower == nullptr) {
        IoDeleteDevice(d);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (g_config.leakInAddDevice) ExAllocatePoolWithTag(NonPagedPoolNx, 16, POOL_TAG('L', 'e', 'a', 'k'));
    d->Flags |= DO_POWER_PAGABLE;
    if (!g_config.leaveInitializing) d->Flags &= ~DO_DEVICE_INITIALIZING;
    g_log.push_back(std::string("add:") + e->name);
    return STATUS_SUCCESS;
}

NTSTATUS AddFunction(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return AddDevice(driver, pdo, Role::Function); }
NTSTATUS AddFilter(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return AddDevice(driver, pdo, Role::Filter); }

void SetDispatch(PDRIVER_OBJECT driver) {
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->DriverUnload = Unload;
}

}  // namespace

Behaviour& Config() { return g_config; }
std::vector<std::string>& Log() { return g_log; }

void Reset() {
    g_config = Behaviour{};
    g_log.clear();
    g_functionDriver = nullptr;
    g_busFdo = nullptr;
    g_children.clear();
    g_nextChild = 0;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    g_log.push_back("entry:fdo");
    if (!NT_SUCCESS(g_config.entryStatus)) return g_config.entryStatus;
    g_functionDriver = driver;
    SetDispatch(driver);
    driver->DriverExtension->AddDevice = AddFunction;
    return STATUS_SUCCESS;
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    g_log.push_back("entry:filter");
    SetDispatch(driver);
    driver->DriverExtension->AddDevice = AddFilter;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT AddChild() {
    PDEVICE_OBJECT c = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(g_functionDriver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &c))) {
        return nullptr;
    }
    Ext* e = X(c);
    std::memset(e, 0, sizeof(*e));
    e->role = Role::Child;
    e->self = c;
    e->reported = true;
    e->index = g_nextChild++;
    std::snprintf(e->name, sizeof(e->name), "child%d", e->index);
    c->Flags |= DO_POWER_PAGABLE;
    c->Flags &= ~DO_DEVICE_INITIALIZING;
    g_children.push_back(c);
    IoInvalidateDeviceRelations(X(g_busFdo)->pdo, BusRelations);
    return c;
}

void DropChild(PDEVICE_OBJECT child) {
    X(child)->reported = false;
    IoInvalidateDeviceRelations(X(g_busFdo)->pdo, BusRelations);
}

PDEVICE_OBJECT BusFdo() { return g_busFdo; }
int LivePdoCount() { return static_cast<int>(g_children.size()); }

sim::DriverService FunctionService(std::vector<std::u16string> ids) {
    sim::DriverService s;
    s.name = u"testfdo";
    s.entry = FunctionEntry;
    s.hardwareIds = std::move(ids);
    return s;
}

sim::DriverService FilterService(std::vector<std::u16string> ids) {
    sim::DriverService s;
    s.name = u"testfilter";
    s.entry = FilterEntry;
    s.upperFilterFor = std::move(ids);
    return s;
}

sim::SimBusDeviceConfig TestDevice(const char16_t* instance) {
    sim::SimBusDeviceConfig c;
    c.deviceId = u"SIMBUS\\TEST";
    c.instanceId = instance;
    c.hardwareIds = {u"SIMBUS\\TEST"};
    c.description = u"Test device";
    return c;
}

}  // namespace testdrv
