// The hub PDO's PnP answers and the USBDI bus interface: the identity a
// function driver is matched by, per-version interface answers with counted
// references, and the injected failures the driver's start path must survive.
#include <cstring>
#include <string>

#include "stack_fixture.h"

namespace usbtest {
namespace {

// Declared here because Ids, which is defined first, calls it.
std::u16string MultiSz(const WCHAR* p);

// One string (multi = false) or a multi-sz, each entry followed by '|'.
std::u16string Ids(const WCHAR* p, bool multi) {
    if (!multi) return std::u16string(p) + u"|";
    return MultiSz(p);
}

// Copies each NUL-terminated entry followed by '|' and stops at the empty entry that ends the
// list; the entries A and BC give "A|BC|", and a list that starts with NUL gives an empty string.
std::u16string MultiSz(const WCHAR* p) {
    std::u16string out;
    while (*p != 0) {
        while (*p != 0) out.push_back(*p++);
        out.push_back(u'|');
        // Steps over the entry's terminator so that the outer test sees either the next entry's
        // first character or the list's final NUL.
        ++p;
    }
    return out;
}

class HubPdoTest : public StackTest {};

TEST_F(HubPdoTest, QueryIdAnswersFromTheDeviceDescriptor) {
    // The expected IDs come from the profile: vendor 7A11, product 0A26, revision 0100, class
    // EF/02/01 for the compatible IDs, and the serial number string as the instance ID.
    struct Row {
        BUS_QUERY_ID_TYPE type;
        std::u16string expected;  // multi-sz entries end with '|'
    } rows[] = {
        {BusQueryDeviceID, u"USB\\VID_7A11&PID_0A26|"},
        {BusQueryHardwareIDs, u"USB\\VID_7A11&PID_0A26&REV_0100|USB\\VID_7A11&PID_0A26|"},
        {BusQueryInstanceID, u"QA6-000123|"},  // the serial number
        {BusQueryCompatibleIDs,
         u"USB\\DevClass_EF&SubClass_02&Prot_01|USB\\DevClass_EF&SubClass_02|USB\\DevClass_EF|USB\\COMPOSITE|"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.type));
        Sent& s = SendPnp(IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = r.type; });
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        auto* text = reinterpret_cast<WCHAR*>(s.information);
        ASSERT_NE(text, nullptr);
        // Only hardware and compatible IDs are multi-sz. Device and instance IDs are single
        // strings, and Ids gives them the same trailing '|' so that every row compares the same
        // way.
        const bool multi = r.type == BusQueryHardwareIDs || r.type == BusQueryCompatibleIDs;
        EXPECT_EQ(Ids(text, multi), r.expected);
        ExFreePool(text);  // the caller owns the answer
    }
}

// The container id of a function with a serial number is the version-5
// (SHA-1) UUID of its serial number, vendor id, product id and revision:
// the same unit in DFU mode (another product id) or with a new firmware
// (another revision) is another container. Without a serial number the hub
// gives none (the PnP manager makes one).
struct ContainerRow {
    const char* name;
    // Edits the base profile before the stack uses it; nullptr leaves it unchanged.
    void (*change)(simdev::Profile&);
    const char16_t* expected;  // nullptr: not answered
};

// Lets gtest print a parameter by its name instead of its bytes in failure messages.
void PrintTo(const ContainerRow& row, std::ostream* os) { *os << row.name; }

class HubPdoContainerTest : public StackTest, public ::testing::WithParamInterface<ContainerRow> {
protected:
    // GetParam() can be used here because gtest sets the parameter before the fixture is
    // constructed.
    simdev::Profile MakeProfile() override {
        simdev::Profile p = StackTest::MakeProfile();
        if (GetParam().change != nullptr) GetParam().change(p);
        return p;
    }
};

TEST_P(HubPdoContainerTest, ContainerIdIsTheNameBasedIdOfSerialVendorProductAndRevision) {
    Sent& s = SendPnp(IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = BusQueryContainerID; });
    // A row without an expected id wants a refusal with no buffer to free.
    if (GetParam().expected == nullptr) {
        EXPECT_EQ(s.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(s.information, 0u);
        return;
    }
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    auto* text = reinterpret_cast<WCHAR*>(s.information);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), GetParam().expected);
    ExFreePool(text);
}

