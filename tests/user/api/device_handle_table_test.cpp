// The device handle table on its own: handle layout, slot reuse with a new
// generation, the generation's wrap past 0, Clear and the slot limit.
#include "driver_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(DeviceHandleTable, HandlesNameGenerationAndSlotAndDieWithTheirSlot) {
    DeviceHandleTable table;
    auto* a = new NembraDevice;
    auto* b = new NembraDevice;
    const std::uint32_t ha = table.Allocate(a);
    const std::uint32_t hb = table.Allocate(b);
    EXPECT_EQ(ha, 0x00010000u);
    EXPECT_EQ(hb, 0x00020001u);
    EXPECT_EQ(table.Lookup(ha), a);
    EXPECT_EQ(table.Lookup(hb), b);

    EXPECT_TRUE(table.Release(a, ha));
    EXPECT_EQ(table.Lookup(ha), nullptr) << "a released handle is refused";
    const std::uint32_t again = table.Allocate(a);
    EXPECT_EQ(again, 0x00030000u) << "the freed slot, one generation on";
    EXPECT_EQ(table.Lookup(ha), nullptr) << "the old handle stays refused on a reused slot";
    EXPECT_EQ(table.Lookup(again), a);

    struct Row {
        const char* name;
        std::uint32_t handle;
    } refused[] = {
        {"zero", 0},
        {"slot past the end", 0x00010005},
        {"right slot, wrong generation", 0x00040001},
        {"generation of another slot", (hb & 0xFFFF0000u) | 0},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(table.Lookup(row.handle), nullptr);
    }
    // A wrong handle releases no slot, but the device still leaves the set.
    EXPECT_TRUE(table.Release(b, 0x00040001));
    EXPECT_EQ(table.Lookup(hb), b) << "its slot is untouched";
    EXPECT_FALSE(table.Release(b, hb)) << "the device was no longer in the set";
    EXPECT_EQ(table.Lookup(hb), nullptr);
    delete b;
    table.Clear();  // deletes a
    EXPECT_EQ(table.DeviceCount(), 0u);
}

TEST(DeviceHandleTable, GenerationWrapsFrom65535ToOneNeverZero) {
    DeviceHandleTable table;
    NembraDevice device;
    std::uint32_t handle = 0;
    for (std::uint32_t i = 1; i <= 65535; ++i) {
        handle = table.Allocate(&device);
        ASSERT_EQ(handle, i << 16) << "allocation " << i;
        table.Release(&device, handle);
    }
    EXPECT_EQ(handle, 0xFFFF0000u);
    handle = table.Allocate(&device);
    EXPECT_EQ(handle, 0x00010000u) << "generation 0 is skipped";
    table.Release(&device, handle);
    EXPECT_EQ(table.SlotCount(), 1u);
}

// Clear closes and deletes every device once, also one with two handles,
// and leaves the generation counter running: no handle given out before is
// valid after it.
TEST(DeviceHandleTable, ClearDeletesEveryDeviceAndOldHandlesStayInvalid) {
    DeviceHandleTable table;
    auto* a = new NembraDevice;
    auto* b = new NembraDevice;
    const std::uint32_t h1 = table.Allocate(a);
    const std::uint32_t h2 = table.Allocate(b);
    const std::uint32_t h3 = table.Allocate(a);
    EXPECT_EQ(table.DeviceCount(), 2u);
    table.Clear();
    EXPECT_EQ(table.DeviceCount(), 0u);
    for (std::uint32_t h : {h1, h2, h3}) EXPECT_EQ(table.Lookup(h), nullptr);
    NembraDevice c;
    const std::uint32_t next = table.Allocate(&c);
    EXPECT_EQ(next >> 16, 4u) << "the generation goes on after a clear";
    EXPECT_EQ(table.SlotCount(), 3u) << "freed slots are reused, none appended";
    table.Release(&c, next);
}

// The table gives no handle once it has 65536 slots, even with free ones.
TEST(DeviceHandleTable, RefusesOnceItHas65536SlotsEvenWithFreeOnes) {
    DeviceHandleTable table;
    NembraDevice device;
    std::vector<std::uint32_t> handles;
    for (std::size_t i = 0; i < DeviceHandleTable::kMaxSlots; ++i) {
        std::uint32_t h = table.Allocate(&device);
        ASSERT_NE(h, 0u) << "allocation " << i;
        handles.push_back(h);
    }
    EXPECT_EQ(handles.back() & 0xFFFF, 0xFFFFu);
    table.Release(&device, handles[5]);
    EXPECT_EQ(table.Allocate(&device), 0u);
    for (std::uint32_t h : handles) table.Release(&device, h);
}

}  // namespace
