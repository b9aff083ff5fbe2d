// What a started device tells user mode about itself, read from a user
// process of the simulated machine (device properties, clock sources,
// stream formats, channel and volume information, custom strings, extended
// information), the kernel-streaming volume path with its characteristic
// and cache, and the device's reactions to its interrupt messages.
#include "device_harness.h"

#include <cstring>
#include <vector>

#include <device_control.h>
#include <device_properties.h>

namespace devtest {
namespace {

// Tests the device's user-mode queries, its kernel-streaming volume path and its reactions to
// interrupt messages, all against a simulated machine. Each fixture first fills rangeOverrides_,
// settings_ and streamingMode_ and then calls Start. Start writes them into the loaded profile and
// the device's registry values before plugging the device in, so any value set after Start has no
// effect. Queries go from process_ through handle h_ as device I/O controls. Notifications are
// drained by reading until a read fails. Interrupt tests queue messages on the interrupt endpoint
// and let simulated time pass so the device can react.
constexpr u8 kInterruptEndpoint = 0x83;

class DevicePropertiesTest : public DeviceUserTest {
protected:
    // The overrides replace the profile's volume ranges per unit ID before the device exists.
    // Settings are written as DWORDs directly under the instance key, and DeviceStreamingMode is
    // written only when nonzero, so a zero leaves the registry without that value.
    void Start(const char* file, const std::u16string& instance) {
        profile_ = LoadShippedProfile(file);
        for (auto& [id, range] : rangeOverrides_) profile_.behaviour.volumeRanges[id] = range;
        SetDeviceString(profile_, instance, u"InterfaceGUID", kAudioGuid);
        for (auto& [name, value] : settings_) SetDeviceDword(profile_, instance, u"", name, value);
        if (streamingMode_ != 0) SetDeviceDword(profile_, instance, u"Settings", u"DeviceStreamingMode", streamingMode_);
        PlugAndOpen(profile_);
    }
    void StartQ6() { Start("quillon_q6_uac2_hs.json", kQ6Instance); }

    // Every request goes from the fixture's own process and handle. SendOn lets a test use a
    // second process.
    Answer Send(u32 code, const void* input, u32 inLength, u32 outLength) {
        return SendOn(process_, h_, code, input, inLength, outLength);
    }
    Answer SendOn(PEPROCESS process, HANDLE handle, u32 code, const void* input, u32 inLength, u32 outLength) {
        return SendIoControl(process, handle, code, input, inLength, outLength);
    }
    // Fails the test unless the answer succeeds with exactly sizeof(T) bytes, then copies those
    // bytes into a value-initialized T.
    template <class T>
    T Query(u32 code, const void* input = nullptr, u32 inLength = 0) {
        Answer a = Send(code, input, inLength, sizeof(T));
        EXPECT_EQ(a.status, 0u) << std::hex << a.status;
        EXPECT_EQ(a.information, sizeof(T));
        T value{};
        std::memcpy(&value, a.bytes.data(), sizeof value);
        return value;
    }
    void Register(u32 mask) { RegisterOn(process_, h_, mask); }
    // The registration asks for the categories in mask; the other two fields are zero.
    void RegisterOn(PEPROCESS process, HANDLE handle, u32 mask) {
        const DeviceNotificationRegistration r{mask, 0, 0};
        ASSERT_EQ(SendOn(process, handle, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, &r, sizeof r, 0).status, 0u);
    }
    // Every notification waiting on the handle: {category, event, payload}.
    struct Note {
        u32 category;
        u32 event;
        std::vector<u8> payload;
    };
    std::vector<Note> Notes() { return NotesOn(process_, h_); }
    // Reads one notification at a time until a read fails, so the queue is empty afterwards and a
    // second call returns only newer notes. Only a.information bytes are copied; the payload is
    // cut to PayloadSize.
    std::vector<Note> NotesOn(PEPROCESS process, HANDLE handle) {
        std::vector<Note> notes;
        for (;;) {
            Answer a = SendOn(process, handle, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0,
                              sizeof(DeviceNotification));
            if (a.status != 0) break;
            DeviceNotification n{};
            std::memcpy(&n, a.bytes.data(), a.information);
            notes.push_back({n.Category, n.Event, std::vector<u8>(n.Payload, n.Payload + n.PayloadSize)});
        }
        return notes;
    }
    // Under the driver mutex, as the kernel-streaming driver's calls run.
    template <class Fn>
    auto Locked(Fn&& fn) {
        device_->Lock();
        auto result = fn();
        device_->Unlock();
        return result;
    }
    // The last SET CUR of a volume the device received: its value.
    std::optional<i16> LastVolumeSet() {
        std::optional<i16> value;
        for (const auto& e : model_->ControlLog()) {
            if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && (e.setup.wValue >> 8) == 0x02 &&
                e.data.size() == 2) {
                value = static_cast<i16>(e.data[0] | (e.data[1] << 8));
            }
        }
        return value;
    }

