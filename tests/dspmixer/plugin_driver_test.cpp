// The plug-in driver in the simulated machine: loaded by path as an upper
// filter of a device (PDO, function driver, filter), answering the plug-in
// query on the way back up, passing everything else down; and its device
// class on its own for the cases the stack cannot produce.
#include <machine.h>
#include <simkernel.h>
#include <bus_test_driver.h>

#include <gtest/gtest.h>

#include "dsp_plugin.h"
#include "fake_dsp_host.h"
#include "plugin_device.h"
#include <errors.h>

namespace {

using contract_fakes::FakeDspPluginHost;

// A GUID other than GUID_DSP_PLUGIN_INTERFACE. A query for it must pass through untouched,
// returning STATUS_NOT_SUPPORTED and writing no error-log entry.
constexpr GUID kOtherGuid = {0x12345678u, 0x1234u, 0x5678u, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each test gets a fresh simulated machine with the test function driver and the DSP driver
// installed as an upper filter. TearDown shuts the machine down and fails the test if Shutdown
// reports any leak.
class DriverStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        testdrv::Reset();
        machine_ = std::make_unique<sim::Machine>();
        machine_->InstallDriver(testdrv::FunctionService());
        sim::DriverService dsp;
        dsp.name = u"nembradsp_mixer";
        dsp.imagePath = NEMBRA_DSP_IMAGE;
        // The filter is bound to devices with this hardware ID, so every device the test bus plugs
        // gets exactly one filter service.
        dsp.upperFilterFor = {u"SIMBUS\\TEST"};
        machine_->InstallDriver(dsp);
    }
    void TearDown() override {
        // Shutdown returns one description per leak. Only the first is printed, so the message
        // stays short even when many objects leak.
        const std::vector<std::string> leaks = machine_->Shutdown();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? "" : leaks.front());
        machine_.reset();
    }

    // Plugs a test device and expects it to reach Started. When lowerAnswer is given, the bus
    // answers the interface query itself: the callback fills the buffer, sets the status and
    // returns true. That lets a test put an already answered query in front of the filter.
    PDEVICE_OBJECT Plug(std::function<bool(PIO_STACK_LOCATION, NTSTATUS*)> lowerAnswer = {}) {
        sim::SimBusDeviceConfig c = testdrv::TestDevice();
        c.queryInterface = std::move(lowerAnswer);
        PDEVICE_OBJECT pdo = machine_->Bus().Plug(c);
        EXPECT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
        return pdo;
    }

    // IRP_MN_QUERY_INTERFACE to the top of the stack, as nembra sends it.
    NTSTATUS Query(PDEVICE_OBJECT pdo, const GUID* type, USHORT size, USHORT version, DspPluginInterfaceRecord* record) {
        // The IRP must enter at the top of the stack, the filter, not at the PDO. That way the
        // filter's completion path sees the lower drivers' answer. The reference taken here is
        // dropped once the IRP is done.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
        // PnP IRPs start out as STATUS_NOT_SUPPORTED. A query that no driver in the stack handles
        // therefore comes back with that status.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MinorFunction = IRP_MN_QUERY_INTERFACE;
        s->Parameters.QueryInterface.InterfaceType = type;
        s->Parameters.QueryInterface.Size = size;
        s->Parameters.QueryInterface.Version = version;
        // The record is passed as a PINTERFACE; its Header is the INTERFACE part. The tests check
        // that this header is never rewritten.
        s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(record);
        s->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        NTSTATUS status = IoCallDriver(top, irp);
        // The result is read from the status block rather than IoCallDriver's return, so a pending
        // and a synchronous completion yield the same value.
        if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(top);
        return iosb.Status;
    }

    // Builds a buffer whose header already holds values. Version 0x060B is 1547, the version the
    // correct query asks for. Tests compare these fields afterwards to prove the driver fills only
    // the factory and leaves Size, Version and Context as they were.
    static DspPluginInterfaceRecord Record() {
        DspPluginInterfaceRecord r{};
        r.Header.Size = 40;
        r.Header.Version = 0x060B;
        r.Header.Context = reinterpret_cast<PVOID>(0x1111);  // must stay as it is
        return r;
    }

    std::unique_ptr<sim::Machine> machine_;
};

