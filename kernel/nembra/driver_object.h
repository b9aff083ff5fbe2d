// The one driver class object of nembra. It owns what all USB audio devices
// of the driver share: the driver-wide mutex and spin lock, the list of USB
// audio devices, the list of ASIO instances and their driver-wide settings,
// the diagnostic level and the performance-counter frequency.
#pragma once

#include <object_base.h>

class ZivIduroDriver : public DriverObjectBase {
public:
    ZivIduroDriver();
    ~ZivIduroDriver() override;

    NTSTATUS Init(PUNICODE_STRING registryPath) override;
    // Creates one ZivIduroDevice per USB device that Plug and Play hands to
    // the driver. PASSIVE_LEVEL.
    NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) override;
    // Hands `level` to the callback object of every bound kernel-streaming
    // driver of every started device (each device's child list mutex held
    // while its children are walked). The caller holds the driver mutex,
    // under which devices join and leave the list.
    void PropagateDiagnosticLevel(u32 level);

    // The ASIO instance count (AsioInstanceCount) and the streaming buffer
    // depth in ms (BufferDepthMillisecs) when no ASIO instance is bound.
    u32 m_asioInstanceCount;
    u32 m_bufferDepthMs;
    // Serialises every PnP hook of every USB audio device, device I/O
    // control, create, cleanup and close, the power hooks and the calls of
    // the kernel-streaming driver. Recursive for its owner.
    KMUTEX m_mutex;
    // Guards client lists, stream and channel bindings, peak meters and the
    // plug-in's property calls; the pump runs under it at DISPATCH_LEVEL.
    KSPIN_LOCK m_spinLock;
    IntrusiveList m_deviceList;  // every started USB audio device
    IntrusiveList m_asioInstanceList;
    u32 m_diagnosticLevel;
    LONG m_timingUsers;
    u64 m_counterFrequency;
};

// The trace settings of the driver, read at driver entry. They configure
// the trace output, which the release build compiles to nothing.
struct DriverTraceSettings {
    u32 mask;       // TraceMask
    u32 logSizeKb;  // TraceLogSizeKB
};

// Reads TraceMask and TraceLogSizeKB from the driver's keys, each from
// PersistentState first and from Parameters when that read fails; a value
// found in neither is 0. PASSIVE_LEVEL.
void ReadDriverTraceSettings(PDRIVER_OBJECT driverObject, DriverTraceSettings* settings);

// nembra's driver entry (the image's DriverEntry): resets the persistent
// state when the installed state tag changed, reads the trace settings, then
// creates, initialises and starts the driver object. PASSIVE_LEVEL.
NTSTATUS NembraDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// The framework's driver object, as nembra's own class.
inline ZivIduroDriver* TheDriver() { return static_cast<ZivIduroDriver*>(FrameworkDriverObject()); }
