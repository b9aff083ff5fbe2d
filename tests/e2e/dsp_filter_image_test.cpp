// nembradsp_mixer.sys as an upper filter above nembra.sys on a shipped USB
// device (PDO <- nembra <- filter): the plug-in query sent to the top of the
// stack passes down through nembra and the USB PDO unanswered and is
// answered by the filter on the way back up with its factory; the factory's
// instance lives and dies in the filter's pool; a query of the wrong size or
// version is refused with its error-log text; and both images unload clean
// after the device is removed.
#include <cstring>

#include "image_machine.h"

namespace e2e {
namespace {

// Whether `address` lies inside a pool block of the module with the tag.
bool InsidePoolBlock(const void* address, const std::string& module, const std::string& tag) {
    const auto* p = static_cast<const unsigned char*>(address);
    for (const simk::PoolAllocation& a : simk::OutstandingPool()) {
        const auto* start = static_cast<const unsigned char*>(a.address);
        if (a.module == module && simk::TagText(a.tag) == tag && start <= p && p < start + a.size) return true;
    }
    return false;
}

std::size_t TagCount(const std::string& module, const std::string& tag) {
    const auto pool = simk::OutstandingPoolByTag(module);
    auto it = pool.find(tag);
    return it == pool.end() ? 0 : it->second;
}

DspPluginInterfaceRecord FreshRecord(USHORT size, USHORT version) {
    DspPluginInterfaceRecord record{};
    record.Header.Size = size;
    record.Header.Version = version;
    return record;
}

using DspFilterImageTest = ImageMachineTest;

TEST_F(DspFilterImageTest, FilterAboveNembraAnswersThePluginQueryAndBothImagesUnloadClean) {
    for (const ShippedDevice& device : ShippedDevices()) {
        SCOPED_TRACE(device.file);
        Boot();
        InstallNembra(device);
        InstallDspFilter(device);
        usbsim::Port& port = Plug(device);
        PDEVICE_OBJECT pdo = port.Pdo();
        ASSERT_NE(pdo, nullptr);
        sim::DeviceNode* node = NodeOf(port);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->state, sim::NodeState::Started)
            << sim::NodeStateName(node->state) << ", problem " << std::hex << node->problem;
        EXPECT_EQ(node->functionService, kNembraService);
        EXPECT_EQ(node->filterServices, std::vector<std::u16string>{kDspService});

        // The stack: PDO <- nembra <- filter.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(top);
        PDEVICE_OBJECT fdo = simk::AttachedTo(top);
        ASSERT_NE(fdo, nullptr);
        EXPECT_EQ(simk::DriverModuleName(top->DriverObject), kDspModule);
        EXPECT_EQ(simk::DriverModuleName(fdo->DriverObject), kNembraModule);
        EXPECT_EQ(simk::AttachedTo(fdo), pdo);
        // nembra's start went through the filter: its interfaces are up.
        EXPECT_TRUE(port.Configured());
        EXPECT_TRUE(InterfacesOf(pdo).at(kAudioInterfaceGuid));
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});
        EXPECT_EQ(TagCount(kDspModule, "dspp"), 0u);  // no instance before the factory makes one
        SpyOnUnload(machine_->DriverObject(kNembraService));
        SpyOnUnload(machine_->DriverObject(kDspService));

        // The query travels down unanswered and is answered on the way up.
        TraceQueryInterface(top->DriverObject);
        TraceQueryInterface(fdo->DriverObject);
        TraceQueryInterface(pdo->DriverObject);
        DspPluginInterfaceRecord record = FreshRecord(40, 1547);
        KIRQL senderIrql = HIGH_LEVEL;
        EXPECT_EQ(QueryPluginInterface(pdo, 40, 1547, &record, &senderIrql), STATUS_SUCCESS);
        EXPECT_EQ(senderIrql, PASSIVE_LEVEL);
        const std::vector<QueryHop> hops = QueryHops();
        StopQueryTrace();
        struct Hop {
            PDEVICE_OBJECT device;
            bool leaving;
            NTSTATUS status;
        };
        const Hop expected[] = {
            {top, false, STATUS_NOT_SUPPORTED},  {fdo, false, STATUS_NOT_SUPPORTED},
            {pdo, false, STATUS_NOT_SUPPORTED},  {pdo, true, STATUS_NOT_SUPPORTED},
            {fdo, true, STATUS_NOT_SUPPORTED},   {top, true, STATUS_SUCCESS},
        };
        ASSERT_EQ(hops.size(), std::size(expected));
        for (std::size_t i = 0; i < hops.size(); ++i) {
            SCOPED_TRACE("hop " + std::to_string(i));
            EXPECT_EQ(hops[i].device, expected[i].device);
            EXPECT_EQ(hops[i].leaving, expected[i].leaving);
            EXPECT_EQ(hops[i].status, expected[i].status);
            if (hops[i].leaving) continue;
            // Every driver on the way down sees the query as it was sent.
            ASSERT_NE(hops[i].interfaceType, nullptr);
            EXPECT_TRUE(IsEqualGUID(*hops[i].interfaceType, GUID_DSP_PLUGIN_INTERFACE));
            EXPECT_EQ(hops[i].size, 40);
            EXPECT_EQ(hops[i].version, 1547);
            EXPECT_EQ(hops[i].buffer, reinterpret_cast<PINTERFACE>(&record));
        }