// Checks the driver loads as a filter and allocates under its own pool tag. It then checks
// ordinary requests pass through, and that disabling the device unloads the driver and frees
// everything.
TEST_F(DriverStackTest, LoadsAsUpperFilterAndKeepsItsObjectsInItsOwnPool) {
    PDEVICE_OBJECT pdo = Plug();
    const sim::DeviceNode* node = machine_->Node(pdo);
    ASSERT_EQ(node->filterServices.size(), 1u);
    EXPECT_EQ(node->filterServices[0], u"nembradsp_mixer");
    EXPECT_TRUE(machine_->DriverLoaded(u"nembradsp_mixer"));
    // PDO <- function driver <- filter.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // Expected stack shape: PDO, then function driver, then filter. The top's bottom is the PDO,
    // the top is not attached straight to it, and two hops down reach it.
    EXPECT_EQ(simk::StackBottom(top), pdo);
    EXPECT_NE(simk::AttachedTo(top), pdo);
    EXPECT_EQ(simk::AttachedTo(simk::AttachedTo(top)), pdo);
    EXPECT_EQ(simk::DriverModuleName(top->DriverObject), "nembradsp_mixer.sys");
    ObDereferenceObject(top);
    // While the device is started, exactly one outstanding allocation carries the driver-wide tag
    // "DSPP".
    const auto pool = simk::OutstandingPoolByTag("nembradsp_mixer.sys");
    EXPECT_EQ(pool.count("DSPP"), 1u) << "driver-wide tag on its objects";
    // Other requests pass through the filter.
    sim::Machine::Handle handle = machine_->OpenHandle(pdo);
    EXPECT_TRUE(handle);
    EXPECT_EQ(machine_->CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Wake(), STATUS_SUCCESS);
    // Removing the only device unloads the driver. After that, no allocation under its module may
    // remain.
    ASSERT_EQ(machine_->Disable(pdo), STATUS_SUCCESS);
    EXPECT_FALSE(machine_->DriverLoaded(u"nembradsp_mixer"));
    EXPECT_TRUE(simk::OutstandingPoolByTag("nembradsp_mixer.sys").empty());
}

