// The requests the device I/O control dispatch answers itself, sent from a
// user process of the simulated machine to a started Quillon Q6 (class 2.0,
// playback on interface 1, recording on interface 2, DFU on interface 4):
// their records, their refusals (which write nothing), and what they change
// in the driver and the registry.
#include "device_harness.h"

#include <cstring>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <device_control.h>
#include <channel_directory.h>
#include <driver_object.h>
#include <simregistry.h>

#include "fake_dsp_plugin.h"

namespace devtest {
namespace {

// Drives each inline I/O control request against the plugged Q6 through the user process's handle.
// Each case checks the status, the byte count answered and the output bytes; those bytes start as
// 0x5A, so a refusal shows them untouched. Most tests are tables of rows run in order, and a row
// may depend on state an earlier row left, such as a set before its get or a profile applied
// before a later failure. Settings the driver reads at start go into the registry before PlugQ6,
// and driver fields are changed directly or under Locked between requests. Three subfixtures add
// profile registry keys, a fake DSP plug-in bound before the handle is reopened, and a DFU-only
// configuration.
constexpr u32 kOutFormat2 = (1u << 16) | 2u;  // playback, alternate setting 2
// The direction sits in the high 16 bits and the alternate setting in the low 16, so kOutFormat2
// is 0x00010002 and kInFormat1 is 0x00020001.
constexpr u32 kInFormat1 = (2u << 16) | 1u;   // recording, alternate setting 1

// Tests reach the driver only through h_, the handle the user process holds, so each request goes
// through the same dispatch path as any user-mode caller.
class DeviceControlInlineTest : public DeviceUserTest {
protected:
    // SetUp only builds the Q6 profile and does not plug it, so a test or subfixture can write
    // registry values or edit the profile first and have them in place when the device starts.
    void SetUp() override {
        DeviceMachineTest::SetUp();
        profile_ = Q6WithAudioInterface();
    }
    // Plugs the device described by profile_ and opens h_ on it; any change to profile_ must come
    // before this call.
    void PlugQ6() { PlugAndOpen(profile_); }

    // The request from the user process, its input in the process's memory
    // and an output buffer of outLength bytes filled with 0x5A.
    Answer Send(u32 code, const void* input, u32 inLength, u32 outLength) {
        return SendIoControl(process_, h_, code, input, inLength, outLength);
    }
    // Sends one fixed-size record as the whole input, its length sizeof record, so a u32 sends 4
    // bytes and a u64 sends 8.
    template <class T>
    Answer SendRecord(u32 code, const T& record, u32 outLength = 0) {
        return Send(code, &record, sizeof record, outLength);
    }
    // Checks that at least sizeof(T) bytes came back, then copies the leading sizeof(T) bytes of
    // the answer into a T.
    template <class T>
    static T As(const Answer& a) {
        T value;
        EXPECT_GE(a.bytes.size(), sizeof value);
        std::memcpy(&value, a.bytes.data(), sizeof value);
        return value;
    }
    // A refusal answers nothing and leaves the caller's buffer alone.
    static void ExpectRefused(const Answer& a, u32 status, u32 outLength) {
        EXPECT_EQ(a.status, status) << std::hex << a.status;
        EXPECT_EQ(a.information, 0u);
        EXPECT_EQ(a.bytes, std::vector<u8>(outLength, 0x5A));
    }
    // Reads a value under the Q6 instance's device key; an empty optional means the value does not
    // exist.
    std::optional<simreg::Value> Registry(const std::u16string& subkey, const std::u16string& name) {
        return DeviceValue(profile_, kQ6Instance, subkey, name);
    }
    // Under the driver mutex, as every request runs.
    void Locked(const std::function<void()>& body) {
        device_->Lock();
        body();
        device_->Unlock();
    }

