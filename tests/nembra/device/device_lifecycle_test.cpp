// The USB audio device object in the simulated machine: add device, start,
// stop (rebalance), surprise removal and removal for both shipped profiles;
// identity; device interfaces; the persisted friendly name, sample rate and
// clock source; the bus interface reference; the restart request; and the
// event log of each start failure.
#include <algorithm>
#include "device_harness.h"

#include <driver_object.h>

#include "simdevices/audio_class.h"

namespace devtest {
namespace {

constexpr u8 kInterruptEndpoint = 0x83;  // the status endpoint of both products

const std::u16string kDfuGuid = u"{5a0b1c2e-3e4f-4a5b-8c6d-7e8f90a1b2c3}";  // first field + 1
const std::u16string kOptionalGuid = u"{11112222-3333-4444-5555-666677778888}";

// Folds only the ASCII capitals A to Z, which is all a GUID's text can hold. kAudioGuid and
// kOptionalGuid go through it before they are compared with simpnp::GuidText, which these tests
// treat as giving lower case. For example, u"{5A0B...}" becomes u"{5a0b...}".
std::u16string Lower(std::u16string s) {
    for (auto& c : s) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return s;
}

// Splits a REG_MULTI_SZ style buffer into its strings. Each string ends with its own terminator,
// and an empty string ends the list, so u"A\0B\0\0" gives {u"A", u"B"}. An empty PoolWideString
// gives an empty vector without reading the buffer.
std::vector<std::u16string> MultiSz(const PoolWideString& s) {
    std::vector<std::u16string> out;
    if (s.IsEmpty()) return out;
    // Steps past each string and its terminator, so the buffer must end with a double terminator.
    // Otherwise the walk would run on past the last string.
    for (const WCHAR* p = s.buffer; *p != 0; p += std::char_traits<char16_t>::length(p) + 1) out.emplace_back(p);
    return out;
}

// TheDriver can be null once the driver object is gone, for example after the last device was
// removed. The check is then false rather than a dereference.
bool OnDeviceList(ZivIduroDevice* device) {
    ZivIduroDriver* driver = TheDriver();
    return driver != nullptr && driver->m_deviceList.Contains(device);
}

// Lifecycle tests share the harness's machine. This fixture adds one helper for the case where
// AddDevice itself fails.
class DeviceLifecycleTest : public DeviceMachineTest {
protected:
    // The add failed: the node failed without a device object and the
    // driver logged exactly one error, with `text`; that record.
    void ExpectAddFailed(usbsim::Port& port, const char16_t* text, simk::ErrorLogRecord& record) {
        // A failed add leaves the PnP node Failed, with no ZivIduroDevice above the PDO.
        EXPECT_EQ(NodeOf(port)->state, sim::NodeState::Failed);
        EXPECT_EQ(DeviceOf(port), nullptr);
        std::vector<simk::ErrorLogRecord> log = TakeLog();
        // ASSERT returns from this void helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the row. `record` is filled only when exactly one entry was logged.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, text);
        record = log[0];
    }
};

TEST_F(DeviceLifecycleTest, ShippedProfilesStartRestartAndRemoveCleanly) {
    // One row per shipped product, with the identity and speed facts its start must produce.
    // bcdAdc is the audio class release the audio function reports: 0x0200 for class 2.0, 0x0100
    // for 1.0.
    struct Row {
        const char* file;
        const char16_t* instance;
        std::vector<std::u16string> hardwareIds;
        const char16_t* friendlyName;
        bool highSpeed;
        u16 bcdAdc;
    } rows[] = {
        {"quillon_q6_uac2_hs.json", kQ6Instance.c_str(), {u"VID_7A11&PID_0A26&REV_0100", u"VID_7A11&PID_0A26"},
         u"Quillon Q6 Audio", true, 0x0200},
        {"quillon_q2_uac1_fs.json", kQ2Instance.c_str(), {u"VID_7A11&PID_0A12&REV_0100", u"VID_7A11&PID_0A12"},
         u"Quillon Q2 Mini", false, 0x0100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // Each row gets a fresh machine, so registry values, logs and the recorded stops of the
        // previous row cannot leak into it.
        Restart();
        const simdev::Profile profile = LoadShippedProfile(row.file);
        usbsim::Port& port = Plug(profile);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        ZivIduroDevice* device = DeviceOf(port);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->m_pnpState, kPnpStarted);
        EXPECT_EQ(device->m_runMode, kRunModeAudio);
        EXPECT_TRUE(device->m_audioFunction.Created());
        EXPECT_EQ(device->m_audioFunction.BcdAdc(), row.bcdAdc);
        // m_highSpeed is compared as nonzero rather than against true, so any nonzero value counts
        // as high speed.
        EXPECT_EQ(device->m_highSpeed != 0, row.highSpeed);
        EXPECT_EQ(MultiSz(device->m_hardwareIds), row.hardwareIds);
        EXPECT_EQ(std::u16string(device->m_friendlyName.buffer), row.friendlyName);
        EXPECT_EQ(std::u16string(device->m_instanceId.buffer), row.instance);
        EXPECT_EQ(device->VendorId(), 0x7A11);
        EXPECT_TRUE(device->m_capabilities.SurpriseRemovalOK);
        EXPECT_TRUE(NodeOf(port)->capabilities.SurpriseRemovalOK);
        EXPECT_TRUE(OnDeviceList(device));
        EXPECT_TRUE(port.Configured());
        // The start holds exactly one bus interface reference. The rebalance and removal checks
        // below show that it is released and taken again, never stacked.
        EXPECT_EQ(port.BusInterfaceReferences(), 1);
        EXPECT_TRUE(device->m_notifyPipe.running);
        // Every request of the interrupt pipe's pool is pending on the status endpoint once the
        // start has finished.
        EXPECT_EQ(port.PendingTransfers(kInterruptEndpoint), kInterruptPipeRequestCount);
        // The friendly name is written for the system.
        EXPECT_EQ(DeviceValue(profile, row.instance, u"", u"FriendlyDeviceNameString"), simreg::Sz(row.friendlyName));
        // Nothing went wrong.
        EXPECT_TRUE(TakeLogTexts().empty());

        // Identity interface: registered, never enabled; its link is the
        // identity string. No InterfaceGUID: nothing else.
        auto interfaces = InterfacesOf(port);
        // The shipped profiles set no InterfaceGUID, so the identity interface is the only one
        // registered.
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].classGuid, GUID_DEVICE_IDENTITY_INTERFACE);
        EXPECT_FALSE(interfaces[0].enabled);
        EXPECT_EQ(std::u16string(device->m_identityString.buffer), interfaces[0].symbolicLink);

