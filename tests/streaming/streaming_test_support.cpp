#include "streaming_test_support.h"

#include <cstdio>

namespace streamtest {

void KernelTest::SetUp() { simk::CreateKernel(); }

void KernelTest::TearDown() {
    simk::ClearFaults();
    for (const simk::PoolAllocation& a : simk::OutstandingPool()) {
        ADD_FAILURE() << "pool still allocated at the end of the test: tag " << simk::TagText(a.tag) << ", "
                      << a.size << " bytes";
    }
    simk::DestroyKernel();
}

std::size_t PoolCount(const char* tag) {
    std::size_t n = 0;
    for (const simk::PoolAllocation& a : simk::OutstandingPool()) {
        if (simk::TagText(a.tag) == tag) ++n;
    }
    return n;
}

AudioChannel* NewChannel(bool input, bool isVirtual, const ChannelIdentity& identity) {
    AudioChannel* c = NewPoolObject<AudioChannel>(pooltag::kGeneral, nullptr, input, isVirtual);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(c->SetIdentity(identity, nullptr), XSTATUS_SUCCESS);
    return c;
}

TestGroup::TestGroup(const GroupShape& shape) {
    group_.layout = StreamLayout{1, 1, shape.channels * shape.subslot, shape.code, shape.subslot, shape.bits,
                                 shape.silenceWord};
    selectStatus_ = group_.SelectMovers();
    for (u32 i = 0; i < shape.channels; ++i) {
        const ChannelIdentity identity{i, i * shape.subslot, shape.bits, shape.code, 1, 0};
        AudioChannel* c = NewChannel(shape.input, shape.isVirtual, identity);
        group_.Append(c);
        channels_.push_back(c);
    }
    EXPECT_EQ(group_.AllocateSampleBuffers(shape.capacityFrames, false), XSTATUS_SUCCESS);
}

TestGroup::~TestGroup() {
    for (AudioChannel* c : channels_) {
        group_.Remove(c);
        c->Destroy();
    }
}

void TestGroup::ArmMeters() {
    for (AudioChannel* c : channels_) {
        if (c->ownedMeter == nullptr) c->ownedMeter = CreatePeakMeter(c->identity.sampleFormatCode);
        if (c->ownedMeter != nullptr) c->ownedMeter->SetSampleRate(48000);
        c->SetActiveMeter(c->ownedMeter);
    }
}

std::string Hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}

}  // namespace streamtest