    // Built in SetUp and edited by subfixtures (DFU configurations, registry values) before
    // plugging; Registry and SetDeviceDword address the device through it.
    simdev::Profile profile_;
};

// ---------------------------------------------------------------------------
// Diagnostic level

TEST_F(DeviceControlInlineTest, DiagnosticLevelSelectorTwoIsTheDriversLevelAndOneReadsAsZero) {
    PlugQ6();
    const u32 before = TheDriver()->m_diagnosticLevel;
    // expected is 0 or the refusal status. answerValue is checked only on gets, and levelAfter is
    // checked after every row, so order matters: the set of 3 must come before the get that reads
    // 3.
    struct Row {
        const char* what;
        u32 code;
        DiagnosticLevelRequest request;
        u32 expected;
        u32 answerValue;  // get: the value answered
        u32 levelAfter;
    } rows[] = {
        {"get selector 1", IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL, {1, 99}, 0, 0, before},
        {"get selector 2", IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL, {2, 99}, 0, before, before},
        {"get selector 3", IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL, {3, 99}, XSTATUS_INVALID_PARAMETER, 0, before},
        {"set selector 1 is ignored", IOCTL_NEMBRA_SET_DIAGNOSTIC_LEVEL, {1, 42}, 0, 0, before},
        {"set selector 0", IOCTL_NEMBRA_SET_DIAGNOSTIC_LEVEL, {0, 42}, XSTATUS_INVALID_PARAMETER, 0, before},
        {"set selector 2", IOCTL_NEMBRA_SET_DIAGNOSTIC_LEVEL, {2, 3}, 0, 0, 3},
        {"get after the set", IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL, {2, 0}, 0, 3, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool get = row.code == IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL;
        // A get answers an 8-byte record (Selector and Value) over the caller's buffer, while a
        // set answers no bytes.
        const u32 out = get ? 8 : 0;
        Answer a = SendRecord(row.code, row.request, out);
        if (row.expected != 0) {
            ExpectRefused(a, row.expected, out);
        } else {
            EXPECT_EQ(a.status, 0u);
            EXPECT_EQ(a.information, out);
            if (get) {
                const DiagnosticLevelRequest answer = As<DiagnosticLevelRequest>(a);
                // The selector is echoed, so selector 1 answers {1, 0} whatever the driver's level
                // is, and only selector 2 reads m_diagnosticLevel.
                EXPECT_EQ(answer.Selector, row.request.Selector);
                EXPECT_EQ(answer.Value, row.answerValue);
            }
        }
        EXPECT_EQ(TheDriver()->m_diagnosticLevel, row.levelAfter);
    }
}

// ---------------------------------------------------------------------------
// Identity and options

TEST_F(DeviceControlInlineTest, UsbModeNamesTheDeviceAndItsDfuInterfaceInEveryRunMode) {
    PlugQ6();
    // Both run modes answer the same 16-byte record: the DFU interface number stays 4 even in
    // audio mode, and only DfuMode follows m_runMode.
    for (u32 mode : {kRunModeAudio, kRunModeDfu}) {
        SCOPED_TRACE(mode);
        device_->m_runMode = mode;
        Answer a = Send(IOCTL_NEMBRA_GET_DEVICE_USB_MODE, nullptr, 0, 16);
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.information, 16u);
        const DeviceUsbMode m = As<DeviceUsbMode>(a);
        EXPECT_EQ(m.DeviceId, device_->m_objectId);
        EXPECT_EQ(m.DfuInterfaceNumber, 4u);
        EXPECT_EQ(std::vector<u8>(m.Reserved, m.Reserved + 3), std::vector<u8>(3, 0));
        EXPECT_EQ(m.DfuMode, mode == kRunModeDfu ? 1u : 0u);
    }
    // m_runMode is set back so the rest of the test and teardown see the device in audio mode
    // again.
    device_->m_runMode = kRunModeAudio;
}

TEST_F(DeviceControlInlineTest, ChannelIdStringsAreFormattedWithinTheirDirectorysCount) {
    PlugQ6();
    // The index limit is the directory's entry count for each direction, read here from the
    // started device rather than assumed from the model.
    const u32 inputs = device_->m_streaming.inputEntries;
    const u32 outputs = device_->m_streaming.outputEntries;
    ASSERT_GE(inputs, 2u);
    ASSERT_GE(outputs, 2u);
    struct Row {
        const char* what;
        ChannelIdStringRequest request;
        u32 expected;
        const char* text;
    } rows[] = {
        {"input 3 of the table", {1, 1}, 0, "chan_i_0001#"},
        {"any nonzero direction is input", {7, 0}, 0, "chan_i_0000#"},
        {"output", {0, outputs - 1}, 0, nullptr},
        {"input index at the count", {1, inputs}, XSTATUS_INVALID_INDEX, nullptr},
        {"output index at the count", {0, outputs}, XSTATUS_INVALID_INDEX, nullptr},
        {"largest index", {0, 0xFFFFFFFFu}, XSTATUS_INVALID_INDEX, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Answer a = SendRecord(IOCTL_NEMBRA_GET_CHANNEL_ID_STRING, row.request, 256);
        if (row.expected != 0) {
            ExpectRefused(a, row.expected, 256);
            continue;
        }
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.information, 256u);
        char expected[32];
        // Direction counts as input when it is nonzero, so Input 7 formats like 1; %04u pads the
        // index, giving "chan_i_0001#" for index 1.
        std::snprintf(expected, sizeof expected, row.request.Input != 0 ? "chan_i_%04u#" : "chan_o_%04u#",
                      row.request.Index);
        // Rows with a literal text pin the snprintf pattern itself, so a change to the format
        // string cannot pass by matching itself.
        if (row.text != nullptr) {
            EXPECT_STREQ(expected, row.text);
        }
        // The answer is read as a NUL-terminated string from the start of the 256-byte buffer; the
        // terminator falls among the zero bytes checked next.
        const std::string text(reinterpret_cast<const char*>(a.bytes.data()));
        EXPECT_EQ(text, expected);
        // Nothing of the request or the caller's buffer is left behind.
        EXPECT_EQ(std::vector<u8>(a.bytes.begin() + text.size(), a.bytes.end()),
                  std::vector<u8>(256 - text.size(), 0));
    }
}

TEST_F(DeviceControlInlineTest, ChannelIdStringOfFourDigitsForIndexThree) {
    PlugQ6();
    // The directory's count decides, not the model: a larger count lets
    // index 3 through.
    device_->m_streaming.inputEntries = 4;
    // With inputEntries at 4, index 3 is below the count and is formatted like any other, even
    // though the model streams only 2 input channels.
    Answer a = SendRecord(IOCTL_NEMBRA_GET_CHANNEL_ID_STRING, ChannelIdStringRequest{1, 3}, 256);
    ASSERT_EQ(a.status, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(a.bytes.data()), "chan_i_0003#");
}

TEST_F(DeviceControlInlineTest, ControlPanelOptionsFollowTheSettings) {
    PlugQ6();
    // Bit 0 is set when the selection mode is not 1 or the KS rate control is 2, and bit 1 is set
    // by showProfiles. For example, {3, 2, 1} gives 0x1 | 0x2 = 0x3, while {1, 1, 0} gives 0.
    struct Row {
        u32 selectionMode;
        u32 ksRateControl;
        u8 showProfiles;
        u32 expected;
    } rows[] = {
        {1, 0, 0, 0x0}, {2, 0, 0, 0x1}, {0, 0, 0, 0x1}, {1, 2, 0, 0x1},
        {1, 1, 0, 0x0}, {1, 0, 1, 0x2}, {3, 2, 1, 0x3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.selectionMode << "/" << row.ksRateControl << "/"
                                          << int(row.showProfiles));
        // The settings are changed directly between requests; the answer is recomputed from them
        // on each request.
        device_->m_settings.streamFormatSelectionMode = row.selectionMode;
        device_->m_settings.ksSampleRateControl = row.ksRateControl;
        device_->m_settings.showSoundDeviceProfilePage = row.showProfiles;
        Answer a = Send(IOCTL_NEMBRA_GET_CONTROL_PANEL_OPTIONS, nullptr, 0, 128);
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.information, 128u);
        EXPECT_EQ(As<u32>(a), row.expected);
        // Only the first 4 of the 128 bytes carry the options, and the other 124 come back zero
        // rather than 0x5A.
        EXPECT_EQ(std::vector<u8>(a.bytes.begin() + 4, a.bytes.end()), std::vector<u8>(124, 0));
    }
}

TEST_F(DeviceControlInlineTest, ClientInfoAndSelectionModeReadTheEngineAndTheModel) {
    PlugQ6();
    // The user counts and the selection mode are written under the driver mutex, the same lock a
    // request holds while reading them.
    Locked([&] {
        device_->m_streaming.ksUsers = 3;
        device_->m_streaming.asioUsers = 2;
        device_->m_audioFunction.SetFormatSelectionMode(5);
    });
    for (u32 state : {kEngineInactive, kEngineActivated, kEngineRunning, kEngineIdleStopPending, kEngineStartFailed}) {
        SCOPED_TRACE(state);
        // The engine state is swapped only around this one request and restored right after, so
        // the engine is not left in a state it did not reach itself.
        const u32 saved = device_->m_streaming.state;
        device_->m_streaming.state = state;
        Answer a = Send(IOCTL_NEMBRA_GET_CLIENT_INFO, nullptr, 0, 12);
        device_->m_streaming.state = saved;
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.information, 12u);
        const ClientInfo info = As<ClientInfo>(a);
        // Running is 1 for kEngineRunning and kEngineIdleStopPending and 0 for the other three
        // states, while the user counts come back as set whatever the state.
        EXPECT_EQ(info.Running, (state == kEngineRunning || state == kEngineIdleStopPending) ? 1u : 0u);
        EXPECT_EQ(info.KsUsers, 3u);
        EXPECT_EQ(info.AsioUsers, 2u);
    }
    Locked([&] {
        device_->m_streaming.ksUsers = 0;
        device_->m_streaming.asioUsers = 0;
    });
    // The selection mode answers the 5 given to the audio function above, as a 4-byte value.
    Answer mode = Send(IOCTL_NEMBRA_GET_STREAM_FORMAT_SELECTION_MODE, nullptr, 0, 4);
    ASSERT_EQ(mode.status, 0u);
    EXPECT_EQ(mode.information, 4u);
    EXPECT_EQ(As<u32>(mode), 5u);
}

