/*
 * Boots a simulated machine, installs the nembra function driver and the DSP upper filter for a
 * shipped device profile, plugs the device and lets tests watch what the images do. Two spies hook
 * driver objects in place: DriverUnload and the PnP dispatch slot are swapped for recording
 * routines, and the originals are kept in maps that one mutex guards together with the recorded
 * calls and query hops. QueryPluginInterface sends the plug-in IRP_MN_QUERY_INTERFACE to the top
 * of a device's stack from a system thread and blocks until it finishes. Boot must come before the
 * Install and Plug calls, since they use the machine it creates.
 */
#include "image_machine.h"

#include <algorithm>
#include <mutex>

#include "simdevices/audio_class.h"

namespace e2e {

// Built once on first use; the first device's instance id is its serial string, the second has
// none, so its id is derived from the port.
const std::vector<ShippedDevice>& ShippedDevices() {
    static const std::vector<ShippedDevice> kDevices = {
        {"quillon_q6_uac2_hs.json", u"USB\\VID_7A11&PID_0A26", u"QA6-000123", 0x7A11, 0x0A26},  // iSerialNumber string
        {"quillon_q2_uac1_fs.json", u"USB\\VID_7A11&PID_0A12", u"6&1A2B3C4D&0&1", 0x7A11, 0x0A12},  // no serial: port 1
    };
    return kDevices;
}

// ---------------------------------------------------------------------------
// DriverUnload spy

namespace {

std::mutex g_spyMutex;
std::map<PDRIVER_OBJECT, PDRIVER_UNLOAD> g_unloads;
std::vector<UnloadCall> g_unloadCalls;

// The hook is removed and the call recorded under the lock, with whether the driver still owns
// device objects; the image's own unload then runs with the mutex released, so driver code never
// runs while the spy holds it. A driver with no saved entry leaves a null original, and nothing is
// chained.
void SpyUnload(PDRIVER_OBJECT driver) {
    PDRIVER_UNLOAD original = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_spyMutex);
        original = g_unloads[driver];
        g_unloads.erase(driver);
        g_unloadCalls.push_back({simk::DriverModuleName(driver), simk::DriverHasDevices(driver)});
    }
    if (original != nullptr) original(driver);
}

std::map<PDRIVER_OBJECT, PDRIVER_DISPATCH> g_pnpDispatch;
std::vector<QueryHop> g_hops;

// Each query produces two hops, one on entry with the status as it arrived and one on exit with
// the returned status. Stack top, fdo, pdo therefore yields six hops: top, fdo, pdo entering, then
// pdo, fdo, top leaving. Other minor functions pass straight to the original.
NTSTATUS TracingPnp(PDEVICE_OBJECT device, PIRP irp) {
    PDRIVER_DISPATCH original = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_spyMutex);
        auto it = g_pnpDispatch.find(device->DriverObject);
        if (it != g_pnpDispatch.end()) original = it->second;
    }
    // ADD_FAILURE, not ASSERT: a dispatch routine must still complete the IRP and return a status.
    if (original == nullptr) {
        ADD_FAILURE() << "traced dispatch called after the trace stopped";
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction != IRP_MN_QUERY_INTERFACE) return original(device, irp);
    const auto& query = stack->Parameters.QueryInterface;
    {
        std::lock_guard<std::mutex> lock(g_spyMutex);
        g_hops.push_back({device, false, irp->IoStatus.Status, query.InterfaceType, query.Size, query.Version,
                          query.Interface});
    }
    // The IRP may be gone once the dispatch returns: only its result is kept.
    const NTSTATUS status = original(device, irp);
    // Recorded after the call returns, so an inner driver's leaving hop always precedes the outer
    // one's.
    std::lock_guard<std::mutex> lock(g_spyMutex);
    g_hops.push_back({device, true, status, nullptr, 0, 0, nullptr});
    return status;
}

}  // namespace

