// Hand-built device stacks for the device-base tests: a fake bus PDO below
// (its own driver, answers set per PnP minor code) and a bus function device
// on top built from the framework, with hooks that count and can fail or
// block.
#pragma once

#include <bus_fdo.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace fwtest {

// The fake lower PDO.
struct LowerPdo {
    enum class Mode { Normal, Fail, Pend };
    struct Answer {
        Mode mode = Mode::Normal;
        NTSTATUS failStatus = STATUS_UNSUCCESSFUL;
    };

    PDEVICE_OBJECT device = nullptr;
    std::map<UCHAR, Answer> pnp;          // by PnP minor
    // Answers QUERY_INTERFACE itself: success, with this value as the
    // interface's Context.
    void* interfaceContext = nullptr;
    NTSTATUS powerStatus = STATUS_SUCCESS;
    ULONG_PTR devicePowerInformation = 0;  // Information of device power IRPs it completes
    std::vector<std::string> received;     // "PNP 0x00", "POWER SET S4", "POWER SET D4", "SYSCTL"
};

// A framework test driver: the DriverObjectBase the framework reaches
// through its global pointer.
class TestDriver : public DriverObjectBase {};

// The bus function device under test.
class TestBus : public BusFdoDevice {
public:
    TestBus() {
        KeInitializeMutex(&m_mutex, 0);
        m_lowerDevice = &m_lower;
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
    }
    ~TestBus() override { ++destroyed; }

    void Lock() override { KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr); }
    void Unlock() override { KeReleaseMutex(&m_mutex, FALSE); }

    NTSTATUS OnStartDevice(PIRP) override {
        Note("start");
        lowerSawStartBeforeHook = !lowerLog->empty() && lowerLog->back() == "PNP 0x00";
        return startStatus;
    }
    NTSTATUS OnQueryStopDevice() override { Note("query-stop"); return queryStopStatus; }
    void OnCancelStopDevice() override { Note("cancel-stop"); }
    void OnStopDevice() override { Note("stop"); }
    NTSTATUS OnQueryRemoveDevice() override { Note("query-remove"); return queryRemoveStatus; }
    void OnCancelRemoveDevice() override { Note("cancel-remove"); }
    void OnRemoveDevice() override { Note("remove"); }
    void OnSurpriseRemoval() override { Note("surprise"); }
    void OnQueryCapabilities(DEVICE_CAPABILITIES* c) override {
        Note("caps");
        c->D2Latency = 11;
    }
    void OnQueryCapabilitiesComplete(DEVICE_CAPABILITIES*) override { Note("caps-complete"); }
    NTSTATUS OnQueryInterface(const GUID&, u16, u16, PINTERFACE iface, void*) override {
        Note("interface");
        if (NT_SUCCESS(interfaceStatus) && iface != nullptr) iface->Context = this;
        return interfaceStatus;
    }
    NTSTATUS OnQuerySystemPower(SYSTEM_POWER_STATE) override { return queryPowerStatus; }
    NTSTATUS OnQueryDevicePower(DEVICE_POWER_STATE) override { return queryPowerStatus; }
    void OnDevicePowerDown(DEVICE_POWER_STATE state) override {
        Note("power-down " + std::to_string(state));
        powerDownIrql = KeGetCurrentIrql();
    }
    NTSTATUS OnDevicePowerUp(DEVICE_POWER_STATE state, PIRP) override {
        Note("power-up " + std::to_string(state));
        powerUpIrql = KeGetCurrentIrql();
        lowerSawPowerUpBeforeHook = !lowerLog->empty() && lowerLog->back() == "POWER SET D" + std::to_string(state);
        return powerUpStatus;
    }
    NTSTATUS OnCreate(PIRP irp) override { return Hooked("create", irp); }
    NTSTATUS OnDeviceControl(PIRP irp) override { return Hooked("ioctl", irp); }

    NTSTATUS Hooked(const char* what, PIRP irp) {
        Note(what);
        if (block != nullptr) {
            KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(block, Executive, KernelMode, FALSE, nullptr);
        }
        irp->IoStatus.Information = 0;
        return CompleteWithStatus(irp, STATUS_SUCCESS);
    }

    void Note(const std::string& what) {
        std::lock_guard<std::mutex> guard(notesMutex);
        notes.push_back(what);
    }
    int Count(const std::string& what) {
        std::lock_guard<std::mutex> guard(notesMutex);
        int n = 0;
        for (const auto& s : notes) n += s == what;
        return n;
    }

    static inline int destroyed = 0;

    KMUTEX m_mutex;
    LowerDevice m_lower;
    std::vector<std::string>* lowerLog = nullptr;
    std::mutex notesMutex;
    std::vector<std::string> notes;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS queryStopStatus = STATUS_SUCCESS;
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    NTSTATUS interfaceStatus = STATUS_NOT_SUPPORTED;
    NTSTATUS queryPowerStatus = STATUS_SUCCESS;
    NTSTATUS powerUpStatus = STATUS_SUCCESS;
    bool lowerSawStartBeforeHook = false;
    bool lowerSawPowerUpBeforeHook = false;
    KIRQL powerDownIrql = 0xFF;
    KIRQL powerUpIrql = 0xFF;
    PKEVENT block = nullptr;  // device control and create wait on it when set
    KEVENT entered;
};