        // The factory pointer at byte 32; the header as it was sent. The
        // factory is the filter's device, in the filter's own pool.
        DspPluginFactory* factory = nullptr;
        std::memcpy(&factory, reinterpret_cast<const unsigned char*>(&record) + 32, sizeof(factory));
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(record.Header.Size, 40);
        EXPECT_EQ(record.Header.Version, 1547);
        EXPECT_TRUE(InsidePoolBlock(factory, kDspModule, "DSPP"));
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});

        // One instance from the factory, freed again by DestroyInstance.
        NullPluginHost host;
        DspPluginInterface* instance = factory->CreateInstance(&host);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->GetVersion(), 0x0006000Bu);
        EXPECT_EQ(instance->Init(device.vendorId, device.productId), XSTATUS_SUCCESS);
        EXPECT_EQ(instance->CreateProcessor(2, 2, 0, 0, 48000, 64, 24, 24, DSP_PLUGIN_TYPE_INT32,
                                            DSP_PLUGIN_TYPE_INT32),
                  XSTATUS_SUCCESS);
        EXPECT_GE(TagCount(kDspModule, "dspp"), 1u);
        EXPECT_TRUE(InsidePoolBlock(instance, kDspModule, "dspp"));
        factory->DestroyInstance(instance);
        EXPECT_EQ(TagCount(kDspModule, "dspp"), 0u);

        // A query of the wrong shape: refused, nothing written, one entry in
        // the error log from the filter's device.
        struct Refusal {
            const char* what;
            USHORT size;
            USHORT version;
            const char16_t* text;
            ULONG unique;
        } refusals[] = {
            {"size 48", 48, 1547, u"Plugin interface size mismatch.", 48},
            {"version 1546", 40, 1546, u"Plugin interface version mismatch.", 1546},
        };
        for (const Refusal& row : refusals) {
            SCOPED_TRACE(row.what);
            simk::ClearErrorLog();
            DspPluginInterfaceRecord refused = FreshRecord(row.size, row.version);
            EXPECT_EQ(QueryPluginInterface(pdo, row.size, row.version, &refused), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(refused.Factory, nullptr);
            const std::vector<simk::ErrorLogRecord> log = simk::ErrorLog();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].text, row.text);
            EXPECT_EQ(log[0].finalStatus, STATUS_NOT_SUPPORTED);
            EXPECT_EQ(log[0].uniqueErrorValue, row.unique);
            EXPECT_EQ(log[0].ioObject, static_cast<void*>(top));
        }
        simk::ClearErrorLog();
        EXPECT_EQ(node->state, sim::NodeState::Started);  // a refused query leaves the device as it was

        // Removal: both device objects go, then both images unload with
        // nothing of their tags left.
        Unplug(port);
        EXPECT_TRUE(port.PdoDeleted());
        EXPECT_TRUE(simk::DeviceObjectDeleted(top));
        EXPECT_TRUE(simk::DeviceObjectDeleted(fdo));
        EXPECT_TRUE(Unloaded(kNembraService));
        EXPECT_TRUE(Unloaded(kDspService));
        const std::vector<UnloadCall> unloads = UnloadCalls();
        ASSERT_EQ(unloads.size(), 2u);
        for (const UnloadCall& call : unloads) {
            SCOPED_TRACE(call.module);
            EXPECT_FALSE(call.deviceObjectsLeft);
        }
        EXPECT_EQ(PoolOf(kNembraModule), (std::map<std::string, std::size_t>{}));
        EXPECT_EQ(PoolOf(kDspModule), (std::map<std::string, std::size_t>{}));
        EXPECT_EQ(TakeLogTexts(), std::vector<std::u16string>{});
        EXPECT_EQ(PowerOff(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace e2e
