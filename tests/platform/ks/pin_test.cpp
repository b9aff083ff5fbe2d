// Pins: creation against the pin's ranges and instance limits, the data
// format, and the state machine walked one step at a time.
#include "ks_fixture.h"

namespace {

// Each test starts with the device plugged and its filter open; TearDown closes that filter before
// the base TearDown drops the machine and resets the minidriver's log and config.
class KsPinTest : public KsTest {
protected:
    // The order matters: the base SetUp installs the driver, Plug starts the device and sets pdo_,
    // and OpenFilter needs that pdo_.
    void SetUp() override {
        KsTest::SetUp();
        Plug();
        filter_ = OpenFilter();
    }
    void TearDown() override {
        simks::Close(&filter_);
        KsTest::TearDown();
    }
    // Reads the pin's instance count through the filter, not through a pin, so it also works when
    // no pin is open; a failed get is reported and yields 0 from the zeroed struct.
    ULONG Instances(ULONG pin) {
        KSPIN_CINSTANCES instances{};
        ULONG_PTR returned = 0;
        EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, pin, &instances,
                                                 sizeof instances, &returned));
        return instances.CurrentCount;
    }
    simks::Object filter_;
};

// Creates the render pin with the default 2 channels at 48000 Hz, then checks the log order, the
// instance count, the stored format and the cleanup on close.
TEST_F(KsPinTest, CreateFindsTheRangeByItsGuidsThenAsksTheMinidriver) {
    simks::Object pin = CreatePin(filter_, ksmini::kRenderPin);
    ASSERT_TRUE(pin);
    // The format callback (with the range's attribute list) comes before
    // Create, and the pin starts with the filter's context.
    EXPECT_EQ((std::vector<std::string>{"Pin0:SetDataFormat with attributes", "Pin0:Create"}), Starting("Pin0:"));
    EXPECT_EQ(1u, Instances(ksmini::kRenderPin));

    KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
    KSDATAFORMAT_WAVEFORMATEX format{};
    ULONG_PTR returned = 0;
    // The get returns the whole stored KSDATAFORMAT_WAVEFORMATEX, so returned must equal its size.
    EXPECT_EQ(STATUS_SUCCESS, simks::Property(pin, &get, sizeof get, &format, sizeof format, &returned));
    EXPECT_EQ(sizeof format, returned);
    EXPECT_EQ(48000u, format.WaveFormatEx.nSamplesPerSec);

    simks::Close(&pin);
    // Closing the pin brings the count back to 0 and frees its context exactly once.
    EXPECT_EQ(0u, Instances(ksmini::kRenderPin));
    EXPECT_EQ(1, Count("free Pin0 context"));
}