        // Stop and start again: one bus interface reference, one entry on
        // the device list, one interrupt pipe.
        machine_->Settle(simk::kTicksPerSecond);
        // Rebalance stops and starts the same device object. A second reference or list entry
        // would show that the stop did not undo the start.
        ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_EQ(DeviceOf(port), device);
        EXPECT_EQ(port.BusInterfaceReferences(), 1);
        EXPECT_TRUE(OnDeviceList(device));
        EXPECT_EQ(port.PendingTransfers(kInterruptEndpoint), kInterruptPipeRequestCount);
        EXPECT_TRUE(TakeLogTexts().empty());

        // Removal gives everything back; the machine checks the pool at
        // teardown.
        ASSERT_EQ(machine_->Disable(port.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(port.BusInterfaceReferences(), 0);
        EXPECT_EQ(port.PendingTransfers(), 0u);
        // Disabling the only nembra device unloads the driver. This also shows that the device
        // released what it held from the driver object.
        EXPECT_FALSE(machine_->DriverLoaded(u"nembra"));
    }
}

TEST_F(DeviceLifecycleTest, SurpriseRemovalSendsNoUnconfigure) {
    const simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    usbsim::Port& port = Plug(profile);
    ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
    // The log is cleared after the start's own select-configuration, so any select-configuration
    // found below came from the removal path.
    port.ClearUrbLog();
    Unplug(port);
    for (const auto& urb : port.UrbLog()) {
        if (urb.function == URB_FUNCTION_SELECT_CONFIGURATION) ADD_FAILURE() << "select-configuration after removal";
    }
    EXPECT_EQ(port.BusInterfaceReferences(), 0);
    // The bus deleted the PDO, which it only does after the function driver has released it.
    EXPECT_TRUE(port.PdoDeleted());
    EXPECT_FALSE(machine_->DriverLoaded(u"nembra"));
}

// A kernel-streaming connect queued just before the removal, whose work
// item is slow: it runs to its end on a whole device (its lower device and
// interface links still there) while the removal waits for it.
struct SlowConnect {
    // The device the work item inspects. It stays valid while the item runs only if removal waits
    // for it, which is what the test checks.
    ZivIduroDevice* device = nullptr;
    bool sawRemoval = false;
    bool lowerDevicePresent = false;
    bool linksPresent = false;

    // The work-item routine. It polls in 10 ms steps of the machine's clock: up to 500 steps (5 s)
    // for the PnP state to reach removed, then up to 100 steps (1 s) for m_lowerDevice to be
    // cleared. The flags record what it saw when it ended.
    static void Run(PDEVICE_OBJECT, void* context, void*) {
        auto* self = static_cast<SlowConnect*>(context);
        ZivIduroDevice* device = self->device;
        // Held until the removal reached the device, then for a second of
        // the machine's clock, ample for a destructor that does not wait.
        LARGE_INTEGER step = RelativeMs(10);
        // The state is read without the device lock because the removal thread writes it. Polling
        // stops as soon as kPnpRemoved is seen.
        for (int i = 0; i < 500 && device->m_pnpState != kPnpRemoved; ++i)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        self->sawRemoval = device->m_pnpState == kPnpRemoved;
        // If teardown does not wait for the work item, m_lowerDevice becomes null within this
        // second and lowerDevicePresent ends up false.
        for (int i = 0; i < 100 && device->m_lowerDevice != nullptr; ++i)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        self->lowerDevicePresent = device->m_lowerDevice != nullptr;
        self->linksPresent = device->m_identityLink.Registered();
    }
};

TEST_F(DeviceLifecycleTest, AConnectQueuedBeforeRemovalEndsBeforeTheDeviceIsTornDown) {
    usbsim::Port& port = Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->m_identityLink.Registered());
    SlowConnect slow;
    slow.device = device;
    // The item is queued through the device's own m_ksConnect, on the streaming work device, so
    // removal has the chance to wait for it. Queue returns false if it refused the item.
    ASSERT_TRUE(device->m_ksConnect.Queue(device->StreamingWorkDevice(), &SlowConnect::Run, &slow, nullptr,
                                          DelayedWorkQueue));
    // Unplug returns only after removal has finished, so the flags already hold the work item's
    // final observations.
    Unplug(port);
    EXPECT_TRUE(slow.sawRemoval) << "the work item was held until the removal";
    EXPECT_TRUE(slow.lowerDevicePresent) << "the destructor cleared the lower device before the work item ended";
    EXPECT_TRUE(slow.linksPresent);
    EXPECT_TRUE(port.PdoDeleted());
}

// A stop takes the interrupt transfers back with ABORT_PIPE before the
// device is unconfigured, while the pipe handle is still valid; done in that
// order it needs no cancel fallback and takes a few frames, not seconds.
TEST_F(DeviceLifecycleTest, StopAbortsTheInterruptPipeBeforeUnconfiguring) {
    // Both products go through the same abort-before-unconfigure check, each on a fresh machine.
    for (const char* file : {"quillon_q6_uac2_hs.json", "quillon_q2_uac1_fs.json"}) {
        SCOPED_TRACE(file);
        Restart();
        const simdev::Profile profile = LoadShippedProfile(file);
        // The interrupt pipe alone: the Q6's MIDI pipes have their own aborts.
        SetDeviceDword(profile, kQ6Instance, u"", u"IgnoreMidi", 1);
        usbsim::Port& port = Plug(profile);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        ASSERT_EQ(port.PendingTransfers(kInterruptEndpoint), kInterruptPipeRequestCount);
        // Clears the start's URBs, so the scan below sees only the rebalance's stop and restart.
        port.ClearUrbLog();
        ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);

        // Scanning stops at the first select-configuration, which in a stop is the unconfigure.
        // Aborts and cancellations after it belong to the restart.
        std::vector<std::string> order;  // up to the unconfigure
        std::size_t cancelled = 0;
        for (const usbsim::UrbRecord& urb : port.UrbLog()) {
            if (urb.function == URB_FUNCTION_ABORT_PIPE) order.push_back("abort");
            // Each interrupt transfer handed back by the abort completes with STATUS_CANCELLED.
            // All kInterruptPipeRequestCount of them must do so before the unconfigure.
            if (urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && urb.status == STATUS_CANCELLED) {
                ++cancelled;
            }
            if (urb.function == URB_FUNCTION_SELECT_CONFIGURATION) {
                order.push_back("unconfigure");
                break;
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"abort", "unconfigure"}));
        EXPECT_EQ(cancelled, kInterruptPipeRequestCount) << "every transfer was back before the unconfigure";
        // Exactly one stop, the rebalance's, is expected among the recorded stop durations on this
        // machine.
        ASSERT_EQ(StopDurations().size(), 1u);
        // Under 100 ms of machine time. A stop that waited for cancel timeouts would take far
        // longer.
        EXPECT_LT(StopDurations()[0], 100 * simk::kTicksPerMs);
        // After the restart the pool is back on the endpoint at full strength.
        EXPECT_EQ(port.PendingTransfers(kInterruptEndpoint), kInterruptPipeRequestCount) << "started again";
    }
}