    // Kept so tests can compare answers with the profile's volume ranges.
    simdev::Profile profile_;
    // Keyed by the feature unit's ID; applied by Start over the profile's own ranges.
    std::map<u8, simdev::ControlRange> rangeOverrides_;
    // Each name/value pair is written as a DWORD under the device instance key.
    std::vector<std::pair<std::u16string, ULONG>> settings_;
    ULONG streamingMode_ = 0;  // Settings\DeviceStreamingMode, when nonzero
};

// ---------------------------------------------------------------------------
// The volume characteristic and the i16 conversion

TEST(VolumeCurveTest, CurvesAndConversionAtTheirEdges) {
    // lo is -6291456: the minimum of the 1/65536 dB scale used by the curve functions.
    constexpr i64 lo = -96 * 256 * 256;  // -96 dB in 1/65536 dB
    constexpr i64 hi = 0;
    // -48 dB is position 50 (174 %) going out; -21381 / 256 dB is position 13
    // coming back.
    EXPECT_EQ(VolumeFromQ16(static_cast<LONG>(volumecurve::ApplySetCurve(-48 * 65536, lo, hi))), -21381);
    // VolumeToQ16(-21381) is -5473536, which the get curve maps to -3058049, about -46.66 dB.
    EXPECT_EQ(volumecurve::ApplyGetCurve(VolumeToQ16(-21381), lo, hi), -3058049);
    struct Row {
        const char* what;
        i64 in, lo, hi, set, get;
    } rows[] = {
        {"the minimum uses entry 0 (100 %)", lo, lo, hi, lo, lo},
        {"above the range passes", 256, lo, hi, 256, 256},
        {"below the range passes", lo - 1, lo, hi, lo - 1, lo - 1},
        {"maximum equal to minimum passes", -1000, -1000, -1000, -1000, -1000},
        {"maximum below minimum passes", -500, 0, -1000, -500, -500},
    };
    // Out-of-range inputs and ranges whose maximum is not above their minimum come back unchanged
    // from both curves.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(volumecurve::ApplySetCurve(r.in, r.lo, r.hi), r.set);
        EXPECT_EQ(volumecurve::ApplyGetCurve(r.in, r.lo, r.hi), r.get);
    }
    // VolumeFromQ16 divides by 256 towards zero and clamps to the i16 range. For example -0x7FFF01
    // / 256 is -32767.004 and becomes -32767, while 0x80000000 (-2147483648) clamps to -32768.
    EXPECT_EQ(VolumeFromQ16(static_cast<LONG>(0x80000000u)), -32768);
    EXPECT_EQ(VolumeFromQ16(-0x7FFF01), -32767);
    EXPECT_EQ(VolumeFromQ16(-0x7FFF00), -32767);
    EXPECT_EQ(VolumeFromQ16(0x7FFF01), 0x7FFF);
    EXPECT_EQ(VolumeFromQ16(-511), -1);  // towards zero
    // -32768 maps to the LONG minimum, not to -32768 × 256 = -8388608. VolumeFromQ16 maps that
    // minimum back to -32768, so the extreme value survives a round trip. Other values are
    // multiplied by 256, so -1 gives -256.
    EXPECT_EQ(VolumeToQ16(-32768), static_cast<LONG>(0x80000000u));
    EXPECT_EQ(VolumeToQ16(-1), -256);
}

// ---------------------------------------------------------------------------
// The kernel-streaming volume path on the device

class VolumePathTest : public DevicePropertiesTest {
protected:
    // -24576 / 256 is -96 dB, which matches lo in the curve test. The two settings turn on the
    // volume characteristic and, as asked, the cache. All of this is set before StartQ6 because
    // Start reads it.
    void StartWith(bool cache) {
        // Both feature units: -96 dB to 0 dB in 1/256 dB steps.
        rangeOverrides_[2] = {-24576, 0, 1};
        rangeOverrides_[5] = {-24576, 0, 1};
        settings_ = {{u"CorrectVolumeCharacteristic", 1}, {u"EnableVolumeCache", cache ? 1u : 0u}};
        StartQ6();
    }
    // Calls the corrected-volume path under the driver lock, as a kernel-streaming call would. The
    // volume is in 1/65536 dB; channel -1 is the master.
    XSTATUS Set(LONG channel, LONG volume) {
        return Locked([&] { return device_->SetCorrectedChannelVolume(false, channel, volume); });
    }
    LONG Get(LONG channel) {
        LONG v = 0;
        EXPECT_EQ(Locked([&] { return device_->GetCorrectedChannelVolume(false, channel, &v); }), 0u);
        return v;
    }
};

// Without the cache, the value read back is the set value passed through both curves: -48 dB goes
// out as -21381 and comes back as -3058049, not as the -3145728 that was requested.
TEST_F(VolumePathTest, WorkedExampleWithoutTheCacheReadsBackThroughTheGetCurve) {
    StartWith(false);
    ASSERT_EQ(Set(0, -48 * 65536), 0u);
    EXPECT_EQ(LastVolumeSet(), -21381);  // about -83.52 dB
    EXPECT_EQ(Get(0), -3058049);         // about -46.66 dB
}

