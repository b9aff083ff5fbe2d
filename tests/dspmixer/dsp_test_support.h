// Shared helpers of the DSP mixer tests: the simulated kernel for pool
// allocation, channel buffers in the host's pointer-array shape, and block
// builders for the property protocol.
#pragma once

#include <gtest/gtest.h>

#include <simkernel.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp_mixer_request.h"
#include "xstatus.h"

namespace dsptest {

// One simulated kernel for the whole test program (pool allocation and the
// string formatter live in it).
class KernelEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!simk::KernelExists()) simk::CreateKernel();
    }
    void TearDown() override {
        if (simk::KernelExists()) simk::DestroyKernel();
    }
};

// Outstanding pool blocks with a tag ("dspp", "DSPP").
inline std::size_t PoolBlocks(const char* tag) {
    std::size_t n = 0;
    for (const simk::PoolAllocation& a : simk::OutstandingPool())
        if (simk::TagText(a.tag) == tag) ++n;
    return n;
}

// Checks that a test leaves no plug-in memory behind.
class PoolLeakCheck : public ::testing::Test {
protected:
    void SetUp() override {
        plugin_ = PoolBlocks("dspp");
        driver_ = PoolBlocks("DSPP");
    }
    void TearDown() override {
        EXPECT_EQ(PoolBlocks("dspp"), plugin_) << "plug-in objects leaked";
        EXPECT_EQ(PoolBlocks("DSPP"), driver_) << "sample buffers leaked";
    }

private:
    std::size_t plugin_ = 0;
    std::size_t driver_ = 0;
};

// Channel buffers of one group: `channels` buffers of `capacity` samples and
// the pointer array the process calls take.
template <typename S>
struct Channels {
    std::vector<std::vector<S>> data;
    std::vector<S*> ptrs;

    Channels(std::uint32_t channels, std::uint32_t capacity) : data(channels, std::vector<S>(capacity, S(0))) {
        for (auto& d : data) ptrs.push_back(d.data());
        if (ptrs.empty()) ptrs.push_back(nullptr);  // a valid array pointer even without channels
    }
    S* const* Array() { return ptrs.data(); }
    std::vector<S>& operator[](std::size_t c) { return data[c]; }
    void Fill(S value) {
        for (auto& d : data) std::fill(d.begin(), d.end(), value);
    }
};

// A property block: header then payload bytes.
inline std::vector<std::uint8_t> Block(std::uint32_t id, std::size_t length, std::uint32_t magic = DSP_MIXER_MAGIC) {
    std::vector<std::uint8_t> b(length, 0);
    if (length >= 4) std::memcpy(b.data(), &magic, 4);
    if (length >= 8) std::memcpy(b.data() + 4, &id, 4);
    return b;
}

template <typename T>
void Put(std::vector<std::uint8_t>& b, std::size_t offset, T v) {
    std::memcpy(b.data() + offset, &v, sizeof(T));
}
template <typename T>
T At(const std::vector<std::uint8_t>& b, std::size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

// Property 200 block with the given records.
struct Crosspoint {
    std::uint8_t inKind, inIndex, outKind, outIndex;
    std::int32_t gain;
};
inline std::vector<std::uint8_t> CrosspointBlock(const std::vector<Crosspoint>& records) {
    auto b = Block(DSP_MIXER_PROPERTY_CROSSPOINT_GAINS, 8 + 8 * records.size());
    for (std::size_t n = 0; n < records.size(); ++n) {
        const Crosspoint& r = records[n];
        b[8 + 8 * n] = r.inKind;
        b[9 + 8 * n] = r.inIndex;
        b[10 + 8 * n] = r.outKind;
        b[11 + 8 * n] = r.outIndex;
        Put<std::int32_t>(b, 12 + 8 * n, r.gain);
    }
    return b;
}

struct OutputGain {
    std::uint8_t kind, index;
    std::int32_t gain;
};
inline std::vector<std::uint8_t> OutputGainBlock(const std::vector<OutputGain>& records) {
    auto b = Block(DSP_MIXER_PROPERTY_OUTPUT_GAINS, 8 + 6 * records.size());
    for (std::size_t n = 0; n < records.size(); ++n) {
        b[8 + 6 * n] = records[n].kind;
        b[9 + 6 * n] = records[n].index;
        Put<std::int32_t>(b, 10 + 6 * n, records[n].gain);
    }
    return b;
}

inline std::u16string U16(const char* s) { return std::u16string(s, s + std::strlen(s)); }

}  // namespace dsptest