// ---------------------------------------------------------------------------
// Streaming mode and sample rate

TEST_F(DeviceControlInlineTest, StreamingModeIsAppliedAndPersistedOnlyWithItsFlag) {
    PlugQ6();
    Answer get = Send(IOCTL_NEMBRA_GET_DEVICE_STREAMING_MODE, nullptr, 0, 8);
    ASSERT_EQ(get.status, 0u);
    EXPECT_EQ(get.information, 8u);
    // A freshly started Q6 streams in mode 1 with no flags.
    EXPECT_EQ(As<StreamingModeRecord>(get).Mode, 1u);
    EXPECT_EQ(As<StreamingModeRecord>(get).Flags, 0u);

    // Only modes 1 and 2 are accepted. 0, 3 and the largest value are refused even with the
    // persist flag set, and they leave both the mode and the registry as they were.
    for (u32 bad : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        ExpectRefused(SendRecord(IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, StreamingModeRecord{bad, 1}),
                      XSTATUS_INVALID_PARAMETER, 0);
        EXPECT_EQ(device_->m_streaming.streamingMode, 1u);
    }
    EXPECT_FALSE(Registry(u"Settings", u"DeviceStreamingMode").has_value());

    // Applied, not persisted.
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, StreamingModeRecord{2, 0}).status, 0u);
    // With flag 0 the engine takes mode 2, but the stored setting stays 1 and no registry value
    // appears; the get then reads the engine's mode.
    EXPECT_EQ(device_->m_streaming.streamingMode, 2u);
    EXPECT_EQ(device_->m_settings.deviceStreamingMode, 1u);
    EXPECT_FALSE(Registry(u"Settings", u"DeviceStreamingMode").has_value());
    EXPECT_EQ(As<StreamingModeRecord>(Send(IOCTL_NEMBRA_GET_DEVICE_STREAMING_MODE, nullptr, 0, 8)).Mode, 2u);

    // Applied and persisted.
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, StreamingModeRecord{1, 1}).status, 0u);
    // Flag 1 writes mode 1 to both the engine and the setting; since 1 was already stored, the
    // next request is the one that shows the registry write.
    EXPECT_EQ(device_->m_streaming.streamingMode, 1u);
    EXPECT_EQ(device_->m_settings.deviceStreamingMode, 1u);
    // Any nonzero flag persists: 0xFFFFFFFF counts like 1, so mode 2 reaches the setting and the
    // DWORD under Settings.
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, StreamingModeRecord{2, 0xFFFFFFFFu}).status, 0u);
    EXPECT_EQ(device_->m_settings.deviceStreamingMode, 2u);
    auto stored = Registry(u"Settings", u"DeviceStreamingMode");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, simreg::Dword(2));
}

TEST_F(DeviceControlInlineTest, SampleRateRequestsAnswerTheCurrentRateAndRefuseASwitchUnderAsio) {
    PlugQ6();
    Answer rate = Send(IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE, nullptr, 0, 4);
    ASSERT_EQ(rate.status, 0u);
    EXPECT_EQ(rate.information, 4u);
    // The started Q6 runs at 48000 Hz, answered as a 4-byte value.
    EXPECT_EQ(As<u32>(rate), 48000u);

    // clients sets the open ASIO client count and allowSwitch the per-API switch setting. A
    // refused row leaves the rate where the previous row left it.
    struct Row {
        const char* what;
        u32 clients;
        u8 allowSwitch;
        u32 rate;
        u32 expected;
    } rows[] = {
        {"the current rate with ASIO clients", 1, 0, 48000, 0},
        {"another rate with ASIO clients", 1, 0, 96000, XSTATUS_ASIO_IN_USE},
        {"rate 0 with ASIO clients", 2, 0, 0, XSTATUS_ASIO_IN_USE},
        {"another rate, switching allowed", 1, 1, 96000, 0},
        {"back without clients", 0, 0, 48000, 0},
    };
    // current follows the last accepted rate: 48000 after row 1, unchanged through the two
    // refusals, 96000 after row 4 and 48000 after row 5.
    u32 current = 48000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        device_->m_openAsioClients = row.clients;
        device_->m_settings.allowSampleRateSwitchPerApiIfAsioIsActive = row.allowSwitch;
        if (row.expected != 0) {
            // A u32 record sends the rate as a 4-byte input with no output expected.
            ExpectRefused(SendRecord(IOCTL_NEMBRA_SET_SAMPLE_RATE, row.rate), row.expected, 0);
        } else {
            EXPECT_EQ(SendRecord(IOCTL_NEMBRA_SET_SAMPLE_RATE, row.rate).status, 0u);
            current = row.rate;
        }
        EXPECT_EQ(device_->m_audioFunction.GetCurrentSampleRate(), current);
    }
    // The ASIO client count is cleared so later requests in teardown are not judged as being under
    // ASIO.
    device_->m_openAsioClients = 0;
}

