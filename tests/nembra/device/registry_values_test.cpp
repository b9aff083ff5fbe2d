// Registry values are outside input: every numeric value nembra reads, given
// as 0, 1, its largest sane value, 0x7FFFFFFF, 0xFFFFFFFF and as a string,
// through the driver's entry, the device's start and one second of streaming
// on the shipped Q6. The device starts or refuses cleanly: no verifier stop,
// no crash, nothing left behind. A value beyond what the code takes keeps
// its default and is written to the event log once.
#include <simkernel.h>
#include <simregistry.h>

#include "device_harness.h"

namespace devtest {
namespace {

enum class Where {
    Device,        // the device key
    Settings,      // its Settings subkey
    Units,         // its Config\Units\Clock subkey
    Restart,       // its Config\RestartDeviceRequest subkey
    Config,        // its Config subkey
    Driver,        // the driver's Parameters\Settings
    AsioInstance,  // the driver's Parameters\Settings\AsioInstance0
};

struct NumericValue {
    const char16_t* name;
    Where where;
    u32 sane;   // the largest value that makes sense
    u32 limit;  // above it the value keeps its default and is logged; 0: none
};

// clang-format off
const NumericValue kValues[] = {
    {u"ConfigurationIndex", Where::Device, 0, 0},
    {u"EnableLeakedPdoRefsWorkaround", Where::Device, 1, 0},
    {u"IgnoreInPath", Where::Device, 1, 0},
    {u"IgnoreOutPath", Where::Device, 1, 0},
    {u"IgnoreFeedbackEndpoint", Where::Device, 1, 0},
    {u"SendRestartDeviceRequest", Where::Device, 1, 0},
    {u"AllowSampleRateSwitchPerApiIfAsioIsActive", Where::Device, 1, 0},
    {u"DisableSampleRateChangeThroughKs", Where::Device, 1, 0},
    {u"EnableVolumeCache", Where::Device, 1, 0},
    {u"CorrectVolumeCharacteristic", Where::Device, 1, 0},
    {u"Emulate16bitFormatIn", Where::Device, 1, 0},
    {u"Emulate16bitFormatOut", Where::Device, 1, 0},
    {u"Emulate24bitFormatIn", Where::Device, 1, 0},
    {u"Emulate24bitFormatOut", Where::Device, 1, 0},
    {u"DisableIntersectHandler", Where::Device, 1, 0},
    {u"DisableGetProposeDataFormatIN", Where::Device, 1, 0},
    {u"DisableGetProposeDataFormatOUT", Where::Device, 1, 0},
    {u"DisableKsVolMuteIn", Where::Device, 1, 0},
    {u"DisableKsVolMuteOut", Where::Device, 1, 0},
    {u"RejectLowerChannelCount", Where::Device, 1, 0},
    {u"ClockSourceSupportsNotifications", Where::Device, 1, 0},
    {u"RestoreSampleRateAtStart", Where::Device, 1, 0},
    {u"RestoreClockSourceAtStart", Where::Device, 1, 0},
    {u"IgnoreFeatureUnitIn", Where::Device, 1, 0},
    {u"IgnoreFeatureUnitOut", Where::Device, 1, 0},
    {u"FeatureUnitIdIn", Where::Device, 255, 0},
    {u"FeatureUnitIdOut", Where::Device, 255, 0},
    {u"PcmChannelCountGetProposeDataFormatIn", Where::Device, 64, 0},
    {u"PcmChannelCountGetProposeDataFormatOut", Where::Device, 64, 0},
    {u"MidiInPipeBufferCount", Where::Device, 128, 0},
    {u"MidiOutPipeBufferCount", Where::Device, 128, 0},
    {u"AcRequestTimeout_Get", Where::Device, 10000, 0},
    {u"AcRequestTimeout_Set", Where::Device, 10000, 0},
    {u"SetInterfaceRequestTimeout", Where::Device, 10000, 0},
    {u"EnableWatchdogStreamingRestart", Where::Device, 1, 0},
    {u"StreamingHoldOnInterval", Where::Device, 3600000, 0},
    {u"StreamingBufferMaxDuration", Where::Device, 1024, 1024},
    {u"DFUProtocol", Where::Device, 2, 0},
    {u"FxRegistrationMode", Where::Device, 3, 0},
    {u"KsSampleRateControl", Where::Device, 2, 0},
    {u"ProcessingFormatRecordingPath", Where::Device, 2, 0},
    {u"ProcessingFormatPlaybackPath", Where::Device, 2, 0},
    {u"CreateSoundDevicesInDsdMode", Where::Device, 1, 0},
    {u"ASAltSettingsMaskIn", Where::Device, 0xFFFF, 0},
    {u"ASAltSettingsMaskOut", Where::Device, 0xFFFF, 0},
    {u"UAC1SendSetSampleRateIn", Where::Device, 1, 0},
    {u"UAC1SendSetSampleRateOut", Where::Device, 1, 0},
    {u"UAC1DefaultSampleRate", Where::Device, 768000, 0},
    {u"MidiParserInputBufferSize", Where::Device, 0x4000000, 0},
    {u"MidiParserOutputBufferSize", Where::Device, 0x4000000, 0},
    {u"IgnoreMidi", Where::Device, 1, 0},
    {u"MidiUsbFlowControl", Where::Device, 1, 0},
    {u"AcIfcForMidiRequired", Where::Device, 1, 0},
    {u"SendResetPipeForMidiInPipe", Where::Device, 1, 0},
    {u"SendResetPipeForMidiOutPipe", Where::Device, 1, 0},
    {u"AudioInterfaceClassCode", Where::Device, 255, 0},
    {u"EnableKsSkipInterval", Where::Device, 1000, 0},
    {u"NoKsBufferSkipInterval", Where::Device, 1000, 0},
    {u"ShowSoundDeviceProfilePage", Where::Device, 1, 0},
    {u"PreferredStreamFormatIn", Where::Settings, 0x00020003, 0},
    {u"PreferredStreamFormatOut", Where::Settings, 0x00010003, 0},
    {u"StreamFormatSelectionMode", Where::Settings, 3, 0},
    {u"DeviceStreamingMode", Where::Settings, 2, 0},
    {u"LastClockSourceUnitId", Where::Settings, 255, 0},
    {u"LastSampleRate", Where::Settings, 768000, 0},
    {u"UnitID", Where::Units, 255, 0},
    {u"SetSourcePin", Where::Units, 255, 0},
    {u"Block_IFC_00", Where::Config, 1, 0},
    {u"Block_CLASS_01_SUBCLASS_02_PROT_20", Where::Config, 1, 0},
    {u"AsioInstanceCount", Where::Driver, 16, 0},
    {u"BufferDepthMillisecs", Where::Driver, 512, 512},
    {u"ReportSingleAsioBufferSize", Where::AsioInstance, 1, 0},
    {u"EnableAsioSharing", Where::AsioInstance, 1, 0},
    {u"EnableAsioKsSharing", Where::AsioInstance, 1, 0},
    {u"AsioSafeMode", Where::AsioInstance, 1, 0},
    {u"AdditionalBuffersInSafeMode", Where::AsioInstance, 16, 64},
    {u"MinOutBuffersPendingInSafeMode", Where::AsioInstance, 16, 64},
    {u"AsioWorkerThreadPriority", Where::AsioInstance, 31, 0},
    {u"AsioBufferSizeLowerLimit_48k", Where::AsioInstance, 32768, 0},
    {u"AsioBufferSizeUpperLimit_48k", Where::AsioInstance, 32768, 0},
    {u"AsioBufferSizeMode", Where::AsioInstance, 2, 0},
    {u"PrefAsioBufferSizeMultiplyMode_48k", Where::AsioInstance, 32768, 0},
    {u"PrefAsioBufferSizeConstantMode", Where::AsioInstance, 262144, 0},
    {u"RequestType", Where::Restart, 0xFF, 0},
    {u"RequestCode", Where::Restart, 0xFF, 0},
    {u"RequestValue", Where::Restart, 0xFFFF, 0},
    {u"RequestIndex", Where::Restart, 0xFFFF, 0},
};
// clang-format on

// The restart request needs all four values to be sent: the other three
// are given as 0 for the rows of one of them.
const char16_t* const kRestartValues[] = {u"RequestType", u"RequestCode", u"RequestValue", u"RequestIndex"};

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

void PrintTo(const NumericValue& value, std::ostream* os) {
    *os << Narrow(value.name);
}

class RegistryValuesTest : public DeviceMachineTest, public testing::WithParamInterface<NumericValue> {
protected:
    std::u16string PathOf(const simdev::Profile& profile, Where where) {
        const std::u16string device = DeviceKeyPath(profile, kQ6Instance);
        const std::u16string driver = simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings";
        switch (where) {
        case Where::Device: return device;
        case Where::Settings: return device + u"\\Settings";
        case Where::Units: return device + u"\\Config\\Units\\Clock";
        case Where::Restart: return device + u"\\Config\\RestartDeviceRequest";
        case Where::Config: return device + u"\\Config";
        case Where::Driver: return driver;
        case Where::AsioInstance: return driver + u"\\AsioInstance0";
        }
        return device;
    }
    struct Outcome {
        bool streamed;  // the start monitor ran the streams at the end
        size_t logged;  // event-log entries naming the value
    };
    // Plugs the Q6 streaming at all times with one value set (as a string
    // when `text`), runs one simulated second and unplugs it.
    Outcome Run(const std::u16string& name, Where where, u32 value, bool text) {
        simdev::Profile profile = Q6WithAudioInterface();
        SetDeviceDword(profile, kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
        if (where == Where::Restart) {
            for (const char16_t* other : kRestartValues) simreg::SetValue(PathOf(profile, where), other, simreg::Dword(0));
        }
        simreg::SetValue(PathOf(profile, where), name, text ? simreg::Sz(u"12") : simreg::Dword(value));
        usbsim::Port& port = Plug(profile);
        machine_->Settle(simk::kTicksPerSecond);
        Outcome outcome{false, 0};
        if (ZivIduroDevice* device = DeviceOf(port)) outcome.streamed = device->m_streaming.monitor.state == kMonitorRunning;
        Unplug(port);
        machine_->Settle(10 * simk::kTicksPerMs);
        for (const auto& record : TakeLog()) {
            if (record.text.find(name) != std::u16string::npos) outcome.logged++;
        }
        return outcome;
    }
};

TEST_P(RegistryValuesTest, StartsOrRefusesCleanly) {
    struct Kind {
        const char* label;
        bool text;
        bool sane;
        u32 value;
    };
    const Kind kinds[] = {{"0", false, false, 0},          {"1", false, false, 1},
                          {"sane", false, true, 0},        {"0x7FFFFFFF", false, false, 0x7FFFFFFF},
                          {"0xFFFFFFFF", false, false, 0xFFFFFFFF}, {"REG_SZ", true, false, 0}};
    const NumericValue& v = GetParam();
    for (const Kind& kind : kinds) {
        const u32 written = kind.sane ? v.sane : kind.value;
        SCOPED_TRACE(testing::Message() << Narrow(v.name) << " = " << kind.label);
        Restart();
        const Outcome outcome = Run(v.name, v.where, written, kind.text);
        const bool beyond = v.limit != 0 && !kind.text && written > v.limit;
        EXPECT_EQ(outcome.logged, beyond ? 1u : 0u);
        // A value beyond the limit leaves the default, which streams.
        if (beyond) {
            EXPECT_TRUE(outcome.streamed);
        }
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Numeric, RegistryValuesTest, testing::ValuesIn(kValues),
                         [](const testing::TestParamInfo<NumericValue>& info) { return Narrow(info.param.name); });

}  // namespace
}  // namespace devtest
