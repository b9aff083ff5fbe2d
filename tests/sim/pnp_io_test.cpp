// The I/O routines that face Plug and Play: driver and device keys (a driver
// load depends on Parameters existing), device interfaces and their links,
// and device properties with their buffer rules.

#include "machine.h"
#include "bus_test_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each test gets a fresh machine and one test device plugged at "Port 3". testdrv::Reset runs
// before the machine is built and again after it is destroyed, so driver state from one test does
// not reach the next.
class PnpIo : public ::testing::Test {
protected:
    void SetUp() override {
        testdrv::Reset();
        machine_ = std::make_unique<sim::Machine>();
        sim::SimBusDeviceConfig c = testdrv::TestDevice();
        // This location is what DevicePropertyLocationInformation returns in the property test:
        // "Port 3" plus its terminator, 7 characters or 14 bytes.
        c.location = u"Port 3";
        pdo_ = machine_->Bus().Plug(c);  // no driver installed: enumerated, no stack
        // An ASSERT failing in SetUp skips the test body, so no test runs against a device that
        // did not end in NoDriver.
        ASSERT_EQ(sim::NodeState::NoDriver, machine_->Node(pdo_)->state);
    }
    void TearDown() override {
        // The machine goes first and the test driver state is reset after it, the reverse of
        // SetUp.
        machine_.reset();
        testdrv::Reset();
    }
    std::unique_ptr<sim::Machine> machine_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(PnpIo, DriverKeysFollowTheInstallation) {
    // Only the driver's own service keys are used in this test; the plugged PDO plays no part.
    sim::DriverService s = testdrv::FunctionService({u"SIMBUS\\NONE"});
    // TraceMask seeds the Parameters key, so the first read-only open below finds a key and a
    // value.
    s.parameters = {{u"TraceMask", simreg::Dword(3)}};
    machine_->InstallDriver(s);
    // DriverObject returns the object only after a successful load, and that object is what the
    // key opens need.
    ASSERT_EQ(STATUS_SUCCESS, machine_->LoadDriver(u"testfdo"));
    PDRIVER_OBJECT driver = machine_->DriverObject(u"testfdo");
    const std::u16string service = simreg::ServiceKeyPath(u"testfdo");

    HANDLE h = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDriverRegistryKey(driver, DriverRegKeyParameters, KEY_READ, 0, &h));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"TraceMask");
    UCHAR buffer[32];
    ULONG result = 0;
    // 32 bytes holds the partial-information header plus the 4-byte DWORD; only the status is
    // checked.
    EXPECT_EQ(STATUS_SUCCESS, ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result));
    ZwClose(h);

    // A missing Parameters key is not made for a reader (as on Windows); a
    // writer gets it created. PersistentState is made on first use.
    simreg::DeleteKeyTree(service + u"\\Parameters");
    // With Parameters deleted, a read-only open fails rather than creating the key.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoOpenDriverRegistryKey(driver, DriverRegKeyParameters, KEY_READ, 0, &h));
    // h still held the handle closed above, so this checks that the failed open clears the
    // out-parameter.
    EXPECT_EQ(nullptr, h);
    // KEY_WRITE in the requested access is what makes the open create the missing Parameters key.
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDriverRegistryKey(driver, DriverRegKeyParameters, KEY_READ | KEY_WRITE, 0, &h));
    ZwClose(h);
    EXPECT_TRUE(simreg::KeyExists(service + u"\\Parameters"));
    // PersistentState is created even on a read-only open, and h stays open for the write attempt
    // below.
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDriverRegistryKey(driver, DriverRegKeyPersistentState, KEY_READ, 0, &h));
    EXPECT_TRUE(simreg::KeyExists(service + u"\\" + simreg::kPersistentStateKeyName));
    // Read access stays read access.
    RtlInitUnicodeString(&name, u"StateTag");
    // The two bytes come from whatever the TraceMask query left in buffer; only the access check
    // matters here.
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZwSetValueKey(h, &name, 0, REG_SZ, buffer, 2));
    ZwClose(h);
    // Every successful call above passes 0 for the flags argument; a value of 1 is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, IoOpenDriverRegistryKey(driver, DriverRegKeyParameters, KEY_READ, 1, &h));
}

// The device key is Device Parameters under the instance key in Enum, and the driver key can be
// opened while no driver is installed.
TEST_F(PnpIo, DeviceKeyIsUnderTheInstancePath) {
    HANDLE h = nullptr;
    // Write access is requested because a value is set through this handle.
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_WRITE, &h));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"FriendlyDeviceNameString");
    const char16_t text[] = u"Desk";
    // sizeof(text) is 10 bytes, four characters plus the terminator, so the stored data equals
    // simreg::Sz(u"Desk").
    ASSERT_EQ(STATUS_SUCCESS, ZwSetValueKey(h, &name, 0, REG_SZ, const_cast<char16_t*>(text), sizeof(text)));
    ZwClose(h);
    // The instance path here is SIMBUS\TEST\1, under the Enum root.
    EXPECT_EQ(simreg::Sz(u"Desk"),
              simreg::GetValue(simreg::kEnum + u"\\SIMBUS\\TEST\\1\\Device Parameters", u"FriendlyDeviceNameString"));
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h));
    ZwClose(h);
    // A device object the PnP manager does not know is refused.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              IoOpenDeviceRegistryKey(reinterpret_cast<PDEVICE_OBJECT>(&h), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h));
}