// Each row is a create that must fail with its status and hand back no object; no refused create
// may reach the minidriver's Create.
TEST_F(KsPinTest, CreateRefusals) {
    struct Row {
        const char* name;
        ULONG pin;
        KSDATAFORMAT_WAVEFORMATEX format;
        bool otherInterface;
        NTSTATUS status;
    };
    KSDATAFORMAT_WAVEFORMATEX midi = ksmini::PcmFormat(2, 48000);
    midi.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    KSDATAFORMAT_WAVEFORMATEX analog = ksmini::PcmFormat(2, 48000);
    analog.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analog.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    KSDATAFORMAT_WAVEFORMATEX wildcard = ksmini::PcmFormat(2, 48000);
    wildcard.DataFormat.Specifier = GUID_NULL;
    // The two bridge-pin rows show the order of checks: PCM finds no range (NO_MATCH), while an
    // analog format with a NONE specifier matches a range and only then fails on the pin's
    // instance limit.
    const Row rows[] = {
        {"no such pin", 3, ksmini::PcmFormat(2, 48000), false, STATUS_INVALID_PARAMETER},
        {"bridge pin takes no PCM", ksmini::kBridgePin, ksmini::PcmFormat(2, 48000), false, STATUS_NO_MATCH},
        {"bridge pin has no instances", ksmini::kBridgePin, analog, false, STATUS_INVALID_DEVICE_REQUEST},
        {"other major format", ksmini::kRenderPin, midi, false, STATUS_NO_MATCH},
        {"not the streaming interface", ksmini::kRenderPin, ksmini::PcmFormat(2, 48000), true, STATUS_NO_MATCH},
        {"minidriver refuses 3 channels", ksmini::kRenderPin, ksmini::PcmFormat(3, 48000), false, STATUS_NO_MATCH},
        {"minidriver refuses the rate", ksmini::kCapturePin, ksmini::PcmFormat(2, 96000), false, STATUS_NO_MATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A KSINTERFACESETID_Standard interface with id 7 is passed only for the row marked
        // otherInterface; the others pass nullptr.
        const KSPIN_INTERFACE other{KSINTERFACESETID_Standard, 7, 0};
        simks::Object pin;
        EXPECT_EQ(row.status, simks::CreatePin(filter_, row.pin, &row.format.DataFormat, &pin,
                                               row.otherInterface ? &other : nullptr));
        EXPECT_FALSE(pin);
    }
    // Refusals from the format callback stop before Create, so no Pin0:Create entry is logged.
    EXPECT_EQ(0, Count("Pin0:Create"));
    EXPECT_EQ(0u, Instances(ksmini::kRenderPin));

    // A GUID_NULL in the format matches any; one instance at a time.
    simks::Object pin;
    // GUID_NULL as the specifier matches the range's specifier, so this create succeeds.
    ASSERT_EQ(STATUS_SUCCESS, simks::CreatePin(filter_, ksmini::kRenderPin, &wildcard.DataFormat, &pin));
    simks::Object second;
    // The render pin allows one instance, so a second create while the first is open fails with
    // STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, simks::CreatePin(filter_, ksmini::kRenderPin, &wildcard.DataFormat, &second));
    simks::Close(&pin);

    // A Create that fails frees what the pin had put in its bag and counts
    // no instance.
    ksmini::Config().failPinCreate = true;
    // With failPinCreate set, Create fails with STATUS_INSUFFICIENT_RESOURCES and the count stays
    // 0; TearDown's Reset clears the flag.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, simks::CreatePin(filter_, ksmini::kRenderPin, &wildcard.DataFormat, &pin));
    EXPECT_EQ(0u, Instances(ksmini::kRenderPin));
}

// A refused or malformed new format must leave the pin on its last accepted format.
TEST_F(KsPinTest, NewDataFormatKeepsTheOldOneWhenRefused) {
    simks::Object pin = CreatePin(filter_, ksmini::kRenderPin, 2, 48000);
    KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    KSDATAFORMAT_WAVEFORMATEX refused = ksmini::PcmFormat(2, 96000);
    // The render pin refuses 96000 Hz, so the pin stays at 48000.
    EXPECT_EQ(STATUS_NO_MATCH, simks::Property(pin, &set, sizeof set, &refused, sizeof refused, nullptr));
    KSDATAFORMAT_WAVEFORMATEX accepted = ksmini::PcmFormat(1, 44100);
    EXPECT_EQ(STATUS_SUCCESS, simks::Property(pin, &set, sizeof set, &accepted, sizeof accepted, nullptr));
    KSDATAFORMAT_WAVEFORMATEX shortFormat = accepted;
    // A 40-byte buffer is shorter than the format, so the set fails with STATUS_INVALID_PARAMETER
    // before the minidriver is asked.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, simks::Property(pin, &set, sizeof set, &shortFormat, 40, nullptr));

    KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
    KSDATAFORMAT_WAVEFORMATEX now{};
    EXPECT_EQ(STATUS_SUCCESS, simks::Property(pin, &get, sizeof get, &now, sizeof now, nullptr));
    EXPECT_EQ(44100u, now.WaveFormatEx.nSamplesPerSec);
    // Two callbacks: the refused 96000 Hz set and the accepted 44100 Hz set; the short buffer
    // never reaches the minidriver.
    EXPECT_EQ(2, Count("Pin0:SetDataFormat again with attributes"));
    simks::Close(&pin);
}

// With KSSTATE STOP=0, ACQUIRE=1, PAUSE=2, RUN=3, going from STOP to RUN logs 1<-0, 2<-1, 3<-2,
// and going back logs the same steps in reverse.
TEST_F(KsPinTest, StatesAreWalkedOneStepAtATimeBothWays) {
    simks::Object pin = CreatePin(filter_, ksmini::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin, KSSTATE_RUN));
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(STATUS_SUCCESS, simks::GetState(pin, &state));
    EXPECT_EQ(KSSTATE_RUN, state);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin, KSSTATE_STOP));
    EXPECT_EQ((std::vector<std::string>{"Pin0:State 1<-0", "Pin0:State 2<-1", "Pin0:State 3<-2", "Pin0:State 2<-3",
                                        "Pin0:State 1<-2", "Pin0:State 0<-1"}),
              Starting("Pin0:State"));
    KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    // 4 is beyond KSSTATE_RUN, so setting it is refused with STATUS_INVALID_PARAMETER.
    ULONG bad = 4;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, simks::Property(pin, &set, sizeof set, &bad, sizeof bad, nullptr));
    simks::Close(&pin);
}