// Saves the image's unload routine so SpyUnload can chain to it once the machine unloads the
// driver.
void SpyOnUnload(PDRIVER_OBJECT driver) {
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(driver->DriverUnload, nullptr) << "the image has no DriverUnload";
    std::lock_guard<std::mutex> lock(g_spyMutex);
    g_unloads[driver] = driver->DriverUnload;
    driver->DriverUnload = SpyUnload;
}

std::vector<UnloadCall> UnloadCalls() {
    std::lock_guard<std::mutex> lock(g_spyMutex);
    return g_unloadCalls;
}

void ResetUnloadSpy() {
    std::lock_guard<std::mutex> lock(g_spyMutex);
    g_unloads.clear();
    g_unloadCalls.clear();
}

// A second call for the same driver returns early; otherwise TracingPnp would be saved as its own
// original and recurse.
void TraceQueryInterface(PDRIVER_OBJECT driver) {
    ASSERT_NE(driver, nullptr);
    std::lock_guard<std::mutex> lock(g_spyMutex);
    if (g_pnpDispatch.count(driver) != 0) return;
    g_pnpDispatch[driver] = driver->MajorFunction[IRP_MJ_PNP];
    driver->MajorFunction[IRP_MJ_PNP] = TracingPnp;
}

// Restores every hooked slot and drops the hops, so QueryHops must be read before this.
void StopQueryTrace() {
    std::lock_guard<std::mutex> lock(g_spyMutex);
    for (auto& [driver, original] : g_pnpDispatch) driver->MajorFunction[IRP_MJ_PNP] = original;
    g_pnpDispatch.clear();
    g_hops.clear();
}

std::vector<QueryHop> QueryHops() {
    std::lock_guard<std::mutex> lock(g_spyMutex);
    return g_hops;
}

// ---------------------------------------------------------------------------
// The plug-in query

NTSTATUS QueryPluginInterface(PDEVICE_OBJECT pdo, USHORT size, USHORT version, DspPluginInterfaceRecord* record,
                              KIRQL* senderIrql) {
    // The lambda holds the job by reference, which stays valid because the caller blocks on done
    // until the thread sets it.
    struct Job {
        PDEVICE_OBJECT pdo;
        USHORT size, version;
        DspPluginInterfaceRecord* record;
        NTSTATUS status = STATUS_PENDING;
        KIRQL irql = HIGH_LEVEL;
        KEVENT done;
    } job{pdo, size, version, record};
    KeInitializeEvent(&job.done, NotificationEvent, FALSE);

    simk::StartSystemThread(
        [&job] {
            job.irql = KeGetCurrentIrql();
            PDEVICE_OBJECT top = IoGetAttachedDeviceReference(job.pdo);
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            // No buffer; the I/O manager completes into iosb and signals event.
            PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
            if (irp == nullptr) {
                job.status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                // PnP IRPs are sent with STATUS_NOT_SUPPORTED so drivers that don't answer pass
                // the status on unchanged; every entering hop expects this value.
                irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
                PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
                next->MinorFunction = IRP_MN_QUERY_INTERFACE;
                next->Parameters.QueryInterface.InterfaceType = &GUID_DSP_PLUGIN_INTERFACE;
                next->Parameters.QueryInterface.Size = job.size;
                next->Parameters.QueryInterface.Version = job.version;
                next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(job.record);
                next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
                // Waits only on pending; otherwise iosb already holds the result.
                if (IoCallDriver(top, irp) == STATUS_PENDING) {
                    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                }
                job.status = iosb.Status;
            }
            ObDereferenceObject(top);
            KeSetEvent(&job.done, IO_NO_INCREMENT, FALSE);
        },
        "plugin query");
    // senderIrql is optional; it receives the IRQL the sending thread ran at.
    KeWaitForSingleObject(&job.done, Executive, KernelMode, FALSE, nullptr);
    if (senderIrql != nullptr) *senderIrql = job.irql;
    return job.status;
}

// Counts writes and accepts each one without storing it.
XSTATUS NullPluginHost::SetValue(const WCHAR*, const void*, ULONG) {
    ++writes;
    return XSTATUS_SUCCESS;
}