TEST_F(DeviceLifecycleTest, DeviceInterfacesFollowTheSettingsAndTheRunMode) {
    const simdev::Profile profile = Q6WithAudioInterface();
    // With OptionalInterfaceGUID also set, the device registers four interface classes: identity,
    // audio, optional and DFU.
    SetDeviceString(profile, kQ6Instance, u"OptionalInterfaceGUID", kOptionalGuid);
    usbsim::Port& port = Plug(profile);
    ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);

    std::map<std::u16string, bool> enabled;
    // Keyed by the GUID's text, so a class registered twice would show up as one entry, not as a
    // fifth.
    for (const auto& r : InterfacesOf(port)) enabled[simpnp::GuidText(r.classGuid)] = r.enabled;
    // Four entries exactly: identity, the audio and optional classes from the registry, and the
    // DFU class.
    ASSERT_EQ(enabled.size(), 4u);
    EXPECT_FALSE(enabled.at(simpnp::GuidText(GUID_DEVICE_IDENTITY_INTERFACE)));
    EXPECT_TRUE(enabled.at(Lower(kAudioGuid)));
    EXPECT_TRUE(enabled.at(Lower(kOptionalGuid)));
    EXPECT_FALSE(enabled.at(kDfuGuid));  // DFU only in DFU mode

    // Stop disables what start enabled; the links stay registered.
    machine_->Settle(10 * simk::kTicksPerMs);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    // StopDevice is called under the device lock, as the PnP path does. It leaves the device
    // object in place, so the checks below run on a stopped but still attached device.
    device->Lock();
    device->StopDevice();
    device->Unlock();
    // Each registered interface, the identity one included, must be disabled after the stop.
    for (const auto& r : InterfacesOf(port)) EXPECT_FALSE(r.enabled) << simreg::ToUtf8(simpnp::GuidText(r.classGuid));
    EXPECT_FALSE(OnDeviceList(device));
    EXPECT_FALSE(port.Configured());
    EXPECT_EQ(port.BusInterfaceReferences(), 0);
}

// The start of a device whose configuration is only DFU, or audio and DFU,
// decides the run mode from the DFU interface.
struct RunModeRow {
    const char* name;
    std::vector<Bytes> body;
    u32 dfuProtocolSetting;
    bool starts;
    u32 runMode;
    const char16_t* logText;  // the one entry a failed start writes
    u8 detachNeedsReset;
};

// Keeps the Q6's device descriptor, strings and identity but serves the given block as its only
// configuration. It drops the model's restart behaviour, so the device does not reconnect.
simdev::Profile ProfileWith(const Bytes& configuration) {
    simdev::Profile p = LoadShippedProfile("quillon_q6_uac2_hs.json");
    p.configurations = {configuration};
    p.behaviour.restart.reset();
    return p;
}

TEST_F(DeviceLifecycleTest, RunModeFromTheConfiguration) {
    // Functional descriptors of 9 bytes differing only in bcdDFUVersion (1.1 against 1.0). The
    // rows show that this version decides whether a detach needs a reset when the protocol alone
    // does not.
    const Bytes dfu11 = DfuFunctional(9, 0x0B, 0x0110);   // will detach, DFU 1.1
    const Bytes dfu10 = DfuFunctional(9, 0x0B, 0x0100);
    // An audio control interface with no endpoints, used in the row where audio and DFU share a
    // configuration but the DFU functional descriptor is missing.
    const Bytes audioControl = InterfaceDescriptor(0, 0, 0, 1, 1, 0x20);
    // As the rows show: protocol 2 runs DFU and protocol 1 runs the DFU application. Protocol 0
    // runs DFU on interface 0 and the application elsewhere. Functional lengths of 7, 9 and 12 are
    // accepted, 6 and 8 are not, and any other protocol or class fails the start.
    const RunModeRow rows[] = {
        {"dfu protocol 2", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), dfu11}, 0, true, kRunModeDfu, nullptr, 0},
        {"dfu protocol 1", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 1), dfu11}, 0, true, kRunModeDfuApplication, nullptr, 0},
        {"protocol 0 on interface 0", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 0), dfu10}, 0, true, kRunModeDfu, nullptr, 1},
        {"protocol 0 on interface 3",
         {InterfaceDescriptor(3, 0, 0, 0xFE, 1, 0), dfu11}, 0, true, kRunModeDfuApplication, nullptr, 0},
        {"forced protocol 2 needs a reset", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), dfu11}, 2, true, kRunModeDfu, nullptr, 1},
        {"forced protocol 1 needs none", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), dfu10}, 1, true, kRunModeDfu, nullptr, 0},
        {"DFU 1.0 functional of 7 bytes", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), DfuFunctional(7, 0x0B, 0)}, 0, true,
         kRunModeDfu, nullptr, 1},
        {"longer functional", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), DfuFunctional(12, 0x0B, 0x0110)}, 0, true,
         kRunModeDfu, nullptr, 0},
        {"functional of 6 bytes", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), DfuFunctional(6, 0x0B, 0)}, 0, false, 0,
         u"DFU Functional descriptor length invalid.", 0},
        {"functional of 8 bytes", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), DfuFunctional(8, 0x0B, 0)}, 0, false, 0,
         u"DFU Functional descriptor length invalid.", 0},
        {"protocol 5", {InterfaceDescriptor(0, 0, 0, 0xFE, 1, 5), dfu11}, 0, false, 0, u"Invalid DFU bInterfaceProtocol.", 0},
        {"neither", {InterfaceDescriptor(0, 0, 0, 0xFF, 0, 0)}, 0, false, 0, u"Invalid config descriptor.", 0},
        {"audio and DFU without functional",
         {audioControl, InterfaceDescriptor(1, 0, 0, 0xFE, 1, 1)}, 0, false, 0,
         u"DFU Functional descriptor not found. Invalid config descriptor.", 0},
    };
    for (const RunModeRow& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        // ConfigurationBlock fills in wTotalLength and bNumInterfaces, so each row tests only the
        // interfaces it lists.
        const simdev::Profile profile = ProfileWith(ConfigurationBlock(row.body));
        // InterfaceGUID is set so the audio interface exists in every row. Its enabled state is
        // checked in every run mode below.
        SetDeviceString(profile, kQ6Instance, u"InterfaceGUID", kAudioGuid);
        SetDeviceDword(profile, kQ6Instance, u"", u"DFUProtocol", row.dfuProtocolSetting);
        usbsim::Port& port = Plug(profile);
        std::vector<simk::ErrorLogRecord> log = TakeLog();
        if (!row.starts) {
            EXPECT_NE(NodeOf(port)->state, sim::NodeState::Started);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].text, row.logText);
            // Every failing row fails with XSTATUS_INVALID_DESCRIPTOR, whatever its text. The cast
            // matches the NTSTATUS type of finalStatus.
            EXPECT_EQ(log[0].finalStatus, (NTSTATUS)XSTATUS_INVALID_DESCRIPTOR);
            EXPECT_EQ(log[0].errorCode, kLogError);
            // The undo leaves nothing behind.
            EXPECT_EQ(port.BusInterfaceReferences(), 0);
            EXPECT_FALSE(port.Configured());
            for (const auto& r : InterfacesOf(port)) EXPECT_FALSE(r.enabled);
            continue;
        }
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        // gtest evaluates the streamed message only when the check fails, so front() is read only
        // when the log is not empty.
        EXPECT_TRUE(log.empty()) << simreg::ToUtf8(log.front().text);
        ZivIduroDevice* device = DeviceOf(port);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->m_runMode, row.runMode);
        EXPECT_EQ(device->m_dfuDetachNeedsReset, row.detachNeedsReset);
        // No run mode here builds an audio function, even where the configuration holds audio
        // control, so no ASIO instance is allowed.
        EXPECT_FALSE(device->m_audioFunction.Created());
        EXPECT_FALSE(device->IsAsioInstanceAllowed(0));
        // Without an audio function the friendly name falls back to the product string of the Q6's
        // descriptors.
        EXPECT_EQ(std::u16string(device->m_friendlyName.buffer), u"Quillon Q6");  // the product string
        bool dfuEnabled = false;
        bool audioEnabled = false;
        for (const auto& r : InterfacesOf(port)) {
            if (simpnp::GuidText(r.classGuid) == kDfuGuid) dfuEnabled = r.enabled;
            if (simpnp::GuidText(r.classGuid) == Lower(kAudioGuid)) audioEnabled = r.enabled;
        }
        // The DFU interface is enabled only in kRunModeDfu, never in the DFU application mode.
        EXPECT_EQ(dfuEnabled, row.runMode == kRunModeDfu);
        EXPECT_TRUE(audioEnabled);  // in every run mode
    }
}

