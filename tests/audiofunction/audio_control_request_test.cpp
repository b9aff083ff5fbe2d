// The audio class request interface against the simulated USB stack.
// Guards: class requests with the wrong value or index, a failed transfer
// reported as success or with the wrong XSTATUS, a hung request that returns
// before its IRP is back, string answers that overrun the caller's buffer,
// and alternate-setting selections sent while the device is absent.
#include "audio_control_request.h"
#include "usbio_support.h"

namespace usbio_test {
namespace {

class AudioControlRequestTest : public UsbIoFixture {
protected:
    // Connect runs before Bind so the interface binds to the device and configuration of a
    // connected port. Bind also takes the address of present, which lets later writes to that
    // field reach the interface.
    void SetUp() override {
        UsbIoFixture::SetUp();
        Connect();
        acri.Bind(device, configuration, &present);
    }
    // Presence flag that the interface reads through the pointer given to Bind. It starts at 1, so
    // requests go out unless a test clears it.
    volatile u8 present = 1;
    AudioControlRequestInterface acri;
};

TEST_F(AudioControlRequestTest, ClassRequestsBuildValueAndIndex) {
    std::uint8_t buffer[16] = {};
    ULONG transferred = 0;
    // The second and third arguments become the high and low bytes of wValue (0x02, 0x03 give
    // 0x0203), and the fourth and fifth become those of wIndex (0x0A, 0x00 give 0x0A00). The
    // simulated function answers all four requested bytes.
    EXPECT_EQ(acri.ClassInterfaceGet(0x01, 0x02, 0x03, 0x0A, 0x00, buffer, 4, &transferred, 500), XSTATUS_SUCCESS);
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(buffer[3], 0x44);
    // For the endpoint set, the second argument lands in the high byte of wValue with a zero low
    // byte (0x0100), and the endpoint address 0x84 fills wIndex.
    EXPECT_EQ(acri.ClassEndpointSet(0x01, 0x01, 0x84, buffer, 3, &transferred, 500), XSTATUS_SUCCESS);
    ASSERT_EQ(function->controlLog.size() >= 2, true);
    // The get is the second-to-last logged control transfer and the set is the last, so no other
    // control traffic may come between the two calls.
    const auto& get = function->controlLog[function->controlLog.size() - 2];
    const auto& set = function->controlLog.back();
    // 0xA1 is device-to-host, class, interface recipient; the 0x22 below is host-to-device, class,
    // endpoint recipient.
    EXPECT_EQ(get.bmRequestType, 0xA1);
    EXPECT_EQ(get.wValue, 0x0203);
    EXPECT_EQ(get.wIndex, 0x0A00);
    EXPECT_EQ(set.bmRequestType, 0x22);
    EXPECT_EQ(set.wValue, 0x0100);
    EXPECT_EQ(set.wIndex, 0x0084);
    EXPECT_EQ(set.wLength, 3);
}

TEST_F(AudioControlRequestTest, ClassRequestFailuresMapToXstatus) {
    std::uint8_t buffer[4] = {};
    // It starts at 7 so the check below shows that a refused call still zeroes the count.
    ULONG transferred = 7;
    // No time-out is refused before anything is sent.
    function->controlLog.clear();
    // A time-out of 0 fails with 0xE000000D, and the control log stays empty.
    EXPECT_EQ(acri.ClassInterfaceSet(1, 1, 0, 5, 0, buffer, 2, &transferred, 0), 0xE000000Du);
    EXPECT_EQ(transferred, 0u);
    EXPECT_TRUE(function->controlLog.empty());

    // A stall keeps the USBD status.
    function->controlHook = [](const usbsim::SetupPacket& s, std::uint8_t*) -> std::optional<usbsim::TransferResult> {
        if (s.Type() == 1) return usbsim::TransferResult::Stall();
        return std::nullopt;
    };
    EXPECT_EQ(acri.ClassInterfaceGet(1, 1, 0, 5, 0, buffer, 2, &transferred, 500), XSTATUS_USBD_STATUS_STALL_PID);
    // The hook is cleared so the stall does not reach the cases that follow.
    function->controlHook = nullptr;

    // Device gone.
    port->InjectUrbFailure(URB_FUNCTION_CLASS_INTERFACE, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(acri.ClassInterfaceSet(1, 1, 0, 5, 0, buffer, 2, &transferred, 500), XSTATUS_DEVICE_REMOVED);

    // No IRP.
    simk::InjectFault(simk::Fault::IrpAllocation);
    EXPECT_EQ(acri.ClassInterfaceSet(1, 1, 0, 5, 0, buffer, 2, &transferred, 500),
              MapStatusToXstatus(STATUS_INSUFFICIENT_RESOURCES, 0));
    // Faults are cleared so later requests can allocate IRPs again.
    simk::ClearFaults();
}

TEST_F(AudioControlRequestTest, HungRequestTimesOutOnlyAfterItsIrpCameBack) {
    // The first scripted transfer never completes by itself, so only the time-out path can end the
    // call.
    port->ScriptCompletions(0, {usbsim::CompletionPlan::Never()});
    std::uint8_t buffer[4] = {};
    ULONG transferred = 0;
    // Time is simulated ticks: the elapsed time must reach the full 500 ms before XSTATUS_TIMEOUT
    // comes back.
    const simk::Ticks start = simk::Now();
    EXPECT_EQ(acri.ClassInterfaceGet(1, 1, 0, 5, 0, buffer, 2, &transferred, 500), XSTATUS_TIMEOUT);
    EXPECT_GE(simk::Now() - start, 500 * simk::kTicksPerMs);
    // The cancelled transfer left the stack before the call returned.
    EXPECT_EQ(port->PendingTransfers(), 0u);
    // The next request goes through normally.
    EXPECT_EQ(acri.ClassInterfaceGet(1, 1, 0, 5, 0, buffer, 2, &transferred, 500), XSTATUS_SUCCESS);
}

TEST_F(AudioControlRequestTest, StringDescriptorFitsTheCallersBuffer) {
    // 127 UTF-16 characters plus the 2-byte header make a 256-byte answer.
    function->strings[4] = std::u16string(127, u'x');  // a device that sends 256 bytes
    function->strings[5] = u"";                         // a 2-byte answer
    struct Row {
        const char* name;
        UCHAR index;
        ULONG capacity;
        NTSTATUS status;
        std::u16string text;
    };
    const Row rows[] = {
        {"index 0 is the language list", 0, 64, STATUS_INVALID_PARAMETER, u"?"},
        {"room for the terminator only", 2, 1, STATUS_INVALID_PARAMETER, u"?"},
        {"capacity 2 gives one character", 2, 2, STATUS_SUCCESS, u"P"},
        {"a whole string", 2, 64, STATUS_SUCCESS, u"Product"},
        {"a 256-byte answer", 4, 1024, STATUS_SUCCESS, std::u16string(127, u'x')},
        {"a 2-byte answer leaves the output empty", 5, 64, STATUS_SUCCESS, u""},
        {"a stalled string", 9, 64, STATUS_UNSUCCESSFUL, u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Capacity counts WCHARs including the terminator, so capacity 2 holds 'P' plus the null.
        // The eight extra '?' slots expose any write past capacity, and the fill also shows
        // untouched output for rejected calls.
        std::vector<WCHAR> out(row.capacity + 8, u'?');
        EXPECT_EQ(acri.GetStringDescriptor(row.index, 0x0409, out.data(), row.capacity), row.status);
        // A "?" in a row means the call must return before writing anything. The other rows expect
        // a terminated string, including the empty one written for the stall at index 9.
        if (row.text == u"?") {
            EXPECT_EQ(out[0], u'?');  // untouched
        } else {
            EXPECT_EQ(std::u16string(out.data()), row.text);
        }
        EXPECT_EQ(out[row.capacity], u'?');  // nothing past the capacity
    }
    // Every KnSD-tagged allocation made by these reads is freed again, on success and on failure
    // alike.
    EXPECT_EQ(PoolCount("KnSD"), 0u);
}

TEST_F(AudioControlRequestTest, LanguageIdsCountWhatTheDeviceSent) {
    struct Row {
        const char* name;
        std::optional<Bytes> answer;
        std::vector<std::uint16_t> languages;
        ULONG capacity;
        NTSTATUS status;
        std::vector<USHORT> ids;
    };
    const Row rows[] = {
        {"one language", std::nullopt, {0x0409}, 4, STATUS_SUCCESS, {0x0409}},
        {"two languages, room for one", std::nullopt, {0x0409, 0x0407}, 1, STATUS_SUCCESS, {0x0409}},
        {"two languages", std::nullopt, {0x0409, 0x0407}, 2, STATUS_SUCCESS, {0x0409, 0x0407}},
        {"a 2-byte answer", Bytes{2, 3}, {}, 4, STATUS_SUCCESS, {}},
        {"an odd 5-byte answer", Bytes{5, 3, 0x09, 0x04, 0x07}, {}, 4, STATUS_SUCCESS, {0x0409}},
        {"no string descriptors (stall)", std::nullopt, {}, 4, STATUS_UNSUCCESSFUL, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // When a row sets an answer, it replaces the language descriptor with raw bytes; otherwise
        // the languages list is used.
        function->languageAnswer = row.answer;
        function->languages = row.languages;
        USHORT ids[4] = {};
        // 77 shows that the count is always written: it is 0 for the 2-byte answer and for the
        // stall.
        ULONG count = 77;
        // The count is the number of IDs stored. Two languages with capacity 1 give 1, and the
        // 5-byte answer drops the odd trailing byte after 0x0409, also leaving 1.
        EXPECT_EQ(acri.GetLanguageIds(ids, row.capacity, &count), row.status);
        ASSERT_EQ(count, row.ids.size());
        for (std::size_t i = 0; i < row.ids.size(); ++i) EXPECT_EQ(ids[i], row.ids[i]);
    }
}

TEST_F(AudioControlRequestTest, PortStatusFollowsTheConnection) {
    EXPECT_TRUE(device->IsPortConnected());
    // Disconnecting the port is enough for IsPortConnected to turn false and for requests to fail.
    // present stays 1 here.
    hc->Disconnect(*port);
    EXPECT_FALSE(device->IsPortConnected());
    // Requests to a device that is gone fail as removed.
    std::uint8_t buffer[2] = {};
    ULONG transferred = 0;
    EXPECT_EQ(acri.ClassInterfaceGet(1, 1, 0, 5, 0, buffer, 2, &transferred, 500), XSTATUS_DEVICE_REMOVED);
}

TEST_F(AudioControlRequestTest, SelectAlternateSettingSendsNothingWhileTheDeviceIsAbsent) {
    // This gives configuration->FindRecord(1) a record whose alternate setting the test can check.
    SelectStandardConfiguration();
    // With present at 0, the call still reports success, but it sends no SELECT_INTERFACE URB and
    // leaves the stored alternate setting at 0.
    present = 0;
    // Clearing the log makes the URB counts below cover only these calls.
    port->ClearUrbLog();
    EXPECT_EQ(acri.SelectAlternateSetting(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_SELECT_INTERFACE), 0u);
    EXPECT_EQ(configuration->FindRecord(1)->info.AlternateSetting, 0);

    present = 1;
    EXPECT_EQ(acri.SelectAlternateSetting(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_SELECT_INTERFACE), 1u);
    EXPECT_EQ(configuration->FindRecord(1)->info.AlternateSetting, 1);
    // An alternate setting the interface lacks gives STATUS_NO_SUCH_MEMBER.
    EXPECT_EQ(acri.SelectAlternateSetting(1, 7), STATUS_NO_SUCH_MEMBER);
}

}  // namespace
}  // namespace usbio_test