TEST_F(KsPinTest, FailedStepLeavesThePinAtTheLastStateReached) {
    simks::Object pin = CreatePin(filter_, ksmini::kRenderPin);
    // The minidriver refuses the step into PAUSE, so the walk stops after 1<-0 and the pin stays
    // in ACQUIRE.
    ksmini::Config().failStateTo = KSSTATE_PAUSE;
    EXPECT_EQ(STATUS_DEVICE_BUSY, simks::SetState(pin, KSSTATE_RUN));
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(STATUS_SUCCESS, simks::GetState(pin, &state));
    EXPECT_EQ(KSSTATE_ACQUIRE, state);
    EXPECT_EQ(0, Count("Pin0:State 3<-2"));
    ksmini::Config().failStateTo = -1;
    // With failStateTo at -1 nothing is refused; the walk resumes from ACQUIRE, so 2<-1 appears
    // twice in the log: the refused step and then the retry.
    EXPECT_EQ(STATUS_SUCCESS, simks::SetState(pin, KSSTATE_RUN));
    EXPECT_EQ((std::vector<std::string>{"Pin0:State 1<-0", "Pin0:State 2<-1", "Pin0:State 2<-1", "Pin0:State 3<-2"}),
              Starting("Pin0:State"));
    simks::Close(&pin);
}

TEST_F(KsPinTest, ClosingARunningPinWalksItDownFirst) {
    simks::Object pin = CreatePin(filter_, ksmini::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin, KSSTATE_RUN));
    // Clearing the log leaves only the steps taken by Close.
    ksmini::Log().clear();
    // Even a minidriver that refuses a step on the way down ends at STOP.
    ksmini::Config().failStateTo = KSSTATE_ACQUIRE;
    simks::Close(&pin);
    EXPECT_EQ((std::vector<std::string>{"Pin0:State 2<-3", "Pin0:State 1<-2", "Pin0:State 0<-1"}),
              Starting("Pin0:State"));
    // The pin reaches STOP before its context is freed.
    EXPECT_LT(At("Pin0:State 0<-1"), At("free Pin0 context"));
}

// Closing the filter first defers freeing its context until its last pin is closed, and the pin
// keeps working in the meantime.
TEST_F(KsPinTest, ClosingTheFilterFirstKeepsItForItsPins) {
    simks::Object pin = CreatePin(filter_, ksmini::kCapturePin);
    simks::Close(&filter_);
    EXPECT_EQ(0, Count("free filter context"));
    EXPECT_EQ(STATUS_SUCCESS, simks::SetState(pin, KSSTATE_ACQUIRE));
    simks::Close(&pin);
    EXPECT_LT(At("free Pin1 context"), At("free filter context"));
}

}  // namespace

namespace {

TEST_F(KsPinTest, ProcessingMutexMakesASecondThreadWait) {
    simks::Object pin = CreatePin(filter_, ksmini::kRenderPin);
    // The device is held while walking factory → filter → pin, so the child lists cannot change
    // during the walk.
    KsAcquireDevice(ksmini::Device());
    auto* ksFilter = static_cast<PKSFILTER>(KsGetFirstChild(ksmini::Factory()));
    auto* ksPin = static_cast<PKSPIN>(KsGetFirstChild(ksFilter));
    KsReleaseDevice(ksmini::Device());
    ASSERT_NE(nullptr, ksPin);
    EXPECT_EQ(ksFilter, KsGetParent(ksPin));
    EXPECT_EQ(ksmini::Device(), KsGetDevice(ksPin));

    std::vector<std::string> order;
    KsPinAcquireProcessingMutex(ksPin);
    // The mutex is recursive: the holder now owns it twice and must release it twice.
    KsPinAcquireProcessingMutex(ksPin);  // the holder may take it again
    simk::StartSystemThread([&] {
        KsPinAcquireProcessingMutex(ksPin);
        order.push_back("other thread");
        KsPinReleaseProcessingMutex(ksPin);
    });
    // The other thread runs until it blocks on the mutex, so order stays empty.
    simk::RunUntilIdle();
    order.push_back("holder releases");
    KsPinReleaseProcessingMutex(ksPin);
    simk::RunUntilIdle();
    // After one of two releases the mutex is still held, so the other thread has not run.
    EXPECT_TRUE(order.size() == 1);  // still held once
    KsPinReleaseProcessingMutex(ksPin);
    simk::RunUntilIdle();
    EXPECT_EQ((std::vector<std::string>{"holder releases", "other thread"}), order);
    simks::Close(&pin);
}

}  // namespace