// Each row registers the same GUID and reference twice, with and without a reference string, and
// both calls must return the same link.
TEST_F(PnpIo, InterfacesHaveStableLinksAndKeys) {
    // In the link the GUID appears in lowercase hex: the last eight bytes become
    // 0102-030405060708.
    const GUID guid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Row {
        const char16_t* reference;
        const char16_t* link;
    } rows[] = {
        {nullptr, u"\\??\\SIMBUS#TEST#1#{12345678-9abc-def0-0102-030405060708}"},
        {u"Wave", u"\\??\\SIMBUS#TEST#1#{12345678-9abc-def0-0102-030405060708}\\Wave"},
    };
    // The links are allocated by IoRegisterDeviceInterface and freed by the test at the end of
    // each pass; the pool check at the end depends on that.
    for (const Row& r : rows) {
        SCOPED_TRACE(simreg::ToUtf8(r.link));
        UNICODE_STRING ref;
        // ref stays uninitialized when the row has no reference; it is only passed when it was
        // set.
        if (r.reference) RtlInitUnicodeString(&ref, r.reference);
        UNICODE_STRING link1{}, link2{};
        ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(pdo_, &guid, r.reference ? &ref : nullptr, &link1));
        ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(pdo_, &guid, r.reference ? &ref : nullptr, &link2));
        // UNICODE_STRING lengths are in bytes, so /2 gives the char16_t count.
        EXPECT_EQ(std::u16string(r.link), std::u16string(link1.Buffer, link1.Length / 2));
        EXPECT_EQ(std::u16string(link1.Buffer, link1.Length / 2), std::u16string(link2.Buffer, link2.Length / 2));
        // Only link1 is enabled; link2 names the same interface.
        EXPECT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&link1, TRUE));
        HANDLE h = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, IoOpenDeviceInterfaceRegistryKey(&link1, KEY_ALL_ACCESS, &h));
        ZwClose(h);
        RtlFreeUnicodeString(&link1);
        RtlFreeUnicodeString(&link2);
    }
    // Two rows, each registered twice, must give exactly two interfaces.
    auto list = simpnp::Interfaces();
    ASSERT_EQ(2u, list.size()) << "registering twice keeps one interface";
    // Index 1 is taken to be the Wave row, the second one registered.
    EXPECT_EQ(pdo_, list[1].pdo);
    EXPECT_EQ(u"Wave", list[1].referenceString);
    // Enabled by the IoSetDeviceInterfaceState call in the loop.
    EXPECT_TRUE(list[1].enabled);
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\nothing");
    // A link that was never registered cannot be enabled.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoSetDeviceInterfaceState(&unknown, TRUE));
    // Both links of both passes were freed with RtlFreeUnicodeString, so nothing tagged may remain
    // in the pool.
    EXPECT_TRUE(simk::OutstandingPoolByTag().empty()) << "links freed by the caller";
}

// The probe asks with a 2-byte length and no buffer. For a present property this reports the byte
// count needed; for example, the hardware ID "SIMBUS\TEST" plus two terminators is 13 characters,
// so 26 bytes.
TEST_F(PnpIo, DevicePropertiesFollowTheBufferRules) {
    struct Row {
        DEVICE_REGISTRY_PROPERTY property;
        std::u16string expected;  // with terminators
        NTSTATUS status;
    } rows[] = {
        {DevicePropertyDeviceDescription, std::u16string(u"Test device\0", 12), STATUS_SUCCESS},
        {DevicePropertyLocationInformation, std::u16string(u"Port 3\0", 7), STATUS_SUCCESS},
        {DevicePropertyHardwareID, std::u16string(u"SIMBUS\\TEST\0\0", 13), STATUS_SUCCESS},
        {DevicePropertyEnumeratorName, std::u16string(u"SIMBUS\0", 7), STATUS_SUCCESS},
        {DevicePropertyCompatibleIDs, u"", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.property));
        ULONG needed = 0;
        // A missing property reports its own status even to the probe; a present one reports
        // BUFFER_TOO_SMALL.
        EXPECT_EQ(r.status == STATUS_SUCCESS ? STATUS_BUFFER_TOO_SMALL : r.status,
                  IoGetDeviceProperty(pdo_, r.property, 2, nullptr, &needed));
        // CompatibleIDs has no data for this device, so only its probe result is checked.
        if (r.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(r.expected.size() * 2, needed);
        // The buffer is exactly the reported size, so the second call must fit its result with no
        // slack.
        std::vector<char16_t> buffer(needed / 2);
        ULONG got = 0;
        ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(pdo_, r.property, needed, buffer.data(), &got));
        // The whole buffer is compared, so terminators and the size must both match.
        EXPECT_EQ(r.expected, std::u16string(buffer.begin(), buffer.end()));
    }
}

}  // namespace