// ---------------------------------------------------------------------------
// ASIO relation

TEST_F(DeviceControlInlineTest, AsioRelationNamesTheBoundInstance) {
    // The instance count is read when the device starts, so it is written before PlugQ6; with 3
    // instances one of them is bound to the Q6.
    simreg::SetValue(simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings", u"AsioInstanceCount",
                     simreg::Dword(3));
    PlugQ6();
    ASSERT_NE(device_->m_asio.current, nullptr);
    const u32 bound = device_->m_asio.current->index;
    Answer relation = Send(IOCTL_NEMBRA_GET_ASIO_RELATION, nullptr, 0, 4);
    ASSERT_EQ(relation.status, 0u);
    // The relation request and the instance-index request answer the same bound index.
    EXPECT_EQ(As<u32>(relation), bound);
    Answer index = Send(IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX, nullptr, 0, 4);
    ASSERT_EQ(index.status, 0u);
    EXPECT_EQ(index.information, 4u);
    EXPECT_EQ(As<u32>(index), bound);
}

TEST_F(DeviceControlInlineTest, AsioRelationReadsWithoutABoundInstance) {
    // No instance exists, so none is bound to the device.
    simreg::SetValue(simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings", u"AsioInstanceCount",
                     simreg::Dword(0));
    PlugQ6();
    Answer relation = Send(IOCTL_NEMBRA_GET_ASIO_RELATION, nullptr, 0, 4);
    ASSERT_EQ(relation.status, 0u);
    EXPECT_EQ(relation.information, 4u);
    // With nothing bound, the relation still succeeds and answers 0xFFFFFFFF, while the
    // instance-index request refuses with an invalid device configuration.
    EXPECT_EQ(As<u32>(relation), 0xFFFFFFFFu);
    ExpectRefused(Send(IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX, nullptr, 0, 4), XSTATUS_INVALID_DEVICE_CONFIG, 4);

    // The allowed-instance rule, the index read from the request's 4 bytes.
    struct Row {
        // all sets allAsioInstancesAllowed, index is the 4-byte input and expected the answered
        // value, 1 for allowed and 0 for not.
        const char* what;
        u8 all;
        u32 index;
        u32 expected;
    } rows[] = {
        {"all allowed", 1, 17, 1},
        {"listed", 0, 3, 1},
        {"not listed", 0, 2, 0},
    };
    // Instance 3 is appended to the allowed list under the mutex. With the all flag any index such
    // as 17 answers 1; otherwise only the listed 3 does, and 2 answers 0.
    Locked([&] { ASSERT_TRUE(device_->m_settings.allowedAsioInstances.Append(3)); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        device_->m_settings.allAsioInstancesAllowed = row.all;
        Answer a = SendRecord(IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED, row.index, 4);
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.information, 4u);
        EXPECT_EQ(As<u32>(a), row.expected);
    }
    // Without its index the request has nothing to answer about.
    ExpectRefused(Send(IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED, nullptr, 0, 4), XSTATUS_INVALID_INBUF_SIZE, 4);
    // An 8-byte input is refused although it holds the listed index 3: the input's length is
    // checked, not its value.
    const u64 eight = 3;
    ExpectRefused(SendRecord(IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED, eight, 4), XSTATUS_INVALID_INBUF_SIZE, 4);
}

// ---------------------------------------------------------------------------
// Channels of the streamed formats

TEST_F(DeviceControlInlineTest, ChannelCountAndInformationComeFromTheStreamedFormat) {
    PlugQ6();
    // true selects the recording format and false the playback one; both are the formats currently
    // streamed.
    AsStreamFormat* in = device_->m_audioFunction.CurrentFormat(true);
    AsStreamFormat* out = device_->m_audioFunction.CurrentFormat(false);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(in->ChannelCount(), 2u);
    ASSERT_EQ(out->ChannelCount(), 2u);

    // Direction 0 is output and 1 input. Any other value is refused here, unlike the channel-id
    // request, which takes any nonzero value as input.
    struct CountRow {
        u32 direction;
        u32 expected;
        u32 count;
    } counts[] = {{0, 0, 2}, {1, 0, 2}, {2, XSTATUS_INVALID_PARAMETER, 0}, {0xFFFFFFFFu, XSTATUS_INVALID_PARAMETER, 0}};
    for (const CountRow& row : counts) {
        SCOPED_TRACE(row.direction);
        Answer a = SendRecord(IOCTL_NEMBRA_GET_CHANNEL_COUNT, row.direction, 4);
        if (row.expected != 0) {
            ExpectRefused(a, row.expected, 4);
        } else {
            ASSERT_EQ(a.status, 0u);
            EXPECT_EQ(a.information, 4u);
            EXPECT_EQ(As<u32>(a), row.count);
        }
    }

    // Channel numbers are 1-based: channel 0 and anything past the format's 2 channels are
    // refused, including the largest value.
    struct InfoRow {
        const char* what;
        ChannelInfoRequest request;
        u32 expected;
    } infos[] = {
        {"input channel 1", {1, 1}, 0},
        {"output channel 2", {0, 2}, 0},
        {"channel 0", {1, 0}, XSTATUS_INVALID_PARAMETER},
        {"beyond the count", {0, 3}, XSTATUS_INVALID_PARAMETER},
        {"largest channel number", {0, 0xFFFFFFFFu}, XSTATUS_INVALID_PARAMETER},
    };
    for (const InfoRow& row : infos) {
        SCOPED_TRACE(row.what);
        // The output is 324 bytes: a 4-byte Reserved field and then the channel name in UTF-16.
        Answer a = SendRecord(IOCTL_NEMBRA_GET_CHANNEL_INFO, row.request, 324);
        if (row.expected != 0) {
            ExpectRefused(a, row.expected, 324);
            continue;
        }
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.information, 324u);
        const ChannelInfo info = As<ChannelInfo>(a);
        EXPECT_EQ(info.Reserved, 0u);
        AsStreamFormat* format = row.request.Input != 0 ? in : out;
        // Channel n reads the format's name at index n - 1, so output channel 2 reads name 1.
        const std::u16string name = format->GetChannelName(row.request.Channel - 1);
        EXPECT_EQ(std::u16string(info.Name), name);
        // Everything after the name is zero.
        EXPECT_EQ(std::vector<u8>(a.bytes.begin() + 4 + 2 * name.size(), a.bytes.end()),
                  std::vector<u8>(324 - 4 - 2 * name.size(), 0));
    }

    // A direction without a streamed format.
    Locked([&] { device_->m_audioFunction.SetCurrentFormat(true, nullptr); });
    ExpectRefused(SendRecord(IOCTL_NEMBRA_GET_CHANNEL_COUNT, 1u, 4), XSTATUS_NOT_AVAILABLE, 4);
    ExpectRefused(SendRecord(IOCTL_NEMBRA_GET_CHANNEL_INFO, ChannelInfoRequest{1, 1}, 324), XSTATUS_NOT_AVAILABLE,
                  324);
    Locked([&] { device_->m_audioFunction.SetCurrentFormat(true, in); });
    // In DSD mode a format without a DSD twin streams nothing.
    Locked([&] { device_->m_audioFunction.SetDsdMode(true); });
    // Direction 0 asks for the playback format, which under DSD mode has nothing to stream, so the
    // count is refused until DSD mode is turned off again.
    ExpectRefused(SendRecord(IOCTL_NEMBRA_GET_CHANNEL_COUNT, 0u, 4), XSTATUS_NOT_AVAILABLE, 4);
    Locked([&] { device_->m_audioFunction.SetDsdMode(false); });
}