TEST_F(DeviceLifecycleTest, AudioAndDfuRunsTheAudioFunction) {
    const simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    usbsim::Port& port = Plug(profile);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_runMode, kRunModeAudio);
    // The shipped Q6 carries a DFU interface next to its audio function, but the run mode stays
    // audio. The DFU functional descriptor is still read and kept.
    EXPECT_TRUE(device->m_dfuInterfacePresent);
    EXPECT_EQ(device->m_dfuFunctional.bLength, 9);
    const u16 bcdDfu = device->m_dfuFunctional.bcdDFUVersion;  // a packed field, read by value
    EXPECT_EQ(bcdDfu, 0x0110);
    // With no AsioInstancesAllowed values in the registry, index 3 is allowed here. When the
    // registry lists instances, only those are allowed, as the last test shows.
    EXPECT_TRUE(device->IsAsioInstanceAllowed(3));
}

TEST_F(DeviceLifecycleTest, DamagedDescriptorAnywhereIsNotUsed) {
    // The audio control interface comes first and is whole; a later
    // descriptor runs past the end of the block.
    Bytes block = ConfigurationBlock({InterfaceDescriptor(0, 0, 0, 1, 1, 0x20), Bytes{9, 0x24, 1}});
    // Replaces the block's last byte with 0 while keeping its size. wTotalLength, written by
    // ConfigurationBlock, still matches, and the final descriptor claims 9 bytes when only 3
    // remain.
    block.pop_back();
    block.push_back(0);
    const simdev::Profile profile = ProfileWith(block);
    usbsim::Port& port = Plug(profile);
    // The start refuses the whole configuration, although its first interface is whole, and keeps
    // no bus interface reference.
    EXPECT_NE(NodeOf(port)->state, sim::NodeState::Started);
    EXPECT_EQ(port.BusInterfaceReferences(), 0);
}

TEST_F(DeviceLifecycleTest, BusInterfaceVersionFallback) {
    const simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    usbsim::Port& port = Plug(profile);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->m_controllerInfoValid);
    // With bus interface version 3 the device reads the controller's facts, here the PCI vendor id
    // of the simulated controller.
    EXPECT_EQ(device->m_pciVendorId, usb_->Controller().Options().pciVendorId);

    // Version 3 fails, version 2 serves: no controller type.
    port.FailBusInterface(3, STATUS_NOT_SUPPORTED);
    ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
    // Version 2 serves the start, but the controller facts stay invalid because only version 3
    // provides them.
    EXPECT_EQ(device->m_busInterfaceVersion, 2);
    EXPECT_FALSE(device->m_controllerInfoValid);
    EXPECT_EQ(port.BusInterfaceReferences(), 1);
    EXPECT_TRUE(TakeLogTexts().empty());

    // No version at all: the start fails with the version-1 status.
    port.FailBusInterface(2, STATUS_NOT_SUPPORTED);
    port.FailBusInterface(1, STATUS_INVALID_PARAMETER);
    // The result is not checked because the start is expected to fail. The log and the released
    // reference are what matter.
    machine_->Rebalance(port.Pdo());
    std::vector<simk::ErrorLogRecord> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, u"Query Bus Interface failed.");
    EXPECT_EQ(log[0].finalStatus, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.BusInterfaceReferences(), 0);
    EXPECT_FALSE(port.Configured());
}

