// Test ground of the streaming core: a simulated kernel per test that must
// end without pool, and channel groups built the way stream creation builds
// them.
#pragma once

#include <gtest/gtest.h>
#include <simkernel.h>

#include <channel_group.h>

#include <cstdint>
#include <string>
#include <vector>

namespace streamtest {

// A simulated kernel for each test. At the end every pool allocation must be
// back: channels, buffers, names, meters and binding arrays included.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Outstanding pool of one tag ("SMPB", "KnKn", ...).
std::size_t PoolCount(const char* tag);

struct GroupShape {
    u32 code;
    u32 subslot;
    u32 bits;
    u32 channels;
    bool input = true;
    bool isVirtual = false;
    u32 capacityFrames = 64;  // sample buffer size given to AllocateSampleBuffers
    u32 silenceWord = 0;
};

// A channel group with its channels, as a stream (or a virtual list) has it:
// channel i at byte offset i * subslot, the layout stored, the movers
// selected and the sample buffers allocated. The channels are destroyed with
// the object.
class TestGroup {
public:
    explicit TestGroup(const GroupShape& shape);
    ~TestGroup();
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;

    ChannelGroup& group() { return group_; }
    AudioChannel* channel(u32 i) { return channels_.at(i); }
    u32 size() const { return static_cast<u32>(channels_.size()); }
    u32 frameSize() const { return group_.layout.frameSize; }
    XSTATUS selectStatus() const { return selectStatus_; }

    // Arms a meter of the format's kind on every channel (at 48 kHz).
    void ArmMeters();

private:
    ChannelGroup group_;
    std::vector<AudioChannel*> channels_;
    XSTATUS selectStatus_ = 0;
};

// A new channel in pool with the given identity and no name.
AudioChannel* NewChannel(bool input, bool isVirtual, const ChannelIdentity& identity);

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> v;
    for (int x : values) v.push_back(static_cast<std::uint8_t>(x));
    return v;
}

std::string Hex(u32 v);

}  // namespace streamtest