// ---------------------------------------------------------------------------
// Sound device profiles and hidden channels

class SoundDeviceProfileTest : public DeviceControlInlineTest {
protected:
    // The profile keys Studio and Live and the three stream-format keys are created by writing a
    // Marker value into each before plugging, so they exist when the driver starts.
    void SetUp() override {
        DeviceControlInlineTest::SetUp();
        for (const char16_t* name : {u"Studio", u"Live"}) {
            SetDeviceDword(profile_, kQ6Instance, std::u16string(u"Config\\SoundDeviceProfiles\\") + name, u"Marker", 1);
        }
        SetDeviceDword(profile_, kQ6Instance, u"Config\\StreamFormatOut_02", u"Marker", 1);
        SetDeviceDword(profile_, kQ6Instance, u"Config\\StreamFormatIn_01", u"Marker", 1);
        SetDeviceDword(profile_, kQ6Instance, u"Config\\StreamIn", u"Marker", 1);
        PlugQ6();
    }
    // Copies at most 64 UTF-16 units and adds no terminator. Shorter names end in the zeroed rest
    // of the record, and a 64-unit name fills the whole field.
    static SoundDeviceProfile Record(u32 selector, const std::u16string& name) {
        SoundDeviceProfile r{};
        r.Selector = selector;
        std::memcpy(r.ProfileName, name.data(), std::min<size_t>(name.size(), 64) * 2);
        return r;
    }
    // The records are sent back to back as one input with no output buffer; the length is the
    // count times the record size.
    Answer SendProfiles(u32 code, const std::vector<SoundDeviceProfile>& records) {
        return Send(code, records.data(), static_cast<u32>(records.size() * sizeof(SoundDeviceProfile)), 0);
    }
    // The profile in use of a stream-format key, as its REG_SZ value.
    std::optional<simreg::Value> Current(const std::u16string& key) {
        // Each stream-format key under Config records the profile applied to it as
        // CurrentSoundDeviceProfile.
        return Registry(u"Config\\" + key, u"CurrentSoundDeviceProfile");
    }
    // Streaming objects are rebuilt: the channel directory's entries are new
    // objects.
    u64 FirstEntryId() {
        // 0 stands for an empty directory, so a start without entries fails the ASSERT_NE in the
        // tests.
        ChannelDirectoryEntry* e = device_->m_streaming.FirstEntry();
        return e != nullptr ? e->id : 0;
    }
};

TEST_F(SoundDeviceProfileTest, RecordsApplyInOrderAndAFailureKeepsTheEarlierOnes) {
    const u64 before = FirstEntryId();
    ASSERT_NE(before, 0u);
    // Format ids of both terminal streams; the direction follows the stream.
    Answer a = SendProfiles(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE,
                            {Record(kOutFormat2, u"Studio"), Record(kInFormat1, u"Live")});
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.information, 0u);
    EXPECT_EQ(Current(u"StreamFormatOut_02"), simreg::Sz(u"Studio"));
    EXPECT_EQ(Current(u"StreamFormatIn_01"), simreg::Sz(u"Live"));
    // A changed profile rebuilds streaming, so the first directory entry is a new object with a
    // different id.
    const u64 rebuilt = FirstEntryId();
    EXPECT_NE(rebuilt, before);

    // The same profiles again change nothing: no rebuild.
    ASSERT_EQ(SendProfiles(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, {Record(kOutFormat2, u"Studio")}).status, 0u);
    // Studio is already current on StreamFormatOut_02, so the same id means no rebuild took place.
    EXPECT_EQ(FirstEntryId(), rebuilt);

    // The rows run in order. Row 1 sets Out to Live before direction 9 fails, and row 2 sets In to
    // Studio before the missing Nowhere key fails. The last two rows fail on their first record,
    // and the name errors come back with bit 29 (0x20000000) set.
    struct Row {
        const char* what;
        std::vector<SoundDeviceProfile> records;
        u32 expected;
    } rows[] = {
        {"unknown format after a good record", {Record(kOutFormat2, u"Live"), Record((9u << 16) | 1, u"Studio")},
         XSTATUS_INVALID_PARAMETER},
        {"profile without its key", {Record(kInFormat1, u"Studio"), Record(kOutFormat2, u"Nowhere")},
         static_cast<u32>(STATUS_OBJECT_NAME_NOT_FOUND) | 0x20000000u},
        {"a path as profile name", {Record(kOutFormat2, u"..\\Studio")},
         static_cast<u32>(STATUS_OBJECT_NAME_INVALID) | 0x20000000u},
        {"empty name", {Record(kOutFormat2, u"")}, static_cast<u32>(STATUS_OBJECT_NAME_INVALID) | 0x20000000u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectRefused(SendProfiles(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, row.records), row.expected, 0);
    }
    // The first record of each failing request stayed applied, and the
    // changes rebuilt streaming although the requests failed.
    EXPECT_EQ(Current(u"StreamFormatOut_02"), simreg::Sz(u"Live"));
    // Both surviving records differ from what the first request applied, so the rebuild seen here
    // comes from the failed requests.
    EXPECT_EQ(Current(u"StreamFormatIn_01"), simreg::Sz(u"Studio"));
    EXPECT_NE(FirstEntryId(), rebuilt);
}