TEST_F(DeviceLifecycleTest, FatalStartFailuresLogTheirText) {
    struct Row {
        const char* name;
        std::function<void(usbsim::Port&)> inject;
        const char16_t* text;
        NTSTATUS status;
        // Set to false where the injected select-configuration failure also hits the stop's
        // unconfigure, so the port may still be configured afterwards.
        bool stopUnconfigures = true;  // false: the injected failure also hit the stop's unconfigure
    } rows[] = {
        {"capabilities", [](usbsim::Port& p) { p.FailQueryCapabilities(STATUS_DEVICE_NOT_READY); },
         u"Query capabilities failed.", STATUS_DEVICE_NOT_READY},
        {"device id", [](usbsim::Port& p) { p.FailQueryId(BusQueryDeviceID, STATUS_NOT_SUPPORTED); },
         u"Query DeviceID failed.", STATUS_NOT_SUPPORTED},
        {"null instance id", [](usbsim::Port& p) { p.FailQueryId(BusQueryInstanceID, STATUS_SUCCESS); },
         u"Query InstanceID failed.", STATUS_SUCCESS},
        {"hardware ids", [](usbsim::Port& p) { p.FailQueryId(BusQueryHardwareIDs, STATUS_NO_MEMORY); },
         u"Query HardwareID failed.", STATUS_NO_MEMORY},
        // The device descriptor is the first descriptor the start reads.
        {"device descriptor",
         [](usbsim::Port& p) { p.InjectUrbFailure(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USBD_STATUS_STALL_PID); },
         u"Get Device Descriptor failed.", STATUS_UNSUCCESSFUL},
        // The stop of the rebalance sends the first one (unconfigure).
        {"select configuration",
         [](usbsim::Port& p) { p.InjectUrbFailure(URB_FUNCTION_SELECT_CONFIGURATION, USBD_STATUS_STALL_PID, 2); },
         u"Set Configuration failed.", STATUS_UNSUCCESSFUL, false},
    };
    // Each row starts a Q6 cleanly, injects one failure and rebalances, so the failure hits the
    // second start. The stop before it has already released everything.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        usbsim::Port& port = Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        // Discards the first start's records, so the single record asserted below comes from the
        // failed restart.
        TakeLog();
        row.inject(port);
        machine_->Rebalance(port.Pdo());
        std::vector<simk::ErrorLogRecord> log = TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, row.text);
        EXPECT_EQ(log[0].finalStatus, row.status);
        // Every fatal start failure releases the bus interface reference, whatever step it came
        // from.
        EXPECT_EQ(port.BusInterfaceReferences(), 0);
        if (row.stopUnconfigures) {
            EXPECT_FALSE(port.Configured());
        }
        // Removes the row's injected failures from the port before the next row.
        port.ClearFaults();
    }
}

TEST_F(DeviceLifecycleTest, IdentityFacts) {
    // A full-speed class 1.0 device of USB 1.1: not high-speed capable.
    usbsim::Port& q2 = Plug(LoadShippedProfile("quillon_q2_uac1_fs.json"));
    ZivIduroDevice* device = DeviceOf(q2);
    ASSERT_NE(device, nullptr);
    // A USB 1.1 device at full speed can never be high-speed capable, whatever else it reports.
    EXPECT_FALSE(device->m_highSpeedCapable);
    EXPECT_FALSE(device->m_superSpeed);
    EXPECT_TRUE(device->m_serialNumber.IsEmpty());  // iSerialNumber 0: no warning either
    EXPECT_EQ(std::u16string(device->m_manufacturer.buffer), u"Quillon Audio");

    // USB 2.0 at full speed: capable only when the qualifier reads.
    struct Row {
        const char* name;
        bool qualifier;
        u16 bcdUsb;
        bool capable, superSpeed;
    } rows[] = {{"2.0 with qualifier", true, 0x0200, true, false},
                {"2.0 without qualifier", false, 0x0200, false, false},
                {"3.0", false, 0x0300, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        profile.speed = usbsim::Speed::Full;
        // Writes bcdUSB in little-endian order at bytes 2 and 3 of the device descriptor, where
        // the USB standard places it.
        profile.device[2] = static_cast<u8>(row.bcdUsb);
        profile.device[3] = static_cast<u8>(row.bcdUsb >> 8);
        // Without a device qualifier descriptor, a 2.0 device at full speed cannot show that it
        // would run at high speed.
        if (!row.qualifier) profile.qualifier.reset();
        usbsim::Port& port = Plug(profile);
        ZivIduroDevice* d = DeviceOf(port);
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->m_highSpeed);
        // The rows expect: 2.0 is capable only with a qualifier, and 3.0 is capable and SuperSpeed
        // without one. No row runs at high speed, since the port is forced to full speed.
        EXPECT_EQ(d->m_highSpeedCapable != 0, row.capable);
        EXPECT_EQ(d->m_superSpeed != 0, row.superSpeed);
    }
}

TEST_F(DeviceLifecycleTest, NoLanguageListStillStarts) {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    // With no language list and no strings, every string descriptor request fails. The start still
    // has to succeed.
    profile.languages.clear();
    profile.strings.clear();
    usbsim::Port& port = Plug(profile);
    ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
    std::vector<simk::ErrorLogRecord> log = TakeLog();
    // Only the first record is pinned to the language warning. Further records, if any, are
    // allowed.
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0].text, u"Unable to retrieve language ID list.");
    EXPECT_EQ(log[0].errorCode, kLogWarning);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->m_product.IsEmpty());
    // With neither a product string nor an audio function name, the friendly name falls back to
    // this fixed text.
    EXPECT_EQ(std::u16string(device->m_friendlyName.buffer), u"USB audio device");
}

TEST_F(DeviceLifecycleTest, MissingIdentityStringIsAWarningNamingItsIndex) {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    // Byte 15 of the device descriptor is iProduct under the USB standard. An index of 0 would
    // mean no product string, which would defeat the test.
    const u8 productIndex = profile.device[15];
    ASSERT_NE(productIndex, 0);
    ASSERT_EQ(profile.strings.erase(productIndex), 1u);  // the device stalls that request
    usbsim::Port& port = Plug(profile);
    ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
    std::vector<simk::ErrorLogRecord> log = TakeLog();
    // Other warnings may be logged too, so the search looks for the product string's entry
    // wherever it is.
    auto entry = std::find_if(log.begin(), log.end(),
                              [](const simk::ErrorLogRecord& r) { return r.text == u"Unable to retrieve Product string."; });
    ASSERT_NE(entry, log.end());
    EXPECT_EQ(entry->errorCode, kLogWarning);
    // The warning carries the string index it failed on as its unique error value, and a failing
    // status.
    EXPECT_EQ(entry->uniqueErrorValue, productIndex);
    EXPECT_LT(entry->finalStatus, 0);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->m_product.IsEmpty());
    EXPECT_FALSE(device->m_manufacturer.IsEmpty());
}

