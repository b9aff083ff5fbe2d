// The USBD helper routines: the select-configuration URB they build, and
// descriptor walks that stay inside damaged blocks (run under ASan, the
// blocks sit in exact-size heap buffers).
#include <cstring>

#include "stack_fixture.h"

namespace usbtest {
namespace {

// Each test builds and tears down its own simulated kernel, so pool state and injected faults
// never carry over between tests.
class UsbdTest : public ::testing::Test {
protected:
    void SetUp() override { simk::CreateKernel(); }
    void TearDown() override { simk::DestroyKernel(); }
};

// Copies the block into a heap buffer of exactly its size, so any read past the end touches memory
// outside the allocation.
std::unique_ptr<std::uint8_t[]> Exact(const Bytes& b) {
    auto p = std::make_unique<std::uint8_t[]>(b.size());
    std::memcpy(p.get(), b.data(), b.size());
    return p;
}

TEST_F(UsbdTest, CreateConfigurationRequestExSizesEachInterfaceByItsEndpoints) {
    // Interface 0 has one endpoint. Interface 1 has alternate 0 with no endpoints and alternate 1
    // with two. Interface 2 has three endpoints.
    Bytes block = simdev::ConfigBuilder()
                      .Interface(0, 0, 1, 1, 1, 0).Endpoint(0x83, 3, 2, 32)
                      .Interface(1, 0, 0, 1, 2, 0)
                      .Interface(1, 1, 2, 1, 2, 0).Endpoint(0x01, 5, 196, 1).Endpoint(0x81, 0x11, 3, 1)
                      .Interface(2, 0, 3, 0xFF, 0, 0).Endpoint(0x02, 2, 64, 0).Endpoint(0x84, 2, 64, 0).Endpoint(0x85, 3, 8, 1)
                      .Finish();
    auto mem = Exact(block);
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mem.get());
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    // Takes alternate 0 of interfaces 0 to 2. list[3] stays zeroed and ends the list.
    for (LONG i = 0; i < 3; ++i) list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1);
    ASSERT_NE(list[2].InterfaceDescriptor, nullptr);
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The size is a 40-byte header, then 48 bytes for interface 0, 24 for interface 1 alternate 0
    // and 96 for interface 2, giving 208 bytes. Alternate 1 of interface 1 is not in the list, so
    // it takes no space.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + (24 + 24) + 24 + (24 + 72));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cd);
    auto* base = reinterpret_cast<std::uint8_t*>(urb);
    const ULONG expectedOffsets[3] = {40, 88, 112};
    const ULONG expectedPipes[3] = {1, 0, 3};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The call fills each list entry's Interface with a pointer into the URB. The offsets 40,
        // 88 and 112 follow from the sizes above.
        ASSERT_EQ(reinterpret_cast<std::uint8_t*>(list[i].Interface) - base, expectedOffsets[i]);
        EXPECT_EQ(list[i].Interface->NumberOfPipes, expectedPipes[i]);
        EXPECT_EQ(list[i].Interface->Length, 24 + 24 * expectedPipes[i]);
        EXPECT_EQ(list[i].Interface->InterfaceNumber, i);
        EXPECT_EQ(list[i].Interface->AlternateSetting, 0);
        for (ULONG p = 0; p < expectedPipes[i]; ++p) {
            EXPECT_EQ(list[i].Interface->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        }
    }
    ExFreePool(urb);  // the caller frees it like any pool block

    // With the pool allocation failing, the builder returns null instead of a partial URB.
    simk::InjectFault(simk::Fault::PoolAllocation);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, list), nullptr) << "no memory: null";
    simk::ClearFaults();
}

TEST_F(UsbdTest, WalksStopAtDamagedDescriptors) {
    struct Row {
        const char* what;
        Bytes block;
        bool findsInterface1;
    } rows[] = {
        {"bLength 0 before interface 1",
         simdev::ConfigBuilder().Interface(0, 0, 0, 1, 1, 0).Raw({0, 0x24}).Interface(1, 0, 0, 1, 2, 0).Finish(), false},
        {"bLength 1", simdev::ConfigBuilder().Interface(0, 0, 0, 1, 1, 0).Raw({1}).Finish(), false},
        {"descriptor running past the end",
         simdev::ConfigBuilder().Interface(0, 0, 0, 1, 1, 0).Raw({40, 0x24, 1}).Finish(), false},
        {"2-byte interface descriptor at the end",
         simdev::ConfigBuilder().Interface(0, 0, 0, 1, 1, 0).Raw({2, 4}).Finish(), false},
        {"intact", simdev::ConfigBuilder().Interface(0, 0, 0, 1, 1, 0).Interface(1, 0, 0, 1, 2, 0).Finish(), true},
    };
    // Each row walks a damaged or intact block in an exact-size buffer. A walk that does not stop
    // at the damage reads past the allocation.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto mem = Exact(r.block);
        auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mem.get());
        // The -1 arguments leave alternate, class, subclass and protocol unchecked. A damaged
        // descriptor before interface 1 must end the search short of it.
        PUSB_INTERFACE_DESCRIPTOR i1 = USBD_ParseConfigurationDescriptorEx(cd, cd, 1, -1, -1, -1, -1);
        EXPECT_EQ(i1 != nullptr, r.findsInterface1);
        // No block contains descriptor type 0x30, so the search has to stop at the damage or at
        // the end and return null.
        EXPECT_EQ(USBD_ParseDescriptors(cd, cd->wTotalLength, cd, 0x30), nullptr);
        PUSB_INTERFACE_DESCRIPTOR i0 = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
        ASSERT_NE(i0, nullptr);
        // The length is bounded by the end pointer, and interface 0 plus its length must stay
        // inside the buffer.
        ULONG len = USBD_GetInterfaceLength(i0, mem.get() + r.block.size());
        EXPECT_LE(reinterpret_cast<std::uint8_t*>(i0) + len, mem.get() + r.block.size());
    }
    // An interface descriptor shorter than 9 bytes is no interface for the URB.
    Bytes block = simdev::ConfigBuilder().Interface(0, 0, 0, 1, 1, 0).Finish();
    auto mem = Exact(block);
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mem.get());
    Bytes shortIf = {2, 4};
    USBD_INTERFACE_LIST_ENTRY list[2] = {{reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(shortIf.data()), nullptr},
                                         {nullptr, nullptr}};
    // Because its only interface descriptor is 2 bytes long, the request is refused and the
    // builder returns null.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, list), nullptr);
}

TEST_F(UsbdTest, InterfaceLengthCoversClassAndEndpointDescriptors) {
    Bytes block = simdev::ConfigBuilder()
                      .Interface(0, 0, 1, 1, 1, 0).Raw({5, 0x24, 1, 0, 1}).Endpoint(0x83, 3, 2, 32)
                      .Interface(1, 0, 0, 1, 2, 0)
                      .Finish();
    auto mem = Exact(block);
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mem.get());
    PUSB_INTERFACE_DESCRIPTOR i0 = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
    // The interface length counts the 9-byte interface descriptor, the 5-byte class-specific
    // descriptor and the 7-byte endpoint, giving 21 bytes. It stops at interface 1's descriptor.
    EXPECT_EQ(USBD_GetInterfaceLength(i0, mem.get() + block.size()), 9u + 5u + 7u);
    // Starting the search at i0 finds the endpoint that belongs to interface 0.
    PUSB_COMMON_DESCRIPTOR ep = USBD_ParseDescriptors(cd, cd->wTotalLength, i0, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(ep)->bEndpointAddress, 0x83);
}

}  // namespace
}  // namespace usbtest