// A child PDO of the test bus.
class TestChild : public PdoDeviceBase {
public:
    explicit TestChild(BusFdoDevice* parent) : PdoDeviceBase(parent) {
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
    }
    ~TestChild() override { ++destroyed; }
    NTSTATUS OnStartDevice(PIRP) override {
        ++starts;
        return startStatus;
    }
    void OnCancelRemoveDevice() override { ++cancelRemoves; }
    void OnBeforeDelete() override { ++beforeDelete; }
    NTSTATUS OnQueryDevicePower(DEVICE_POWER_STATE) override { return queryDevicePowerStatus; }
    // Device control waits on `block` when it is set.
    NTSTATUS OnDeviceControl(PIRP irp) override {
        if (block != nullptr) {
            KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(block, Executive, KernelMode, FALSE, nullptr);
        }
        irp->IoStatus.Information = 0;
        return CompleteWithStatus(irp, STATUS_SUCCESS);
    }

    static inline int destroyed = 0;
    int starts = 0;
    int cancelRemoves = 0;
    int beforeDelete = 0;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS queryDevicePowerStatus = STATUS_SUCCESS;
    PKEVENT block = nullptr;
    KEVENT entered;
};

class DeviceStackTest : public KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new fake PDO and a TestBus attached above it, in PnP state 1.
    TestBus* AddBus(bool powerPagable = true);
    // A child of `bus`, given presence 1 and added with AddChild.
    TestChild* AddChildTo(TestBus* bus, const std::u16string& id, bool holdBack = false, bool* reported = nullptr);
    // Starts the bus through a START IRP.
    void Start(TestBus* bus);

    PDEVICE_OBJECT Top(TestBus* bus) { return bus->DeviceObject(); }
    LowerPdo& LowerOf(TestBus* bus);

    Result Pnp(PDEVICE_OBJECT top, UCHAR minor) { return Call(top, NewPnpIrp(top, minor)); }
    Result Relations(PDEVICE_OBJECT top, DEVICE_RELATION_TYPE type, PDEVICE_RELATIONS existing = nullptr);
    Result SystemPower(PDEVICE_OBJECT top, UCHAR minor, SYSTEM_POWER_STATE state);
    Result DevicePower(PDEVICE_OBJECT top, UCHAR minor, DEVICE_POWER_STATE state);

    // Frees a DEVICE_RELATIONS answer as the PnP manager does.
    static std::vector<PDEVICE_OBJECT> TakeRelations(ULONG_PTR information);

    TestDriver* fwDriver_ = nullptr;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    std::vector<LowerPdo*> lowers_;
    std::vector<int> invalidations_;
    std::mutex invalidationMutex_;
    std::size_t baselineKnKn_ = 0;
};

}  // namespace fwtest