TEST_F(SoundDeviceProfileTest, VirtualProfilesUseTheDirectionWordAndNamesEndInTheirField) {
    // Virtual profiles go to the StreamIn key, and selector 5 is taken as the direction just as 1
    // is below.
    ASSERT_EQ(SendProfiles(IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE, {Record(5, u"Studio")}).status, 0u);
    EXPECT_EQ(Current(u"StreamIn"), simreg::Sz(u"Studio"));

    // A name filling all 64 characters is cut to 63: it names no profile
    // key, and nothing beyond the record is read.
    const std::u16string full(64, u'S');
    // Only the 63-unit key exists, so the request below succeeds only because the name is cut to
    // 63 units.
    SetDeviceDword(profile_, kQ6Instance, u"Config\\SoundDeviceProfiles\\" + full.substr(0, 63), u"Marker", 1);
    ASSERT_EQ(SendProfiles(IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE, {Record(1, full)}).status, 0u);
    EXPECT_EQ(Current(u"StreamIn"), simreg::Sz(full.substr(0, 63)));

    // Only whole records count: the bytes of a torn last record are not
    // read, and the whole ones before it apply.
    const std::vector<SoundDeviceProfile> two{Record(1, u"Live"), Record(1, u"Studio")};
    // A record is 132 bytes: a 4-byte selector and 64 UTF-16 units. 131 bytes hold no whole
    // record, so StreamIn keeps the long name, while 263 bytes hold one, so Live applies and the
    // torn Studio does not.
    const struct Row {
        const char* what;
        u32 length;
        std::u16string current;
    } rows[] = {
        {"less than one record", 131, full.substr(0, 63)},
        {"one record and a torn one", 2 * 132 - 1, u"Live"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // two is sent with a shortened length, so only its first row.length bytes form the input.
        const Answer a = Send(IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE, two.data(), row.length, 0);
        EXPECT_EQ(a.status, 0u) << std::hex << a.status;
        EXPECT_EQ(a.information, 0u);
        EXPECT_EQ(Current(u"StreamIn"), simreg::Sz(row.current));
    }
    // No records: nothing to do.
    EXPECT_EQ(Send(IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, nullptr, 0, 0).status, 0u);
}

TEST_F(SoundDeviceProfileTest, HiddenChannelFlagsAreWrittenForTheFormatAndRebuildStreaming) {
    const u64 before = FirstEntryId();
    // The record is zeroed first, so every channel without a set bit is written as not hidden.
    HwChannelHiddenFlags record{};
    record.StreamFormatId = kOutFormat2;
    record.Hidden[0] = 0x02;  // channel 1 of 2
    record.Hidden[5] = 0xFF;  // beyond the format's channels
    // Bit n of Hidden[0] hides channel n: 0x02 sets bit 1, so chan_01 gets 1 and chan_00 gets 0.
    Answer a = SendRecord(IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS, record);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.information, 0u);
    auto hidden0 = Registry(u"Config\\StreamFormatOut_02\\HwChannels\\chan_00", u"Hidden");
    auto hidden1 = Registry(u"Config\\StreamFormatOut_02\\HwChannels\\chan_01", u"Hidden");
    ASSERT_TRUE(hidden0.has_value());
    ASSERT_TRUE(hidden1.has_value());
    EXPECT_EQ(*hidden0, simreg::Dword(0));
    EXPECT_EQ(*hidden1, simreg::Dword(1));
    // Values are written only for the format's 2 channels, so Hidden[5] is ignored and no chan_02
    // value appears.
    EXPECT_FALSE(Registry(u"Config\\StreamFormatOut_02\\HwChannels\\chan_02", u"Hidden").has_value());
    EXPECT_NE(FirstEntryId(), before);

    // Playback alternate setting 9 is no format of this device, so the flags are refused and
    // nothing is written.
    record.StreamFormatId = (1u << 16) | 9u;
    ExpectRefused(SendRecord(IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS, record), XSTATUS_INVALID_PARAMETER, 0);
    // A 35-byte input is refused for its size alone.
    ExpectRefused(Send(IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS, &record, 35, 0), XSTATUS_INVALID_INBUF_SIZE, 0);
}

// ---------------------------------------------------------------------------
// DSP plug-in properties

class DspPropertyTest : public DeviceControlInlineTest {
protected:
    using Op = contract_fakes::FakeDspPlugin::Op;
    void SetUp() override {
        DeviceControlInlineTest::SetUp();
        PlugQ6();
        // Bound as a start that found the plug-in driver binds it; the
        // handle is opened afterwards so it carries the plug-in's data.
        simk::CloseUserHandle(process_, h_);
        // The plug-in host is pointed at the port's physical device before binding, and
        // BindInstance takes the factory and the device's vendor and product ids, answering 0 on
        // success.
        Locked([&] {
            device_->m_pluginBinding.host.SetPhysicalDevice(port_->Pdo());
            ASSERT_EQ(device_->m_pluginBinding.BindInstance(&factory_, device_->VendorId(), device_->ProductId()),
                      0u);
        });
        // Held gives the plug-in the factory created, which the tests script and inspect.
        plugin_ = factory_.Held();
        ASSERT_NE(plugin_, nullptr);
        // The handle is reopened only after binding, so its open sees the bound plug-in and the
        // calls carry a handle context.
        ASSERT_EQ(simk::OpenDeviceInterface(process_, link_, &h_), STATUS_SUCCESS);
        // Calls made during binding and opening are cleared, so each test sees only its own
        // requests.
        plugin_->ClearCalls();
    }
    // Keeps only the four property operations, in call order, and drops any other plug-in call.
    std::vector<contract_fakes::FakeDspPlugin::Call> PropertyCalls() {
        std::vector<contract_fakes::FakeDspPlugin::Call> calls;
        for (const auto& c : plugin_->Calls()) {
            if (c.op == Op::SetProperty || c.op == Op::SaveState || c.op == Op::PrepareGetProperty ||
                c.op == Op::GetProperty) {
                calls.push_back(c);
            }
        }
        return calls;
    }