// Registers before any set, so the two kernel-streaming sets below leave notifications.
TEST_F(VolumePathTest, TheCacheReturnsTheRequestedValuePerChannelUntilTheDeviceChangesIt) {
    StartWith(true);
    Register(NEMBRA_NOTIFY_CATEGORY_CONTROL);
    ASSERT_EQ(Set(0, -48 * 65536), 0u);
    ASSERT_EQ(Set(-1, -10 * 65536), 0u);
    // Each channel's cached pair returns exactly the Q16 value that was requested.
    EXPECT_EQ(Get(0), -48 * 65536);
    EXPECT_EQ(Get(-1), -10 * 65536);  // the master has its own entry
    // A change the cache did not make breaks the pair: the curve applies again.
    ChannelControlValue direct{0, 1, -21000, 0};
    ASSERT_EQ(Send(IOCTL_NEMBRA_SET_VOLUME, &direct, sizeof direct, 0).status, 0u);
    // -24576 × 256 is the same -96 dB minimum, written in 1/65536 dB.
    EXPECT_EQ(Get(0), volumecurve::ApplyGetCurve(VolumeToQ16(-21000), -24576 * 256, 0));
    EXPECT_NE(Get(0), -48 * 65536);
    // Kernel-streaming sets are posted with the device's value; the request
    // of this process is not posted back to it.
    std::vector<Note> notes = Notes();
    // Two notes, one for each kernel-streaming set. The direct I/O control from this process adds
    // none.
    ASSERT_EQ(notes.size(), 2u);
    for (const Note& n : notes) {
        EXPECT_EQ(n.category, NEMBRA_NOTIFY_CATEGORY_CONTROL);
        EXPECT_EQ(n.event, NEMBRA_NOTIFY_VOLUME_SET);
        ASSERT_EQ(n.payload.size(), sizeof(NotificationControlPayload));
    }
    NotificationControlPayload first;
    std::memcpy(&first, notes[0].payload.data(), sizeof first);
    EXPECT_EQ(first.ChannelNumber, 1);
    // The device value is the same -21381 as in the uncached path: the cache changes only what is
    // read back, not what is sent.
    EXPECT_EQ(first.Value, -21381);
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(DevicePropertiesTest, Q6DescribesItselfItsClocksAndItsFormats) {
    StartQ6();
    const auto props = Query<DeviceProperties>(IOCTL_NEMBRA_GET_DEVICE_PROPERTIES);
    EXPECT_EQ(props.VendorId, device_->VendorId());
    EXPECT_EQ(props.ProductId, device_->ProductId());
    // All six flags must be set and UAC1 must be clear.
    EXPECT_EQ(props.Flags & (NEMBRA_DEVICE_ALWAYS | NEMBRA_DEVICE_UAC2 | NEMBRA_DEVICE_AUDIO_STREAMING |
                             NEMBRA_DEVICE_DFU_INTERFACE | NEMBRA_DEVICE_HIGH_SPEED | NEMBRA_DEVICE_MIDI),
              NEMBRA_DEVICE_ALWAYS | NEMBRA_DEVICE_UAC2 | NEMBRA_DEVICE_AUDIO_STREAMING | NEMBRA_DEVICE_DFU_INTERFACE |
                  NEMBRA_DEVICE_HIGH_SPEED | NEMBRA_DEVICE_MIDI);
    EXPECT_EQ(props.Flags & NEMBRA_DEVICE_UAC1, 0u);
    EXPECT_EQ(props.AudioControlInterface, 0u);
    EXPECT_NE(props.FriendlyName[0], 0);

    const auto clocks = Query<ClockSourceList>(IOCTL_NEMBRA_GET_CLOCK_SOURCES);
    ASSERT_EQ(clocks.Count, 2u);
    EXPECT_EQ(clocks.UnitIds[0], 16u);
    EXPECT_EQ(clocks.UnitIds[1], 17u);
    // Current is an index into UnitIds, not a unit ID.
    ASSERT_LT(clocks.Current, 2u);
    const u32 current = clocks.UnitIds[clocks.Current];
    const auto info = Query<ClockSourceInfo>(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, &current, 4);
    EXPECT_EQ(info.RequestedUnitId, current);
    EXPECT_EQ(info.UnitId, current);
    EXPECT_EQ(info.Valid, 1u);
    EXPECT_EQ(info.Frequency, device_->m_audioFunction.CurrentRate());
    EXPECT_GE(info.Type, 1u);
    // Unit 2 is the feature unit whose range VolumePathTest overrides, not a clock. Asking for it
    // as a clock is refused with no bytes written.
    const u32 feature = 2;
    Answer notClock = Send(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, &feature, 4, sizeof(ClockSourceInfo));
    EXPECT_EQ(notClock.status, XSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(notClock.information, 0u);

    const auto rates = Query<SampleRateList>(IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES);
    EXPECT_GE(rates.Count, 1u);
    EXPECT_LE(rates.Count, 32u);

    // Each direction's list must count exactly the PCM formats of its terminal stream. Every
    // format ID carries the interface number in its upper 16 bits, and the current entry's ID
    // equals the key of the format in use.
    for (bool input : {true, false}) {
        SCOPED_TRACE(input ? "in" : "out");
        std::vector<u8> raw =
            Send(input ? IOCTL_NEMBRA_GET_STREAM_FORMATS_IN : IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT, nullptr, 0,
                 sizeof(StreamFormatList))
                .bytes;
        StreamFormatList list;
        std::memcpy(&list, raw.data(), sizeof list);
        const AsTerminalStream* stream =
            input ? device_->m_audioFunction.InTerminalStream() : device_->m_audioFunction.OutTerminalStream();
        ASSERT_NE(stream, nullptr);
        u32 pcm = 0;
        for (u32 i = 0; i < stream->Formats().Count(); ++i) pcm += stream->Formats()[i]->IsPcm() ? 1 : 0;
        EXPECT_EQ(list.Count, pcm);
        ASSERT_LT(list.Current, list.Count);
        EXPECT_EQ(list.Formats[list.Current].FormatId, device_->m_audioFunction.CurrentFormat(input)->Key());
        for (u32 i = 0; i < list.Count; ++i) {
            EXPECT_EQ(list.Formats[i].FormatId >> 16, stream->InterfaceNumber());
            EXPECT_EQ(list.Formats[i].SampleType, NEMBRA_SAMPLE_TYPE_PCM);
        }
    }
}

TEST_F(DevicePropertiesTest, ChannelAndVolumeInformationOfTheFeatureUnits) {
    StartQ6();
    // Output direction, stream channel 0. Its unit channel is expected to be 1.
    const ChannelPropertiesRequest request{0, 0};
    const auto ch = Query<ChannelProperties>(IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, &request, sizeof request);
    ChannelUnitsInfo* info = nullptr;
    ASSERT_EQ(device_->m_audioFunction.GetUnitInfoForStreamChannel(false, 0, &info), 0u);
    ASSERT_NE(info->featureUnit, nullptr);
    EXPECT_EQ(ch.FeatureUnitId, info->featureUnit->UnitId());
    EXPECT_EQ(ch.UnitChannel, 1);
    // The volume flag and the range fields follow whether the mapped feature unit supports volume.
    EXPECT_EQ(ch.Flags & NEMBRA_CONTROL_VOLUME, info->volumeSupported ? NEMBRA_CONTROL_VOLUME : 0u);
    if (info->volumeSupported) {
        const simdev::ControlRange range = profile_.VolumeRange(info->featureUnit->UnitId());
        EXPECT_EQ(ch.VolumeMinimum, range.minimum);
        EXPECT_EQ(ch.VolumeResolution, range.resolution);
    }
    struct Row {
        const char* what;
        ChannelPropertiesRequest request;
    } refused[] = {{"direction 2", {2, 0}}, {"channel 256", {0, 256}}, {"beyond the format", {0, 200}}};
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        Answer a = Send(IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, &r.request, sizeof r.request, sizeof(ChannelProperties));
        EXPECT_EQ(a.status, XSTATUS_INVALID_PARAMETER);
        EXPECT_EQ(a.information, 0u);
    }
    const VolumeMuteInfoRequest master{0, 0};
    const auto vm = Query<VolumeMuteInfo>(IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO, &master, sizeof master);
    // With no master feature unit, the expected unit ID is 0.
    EXPECT_EQ(vm.FeatureUnitId, device_->m_audioFunction.OutMap().Master().featureUnit != nullptr
                                    ? device_->m_audioFunction.OutMap().Master().featureUnit->UnitId()
                                    : 0);
    // Channel 100 on the output gives a different status from the out-of-range rows above: not
    // found instead of invalid parameter.
    const VolumeMuteInfoRequest far{0, 100};
    EXPECT_EQ(Send(IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO, &far, sizeof far, sizeof(VolumeMuteInfo)).status,
              XSTATUS_OBJECT_NOT_FOUND);
}

// The answer of a volume or mute read is the device's value at offset 8
// and zeros after it, whatever the caller's request held there.
TEST_F(DevicePropertiesTest, VolumeAndMuteReadsAnswerTheDevicesValueAndZeroReservedBytes) {
    StartQ6();
    // -10 × 256 is -10 dB in 1/256 dB, sent to unit channel 1 of the output.
    const ChannelControlValue volume{0, 1, -10 * 256, 0};
    ASSERT_EQ(Send(IOCTL_NEMBRA_SET_VOLUME, &volume, sizeof volume, 0).status, 0u);
    const ChannelControlValue mute{0, 0, 1, 0};  // the Q6 mutes its playback as a whole
    ASSERT_EQ(Send(IOCTL_NEMBRA_SET_MUTE, &mute, sizeof mute, 0).status, 0u);
    const struct Row {
        const char* what;
        u32 code;
        u32 channel;
        i16 expected;
    } rows[] = {
        {"volume of output channel 1", IOCTL_NEMBRA_GET_VOLUME, 1, -10 * 256},
        {"mute of the output master", IOCTL_NEMBRA_GET_MUTE, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // 0x1234 and 0xBEEF are garbage that the answer must overwrite with the device's value and
        // zero.
        const ChannelControlValue request{0, row.channel, 0x1234, 0xBEEF};
        const auto answer = Query<ChannelControlValue>(row.code, &request, sizeof request);
        EXPECT_EQ(answer.Input, 0u);
        EXPECT_EQ(answer.Channel, row.channel);
        EXPECT_EQ(answer.Value, row.expected);
        EXPECT_EQ(answer.Reserved, 0u);
    }
}

TEST_F(DevicePropertiesTest, CustomStringsAreReadWithinTheCallersBuffer) {
    // The value is written under the instance key's CustomStrings subkey before the device starts.
    simreg::SetValue(DeviceKeyPath(LoadShippedProfile("quillon_q6_uac2_hs.json"), kQ6Instance) + u"\\CustomStrings",
                     u"Tagline", simreg::Sz(u"Made for the stage"));
    StartQ6();
    CustomStringRequest request{};
    request.Source = NEMBRA_CUSTOM_STRING_DEVICE;
    std::u16string name = u"Tagline";
    std::copy(name.begin(), name.end(), request.ValueName);
    Answer a = Send(IOCTL_NEMBRA_GET_CUSTOM_STRING, &request, sizeof request, 256);
    ASSERT_EQ(a.status, 0u);
    // 38 bytes: the 18 UTF-16 characters of the string plus its terminator, while the buffer
    // offered 256.
    EXPECT_EQ(a.information, (18u + 1) * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a.bytes.data())), u"Made for the stage");
    struct Row {
        const char* what;
        u32 source;
        u32 out;
        u32 status;
    } rows[] = {
        {"odd output", NEMBRA_CUSTOM_STRING_DEVICE, 7, XSTATUS_INVALID_PARAMETER},
        {"no output", NEMBRA_CUSTOM_STRING_DEVICE, 0, XSTATUS_INVALID_PARAMETER},
        {"unknown source", 2, 256, XSTATUS_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        request.Source = r.source;
        Answer refused = Send(IOCTL_NEMBRA_GET_CUSTOM_STRING, &request, sizeof request, r.out);
        EXPECT_EQ(refused.status, r.status);
        EXPECT_EQ(refused.information, 0u);
    }
    // A name that fills all 128 characters is read as its first 127: no such
    // value, and nothing beyond the request is read.
    request.Source = NEMBRA_CUSTOM_STRING_DEVICE;
    // The name has no terminator inside ValueName.
    std::fill(std::begin(request.ValueName), std::end(request.ValueName), u'x');
    Answer missing = Send(IOCTL_NEMBRA_GET_CUSTOM_STRING, &request, sizeof request, 256);
    EXPECT_NE(missing.status, 0u);
    EXPECT_EQ(missing.information, 0u);
}

TEST_F(DevicePropertiesTest, ExtendedInformationChecksItsLengthsPerIndex) {
    StartQ6();
    // Index 0 answers 8 bytes, and the first 4 hold the number of input sound devices.
    auto counts = Send(IOCTL_NEMBRA_GET_EXTENDED_INFO(0), nullptr, 0, 8);
    ASSERT_EQ(counts.status, 0u);
    u32 inDevices = 0;
    std::memcpy(&inDevices, counts.bytes.data(), 4);
    ASSERT_GE(inDevices, 1u);
    // Room for one more 300-byte entry than there are devices, yet only the entries written are
    // counted.
    Answer list = Send(IOCTL_NEMBRA_GET_EXTENDED_INFO(1), nullptr, 0, 300 * (inDevices + 1));
    ASSERT_EQ(list.status, 0u);
    EXPECT_EQ(list.information, 300u * inDevices);  // only the entries written
    ExtendedSoundDeviceEntry entry;
    std::memcpy(&entry, list.bytes.data(), sizeof entry);
    EXPECT_NE(entry.SoundDeviceId, 0u);
    // The 8-byte sound device ID from the first entry selects that device's slots, each 12 bytes.
    // ID 1 is expected to name no device.
    Answer slots = Send(IOCTL_NEMBRA_GET_EXTENDED_INFO(3), &entry.SoundDeviceId, 8, 12 * 64);
    ASSERT_EQ(slots.status, 0u);
    EXPECT_EQ(slots.information, 12u * entry.SlotCount);
    const u64 nobody = 1;
    EXPECT_EQ(Send(IOCTL_NEMBRA_GET_EXTENDED_INFO(3), &nobody, 8, 12).status, XSTATUS_OBJECT_NOT_FOUND);

    // Room for exactly two 12-byte channel entries; the second is read at offset 12.
    Answer channels = Send(IOCTL_NEMBRA_GET_EXTENDED_INFO(6), nullptr, 0, 12 * 2);
    ASSERT_EQ(channels.status, 0u);
    ASSERT_EQ(channels.information, 24u);
    ExtendedChannelEntry second;
    std::memcpy(&second, channels.bytes.data() + 12, sizeof second);
    EXPECT_EQ(second.ChannelIndex, 1u);
    // The channel name answer fills the full 256 bytes offered.
    Answer name = Send(IOCTL_NEMBRA_GET_EXTENDED_INFO(8), &second.ChannelId, 8, 256);
    EXPECT_EQ(name.status, 0u);
    EXPECT_EQ(name.information, 256u);

    struct Row {
        const char* what;
        u32 code;
        u32 in;
        u32 out;
        u32 status;
    } rows[] = {
        {"index 0 with 4 bytes", IOCTL_NEMBRA_GET_EXTENDED_INFO(0), 0, 4, XSTATUS_INVALID_BUFFER_SIZE},
        {"index 1 with 500 bytes", IOCTL_NEMBRA_GET_EXTENDED_INFO(1), 0, 500, XSTATUS_INVALID_BUFFER_SIZE},
        {"index 3 with 4 input bytes", IOCTL_NEMBRA_GET_EXTENDED_INFO(3), 4, 12, XSTATUS_INVALID_BUFFER_SIZE},
        {"index 9 of no format", IOCTL_NEMBRA_GET_EXTENDED_INFO(9), 4, 384, XSTATUS_INVALID_PARAMETER},
        {"index 14", IOCTL_NEMBRA_GET_EXTENDED_INFO(14), 0, 8, XSTATUS_NOT_SUPPORTED},
        {"index 64", IOCTL_NEMBRA_GET_EXTENDED_INFO(64), 0, 8, XSTATUS_NOT_SUPPORTED},
        {"negative index", 0x80882000u + (0x8FFu << 2), 0, 8, XSTATUS_NOT_SUPPORTED},
    };
    const u32 noFormat = 0x00FF00FFu;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The first 4 bytes hold noFormat and the rest are zero; r.in decides how many of the 8
        // bytes are sent.
        u8 input[8] = {};
        std::memcpy(input, &noFormat, 4);
        Answer a = Send(r.code, input, r.in, r.out);
        EXPECT_EQ(a.status, r.status) << std::hex << a.status;
        EXPECT_EQ(a.information, 0u);
    }
}

