// The audio path allocates nothing in steady state: with the streams
// attached, a second of periods (IN and OUT completions, the pump with its
// capture and playback movers, the plug-in's processing, the requests back
// to the bus) leaves the pool's allocation count where it was, for every
// benchmarked device shape, with the built-in pass-through plug-in and with
// the DSP mixer plug-in bound.
#include <gtest/gtest.h>

#include <simkernel.h>

#include "pump_rig.h"

namespace {

using pumprig::PumpRig;
using pumprig::Shape;

constexpr u32 kPeriods = 1000;

TEST(PumpAllocation, SteadyStatePeriodsAllocateNoPool) {
    for (const Shape& shape : pumprig::kShapes) {
        for (bool mixer : {false, true}) {
            SCOPED_TRACE(std::string(shape.name) + (mixer ? " with the DSP mixer" : " pass-through"));
            PumpRig rig;
            const std::string failed = rig.Start(shape, mixer);
            ASSERT_EQ(failed, "");
            ASSERT_EQ(rig.MixerBound(), mixer);
            StreamingEngine* engine = rig.Engine();
            // With the mixer, its processor runs every period.
            ASSERT_EQ(engine->plugin != nullptr && engine->plugin->processorCreated, mixer);

            // The periods as the bus drives them: every completion runs the pump.
            const u32 periods = engine->pumpPeriods;
            const u32 inPackets = rig.In()->stats.nonEmptyPackets;
            const u32 outPackets = rig.Out()->stats.nonEmptyPackets;
            const std::uint64_t before = simk::PoolAllocationCount();
            simk::AdvanceMs(kPeriods);
            const std::uint64_t after = simk::PoolAllocationCount();
            EXPECT_EQ(after - before, 0u) << "pool blocks allocated on the audio path";
            EXPECT_NEAR(engine->pumpPeriods - periods, kPeriods, 2u);
            // Every packet of those periods came in and went out with samples.
            const u32 perMs = shape.highSpeed ? 8 : 1;
            EXPECT_NEAR(rig.In()->stats.nonEmptyPackets - inPackets, kPeriods * perMs, 2 * perMs);
            EXPECT_NEAR(rig.Out()->stats.nonEmptyPackets - outPackets, kPeriods * perMs, 2 * perMs);
            EXPECT_EQ(rig.In()->stats.lateRequests, 0u);
            EXPECT_EQ(rig.Out()->stats.lateRequests, 0u);

            // The same periods driven one by one through the pump's entry point.
            const std::uint64_t again = simk::PoolAllocationCount();
            const u32 stepped = engine->pumpPeriods;
            for (u32 i = 0; i < 100; ++i) rig.Period();
            EXPECT_EQ(simk::PoolAllocationCount() - again, 0u);
            EXPECT_EQ(engine->pumpPeriods - stepped, 100u);

            // The count does see an allocation made at the pump's IRQL.
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            const std::uint64_t one = simk::PoolAllocationCount();
            void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, POOL_TAG('T', 'e', 's', 't'));
            EXPECT_EQ(simk::PoolAllocationCount() - one, 1u);
            ExFreePoolWithTag(block, POOL_TAG('T', 'e', 's', 't'));
            KeLowerIrql(irql);
            rig.Stop();
        }
    }
}

}  // namespace
