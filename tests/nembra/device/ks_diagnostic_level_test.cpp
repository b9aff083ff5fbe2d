// The driver hands its kernel-streaming diagnostic level to the callback
// object of every bound kernel-streaming driver of every started device:
// when a host interface binds (under the driver mutex, through the device's
// kernel-streaming children) and when the level is set again; a host
// interface without a bound driver is passed over.
#include <driver_object.h>
#include <ks_host_service.h>

#include "device_harness.h"
#include "fake_ks_callback.h"

namespace devtest {
namespace {

using contract_fakes::FakeKsCallback;

// The device side of a host interface, as far as binding needs it.
class BindingDevice final : public KsHostDevice {
public:
    explicit BindingDevice(ZivIduroDevice* device) : device_(device) {}
    void LockDriver() override { device_->Lock(); }
    void UnlockDriver() override { device_->Unlock(); }
    PKSPIN_LOCK DriverSpinLock() override { return device_->DriverSpinLock(); }
    SoundDeviceList& KsSoundDevices() override { return device_->m_streaming.soundDevices; }
    bool KsDsdMode() override { return false; }
    u32 KsSampleRate() override { return 0; }
    XSTATUS CheckSampleRateChange(u32) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS SetSampleRateFromKs(u32) override { return XSTATUS_NOT_SUPPORTED; }
    void AddKsUser() override {}
    void RemoveKsUser() override {}
    XSTATUS WaitUntilRunning() override { return XSTATUS_TIMEOUT; }
    XSTATUS GetCorrectedChannelVolume(bool, LONG, LONG*) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS SetCorrectedChannelVolume(bool, LONG, LONG) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS GetChannelMute(bool, LONG, bool*) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS SetChannelMute(bool, LONG, UCHAR) override { return XSTATUS_NOT_SUPPORTED; }
    void QueueKsFilterCreation() override {}
    void PropagateDiagnosticLevel() override { TheDriver()->PropagateDiagnosticLevel(TheDriver()->m_diagnosticLevel); }
    u32 KsStartSkipInterval() override { return 0; }
    u32 KsNoBufferSkipInterval() override { return 30; }

private:
    ZivIduroDevice* device_;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion processing at this routine, so a
// completed IRP stays with Bind, which frees it itself with IoFreeIrp.
IO_COMPLETION_ROUTINE KeepRequest;
NTSTATUS KeepRequest(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Sends a PnP query for the kernel-streaming host interface, with the callback in the record,
// straight to the host service's AnswerQueryInterface rather than down a device stack, and returns
// the service's answer.
NTSTATUS Bind(KsHostService& host, KsCallbackInterface* callback) {
    KsHostInterfaceRecord record{};
    record.Header.Size = KS_HOST_INTERFACE_RECORD_SIZE;
    record.Header.Version = KS_HOST_INTERFACE_VERSION;
    record.CallbackInterface = callback;
    // One stack location is enough, because only the host service reads it.
    PIRP irp = IoAllocateIrp(1, FALSE);
    // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a handler that does not take the query leaves
    // that status in place.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = IRP_MN_QUERY_INTERFACE;
    s->Parameters.QueryInterface.InterfaceType = &GUID_KS_HOST_INTERFACE;
    s->Parameters.QueryInterface.Size = KS_HOST_INTERFACE_RECORD_SIZE;
    s->Parameters.QueryInterface.Version = KS_HOST_INTERFACE_VERSION;
    s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&record);
    // The routine is set for success, error and cancel, so every kind of completion leaves the IRP
    // here.
    IoSetCompletionRoutine(irp, KeepRequest, nullptr, TRUE, TRUE, TRUE);
    // This makes the filled location current, as a dispatch would, before the service reads its
    // parameters.
    IoSetNextIrpStackLocation(irp);
    const NTSTATUS status = host.AnswerQueryInterface(irp);
    IoFreeIrp(irp);
    return status;
}

// Keeps only the values of SetDiagnosticLevel calls, in call order, so a test compares each
// callback's whole history of levels.
std::vector<ULONG> Levels(const FakeKsCallback& ks) {
    std::vector<ULONG> levels;
    for (const auto& call : ks.Calls()) {
        if (call.op == FakeKsCallback::Op::SetDiagnosticLevel) levels.push_back(call.value);
    }
    return levels;
}

class KsDiagnosticLevelTest : public DeviceMachineTest {};

TEST_F(KsDiagnosticLevelTest, EveryBoundKernelStreamingDriverHearsTheLevel) {
    usbsim::Port& port = Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    BindingDevice link(device);
    // All three services share one link. The third never binds, so propagation must pass it over
    // without a call.
    KsHostService first(&link);
    KsHostService second(&link);
    KsHostService unbound(&link);
    device->Lock();
    // The services join the device's host list under the device lock, the same lock the level is
    // propagated under.
    for (KsHostService* h : {&first, &second, &unbound}) device->m_streaming.ksHosts.Append(h);
    device->Unlock();

    FakeKsCallback a;
    FakeKsCallback b;
    ASSERT_EQ(Bind(first, &a), STATUS_SUCCESS);
    // Binding makes the link call PropagateDiagnosticLevel, which hands the driver's stored level
    // to the new callback; here that level is 7.
    EXPECT_EQ(Levels(a), (std::vector<ULONG>{7}));
    ASSERT_EQ(Bind(second, &b), STATUS_SUCCESS);
    // The second bind propagates to every bound driver, so the first hears 7 a second time.
    EXPECT_EQ(Levels(a), (std::vector<ULONG>{7, 7}));
    EXPECT_EQ(Levels(b), (std::vector<ULONG>{7}));

    // A new level reaches both; a released driver hears nothing more.
    device->Lock();
    // The new level, 3, is propagated under the device lock and reaches both bound callbacks, a
    // and b.
    TheDriver()->PropagateDiagnosticLevel(3);
    device->Unlock();
    EXPECT_EQ(Levels(a), (std::vector<ULONG>{7, 7, 3}));
    EXPECT_EQ(Levels(b), (std::vector<ULONG>{7, 3}));
    // After Release, the second service has no bound driver, so level 5 reaches only a.
    second.Release();
    device->Lock();
    TheDriver()->PropagateDiagnosticLevel(5);
    // The hosts are removed from the list, still under the lock, before the local services go out
    // of scope.
    for (KsHostService* h : {&first, &second, &unbound}) device->m_streaming.ksHosts.Remove(h);
    device->Unlock();
    EXPECT_EQ(Levels(a), (std::vector<ULONG>{7, 7, 3, 5}));
    EXPECT_EQ(Levels(b), (std::vector<ULONG>{7, 3}));
    EXPECT_TRUE(a.Violations().empty());
    Unplug(port);
}

}  // namespace
}  // namespace devtest