// The full-speed class 1 profile has no clock source list. Its flags show UAC1 and no high speed.
TEST_F(DevicePropertiesTest, ClassOneDeviceHasNoClockSources) {
    Start("quillon_q2_uac1_fs.json", kQ2Instance);
    Answer a = Send(IOCTL_NEMBRA_GET_CLOCK_SOURCES, nullptr, 0, sizeof(ClockSourceList));
    EXPECT_EQ(a.status, XSTATUS_NOT_SUPPORTED);
    const auto props = Query<DeviceProperties>(IOCTL_NEMBRA_GET_DEVICE_PROPERTIES);
    EXPECT_NE(props.Flags & NEMBRA_DEVICE_UAC1, 0u);
    EXPECT_EQ(props.Flags & NEMBRA_DEVICE_HIGH_SPEED, 0u);
}

// ---------------------------------------------------------------------------
// Interrupt reactions

class InterruptReactionTest : public DevicePropertiesTest {
protected:
    // Sets interrupt forwarding before queueing the message, then lets 50 ms of simulated time
    // pass so the device's reaction completes before the test checks anything.
    void Deliver(const Bytes& message) {
        ForwardInterrupts() = true;
        model_->QueueIn(kInterruptEndpoint, message);
        machine_->Settle(50 * simk::kTicksPerMs);
    }
    // Sets a class 2.0 clock source's frequency on the device, as the
    // device's own front panel would.
    void DeviceClockTo(u8 clock, u32 hz) {
        // A class request to an interface, sent straight to the model. The high byte of wValue
        // holds control selector 1 and the high byte of wIndex holds the clock's ID. The frequency
        // follows as 4 little-endian bytes. The driver does not see this request, so only the
        // interrupt tells it of the change.
        usbsim::SetupPacket setup;
        setup.bmRequestType = 0x21;
        setup.bRequest = 0x01;
        setup.wValue = 0x0100;
        setup.wIndex = static_cast<u16>(clock << 8);
        setup.wLength = 4;
        u8 data[4] = {static_cast<u8>(hz), static_cast<u8>(hz >> 8), static_cast<u8>(hz >> 16),
                      static_cast<u8>(hz >> 24)};
        model_->Control(setup, data);
    }
    // A 6-byte interrupt message with the clock's unit ID in its last byte.
    static Bytes ClockMessage(u8 clock) { return {0x00, 0x01, 0x00, 0x01, 0x00, clock}; }
};