TEST_F(DriverStackTest, AnswersThePluginQueryOnTheWayUp) {
    PDEVICE_OBJECT pdo = Plug();
    simk::ClearErrorLog();
    // Each row gives a query, the status it must end with, and the log text it must leave (null
    // means no entry). The unique error value is the rejected field itself: 48 for the size, 1546
    // for the version.
    struct Row {
        const char* what;
        const GUID* type;
        USHORT size, version;
        NTSTATUS status;
        const char16_t* log;
        ULONG unique;
    } rows[] = {
        {"right query", &GUID_DSP_PLUGIN_INTERFACE, 40, 1547, STATUS_SUCCESS, nullptr, 0},
        {"size 48", &GUID_DSP_PLUGIN_INTERFACE, 48, 1547, STATUS_NOT_SUPPORTED, u"Plugin interface size mismatch.", 48},
        {"version 1546", &GUID_DSP_PLUGIN_INTERFACE, 40, 1546, STATUS_NOT_SUPPORTED,
         u"Plugin interface version mismatch.", 1546},
        {"another interface", &kOtherGuid, 40, 1547, STATUS_NOT_SUPPORTED, nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The log is cleared for each row, so the entry count checked below belongs to that row
        // alone.
        simk::ClearErrorLog();
        DspPluginInterfaceRecord record = Record();
        EXPECT_EQ(Query(pdo, row.type, row.size, row.version, &record), row.status);
        // The header stays as Record() built it on every row, including the successful one.
        EXPECT_EQ(record.Header.Size, 40);
        EXPECT_EQ(record.Header.Version, 0x060B);
        EXPECT_EQ(record.Header.Context, reinterpret_cast<PVOID>(0x1111));
        // The factory pointer is filled exactly when the query succeeds.
        EXPECT_EQ(record.Factory != nullptr, row.status == STATUS_SUCCESS);
        const auto log = simk::ErrorLog();
        if (row.log == nullptr) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, row.log);
        // Every mismatch entry shares one error code and the final status NOT_SUPPORTED. Its text
        // starts at offset 40 in the entry.
        EXPECT_EQ(static_cast<ULONG>(log[0].errorCode), 0xE0070003u);
        EXPECT_EQ(log[0].finalStatus, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(log[0].uniqueErrorValue, row.unique);
        EXPECT_EQ(log[0].stringOffset, 40);
    }
    // A missing buffer is refused without a trace.
    simk::ClearErrorLog();
    // A null Interface pointer with an otherwise correct query still ends as NOT_SUPPORTED, but
    // logs nothing.
    EXPECT_EQ(Query(pdo, &GUID_DSP_PLUGIN_INTERFACE, 40, 1547, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(simk::ErrorLog().empty());
}

// The bus answers the query with success before it reaches the filter. The filter answers only on
// the way up, so it must leave an answered IRP alone. Size 48 would otherwise produce a
// size-mismatch entry.
TEST_F(DriverStackTest, AQueryALowerDriverAnswersNeverReachesThePlugin) {
    DspPluginFactory* const marker = reinterpret_cast<DspPluginFactory*>(0x5A5A);
    PDEVICE_OBJECT pdo = Plug([marker](PIO_STACK_LOCATION s, NTSTATUS* status) {
        reinterpret_cast<DspPluginInterfaceRecord*>(s->Parameters.QueryInterface.Interface)->Factory = marker;
        *status = STATUS_SUCCESS;
        return true;
    });
    simk::ClearErrorLog();
    DspPluginInterfaceRecord record = Record();
    EXPECT_EQ(Query(pdo, &GUID_DSP_PLUGIN_INTERFACE, 48, 1547, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.Factory, marker);     // the plug-in wrote nothing
    EXPECT_TRUE(simk::ErrorLog().empty());  // and did not see the wrong size
}

// Walks the factory through one instance's lifetime. It then checks that an instance left alive
// when the device is removed is freed with it.
TEST_F(DriverStackTest, FactoryGivesOneInstancePerDeviceAndRemovalLeavesNothing) {
    PDEVICE_OBJECT pdo = Plug();
    DspPluginInterfaceRecord record = Record();
    ASSERT_EQ(Query(pdo, &GUID_DSP_PLUGIN_INTERFACE, 40, 1547, &record), STATUS_SUCCESS);
    FakeDspPluginHost host;
    DspPluginInterface* instance = record.Factory->CreateInstance(&host);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->GetVersion(), DSP_PLUGIN_VERSION);
    EXPECT_EQ(instance->Init(0x1234, 0x0001), 0u);
    EXPECT_EQ(instance->CreateProcessor(2, 2, 0, 0, 48000, 64, 24, 24, 1, 1), 0u);
    // Processor allocations use the tag "dspp", distinct from the driver-wide "DSPP", so the two
    // can be counted apart.
    EXPECT_GE(simk::OutstandingPoolByTag("nembradsp_mixer.sys").count("dspp"), 1u);
    instance->Shutdown();
    // DestroyInstance destroys the instance the device stores, whatever pointer it is given. 0x1
    // shows the argument is never dereferenced.
    record.Factory->DestroyInstance(reinterpret_cast<DspPluginInterface*>(0x1));  // argument not used
    EXPECT_EQ(simk::OutstandingPoolByTag("nembradsp_mixer.sys").count("dspp"), 0u);
    // An instance still alive at removal goes with the device.
    ASSERT_NE(record.Factory->CreateInstance(&host), nullptr);
    ASSERT_EQ(machine_->Disable(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(simk::OutstandingPoolByTag("nembradsp_mixer.sys").empty());
}

// The device class alone, for a query the framework cannot deliver (no GUID)
// and the factory's failure path.
class PluginDeviceTest : public ::testing::Test {
protected:
    // One simulated kernel serves every test of this class. It is created only if absent, since no
    // machine is built here.
    void SetUp() override {
        if (!simk::KernelExists()) simk::CreateKernel();
    }
};

TEST_F(PluginDeviceTest, NullGuidOrBufferIsAnInvalidParameter) {
    // The device object is made directly in pool with the driver tag, outside any stack, so
    // QueryPluginInterface can be called with arguments no IRP would carry.
    dspmixer::DspPluginDevice* device = NewPoolObject<dspmixer::DspPluginDevice>(dspmixer::kTagDriver);
    ASSERT_NE(device, nullptr);
    DspPluginInterfaceRecord record{};
    // Called directly, a null type or a null buffer is INVALID_PARAMETER. Through the stack, the
    // null-buffer query ended as NOT_SUPPORTED.
    EXPECT_EQ(device->QueryPluginInterface(nullptr, 40, 1547, reinterpret_cast<PINTERFACE>(&record), nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->QueryPluginInterface(&GUID_DSP_PLUGIN_INTERFACE, 40, 1547, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // Neither rejected call wrote into the record.
    EXPECT_EQ(record.Factory, nullptr);
    device->Destroy(kDestroyFree);
}

TEST_F(PluginDeviceTest, CreateInstanceReplacesAndDestroyInstanceIgnoresItsArgument) {
    dspmixer::DspPluginDevice* device = NewPoolObject<dspmixer::DspPluginDevice>(dspmixer::kTagDriver);
    ASSERT_NE(device, nullptr);
    FakeDspPluginHost host;
    DspPluginFactory* factory = device->Factory();
    DspPluginInterface* first = factory->CreateInstance(&host);
    ASSERT_NE(first, nullptr);
    DspPluginInterface* second = factory->CreateInstance(&host);  // the first one is destroyed, not lost
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(device->Instance(), second);
    // The first call destroys and forgets the stored instance. The second finds nothing stored and
    // does nothing.
    factory->DestroyInstance(nullptr);
    EXPECT_EQ(device->Instance(), nullptr);
    factory->DestroyInstance(nullptr);  // nothing stored: nothing happens

    simk::ClearErrorLog();
    // With a pool failure injected for the plug-in tag, CreateInstance returns null and leaves no
    // stored instance behind.
    simk::InjectPoolFault(dspmixer::kTagPlugin, 0, 1);
    EXPECT_EQ(factory->CreateInstance(&host), nullptr);
    simk::ClearFaults();
    EXPECT_EQ(device->Instance(), nullptr);
    device->Destroy(kDestroyFree);
}

// The host holds the first instance and asks again. When that second bind fails, the device
// forgets its stored pointer but must not destroy the instance the host still uses.
TEST_F(PluginDeviceTest, AFailedSecondCreateInstanceLeavesTheHostsInstanceAlive) {
    dspmixer::DspPluginDevice* device = NewPoolObject<dspmixer::DspPluginDevice>(dspmixer::kTagDriver);
    ASSERT_NE(device, nullptr);
    FakeDspPluginHost host;
    DspPluginFactory* factory = device->Factory();
    DspPluginInterface* first = factory->CreateInstance(&host);
    ASSERT_NE(first, nullptr);
    // The processor gives the instance live state that the property read below must still find.
    ASSERT_EQ(first->CreateProcessor(2, 2, 0, 0, 48000, 64, 24, 24, 1, 1), 0u);

    // The host's second bind fails for want of memory; it keeps the plug-in it
    // had, which must still be there.
    simk::InjectPoolFault(dspmixer::kTagPlugin, 0, 1);
    EXPECT_EQ(factory->CreateInstance(&host), nullptr);
    simk::ClearFaults();
    EXPECT_EQ(device->Instance(), nullptr);
    EXPECT_EQ(first->GetVersion(), DSP_PLUGIN_VERSION);
    UCHAR ctx = 0;
    std::uint8_t block[12] = {77, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0};
    // GetProperty fills the block in place. Byte 8 must equal the DevOut count of 2 given to
    // CreateProcessor.
    EXPECT_EQ(first->GetProperty(&ctx, block, sizeof(block)), 0u);
    EXPECT_EQ(block[8], 2);  // DevOut rows of the live processor

    factory->DestroyInstance(nullptr);  // nothing stored: the host's instance stays
    EXPECT_EQ(first->GetVersion(), DSP_PLUGIN_VERSION);
    // The device no longer stores this instance, so the host must destroy it itself.
    first->Destroy(DSP_PLUGIN_DESTROY_FREE);
    device->Destroy(kDestroyFree);
}

}  // namespace

namespace {

// Text longer than an entry allows is cut. 125 characters are 250 bytes, cut to 99 characters or
// 198 bytes. With a 40-byte header and a 2-byte terminator that gives 40 + 198 + 2 = 240. A null
// driver object writes no entry.
TEST(PluginErrorLogTest, LongTextIsCutTo198BytesInA240ByteEntry) {
    if (!simk::KernelExists()) simk::CreateKernel();
    PDRIVER_OBJECT driver = simk::CreateDriverObject(u"dsplogtest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\dsplogtest",
                                                     "dsplogtest", nullptr);
    simk::ClearErrorLog();
    std::u16string text(125, u'x');  // 250 bytes
    WriteErrorLogText(driver, text.c_str(), STATUS_INSUFFICIENT_RESOURCES, kLogError, 7);
    WriteErrorLogText(nullptr, text.c_str(), STATUS_INSUFFICIENT_RESOURCES, kLogError, 7);  // no object: nothing
    const auto log = simk::ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, std::u16string(99, u'x'));
    EXPECT_EQ(log[0].entrySize, 240u);
    EXPECT_EQ(log[0].stringOffset, 40);
    EXPECT_EQ(log[0].numberOfStrings, 1);
    EXPECT_EQ(static_cast<ULONG>(log[0].errorCode), 0xE0070003u);
    EXPECT_EQ(log[0].finalStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log[0].uniqueErrorValue, 7u);
    simk::DeleteDriverObject(driver);
}

}  // namespace