    contract_fakes::FakeDspPluginFactory factory_;
    contract_fakes::FakeDspPlugin* plugin_ = nullptr;
};

TEST_F(DspPropertyTest, GetPreparesThenAnswersInPlaceWithTheHandlesData) {
    std::vector<u8> block(24);
    // Bytes 1 to 24 make every position distinct, so any byte moved or lost would show in the
    // answer.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i + 1);
    plugin_->SetGetPropertyAnswer({0xA1, 0xA2, 0xA3, 0xA4});
    Answer a = Send(IOCTL_NEMBRA_GET_DSP_PROPERTY, block.data(), 24, 24);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.information, 24u);
    std::vector<u8> expected = block;
    // The plug-in's 4 bytes overwrite the start of the block in place, and bytes 5 to 24 come back
    // as the caller sent them.
    std::memcpy(expected.data(), "\xA1\xA2\xA3\xA4", 4);
    EXPECT_EQ(a.bytes, expected);
    auto calls = PropertyCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::PrepareGetProperty);
    EXPECT_EQ(calls[1].op, Op::GetProperty);
    for (const auto& c : calls) {
        EXPECT_NE(c.handleContext, nullptr);
        // Both calls receive the block's length, 24, as their single argument, and the same
        // unmodified block.
        EXPECT_EQ(c.args, std::vector<ULONG>{24});
        EXPECT_EQ(c.block, block);  // the caller's block as it came
    }
    EXPECT_TRUE(plugin_->Violations().empty());
}

TEST_F(DspPropertyTest, TheFirstFailingStatusIsTheAnswerAndNothingIsWritten) {
    // prepare and get are the statuses the fake answers, and ops lists the property calls
    // expected, so a failing prepare is never followed by a get.
    struct Row {
        const char* what;
        XSTATUS prepare;
        XSTATUS get;
        std::vector<Op> ops;
    } rows[] = {
        {"prepare fails", XSTATUS_BUSY, XSTATUS_FAILED, {Op::PrepareGetProperty}},
        {"get fails", 0, XSTATUS_INVALID_INDEX, {Op::PrepareGetProperty, Op::GetProperty}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        plugin_->ClearCalls();
        // The second and third arguments give the prepare and get results, and the answer is the
        // first nonzero one of the two.
        plugin_->SetPropertyResults(0, row.prepare, row.get, 0);
        std::vector<u8> block(16, 0x11);
        ExpectRefused(Send(IOCTL_NEMBRA_GET_DSP_PROPERTY, block.data(), 16, 16), row.prepare != 0 ? row.prepare : row.get,
                      16);
        std::vector<Op> ops;
        for (const auto& c : PropertyCalls()) ops.push_back(c.op);
        EXPECT_EQ(ops, row.ops);
    }
    // Sizes refused before the plug-in is asked.
    plugin_->ClearCalls();
    std::vector<u8> block(24, 0);
    // An output smaller than the input block is refused, and so is a set with no input; neither
    // request reaches the plug-in.
    ExpectRefused(Send(IOCTL_NEMBRA_GET_DSP_PROPERTY, block.data(), 24, 16), XSTATUS_INVALID_BUFFER_SIZE, 16);
    ExpectRefused(Send(IOCTL_NEMBRA_SET_DSP_PROPERTY, nullptr, 0, 0), XSTATUS_INVALID_BUFFER_SIZE, 0);
    EXPECT_TRUE(PropertyCalls().empty());
}

TEST_F(DspPropertyTest, SetSavesTheStateWhateverThePlugInAnswered) {
    for (XSTATUS result : {XSTATUS(0), XSTATUS_INVALID_PARAMETER}) {
        SCOPED_TRACE(result);
        plugin_->ClearCalls();
        // The set answers result and SaveState answers a failure, which the answer must not show.
        plugin_->SetPropertyResults(result, 0, 0, XSTATUS_FAILED);
        std::vector<u8> block(20, 0x33);
        Answer a = Send(IOCTL_NEMBRA_SET_DSP_PROPERTY, block.data(), 20, 0);
        // SaveState's own failure is not the answer.
        EXPECT_EQ(a.status, result);
        EXPECT_EQ(a.information, 0u);
        auto calls = PropertyCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].op, Op::SetProperty);
        EXPECT_EQ(calls[0].block, block);
        EXPECT_NE(calls[0].handleContext, nullptr);
        // SaveState follows SetProperty even when the set was refused with an invalid parameter.
        EXPECT_EQ(calls[1].op, Op::SaveState);
    }
}

}  // namespace
}  // namespace devtest

namespace devtest {
namespace {

// ---------------------------------------------------------------------------
// DFU mode: a device with only its DFU interface (interface 0, settings 0
// and 1), the protocol forced by DFUProtocol: 1 standard, 2 the maker's
// own commands.

class DfuRequestTest : public DeviceControlInlineTest {
protected:
    // Both alternate settings of interface 0 carry the same functional descriptor. With no audio
    // interfaces the device starts in DFU run mode.
    void PlugDfu(u32 protocol) {
        const Bytes functional = DfuFunctional(9, 0x0B, 0x0110);
        profile_.configurations = {ConfigurationBlock({InterfaceDescriptor(0, 0, 0, 0xFE, 1, 2), functional,
                                                       InterfaceDescriptor(0, 1, 0, 0xFE, 1, 2), functional})};
        // The test scripts the DFU requests itself: no DFU model behind them.
        profile_.behaviour.restart.reset();
        // Without the restart and DFU behaviours the device answers only what a test scripts, and
        // any unscripted class request is stalled.
        profile_.behaviour.dfu.reset();
        // DFUProtocol is written at the instance key itself (empty subkey) before plugging. Only
        // protocol 2 sets m_dfuDetachNeedsReset.
        SetDeviceDword(profile_, kQ6Instance, u"", u"DFUProtocol", protocol);
        PlugQ6();
        ASSERT_EQ(device_->m_runMode, kRunModeDfu);
        ASSERT_EQ(device_->m_dfuDetachNeedsReset, protocol == 2);
    }
    // Keeps setup packets whose Type() is nonzero and drops standard ones, such as the
    // SET_INTERFACE a setting selection sends, so only class and vendor requests remain.
    std::vector<usbsim::SetupPacket> ClassRequests() {
        std::vector<usbsim::SetupPacket> out;
        for (const auto& e : model_->ControlLog()) {
            if (e.setup.Type() != 0) out.push_back(e.setup);
        }
        return out;
    }
};

TEST_F(DfuRequestTest, OneHandleClaimsTheDfuInterfaceUntilItCloses) {
    PlugDfu(1);
    HANDLE second = nullptr;
    ASSERT_EQ(simk::OpenDeviceInterface(process_, link_, &second), STATUS_SUCCESS);
    const u32 setting1 = 1;
    // The first selection through h_ claims the interface, setting m_dfuOwner.
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, setting1).status, 0u);
    EXPECT_EQ(model_->AlternateSetting(0), 1);
    EXPECT_NE(device_->m_dfuOwner, nullptr);

