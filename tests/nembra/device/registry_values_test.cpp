// Registry values are outside input: every numeric value nembra reads, given
// as 0, 1, its largest sane value, 0x7FFFFFFF, 0xFFFFFFFF and as a string,
// through the driver's entry, the device's start and one second of streaming
// on the shipped Q6. The device starts or refuses cleanly: no verifier stop,
// no crash, nothing left behind. A value outside what the code takes keeps
// its default (or, where the value has none, refuses what it configures)
// and is written to the event log once.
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
    // The profile subkeys below Config, laid out by the test for every
    // alternate setting (see ProfileLayout):
    SoundDevice,   // SoundDeviceProfiles\Test\Main, the OUT profile's sound device
    SoundSlot,     // its Loc_00
    Jack,          // its Jack_00
    VirtualChannel,  // VirtualChannelProfiles\Loop\Vchan_00, the IN virtual channel
    HwChannel,     // StreamFormatIn_xx\HwChannels\chan_00
    AsioSlot,      // AsioProfiles\Play\Loc_00, the OUT ASIO profile's first channel
    Latency,       // StreamFormatIn_xx\DeviceLatency, read as an ASIO latency query does
};

struct NumericValue {
    const char16_t* name;
    Where where;
    u32 sane;   // the largest value that makes sense
    u32 limit;  // above it the value is not taken and is logged; 0: none
    // The values taken are low, low + step, ... up to the limit (step 0:
    // every value in between); any other is logged.
    u32 low = 0;
    u32 step = 0;
    // A value not taken keeps the default, which streams; false: the
    // default streams only for a client, or the value has none and what it
    // configures is refused.
    bool refusedStreams = true;