TEST_F(DeviceLifecycleTest, FeedbackIntervalWarningAtHighSpeedOnly) {
    // The Q6's feedback endpoints (0x81, usage 1) poll every 4; make them 5.
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    // The profile is edited once and reused for both speeds, so only the bus speed differs between
    // the two plugs.
    Bytes& block = profile.configurations[0];
    u32 feedbackEndpoints = 0;
    for (std::size_t i = 0; i + 1 < block.size() && block[i] >= 2; i += block[i]) {
        if (block[i + 1] == 5 && block[i + 2] == 0x81) {
            // Byte 6 of an endpoint descriptor is bInterval. Each endpoint at address 0x81 is
            // counted, and there are three of them across the alternate settings.
            block[i + 6] = 5;
            ++feedbackEndpoints;
        }
    }
    ASSERT_EQ(feedbackEndpoints, 3u);
    for (bool highSpeed : {true, false}) {
        SCOPED_TRACE(highSpeed ? "high speed" : "full speed");
        Restart();
        profile.speed = highSpeed ? usbsim::Speed::High : usbsim::Speed::Full;
        usbsim::Port& port = Plug(profile);
        // An out-of-range feedback interval is a warning, not a failure: the device still starts
        // and configures.
        EXPECT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_TRUE(port.Configured());
        u32 warnings = 0;
        for (const auto& r : TakeLog()) {
            if (r.text == u"Unsupported bInterval on feedback endpoint (max 4)") {
                ++warnings;
                EXPECT_EQ(r.errorCode, kLogWarning);
                EXPECT_EQ(r.finalStatus, (NTSTATUS)XSTATUS_INVALID_DEVICE_CONFIG);
            }
        }
        // At high speed each of the three feedback endpoints gives one warning, and at full speed
        // none.
        EXPECT_EQ(warnings, highSpeed ? feedbackEndpoints : 0u);
    }
}

// A high-speed device stating bInterval 0 on its isochronous endpoints
// (forbidden, but real devices send it) is served as one stating 1: the same
// formats and rates, and one warning for the correction.
TEST_F(DeviceLifecycleTest, IsochronousBIntervalZeroIsServedAsOne) {
    // What a start chose and offered: the current alternate settings for playback (false) and
    // capture (true), the supported rates, and the log.
    struct Seen {
        u8 outAlt = 0, inAlt = 0;
        std::vector<ULONG> rates;
        std::vector<simk::ErrorLogRecord> log;
    };
    // Plugs the Q6 on a fresh machine after setting bInterval on every isochronous endpoint, then
    // reads back what the audio function chose.
    auto plugWithInterval = [&](u8 interval) {
        Restart();
        simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        Bytes& block = profile.configurations[0];
        u32 isochronous = 0;
        // The i + 6 bound keeps the bInterval byte within the block. Attribute bits 0 to 1 equal
        // to 1 mark an isochronous endpoint under the USB standard.
        for (std::size_t i = 0; i + 6 < block.size() && block[i] >= 2; i += block[i]) {
            if (block[i + 1] == 5 && (block[i + 3] & 0x3) == 1) {
                block[i + 6] = interval;
                ++isochronous;
            }
        }
        // The Q6 has isochronous endpoints in both directions, so at least two are changed.
        EXPECT_GE(isochronous, 2u);
        usbsim::Port& port = Plug(profile);
        EXPECT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        Seen seen;
        seen.log = TakeLog();
        ZivIduroDevice* device = DeviceOf(port);
        if (device == nullptr) return seen;
        // The audio function is read under the device lock, as every other caller of its methods
        // here does.
        device->Lock();
        AudioFunctionController& function = device->m_audioFunction;
        if (function.CurrentFormat(false) != nullptr) seen.outAlt = function.CurrentFormat(false)->AlternateSetting();
        if (function.CurrentFormat(true) != nullptr) seen.inAlt = function.CurrentFormat(true)->AlternateSetting();
        DynamicArray<ULONG> rates;
        EXPECT_EQ(function.GetSupportedSampleRates(rates, false, true), XSTATUS_SUCCESS);
        for (ULONG i = 0; i < rates.Count(); ++i) seen.rates.push_back(rates[i]);
        device->Unlock();
        return seen;
    };
    // The interval of 1 is the baseline. An interval of 0 must lead to the same choices, plus one
    // warning for the correction.
    const Seen one = plugWithInterval(1);
    const Seen zero = plugWithInterval(0);
    EXPECT_TRUE(one.log.empty());
    EXPECT_NE(one.outAlt, 0);
    EXPECT_NE(one.inAlt, 0);
    EXPECT_FALSE(one.rates.empty());
    EXPECT_EQ(zero.outAlt, one.outAlt);
    EXPECT_EQ(zero.inAlt, one.inAlt);
    EXPECT_EQ(zero.rates, one.rates);
    ASSERT_EQ(zero.log.size(), 1u);
    EXPECT_EQ(zero.log[0].text, u"Invalid bInterval on isochronous endpoint (corrected to 1..16)");
    EXPECT_EQ(zero.log[0].errorCode, kLogWarning);
    EXPECT_EQ(zero.log[0].finalStatus, (NTSTATUS)XSTATUS_INVALID_EP_INTERVAL);
}

TEST_F(DeviceLifecycleTest, RestartRequestEndsTheStartWithNothingConfigured) {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    // The shipped Q6's restart behaviour is edited, so it must be present. A negative reconnect
    // delay keeps the model away after the request.
    profile.behaviour.restart->reconnectMs = -1;  // stays away
    SetDeviceDword(profile, kQ6Instance, u"", u"SendRestartDeviceRequest", 1);
    SetDeviceString(profile, kQ6Instance, u"InterfaceGUID", kAudioGuid);
    // Writes RequestType, RequestCode, RequestValue and RequestIndex as DWORDs under
    // Config\RestartDeviceRequest. A type of 0x40 is a vendor request from host to device under
    // USB's bmRequestType layout.
    for (auto [name, value] : {std::pair{u"RequestType", 0x40u}, {u"RequestCode", 0x10u}, {u"RequestValue", 0u},
                               {u"RequestIndex", 0u}}) {
        SetDeviceDword(profile, kQ6Instance, u"Config\\RestartDeviceRequest", name, value);
    }
    usbsim::Port& port = Plug(profile);
    // The start sends the restart request before selecting a configuration, so nothing is ever
    // configured.
    EXPECT_EQ(port.UrbCount(URB_FUNCTION_SELECT_CONFIGURATION), 0u);
    bool sent = false;
    // The model's control log must contain that request exactly, with no data stage.
    for (const auto& e : model_->ControlLog()) {
        sent = sent || (e.setup.bmRequestType == 0x40 && e.setup.bRequest == 0x10 && e.setup.wValue == 0 &&
                        e.setup.wIndex == 0 && e.setup.wLength == 0);
    }
    EXPECT_TRUE(sent);
    // A start that ends in the restart request enables no interface, not even the audio one set
    // through InterfaceGUID, and logs nothing.
    for (const auto& r : InterfacesOf(port)) EXPECT_FALSE(r.enabled);
    EXPECT_TRUE(TakeLogTexts().empty());
}