namespace {

// The pin-create name comes from the caller: every part of it is checked
// before the class reads it.
TEST_F(KsPinTest, MalformedPinCreateNamesAreRefused) {
    // The name is a backslash, the string form of KSNAME_Pin, then a KSPIN_CONNECT, then the
    // format bytes.
    UNICODE_STRING guid{};
    ASSERT_EQ(STATUS_SUCCESS, RtlStringFromGUID(KSNAME_Pin, &guid));
    // The prefix length in bytes is one WCHAR for the backslash plus guid.Length, which is already
    // counted in bytes.
    std::vector<UCHAR> prefix(sizeof(WCHAR) + guid.Length);
    const WCHAR slash = u'\\';
    std::memcpy(prefix.data(), &slash, sizeof slash);
    std::memcpy(prefix.data() + sizeof slash, guid.Buffer, guid.Length);
    RtlFreeUnicodeString(&guid);
    KSPIN_CONNECT connect{};
    connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    connect.PinId = ksmini::kRenderPin;
    const KSDATAFORMAT_WAVEFORMATEX format = ksmini::PcmFormat(2, 48000);
    // formatSize is written into FormatSize, and formatBytes sets how many bytes of the format are
    // appended, so the two can disagree.
    auto name = [&](ULONG formatSize, std::size_t formatBytes) {
        std::vector<UCHAR> n = prefix;
        n.insert(n.end(), reinterpret_cast<const UCHAR*>(&connect), reinterpret_cast<const UCHAR*>(&connect + 1));
        KSDATAFORMAT_WAVEFORMATEX f = format;
        f.DataFormat.FormatSize = formatSize;
        n.insert(n.end(), reinterpret_cast<const UCHAR*>(&f), reinterpret_cast<const UCHAR*>(&f) + formatBytes);
        return n;
    };
    std::vector<UCHAR> cutConnect = name(82, 82);
    // Cutting to 40 bytes past the prefix leaves the KSPIN_CONNECT incomplete.
    cutConnect.resize(prefix.size() + 40);
    std::vector<UCHAR> otherGuid = name(82, 82);
    // Byte 4 falls inside the GUID text just after the backslash's two bytes, so flipping one bit
    // makes it a different name.
    otherGuid[4] ^= 1;
    struct Row {
        const char* name;
        std::vector<UCHAR> bytes;
    };
    const Row rows[] = {
        {"empty", {}},
        {"prefix only", prefix},
        {"connect cut short", cutConnect},
        {"format cut short", name(82, 40)},
        {"format size beyond the name", name(200, 82)},
        {"format size below a KSDATAFORMAT", name(16, 82)},
        {"another name", otherGuid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        simks::Object pin;
        // No row may produce a pin, whatever the exact status.
        EXPECT_NE(STATUS_SUCCESS, simks::CreateNamed(filter_, row.bytes.data(), row.bytes.size(), &pin));
        EXPECT_FALSE(pin);
    }
    // Every malformed name is rejected before the format callback runs.
    EXPECT_EQ(0, Count("Pin0:SetDataFormat with attributes"));
    // The same bytes, whole, make a pin.
    std::vector<UCHAR> good = name(82, 82);
    simks::Object pin;
    EXPECT_EQ(STATUS_SUCCESS, simks::CreateNamed(filter_, good.data(), good.size(), &pin));
    simks::Close(&pin);
}

}  // namespace