TEST_F(InterruptReactionTest, FrequencyChangeOfTheCurrentClockRebuildsStreamingAtTheNewRate) {
    StartQ6();
    // A second program's handle: the reaction runs in no user process, so
    // every handle hears it.
    PEPROCESS panel = simk::CreateProcess("panel.exe");
    HANDLE h2 = nullptr;
    ASSERT_EQ(simk::OpenDeviceInterface(panel, link_, &h2), STATUS_SUCCESS);
    const u32 all = NEMBRA_NOTIFY_CATEGORY_RATE | NEMBRA_NOTIFY_CATEGORY_FORMAT | NEMBRA_NOTIFY_CATEGORY_CLOCK |
                    NEMBRA_NOTIFY_CATEGORY_INTERRUPT;
    Register(all);
    RegisterOn(panel, h2, all);
    const u8 current = device_->m_audioFunction.CurrentClockSource()->UnitId();
    const u32 before = device_->m_audioFunction.GetCurrentSampleRate();
    // Toggling between 96000 and 48000 makes next always differ from the current rate.
    const u32 next = before == 96000 ? 48000 : 96000;
    DeviceClockTo(current, next);
    Deliver(ClockMessage(current));
    EXPECT_EQ(device_->m_audioFunction.GetCurrentSampleRate(), next);
    // Both handles must get the same four notes in this order: format, rate, clock, then the raw
    // message. The clock payload is the unit ID as 4 little-endian bytes.
    for (const std::vector<Note>& notes : {NotesOn(panel, h2), Notes()}) {
        ASSERT_EQ(notes.size(), 4u);
        EXPECT_EQ(notes[0].category, NEMBRA_NOTIFY_CATEGORY_FORMAT);
        EXPECT_EQ(notes[0].event, NEMBRA_NOTIFY_FORMAT_CHANGED);
        EXPECT_EQ(notes[1].category, NEMBRA_NOTIFY_CATEGORY_RATE);
        EXPECT_EQ(notes[1].event, NEMBRA_NOTIFY_RATE_CHANGED);
        EXPECT_EQ(notes[2].category, NEMBRA_NOTIFY_CATEGORY_CLOCK);
        EXPECT_EQ(notes[2].event, NEMBRA_NOTIFY_CLOCK_CHANGED);
        EXPECT_EQ(notes[2].payload, (std::vector<u8>{current, 0, 0, 0}));
        EXPECT_EQ(notes[3].category, NEMBRA_NOTIFY_CATEGORY_INTERRUPT);
        EXPECT_EQ(notes[3].event, NEMBRA_NOTIFY_UAC2_INTERRUPT);
        EXPECT_EQ(notes[3].payload, ClockMessage(current));
    }
    simk::CloseUserHandle(panel, h2);
    simk::DestroyProcess(panel);
}