TEST_F(DeviceLifecycleTest, RestartRequestOfAStandardTypeFailsTheStart) {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    SetDeviceDword(profile, kQ6Instance, u"", u"SendRestartDeviceRequest", 1);
    // A type of 0x00 is a standard request under USB's bmRequestType layout. The device refuses to
    // send it and fails the start.
    for (auto [name, value] : {std::pair{u"RequestType", 0x00u}, {u"RequestCode", 0x10u}, {u"RequestValue", 0u},
                               {u"RequestIndex", 0u}}) {
        SetDeviceDword(profile, kQ6Instance, u"Config\\RestartDeviceRequest", name, value);
    }
    usbsim::Port& port = Plug(profile);
    EXPECT_NE(NodeOf(port)->state, sim::NodeState::Started);
    std::vector<simk::ErrorLogRecord> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, u"Failed to send restart device request.");
    EXPECT_EQ(log[0].finalStatus, (NTSTATUS)XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.BusInterfaceReferences(), 0);
}

TEST_F(DeviceLifecycleTest, ClockSourceAndRateAreRestoredAtStartAndPersisted) {
    // Clock source first, then the rate the clock offers.
    const struct {
        u32 clock;
        u32 rate;
    } rows[] = {{0x11, 0}, {0x10, 96000}, {0x10, 44100}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "clock " << row.clock << " rate " << row.rate);
        Restart();
        simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        SetDeviceDword(profile, kQ6Instance, u"Settings", u"LastClockSourceUnitId", row.clock);
        // RestoreSampleRateAtStart is written only when a rate is given, so the first row checks
        // the clock source alone.
        if (row.rate != 0) {
            SetDeviceDword(profile, kQ6Instance, u"", u"RestoreSampleRateAtStart", 1);
            SetDeviceDword(profile, kQ6Instance, u"Settings", u"LastSampleRate", row.rate);
        }
        usbsim::Port& port = Plug(profile);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        ZivIduroDevice* device = DeviceOf(port);
        ASSERT_NE(device, nullptr);
        ASSERT_NE(device->m_audioFunction.CurrentClockSource(), nullptr);
        // The current clock source must be the very unit named in the registry, not just any
        // clock.
        EXPECT_EQ(device->m_audioFunction.CurrentClockSource(), device->m_audioFunction.GetClockSource(row.clock));
        if (row.rate != 0) {
            EXPECT_EQ(device->m_audioFunction.GetCurrentSampleRate(), row.rate);
        }
    }
}

TEST_F(DeviceLifecycleTest, RateAndStreamSettingsArePersisted) {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    SetDeviceDword(profile, kQ6Instance, u"", u"RestoreSampleRateAtStart", 1);
    SetDeviceDword(profile, kQ6Instance, u"Settings", u"LastSampleRate", 44100);
    usbsim::Port& port = Plug(profile);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->m_audioFunction.GetCurrentSampleRate(), 44100u);

    // A rate change is persisted only when it succeeded.
    device->Lock();
    // 12345 Hz is not a rate this device offers, so the set fails. The registry must then still
    // hold the 44100 written before plugging.
    EXPECT_NE(device->SetSampleRateAndPersist(12345), XSTATUS_SUCCESS);
    device->Unlock();
    EXPECT_EQ(DeviceValue(profile, kQ6Instance, u"Settings", u"LastSampleRate"), simreg::Dword(44100));
    device->Lock();
    EXPECT_EQ(device->SetSampleRateAndPersist(48000), XSTATUS_SUCCESS);
    // The clock source and the two stream settings are written in the same locked section.
    // SaveStreamSettings writes the m_settings fields that were changed.
    device->PersistClockSource(0x10);
    device->m_settings.deviceStreamingMode = 2;
    device->m_settings.preferredStreamFormatIn = 0x20001;
    EXPECT_EQ(device->SaveStreamSettings(), STATUS_SUCCESS);
    device->Unlock();
    EXPECT_EQ(DeviceValue(profile, kQ6Instance, u"Settings", u"LastSampleRate"), simreg::Dword(48000));
    EXPECT_EQ(DeviceValue(profile, kQ6Instance, u"Settings", u"LastClockSourceUnitId"), simreg::Dword(0x10));
    EXPECT_EQ(DeviceValue(profile, kQ6Instance, u"Settings", u"DeviceStreamingMode"), simreg::Dword(2));
    EXPECT_EQ(DeviceValue(profile, kQ6Instance, u"Settings", u"PreferredStreamFormatIn"), simreg::Dword(0x20001));
    // The start named the format it chose for playback as the preferred one.
    EXPECT_EQ(DeviceValue(profile, kQ6Instance, u"Settings", u"PreferredStreamFormatOut"), simreg::Dword(0x10003));
}

TEST_F(DeviceLifecycleTest, RateIsNotPersistedWithoutTheSetting) {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    usbsim::Port& port = Plug(profile);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    device->Lock();
    // The rate change itself succeeds, but without RestoreSampleRateAtStart no LastSampleRate
    // value is written at all.
    EXPECT_EQ(device->SetSampleRateAndPersist(96000), XSTATUS_SUCCESS);
    device->Unlock();
    EXPECT_FALSE(DeviceValue(profile, kQ6Instance, u"Settings", u"LastSampleRate").has_value());
}