// The row names become the test names, so they must stay distinct and alphanumeric. Byte 10 of the
// device descriptor is the low byte of idProduct, and byte 16 is iSerialNumber, whose string one
// row replaces and the last row zeroes to remove the serial number.
INSTANTIATE_TEST_SUITE_P(
    Units, HubPdoContainerTest,
    ::testing::Values(
        ContainerRow{"RunMode", nullptr, u"{0003d9d7-93cf-5d71-ba59-6ba2494e8cbc}"},
        ContainerRow{"DfuModeProductId", [](simdev::Profile& p) { p.device[10] = 0x12; },
                     u"{09cdd69e-6c15-5135-9eea-31189eb3c71f}"},
        ContainerRow{"NewRevision",
                     [](simdev::Profile& p) {
                         // Bytes 12 and 13 hold bcdDevice in little-endian order, so the revision
                         // becomes 0x0203.
                         p.device[12] = 0x03;
                         p.device[13] = 0x02;
                     },
                     u"{ce06c5b4-c8da-5d80-92a8-3e67d37da79c}"},
        ContainerRow{"AnotherSerialNumber", [](simdev::Profile& p) { p.strings[p.device[16]] = u"QA6-000999"; },
                     u"{da18ac96-24e8-5c13-8c3f-f558a1255b75}"},
        ContainerRow{"NoSerialNumber", [](simdev::Profile& p) { p.device[16] = 0; }, nullptr}),
    [](const ::testing::TestParamInfo<ContainerRow>& info) { return info.param.name; });

TEST_F(HubPdoTest, QueryIdAndCapabilitiesFailuresAreInjectable) {
    // The device ID query fails outright, the hardware ID query succeeds with no answer, and the
    // capabilities query fails.
    port->FailQueryId(BusQueryDeviceID, STATUS_INSUFFICIENT_RESOURCES);
    port->FailQueryId(BusQueryHardwareIDs, STATUS_SUCCESS);  // success without an answer
    port->FailQueryCapabilities(STATUS_UNSUCCESSFUL);
    Sent& id = SendPnp(IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = BusQueryDeviceID; });
    EXPECT_EQ(id.status, STATUS_INSUFFICIENT_RESOURCES);
    Sent& hw = SendPnp(IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = BusQueryHardwareIDs; });
    EXPECT_EQ(hw.status, STATUS_SUCCESS);
    EXPECT_EQ(hw.information, 0u);
    // caps is zeroed and has no Size or Version during the injected failure; those are filled in
    // only for the query that must succeed.
    DEVICE_CAPABILITIES caps{};
    Sent& c = SendPnp(IRP_MN_QUERY_CAPABILITIES,
                      [&](PIO_STACK_LOCATION st) { st->Parameters.DeviceCapabilities.Capabilities = &caps; });
    EXPECT_EQ(c.status, STATUS_UNSUCCESSFUL);
    port->ClearFaults();
    caps.Size = sizeof caps;
    caps.Version = 1;
    Sent& ok = SendPnp(IRP_MN_QUERY_CAPABILITIES,
                       [&](PIO_STACK_LOCATION st) { st->Parameters.DeviceCapabilities.Capabilities = &caps; });
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    EXPECT_EQ(caps.Removable, 1u);
    // Address is reported as the number of the port the PDO is attached to.
    EXPECT_EQ(caps.Address, port->Number());
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_EQ(caps.Size, sizeof caps) << "the caller's size stays";
}

TEST_F(HubPdoTest, DeviceTextAndStateChangesSucceed) {
    Sent& d = SendPnp(IRP_MN_QUERY_DEVICE_TEXT,
                      [](PIO_STACK_LOCATION st) { st->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription; });
    ASSERT_EQ(d.status, STATUS_SUCCESS);
    EXPECT_EQ(Ids(reinterpret_cast<WCHAR*>(d.information), false), u"Quillon Q6|");
    ExFreePool(reinterpret_cast<void*>(d.information));
    for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                        IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}) {
        SCOPED_TRACE(int(minor));
        EXPECT_EQ(SendPnp(minor).status, STATUS_SUCCESS);
    }
    // Bus relations are not the PDO's: status and information come back as sent.
    Sent& r = SendPnp(IRP_MN_QUERY_DEVICE_RELATIONS,
                      [](PIO_STACK_LOCATION st) { st->Parameters.QueryDeviceRelations.Type = BusRelations; },
                      STATUS_NOT_SUPPORTED);
    // The third argument of SendPnp is the status the IRP starts with.
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.information, 0u);
    // A REMOVE while the device is still connected keeps the PDO.
    EXPECT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_FALSE(port->PdoDeleted());
}

class BusInterfaceTest : public StackTest {
protected:
    // Fills a QUERY_INTERFACE stack location for the given version and size, with out as the
    // interface buffer; the GUID defaults to USBDI, so tests pass one only to ask for a foreign
    // interface.
    Sent& Query(USB_BUS_INTERFACE_USBDI_V3* out, USHORT version, USHORT size,
                const GUID& guid = USB_BUS_INTERFACE_USBDI_GUID) {
        return SendPnp(IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION st) {
            st->Parameters.QueryInterface.InterfaceType = &guid;
            st->Parameters.QueryInterface.Version = version;
            st->Parameters.QueryInterface.Size = size;
            st->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
            st->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        });
    }
};