// Only the clock category is registered, so the raw interrupt note is filtered out and the clock
// change is the one note expected.
TEST_F(InterruptReactionTest, ChangeOfAnotherClockIsOnlyPosted) {
    StartQ6();
    Register(NEMBRA_NOTIFY_CATEGORY_CLOCK);
    const u8 current = device_->m_audioFunction.CurrentClockSource()->UnitId();
    const u8 other = current == 16 ? 17 : 16;
    const u32 before = device_->m_audioFunction.GetCurrentSampleRate();
    // The log is cleared so that only requests caused by the message are checked below.
    model_->ClearLog();
    Deliver(ClockMessage(other));
    EXPECT_EQ(device_->m_audioFunction.GetCurrentSampleRate(), before);
    for (const auto& e : model_->ControlLog()) {
        EXPECT_NE(e.setup.bRequest, 0x0B) << "no SET_INTERFACE: streaming was not rebuilt";
    }
    std::vector<Note> notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].event, NEMBRA_NOTIFY_CLOCK_CHANGED);
    EXPECT_EQ(notes[0].payload, (std::vector<u8>{other, 0, 0, 0}));
}

// Reports about a streaming interface of a device that streams at all
// times: the interface's active setting or its valid settings changed.
class StreamingInterfaceReportTest : public InterruptReactionTest {
protected:
    // Streaming mode 2 must be set before StartQ6 reads it. The 200 ms settle lets the input reach
    // a nonzero alternate setting. Registration and the log clear come last, so notes and requests
    // from startup are not counted.
    void SetUp() override {
        InterruptReactionTest::SetUp();
        streamingMode_ = 2;
        StartQ6();
        machine_->Settle(200 * simk::kTicksPerMs);
        stream_ = device_->m_audioFunction.InTerminalStream();
        ASSERT_NE(stream_, nullptr);
        ASSERT_NE(stream_->CurrentAltSetting(), 0) << "the input streams";
        Register(NEMBRA_NOTIFY_CATEGORY_RATE | NEMBRA_NOTIFY_CATEGORY_FORMAT | NEMBRA_NOTIFY_CATEGORY_INTERRUPT);
        model_->ClearLog();
    }
    // The control selector goes in byte 3 and the input's interface number in byte 4.
    Bytes Message(u8 controlSelector) const { return {0x00, 0x01, 0x00, controlSelector, Interface(), 0x00}; }
    u8 Interface() const { return stream_->InterfaceNumber(); }
    // The SET_INTERFACE requests to the input's interface since the log was
    // cleared: their alternate settings, in order.
    std::vector<u16> SetInterfaces() const {
        std::vector<u16> settings;
        for (const auto& e : model_->ControlLog()) {
            // bmRequestType 0x01 with request 0x0B is a standard SET_INTERFACE to an interface.
            // wValue holds the alternate setting and wIndex the interface.
            if (e.setup.bmRequestType == 0x01 && e.setup.bRequest == 0x0B && e.setup.wIndex == Interface()) {
                settings.push_back(e.setup.wValue);
            }
        }
        return settings;
    }
    // Drains the notes, so each call sees only what arrived since the last one.
    std::vector<std::pair<u32, u32>> Events() {
        std::vector<std::pair<u32, u32>> events;
        for (const Note& n : Notes()) events.emplace_back(n.category, n.event);
        return events;
    }