TEST_F(DeviceLifecycleTest, AddDeviceFailuresLogAndLeaveNothing) {
    struct Row {
        const char* name;
        simk::Fault fault;
        // skip counts matching calls to let through before the fault. Create skips one because the
        // hub's PDO comes first, while attach fails on its first call.
        std::uint32_t skip;  // the hub's own PDO is created first
        const char16_t* text;
    } rows[] = {
        {"create", simk::Fault::CreateDevice, 1, u"Insufficient memory."},
        {"attach", simk::Fault::AttachDevice, 0, u"Attach device failed."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        // One fault, armed before the plug. It is cleared right after, so later teardown calls are
        // unaffected.
        simk::InjectFault(row.fault, row.skip, 1);
        usbsim::Port& port = Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
        simk::ClearFaults();
        simk::ErrorLogRecord logged{};
        ASSERT_NO_FATAL_FAILURE(ExpectAddFailed(port, row.text, logged));
        EXPECT_EQ(logged.errorCode, kLogError);
        // The error log entry is tied to an I/O object even though the add failed.
        EXPECT_NE(logged.ioObject, nullptr);
        // A failed add registers no device interface at all.
        EXPECT_TRUE(InterfacesOf(port).empty());
    }
}

TEST_F(DeviceLifecycleTest, InterfaceRegistrationFailuresUndoTheAdd) {
    // Failing the Nth allocation with this tag makes the Nth interface registration fail: 0
    // private, 1 optional, 2 audio, 3 DFU, in the order the add registers them.
    const ULONG linkTag = POOL_TAG('I', 'o', 'D', 'I');  // the system's symbolic link names
    struct Row {
        const char16_t* text;
        ULONG tag;
        std::uint32_t skip;
    } rows[] = {
        {u"Register device interface (private) failed.", linkTag, 0},
        {u"Register device interface (optional) failed.", linkTag, 1},
        {u"Register device interface (audio) failed.", linkTag, 2},
        {u"Register device interface (DFU) failed.", linkTag, 3},
        // The two GUID strings were read through the same tag before.
        {u"Insufficient memory.", pooltag::kString, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(simreg::ToUtf8(row.text));
        Restart();
        const simdev::Profile profile = Q6WithAudioInterface();
        SetDeviceString(profile, kQ6Instance, u"OptionalInterfaceGUID", kOptionalGuid);
        simk::InjectPoolFault(row.tag, row.skip, 1);
        usbsim::Port& port = Plug(profile);
        simk::ClearFaults();
        simk::ErrorLogRecord logged{};
        ASSERT_NO_FATAL_FAILURE(ExpectAddFailed(port, row.text, logged));
        // Each registration failure ends the add with STATUS_INSUFFICIENT_RESOURCES and leaves no
        // interface enabled.
        EXPECT_EQ(logged.finalStatus, STATUS_INSUFFICIENT_RESOURCES);
        for (const auto& r : InterfacesOf(port)) EXPECT_FALSE(r.enabled);
    }
}

// Whichever pool allocation of the start fails, a device that started
// without its audio function model (it will never stream) says so in the
// event log. The model is built early in the start: the sweep ends well
// after the last allocation whose failure left the device without one.
TEST_F(DeviceLifecycleTest, AStartWithoutAudioFunctionSaysWhy) {
    // Counts the pool allocations of one clean plug, which includes the machine's own. The sweep
    // below never fails an index beyond that count.
    const std::uint64_t before = simk::PoolAllocationCount();
    Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
    const std::uint64_t allocations = simk::PoolAllocationCount() - before;
    int withoutModel = 0;
    std::uint32_t lastWithoutModel = 0;
    // Fails allocation k on a fresh machine for each k. Once a start without a model has been
    // seen, the sweep stops 32 indices past the last one. For example, if the first hit is at k =
    // 40, it ends at k = 72 unless another hit extends it.
    for (std::uint32_t k = 0; k < allocations && (withoutModel == 0 || k < lastWithoutModel + 32); ++k) {
        Restart();
        const simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
        TakeLog();
        simk::InjectFault(simk::Fault::PoolAllocation, k, 1);
        usbsim::Port& port = Plug(profile);
        simk::ClearFaults();
        ZivIduroDevice* device = DeviceOf(port);
        // Only started devices whose audio function was not created are examined. Failures that
        // stop the add or start, or that miss the model, are skipped.
        if (NodeOf(port)->state != sim::NodeState::Started || device == nullptr ||
            device->m_audioFunction.Created()) {
            continue;
        }
        SCOPED_TRACE("allocation " + std::to_string(k));
        ++withoutModel;
        lastWithoutModel = k;
        const std::vector<std::u16string> texts = TakeLogTexts();
        // Exactly one "Failed to create audio function." entry per such start, not one per failed
        // step.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), u"Failed to create audio function."), 1);
    }
    // At least one index must hit the model, or the sweep would have proved nothing.
    EXPECT_GT(withoutModel, 0);
}

TEST_F(DeviceLifecycleTest, InterruptPipeFailureDoesNotFailTheStart) {
    usbsim::Port& port = Plug(LoadShippedProfile("quillon_q6_uac2_hs.json"));
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    TakeLog();
    // The pipe reset at the start of the interrupt pipe fails.
    port.InjectUrbFailure(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, USBD_STATUS_STALL_PID);
    ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(NodeOf(port)->state, sim::NodeState::Started);
    std::vector<simk::ErrorLogRecord> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, u"Failed to start notify pipe.");
    EXPECT_EQ(log[0].errorCode, kLogError);
    // After the failure the pipe is neither running nor bound, and no transfer is left on the
    // endpoint, yet the audio function still exists.
    EXPECT_FALSE(device->m_notifyPipe.running);
    EXPECT_FALSE(device->m_notifyPipe.IsBound());
    EXPECT_EQ(port.PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_TRUE(device->m_audioFunction.Created());
}

TEST_F(DeviceLifecycleTest, ReplugRegistersTheSameInterfacesAgain) {
    const simdev::Profile profile = Q6WithAudioInterface();
    // Two plug and unplug rounds on the same machine with the same instance. The second
    // registration of the same interfaces must enable again without an error.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        usbsim::Port& port = Plug(profile);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        bool audioEnabled = false;
        for (const auto& r : InterfacesOf(port)) {
            if (simpnp::GuidText(r.classGuid) == Lower(kAudioGuid)) audioEnabled = r.enabled;
        }
        EXPECT_TRUE(audioEnabled);
        EXPECT_TRUE(TakeLogTexts().empty());
        Unplug(port);
    }
}

TEST_F(DeviceLifecycleTest, AllowedAsioInstancesFromTheRegistry) {
    const simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    SetDeviceDword(profile, kQ6Instance, u"AsioInstancesAllowed", u"AsioInstanceId_0", 2);
    SetDeviceDword(profile, kQ6Instance, u"AsioInstancesAllowed", u"AsioInstanceId_1", 4);
    // Counts the open registry keys before the plug, so any key the add or the start left open
    // shows up as a difference.
    const std::size_t keysBefore = simk::OpenHandleCount(simk::ObjectKind::Key);
    usbsim::Port& port = Plug(profile);
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    // Every key the add and the start opened is closed again.
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), keysBefore);
    for (u32 index : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(index);
        // Only the indices listed in the registry (2 and 4) are allowed. Index 3, allowed with no
        // list present, is refused now.
        EXPECT_EQ(device->IsAsioInstanceAllowed(index), index == 2 || index == 4);
    }
}

}  // namespace
}  // namespace devtest