TEST_F(BusInterfaceTest, VersionsOneToThreeWithTheirSizes) {
    struct Row {
        USHORT version, size;
    } rows[] = {{1, 72}, {2, 80}, {3, 96}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        USB_BUS_INTERFACE_USBDI_V3 bi;
        // The 0xCC fill shows which bytes the answer wrote: for versions 1 and 2, the byte at
        // offset size must still be 0xCC.
        std::memset(&bi, 0xCC, sizeof bi);
        Sent& s = Query(&bi, r.version, r.size);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        EXPECT_EQ(bi.Size, r.size);
        EXPECT_EQ(bi.Version, r.version);
        EXPECT_NE(bi.IsDeviceHighSpeed, nullptr);
        // Each function pointer is called with the BusContext from the same answer.
        EXPECT_TRUE(bi.IsDeviceHighSpeed(bi.BusContext));
        // Nothing past the caller's size is written.
        if (r.size < sizeof bi) {
            EXPECT_EQ(reinterpret_cast<std::uint8_t*>(&bi)[r.size], 0xCC);
        }
        EXPECT_EQ(port->BusInterfaceReferences(), 1) << "the answer holds one reference";
        // Every successful query takes one reference that the caller releases through
        // InterfaceDereference; the count returns to 0 on each row.
        bi.InterfaceDereference(bi.BusContext);
        EXPECT_EQ(port->BusInterfaceReferences(), 0);
    }
    USB_BUS_INTERFACE_USBDI_V3 small{};
    EXPECT_EQ(Query(&small, 3, 80).status, STATUS_INVALID_PARAMETER) << "version 3 needs 96 bytes";
}

TEST_F(BusInterfaceTest, BusTimeFollowsTheFrameClockAndControllerTypeAnswers) {
    USB_BUS_INTERFACE_USBDI_V3 bi{};
    ASSERT_EQ(Query(&bi, 3, 96).status, STATUS_SUCCESS);
    ULONG a = 0, b = 0;
    // QueryBusTime counts frames, so a 7 ms advance shows as 7. QueryBusTimeEx counts microframes,
    // 8 per frame, and is read without advancing the clock.
    ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &a), STATUS_SUCCESS);
    simk::AdvanceMs(7);
    ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &b), STATUS_SUCCESS);
    EXPECT_EQ(b - a, 7u);
    ULONG micro = 0;
    ASSERT_EQ(bi.QueryBusTimeEx(bi.BusContext, &micro), STATUS_SUCCESS);
    EXPECT_EQ(micro, b * 8);
    ULONG flags = 1;
    USHORT vendor = 0, dev = 0;
    UCHAR cls = 0, sub = 0, rev = 0, prog = 0;
    ASSERT_EQ(bi.QueryControllerType(bi.BusContext, &flags, &vendor, &dev, &cls, &sub, &rev, &prog), STATUS_SUCCESS);
    // PCI class 0x0C, subclass 0x03, programming interface 0x20 describe an EHCI USB controller.
    EXPECT_EQ(cls, 0x0C);
    EXPECT_EQ(sub, 0x03);
    EXPECT_EQ(prog, 0x20);
    EXPECT_EQ(vendor, hc->Options().pciVendorId);
    // Releases the one reference this query took.
    bi.InterfaceDereference(bi.BusContext);
}

TEST_F(BusInterfaceTest, FailuresPerVersionAndForeignInterfaces) {
    port->FailBusInterface(3, STATUS_NOT_SUPPORTED);
    USB_BUS_INTERFACE_USBDI_V3 bi{};
    EXPECT_EQ(Query(&bi, 3, 96).status, STATUS_NOT_SUPPORTED);
    // The version 2 answer holds a reference, and it is released before the later queries so that
    // the count checked below reflects only those queries.
    EXPECT_EQ(Query(&bi, 2, 80).status, STATUS_SUCCESS) << "only version 3 fails";
    bi.InterfaceDereference(bi.BusContext);
    port->FailBusInterface(2, STATUS_UNSUCCESSFUL);
    port->FailBusInterface(1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Query(&bi, 2, 80).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Query(&bi, 1, 72).status, STATUS_UNSUCCESSFUL);
    // Refused queries take no reference.
    EXPECT_EQ(port->BusInterfaceReferences(), 0);
    // Another interface: completed with the status it came with, so an upper
    // driver's own answer is not overwritten.
    static const GUID other = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Query passes no starting status, so the NOT_SUPPORTED seen here is the status SendPnp starts
    // the IRP with.
    EXPECT_EQ(Query(&bi, 1, 72, other).status, STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace usbtest