    AsTerminalStream* stream_ = nullptr;
};

TEST_F(StreamingInterfaceReportTest, ActiveSettingZeroRestartsStreamingWithoutNotifyingAChange) {
    const u8 setting = stream_->CurrentAltSetting();
    // The device dropped the interface to setting 0 itself (its
    // ACT_ALT_SETTING now answers 0).
    usbsim::SetupPacket drop;
    // Sent to the model directly, so the driver still believes the old setting is active.
    drop.bmRequestType = 0x01;
    drop.bRequest = 0x0B;
    drop.wValue = 0;
    drop.wIndex = Interface();
    model_->Control(drop, nullptr);
    // Clears the drop itself from the log, so SetInterfaces counts only the driver's requests.
    model_->ClearLog();
    Deliver(Message(0x01));
    EXPECT_EQ(SetInterfaces(), (std::vector<u16>{0, setting})) << "stopped, then streaming again";
    EXPECT_EQ(stream_->CurrentAltSetting(), setting);
    EXPECT_EQ(device_->m_streaming.state, kEngineRunning);
    // Nothing about the device changed: only its report is posted.
    EXPECT_EQ(Events(), (std::vector<std::pair<u32, u32>>{{NEMBRA_NOTIFY_CATEGORY_INTERRUPT,
                                                           NEMBRA_NOTIFY_UAC2_INTERRUPT}}));
}