// Counts reads and always reports the value as not found.
XSTATUS NullPluginHost::GetValue(const WCHAR*, void*, ULONG, ULONG*) {
    ++reads;
    return static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// The machine

void ImageMachineTest::TearDown() {
    // Hooked dispatch slots go back to the images' routines before the machine shuts down; only
    // the first leak is printed.
    StopQueryTrace();
    if (machine_ != nullptr) {
        const std::vector<std::string> leaks = PowerOff();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? std::string() : leaks.front());
    }
    ResetUnloadSpy();
}

// Powering off any earlier machine lets a test call Boot once per device in a loop; clearing the
// error log keeps earlier texts out of TakeLogTexts.
void ImageMachineTest::Boot() {
    if (machine_ != nullptr) {
        const std::vector<std::string> leaks = PowerOff();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? std::string() : leaks.front());
    }
    ResetUnloadSpy();
    machine_ = std::make_unique<sim::Machine>();
    usb_ = std::make_unique<simdev::UsbBus>(*machine_);
    simk::ClearErrorLog();
}

void ImageMachineTest::InstallNembra(const ShippedDevice& device) {
    sim::DriverService service;
    service.name = kNembraService;
    service.imagePath = NEMBRA_IMAGE;
    service.hardwareIds = {device.hardwareId};
    machine_->InstallDriver(service);
    // Interface GUIDs go under the device's Device Parameters key, built from hardware id and
    // instance id.
    const std::u16string deviceKey =
        simreg::kEnum + u"\\" + device.hardwareId + u"\\" + device.instanceId + u"\\Device Parameters";
    simreg::SetValue(deviceKey, u"InterfaceGUID", simreg::Sz(kAudioInterfaceGuid));
    simreg::SetValue(deviceKey, u"OptionalInterfaceGUID", simreg::Sz(kOptionalInterfaceGuid));
}

void ImageMachineTest::InstallDspFilter(const ShippedDevice& device) {
    sim::DriverService service;
    service.name = kDspService;
    service.imagePath = NEMBRA_DSP_IMAGE;
    service.upperFilterFor = {device.hardwareId};
    machine_->InstallDriver(service);
}

usbsim::Port& ImageMachineTest::Plug(const ShippedDevice& device) {
    // On a load failure the expectation fails, but an empty Profile is still plugged so the test
    // goes on.
    simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + device.file);
    EXPECT_TRUE(loaded) << loaded.error;
    model_ = std::make_shared<simdev::DeviceModel>(loaded ? *loaded.profile : simdev::Profile{});
    simdev::AudioClassResponder::Attach(*model_);
    return usb_->Plug(model_);
}

// Tears down in order: bus, then device model, then machine shutdown, whose leak list is returned.
std::vector<std::string> ImageMachineTest::PowerOff() {
    usb_.reset();
    model_.reset();
    std::vector<std::string> leaks = machine_->Shutdown();
    machine_.reset();
    return leaks;
}

// Maps each interface class GUID registered on this PDO to whether it is enabled.
std::map<std::u16string, bool> ImageMachineTest::InterfacesOf(PDEVICE_OBJECT pdo) const {
    std::map<std::u16string, bool> out;
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        if (r.pdo == pdo) out[simpnp::GuidText(r.classGuid)] = r.enabled;
    }
    return out;
}

// Clearing what it returns means each call sees only entries logged since the last one.
std::vector<std::u16string> ImageMachineTest::TakeLogTexts() {
    std::vector<std::u16string> texts;
    for (const simk::ErrorLogRecord& r : simk::ErrorLog()) texts.push_back(r.text);
    simk::ClearErrorLog();
    return texts;
}

std::vector<std::string> ImageMachineTest::TakeTranscript() {
    std::vector<std::string> out;
    for (const sim::IrpRecord& r : machine_->Transcript()) out.push_back(r.Text());
    machine_->ClearTranscript();
    return out;
}

// True once the machine's driver events contain "unload <service>".
bool ImageMachineTest::Unloaded(const std::u16string& service) const {
    const std::vector<std::string> events = machine_->DriverEvents();
    return std::find(events.begin(), events.end(), "unload " + simreg::ToUtf8(service)) != events.end();
}

}  // namespace e2e