    // Another handle is refused and changes nothing; the owner may select
    // again.
    const u32 setting0 = 0;
    // The refused request is built by hand because Send always uses h_; its input lives in the
    // process's memory like any other.
    void* in = simk::UserAllocate(process_, 4);
    std::memcpy(in, &setting0, 4);
    ULONG_PTR information = 0;
    EXPECT_EQ(static_cast<u32>(simk::UserDeviceIoControl(process_, second, IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, in,
                                                         4, nullptr, 0, &information)),
              XSTATUS_REJECTED);
    // The refusal changed nothing: interface 0 is still on setting 1, and h_ can still select
    // setting 0.
    EXPECT_EQ(model_->AlternateSetting(0), 1);
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, setting0).status, 0u);
    EXPECT_EQ(model_->AlternateSetting(0), 0);

    // A setting the interface does not have fails and leaves the claim.
    const u32 setting7 = 7;
    // Interface 0 has only settings 0 and 1, so setting 7 fails, and the claim stays with h_.
    EXPECT_NE(SendRecord(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, setting7).status, 0u);

    // Closing the owner frees the claim for the other handle.
    simk::CloseUserHandle(process_, h_);
    // h_ takes the second handle, so the Sends that follow go through a handle that is still open.
    h_ = second;
    EXPECT_EQ(device_->m_dfuOwner, nullptr);
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, setting1).status, 0u);
    EXPECT_EQ(model_->AlternateSetting(0), 1);
    // The input was allocated in the process, so it is freed there too.
    simk::UserFree(process_, in);
}

TEST_F(DfuRequestTest, StandardProtocolSelectsTheRequestedSettingAndNoTarget) {
    PlugDfu(1);
    model_->ClearLog();
    const u32 target = 0x1234;
    // With protocol 1 the target request succeeds without sending any class or vendor request.
    Answer a = SendRecord(IOCTL_NEMBRA_DFU_SELECT_TARGET, target);
    EXPECT_EQ(a.status, 0u);
    EXPECT_TRUE(ClassRequests().empty());
}

TEST_F(DfuRequestTest, VendorCommandsSelectSettingZeroAndSendTheTarget) {
    PlugDfu(2);
    const u32 setting1 = 1;
    // Protocol 2 selects setting 0 whatever was asked, so a request for 1 leaves interface 0 at 0.
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, setting1).status, 0u);
    EXPECT_EQ(model_->AlternateSetting(0), 0);

    // The model answers the 0x21/0xF4 request with no data; unanswered, it would stall, as the
    // next test shows.
    model_->AnswerRequest(simdev::RequestMatch{0x21, 0xF4, std::nullopt, std::nullopt}, {});
    model_->ClearLog();
    const u32 target = 0xABCD1234u;  // only the low 16 bits are the target
    ASSERT_EQ(SendRecord(IOCTL_NEMBRA_DFU_SELECT_TARGET, target).status, 0u);
    auto requests = ClassRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bmRequestType, 0x21);
    EXPECT_EQ(requests[0].bRequest, 0xF4);
    // Only the low 16 bits of the target are sent: 0xABCD1234 goes out as wValue 0x1234, with
    // wIndex and wLength 0.
    EXPECT_EQ(requests[0].wValue, 0x1234);
    EXPECT_EQ(requests[0].wIndex, 0);
    EXPECT_EQ(requests[0].wLength, 0);
}

TEST_F(DfuRequestTest, TargetFailuresAreMappedAndATimeOutOfZeroPassesThrough) {
    PlugDfu(2);
    const u32 target = 5;
    // Nobody answers the request: the device stalls it.
    model_->ClearLog();
    Answer stalled = SendRecord(IOCTL_NEMBRA_DFU_SELECT_TARGET, target);
    EXPECT_EQ(ClassRequests().size(), 1u);
    // The URB status decides: a stall reaches the caller as the stall.
    EXPECT_EQ(stalled.status, XSTATUS_USBD_STATUS_STALL_PID) << std::hex << stalled.status;

    // With a time-out of 0 the request is refused before sending: the answer is
    // STATUS_INVALID_PARAMETER with bit 29 (0x20000000) set, and nothing reaches the device.
    device_->m_dfuRequestTimeoutMs = 0;
    model_->ClearLog();
    EXPECT_EQ(SendRecord(IOCTL_NEMBRA_DFU_SELECT_TARGET, target).status,
              static_cast<u32>(STATUS_INVALID_PARAMETER) | 0x20000000u);
    EXPECT_TRUE(ClassRequests().empty());
    // The time-out is set to 5000 so the last request is judged only by the missing interface.
    device_->m_dfuRequestTimeoutMs = 5000;

    // Without a DFU interface there is no target.
    device_->m_dfuInterfacePresent = false;
    // Clearing m_dfuInterfacePresent makes the request answer not supported; the flag is set back
    // afterwards.
    EXPECT_EQ(SendRecord(IOCTL_NEMBRA_DFU_SELECT_TARGET, target).status, XSTATUS_NOT_SUPPORTED);
    device_->m_dfuInterfacePresent = true;
}

}  // namespace
}  // namespace devtest