TEST_F(StreamingInterfaceReportTest, ActiveSettingStillSetLeavesStreamingAlone) {
    // Without a drop the device still reports the active setting, so no SET_INTERFACE is sent and
    // only the report is posted.
    Deliver(Message(0x01));
    EXPECT_TRUE(SetInterfaces().empty());
    EXPECT_EQ(Events().size(), 1u);
}

TEST_F(StreamingInterfaceReportTest, CurrentSettingNoLongerValidRefreshesStreaming) {
    if (!stream_->ValidAltSettingsSupported()) GTEST_SKIP() << "the profile's input declares no valid-settings control";
    struct Row {
        const char* what;
        bool stall;  // else the device answers every setting valid
        bool refreshes;
    };
    const std::vector<Row> rows = {
        {"current setting valid", false, false},
        {"request fails", true, true},
    };
    // A class request from the interface (0xA1), request 0x01, control selector 2, addressed to
    // the input's interface. Stalling it once makes the valid-settings read fail.
    const simdev::RequestMatch valSettings{0xA1, 0x01, 0x0200, Interface()};
    // Both rows run in one fixture in order. The device is still streaming after the first row,
    // since it is not refreshed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.stall) model_->StallRequest(valSettings, 1);
        model_->ClearLog();
        Deliver(Message(0x02));
        using Events_ = std::vector<std::pair<u32, u32>>;
        const Events_ report{{NEMBRA_NOTIFY_CATEGORY_INTERRUPT, NEMBRA_NOTIFY_UAC2_INTERRUPT}};
        const Events_ refreshed{{NEMBRA_NOTIFY_CATEGORY_FORMAT, NEMBRA_NOTIFY_FORMAT_CHANGED},
                                {NEMBRA_NOTIFY_CATEGORY_RATE, NEMBRA_NOTIFY_RATE_CHANGED},
                                report[0]};
        // A refresh posts a format change and a rate change before the report; otherwise only the
        // report is posted.
        EXPECT_EQ(Events(), row.refreshes ? refreshed : report);
        EXPECT_EQ(!SetInterfaces().empty(), row.refreshes);
        EXPECT_EQ(device_->m_streaming.state, kEngineRunning);
    }
}

// A class 1 device's status message is 2 bytes, with the unit ID in the second byte.
TEST_F(InterruptReactionTest, ClassOneStatusOfAFeatureUnitAsksTheUnitAndIsPosted) {
    Start("quillon_q2_uac1_fs.json", kQ2Instance);
    Register(NEMBRA_NOTIFY_CATEGORY_INTERRUPT | NEMBRA_NOTIFY_CATEGORY_CONTROL);
    ChannelUnitsInfo* info = nullptr;
    ASSERT_EQ(device_->m_audioFunction.GetUnitInfoForStreamChannel(false, 0, &info), 0u);
    ASSERT_NE(info->featureUnit, nullptr);
    const u8 unit = info->featureUnit->UnitId();
    model_->ClearLog();
    Deliver(Bytes{0x00, unit});
    bool asked = false;
    for (const auto& e : model_->ControlLog()) {
        // 0xA1 with request 0xFF, and the feature unit's ID in the high byte of wIndex.
        asked = asked || (e.setup.bmRequestType == 0xA1 && e.setup.bRequest == 0xFF && (e.setup.wIndex >> 8) == unit);
    }
    EXPECT_TRUE(asked) << "GET_STAT to the feature unit";
    std::vector<Note> notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].category, NEMBRA_NOTIFY_CATEGORY_INTERRUPT);
    EXPECT_EQ(notes[0].event, NEMBRA_NOTIFY_UAC1_STATUS);
    // The payload is the 2-byte message as received.
    EXPECT_EQ(notes[0].payload, (Bytes{0x00, unit}));

    // A unit the model does not know: nothing is posted.
    Deliver(Bytes{0x00, 0xEE});
    // 0xEE is a unit ID the model does not know; the earlier Notes call has drained the first
    // note, so the queue must stay empty.
    EXPECT_TRUE(Notes().empty());
}

}  // namespace
}  // namespace devtest