    bool Takes(u32 value) const {
        const u32 high = limit != 0 ? limit : 0xFFFFFFFFu;
        return value >= low && value <= high && (step == 0 || (value - low) % step == 0);
    }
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
    {u"DFUProtocol", Where::Device, 2, 2},
    {u"FxRegistrationMode", Where::Device, 3, 3},
    {u"KsSampleRateControl", Where::Device, 2, 2},
    {u"ProcessingFormatRecordingPath", Where::Device, 2, 2},
    {u"ProcessingFormatPlaybackPath", Where::Device, 2, 2, 1},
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
    {u"StreamFormatSelectionMode", Where::Settings, 3, 3, 1},
    {u"DeviceStreamingMode", Where::Settings, 2, 2, 1, 0, false},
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
    // The profile subkeys of Config and the device latency.
    {u"Virtual", Where::SoundDevice, 1, 0},
    {u"Type", Where::SoundDevice, 2, 2, 0, 2, false},
    {u"RejectMono", Where::SoundDevice, 1, 0},
    {u"RejectLowerChannelCount", Where::SoundDevice, 1, 0},
    {u"MinSampleRate", Where::SoundDevice, 768000, 0},
    {u"MaxSampleRate", Where::SoundDevice, 768000, 0},
    {u"MaxBitsPerSample", Where::SoundDevice, 32, 0},
    {u"Emulate16bitFormat", Where::SoundDevice, 1, 0},
    {u"Emulate24bitFormat", Where::SoundDevice, 1, 0},
    {u"PcmChannelCountGetProposeDataFormat", Where::SoundDevice, 64, 0},
    {u"FxRegistrationMode", Where::SoundDevice, 3, 3},
    {u"ChannelIndex", Where::SoundSlot, 1, 0},
    {u"Virtual", Where::SoundSlot, 1, 0},
    {u"FeatureUnitId", Where::SoundSlot, 255, 0},
    {u"LogicalChannel", Where::SoundSlot, 255, 0},
    {u"IgnoreMuteControl", Where::SoundSlot, 1, 0},
    {u"IgnoreVolumeControl", Where::SoundSlot, 1, 0},
    {u"ChannelCount", Where::Jack, 32, 0},
    {u"ChannelMapping", Where::Jack, 0x3, 0},
    {u"Color", Where::Jack, 0xFFFFFF, 0xFFFFFF},
    {u"ConnectionType", Where::Jack, 11, 11},
    {u"GeoLocation", Where::Jack, 13, 13, 1},
    {u"GenLocation", Where::Jack, 3, 3},
    {u"PortConnection", Where::Jack, 3, 3},
    {u"BitsPerSample", Where::VirtualChannel, 32, 32, 16, 8, false},
    {u"ExposeToAsio", Where::VirtualChannel, 1, 0},
    {u"Hidden", Where::VirtualChannel, 1, 0},
    {u"Hidden", Where::HwChannel, 1, 0},
    {u"ChannelIndex", Where::AsioSlot, 1, 0},
    {u"Virtual", Where::AsioSlot, 1, 0},
    {u"48000", Where::Latency, 1000000, kMaxDeviceLatencyUs},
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
    // The keys a row's value goes to: the stream-format keys of every
    // alternate setting, whichever the device streams with.
    std::vector<std::u16string> PathsOf(const simdev::Profile& profile, Where where) {
        const std::u16string device = DeviceKeyPath(profile, kQ6Instance);
        const std::u16string config = device + u"\\Config";
        const std::u16string driver = simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings";
        const std::u16string soundDevice = config + u"\\SoundDeviceProfiles\\Test\\Main";
        std::vector<std::u16string> formats;
        for (const char16_t* alt : {u"01", u"02", u"03", u"04"}) formats.push_back(config + u"\\StreamFormatIn_" + alt);
        auto below = [&formats](const std::u16string& subkey) {
            std::vector<std::u16string> paths;
            for (const std::u16string& format : formats) paths.push_back(format + subkey);
            return paths;
        };
        switch (where) {
        case Where::Device: return {device};
        case Where::Settings: return {device + u"\\Settings"};
        case Where::Units: return {config + u"\\Units\\Clock"};
        case Where::Restart: return {config + u"\\RestartDeviceRequest"};
        case Where::Config: return {config};
        case Where::Driver: return {driver};
        case Where::AsioInstance: return {driver + u"\\AsioInstance0"};
        case Where::SoundDevice: return {soundDevice};
        case Where::SoundSlot: return {soundDevice + u"\\Loc_00"};
        case Where::Jack: return {soundDevice + u"\\Jack_00"};
        case Where::VirtualChannel: return {config + u"\\VirtualChannelProfiles\\Loop\\Vchan_00"};
        case Where::HwChannel: return below(u"\\HwChannels\\chan_00");
        case Where::AsioSlot: return {config + u"\\AsioProfiles\\Play\\Loc_00"};
        case Where::Latency: return below(u"\\DeviceLatency");
        }
        return {device};
    }
    // Every alternate setting: the OUT direction plays through the sound
    // device "Main" of profile "Test" (two stream channels, one jack) and
    // lists ASIO profile "Play"; the IN direction has the virtual channel
    // of profile "Loop".
    void ProfileLayout(const simdev::Profile& profile) {
        const std::u16string config = DeviceKeyPath(profile, kQ6Instance) + u"\\Config";
        for (const char16_t* alt : {u"01", u"02", u"03", u"04"}) {
            const std::u16string out = config + u"\\StreamFormatOut_" + alt;
            simreg::SetValue(out, u"CurrentSoundDeviceProfile", simreg::Sz(u"Test"));
            simreg::SetValue(out, u"DefaultAsioProfile", simreg::Sz(u"Play"));
            simreg::SetValue(config + u"\\StreamFormatIn_" + alt, u"DefaultVirtualChannelProfile", simreg::Sz(u"Loop"));
        }
        const std::u16string main = config + u"\\SoundDeviceProfiles\\Test\\Main";
        simreg::SetValue(main, u"Type", simreg::Dword(0));
        simreg::SetValue(main + u"\\Loc_00", u"ChannelIndex", simreg::Dword(0));
        simreg::SetValue(main + u"\\Loc_01", u"ChannelIndex", simreg::Dword(1));
        simreg::SetValue(main + u"\\Jack_00", u"ChannelCount", simreg::Dword(2));
        simreg::SetValue(config + u"\\VirtualChannelProfiles\\Loop\\Vchan_00", u"ChannelName", simreg::Sz(u"Loop"));
        simreg::SetValue(config + u"\\AsioProfiles\\Play\\Loc_00", u"ChannelIndex", simreg::Dword(0));
    }
    struct Outcome {
        bool streamed;  // the start monitor ran the streams at the end
        size_t logged;  // event-log entries naming the value
        bool latencyTaken;  // Latency rows: the configured latency was taken
    };
    // Plugs the Q6 streaming at all times with one value set (as a string
    // when `text`), runs one simulated second and unplugs it. The device
    // latency is read twice, as two ASIO latency queries do.
    Outcome Run(const std::u16string& name, Where where, u32 value, bool text) {
        simdev::Profile profile = Q6WithAudioInterface();
        SetDeviceDword(profile, kQ6Instance, u"Settings", u"DeviceStreamingMode", 2);
        if (where >= Where::SoundDevice) ProfileLayout(profile);
        for (const std::u16string& path : PathsOf(profile, where)) {
            if (where == Where::Restart) {
                for (const char16_t* other : kRestartValues) simreg::SetValue(path, other, simreg::Dword(0));
            }
            simreg::SetValue(path, name, text ? simreg::Sz(u"12") : simreg::Dword(value));
        }
        usbsim::Port& port = Plug(profile);
        machine_->Settle(simk::kTicksPerSecond);
        Outcome outcome{false, 0, false};
        if (ZivIduroDevice* device = DeviceOf(port)) {
            outcome.streamed = device->m_streaming.monitor.state == kMonitorRunning;
            AsStreamFormat* in = device->m_audioFunction.CurrentFormat(true);
            if (where == Where::Latency && in != nullptr) {
                EXPECT_EQ(device->m_audioFunction.CurrentRate(), 48000u) << "the rate the value is named for";
                for (int query = 0; query < 2; ++query) {
                    u32 us = 0;
                    const NTSTATUS status = device->ReadDeviceLatency(true, in->AlternateSetting(), 48000, &us);
                    outcome.latencyTaken = status == STATUS_SUCCESS && us == value;
                    if (status != STATUS_SUCCESS) {
                        EXPECT_EQ(us, 0u);
                    }
                }
            }
        }
        Unplug(port);
        machine_->Settle(10 * simk::kTicksPerMs);
        const std::u16string entry =
            u"Registry value " + std::u16string(where == Where::Latency ? u"DeviceLatency\\" : u"") + name + u" out of range";
        for (const auto& record : TakeLog()) {
            if (record.text.find(entry) != std::u16string::npos) outcome.logged++;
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
        const bool refused = !kind.text && !v.Takes(written);
        EXPECT_EQ(outcome.logged, refused ? 1u : 0u);
        // A value not taken leaves the default, which streams.
        if (refused && v.refusedStreams) {
            EXPECT_TRUE(outcome.streamed);
        }
        if (v.where == Where::Latency) {
            EXPECT_EQ(outcome.latencyTaken, !kind.text && !refused);
        }
        if (HasFatalFailure()) return;
    }
}

// The values of the profile subkeys are named with their key, as several
// keys hold a value of the same name.
std::string TestName(const NumericValue& v) {
    const char* const prefixes[] = {"SoundDevice_", "SoundSlot_", "Jack_", "VirtualChannel_", "HwChannel_", "AsioSlot_",
                                    "DeviceLatency_"};
    if (v.where < Where::SoundDevice) return Narrow(v.name);
    return prefixes[static_cast<int>(v.where) - static_cast<int>(Where::SoundDevice)] + Narrow(v.name);
}

INSTANTIATE_TEST_SUITE_P(Numeric, RegistryValuesTest, testing::ValuesIn(kValues),
                         [](const testing::TestParamInfo<NumericValue>& info) { return TestName(info.param); });

}  // namespace
}  // namespace devtest
