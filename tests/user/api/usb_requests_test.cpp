// The USB request exports end to end: a program on the simulated machine
// sends audio class, class and vendor requests and reads descriptors of a
// plugged Q6 through nembraapi; the device's own log shows what reached the
// bus, and the requests nembra received show the records the library built.
#include <cstring>

#include <nembra_ioctl.h>

#include "api_program_fixture.h"
#include "ioctl_recorder.h"

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

class UsbRequestsTest : public ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        port_ = &PlugQ6();
        ASSERT_NE(DeviceOf(*port_), nullptr);
        model_->ClearLog();
    }

    ProgramRun Run(const std::string& scenario, const std::vector<std::string>& args = {}) {
        return RunScenario(API_PROBE_USB, scenario, args);
    }

    // Class and vendor requests the device saw (standard ones left out).
    std::vector<simdev::LogEntry> ClassAndVendorRequests() {
        std::vector<simdev::LogEntry> requests;
        for (const auto& e : model_->ControlLog())
            if ((e.setup.bmRequestType & 0x60) != 0) requests.push_back(e);
        return requests;
    }

    usbsim::Port* port_ = nullptr;
};

ControlRequestRecord RecordOf(const IoctlRecorder::Request& request) {
    ControlRequestRecord record{};
    EXPECT_EQ(request.input.size(), sizeof record);
    if (request.input.size() == sizeof record) std::memcpy(&record, request.input.data(), sizeof record);
    return record;
}

TEST_F(UsbRequestsTest, AudioControlRequestsAddressEntitiesOfTheAudioControlInterface) {
    IoctlRecorder recorder(DeviceOf(*port_));
    ProgramRun run = Run("audio-control");
    const Lines lines = run.Lines();
    ASSERT_EQ(lines.size(), 5u) << run.out << run.err;
    // 48000 Hz, little-endian.
    EXPECT_EQ(lines[0], "get rate 0x00000000 bytes 4 data 80 BB 00 00");
    EXPECT_EQ(lines[1], "get 0A 0xEF000004 bytes 0");  // no such entity: stalled, the count still written
    EXPECT_EQ(lines[2], "set clock 0xEE000004 bytes 0");  // host-to-device to a clock entity: rejected
    EXPECT_EQ(lines[3], "set mute 0x00000000 bytes 1");
    EXPECT_EQ(lines[4], "get mute 0x00000000 1");

    // The records: class, audio control, interface, wValue = selector << 8 |
    // channel, wIndex = entity << 8, the timeout unchanged; IN or OUT code.
    const auto requests = recorder.Take();
    std::vector<IoctlRecorder::Request> transfers;
    for (const auto& r : requests)
        if (r.code == IOCTL_NEMBRA_CONTROL_REQUEST_IN || r.code == IOCTL_NEMBRA_CONTROL_REQUEST_OUT)
            transfers.push_back(r);
    ASSERT_EQ(transfers.size(), 5u);
    struct Row {
        std::uint32_t code;
        std::uint8_t bRequest;
        std::uint16_t wValue;
        std::uint16_t wIndex;
    } rows[] = {
        {0x80882086u, 0x01, 0x0100, 0x1000}, {0x80882086u, 0x81, 0x0201, 0x0A00}, {0x80882081u, 0x01, 0x0100, 0x1000},
        {0x80882081u, 0x01, 0x0100, 0x0200}, {0x80882086u, 0x01, 0x0100, 0x0200},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(transfers[i].code, rows[i].code);
        const ControlRequestRecord record = RecordOf(transfers[i]);
        EXPECT_EQ(record.ClassRequest, 1u);
        EXPECT_EQ(record.AudioControlRequest, 1u);
        EXPECT_EQ(record.Recipient, 1u);
        EXPECT_EQ(record.bRequest, rows[i].bRequest);
        EXPECT_EQ(record.wValue, rows[i].wValue);
        EXPECT_EQ(record.wIndex, rows[i].wIndex);
        EXPECT_EQ(record.TimeoutMs, 500u);
    }

    // On the bus: class requests to interface 0 (the audio control
    // interface), entity in the high byte of wIndex.
    const auto bus = ClassAndVendorRequests();
    ASSERT_GE(bus.size(), 1u);
    EXPECT_EQ(bus[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(bus[0].setup.wValue, 0x0100);
    EXPECT_EQ(bus[0].setup.wIndex, 0x1000);
    EXPECT_EQ(bus[0].setup.wLength, 4);
}

// The fifth argument is wIndex, the sixth wValue.
TEST_F(UsbRequestsTest, VendorRequestsTakeIndexBeforeValueAndReportBytesAlsoOnFailure) {
    model_->AnswerRequest({0x40, 3, {}, {}}, {});
    model_->AnswerRequest({0xC0, 4, {}, {}}, {0x11, 0x22, 0x33});
    IoctlRecorder recorder(DeviceOf(*port_));
    ProgramRun run = Run("vendor");
    EXPECT_EQ(run.Lines(), (Lines{
                               "out 0x00000000",
                               "in 0x00000000 bytes 3 data 11 22 33",
                               "stalled 0xEF000004 bytes 0",
                               "recipient 9 0xEE000041 bytes 0",
                               "bad handle 0xEE000048 bytes FFFFFFFF",  // not written without a device
                           }))
        << run.err;

    const auto bus = ClassAndVendorRequests();
    ASSERT_GE(bus.size(), 3u);
    EXPECT_EQ(bus[0].setup.bmRequestType, 0x40);  // vendor, host to device, device
    EXPECT_EQ(bus[0].setup.bRequest, 3);
    EXPECT_EQ(bus[0].setup.wIndex, 0x0010);
    EXPECT_EQ(bus[0].setup.wValue, 0x0101);
    EXPECT_EQ(bus[0].setup.wLength, 1);
    EXPECT_EQ(bus[0].data, (simdev::Bytes{0x5A}));
    EXPECT_EQ(bus[1].setup.bmRequestType, 0xC0);
    EXPECT_EQ(bus[1].setup.wIndex, 0x0002);
    EXPECT_EQ(bus[1].setup.wValue, 0x0007);
    EXPECT_EQ(bus[1].setup.wLength, 8);

    const auto records = recorder.Take(IOCTL_NEMBRA_CONTROL_REQUEST_OUT);
    ASSERT_EQ(records.size(), 1u);
    const ControlRequestRecord out = RecordOf(records[0]);
    EXPECT_EQ(out.ClassRequest, 0u);
    EXPECT_EQ(out.AudioControlRequest, 0u);
    EXPECT_EQ(out.Recipient, 0u);
}

TEST_F(UsbRequestsTest, ConfigurationAndStringDescriptors) {
    ProgramRun run = Run("descriptors", {"2"});
    EXPECT_EQ(run.Lines(), (Lines{
                               "config 9 0xEE000050 bytes 0",
                               "config 0x00000000 bytes 568 head 09 02 38 02",  // wTotalLength 0x0238
                               "config null 0xEE000041",
                               "config 0 0xEE000041",
                               "string 0x00000000 Quillon Q6",
                               "string 4 0x00000000 Qui 1",  // cut to chars - 1 and terminated
                               "string 0 0xEE000047",
                               "string null 0xEE000041",
                           }))
        << run.err;
}

}  // namespace
}  // namespace apitest
