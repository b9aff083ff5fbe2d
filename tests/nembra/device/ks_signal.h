// The known render signal of the kernel-streaming tests of the device: a
// ramp queued as packed 24-bit stereo frames, the samples the device
// received in its OUT packets, and the check that the ramp arrived
// bit-exact.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recording_ks_driver.h"
#include "simdevices/device_model.h"
#include "ziv_iduro_device.h"

namespace devtest {

// Render frames of packed 24-bit stereo (100 frames each) with a ramp;
// returns the signal as Q31 >> 8 values.
inline std::vector<i32> QueueRamp(kstest::RecordingKsDriver& ks, KsPin* pin, u32 frames) {
    std::vector<i32> signal;
    for (u32 n = 0; n < frames; ++n) {
        signal.push_back(static_cast<i32>((n + 1) * 0x0301));
        signal.push_back(-static_cast<i32>((n + 1) * 0x0207));
    }
    for (u32 b = 0; b < frames / 100; ++b) {
        std::vector<UCHAR> bytes;
        for (u32 i = 0; i < 200; ++i) {
            const u32 v = static_cast<u32>(signal[b * 200 + i]);
            bytes.insert(bytes.end(), {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16)});
        }
        ks.QueueRenderFrame(pin, std::move(bytes));
    }
    return signal;
}

// Channels 0 and 1 of every logged OUT packet of `address`, as the device's
// slots hold them.
inline std::vector<u32> PlayedSamples(simdev::DeviceModel& model, const StreamLayout& layout, u8 address) {
    std::vector<u32> played;
    const u32 slot = layout.subslotSize;
    for (const simdev::LogEntry& e : model.OutPackets(address)) {
        for (std::size_t f = 0; f + layout.frameSize <= e.data.size(); f += layout.frameSize) {
            for (u32 c = 0; c < 2; ++c) {
                u32 v = 0;
                std::memcpy(&v, e.data.data() + f + c * slot, slot);
                played.push_back(v);
            }
        }
    }
    return played;
}

// Asserts the signal (after the leading silence) arrives bit-exact: the
// Q31 value's top bytes, cut to the stream's resolution. With
// `silenceAfter`, nothing but silence follows it.
inline void ExpectSignal(const std::vector<u32>& played, const std::vector<i32>& signal, const StreamLayout& layout,
                         bool silenceAfter = false) {
    const u32 slotBits = layout.subslotSize * 8;
    const u32 cutBits = slotBits > layout.bitResolution ? slotBits - layout.bitResolution : 0;
    std::size_t start = 0;
    while (start < played.size() && played[start] == 0) ++start;
    ASSERT_EQ(start % 2, 0u) << "the signal starts on a whole frame";
    ASSERT_GE(played.size(), start + signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const u32 q31 = static_cast<u32>(signal[i]) << 8;
        u32 expected = slotBits >= 32 ? q31 : q31 >> (32 - slotBits);
        expected &= ~((1u << cutBits) - 1u);
        ASSERT_EQ(played[start + i], expected) << "sample " << i;
    }
    if (!silenceAfter) return;
    for (std::size_t i = start + signal.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0u) << i;
}

// The device's IN samples: frame f, channel c carries f * 2 + c + 1 in the
// top 16 bits of its slot of `slotBytes`.
inline void SetCountingInSource(simdev::DeviceModel& model, u8 address, u32 slotBytes) {
    model.SetSampleSource(address, [slotBytes](std::uint64_t first, std::uint32_t frames,
                                               std::uint32_t bytesPerFrame, std::uint8_t* data) {
        std::memset(data, 0, std::size_t{frames} * bytesPerFrame);
        for (std::uint32_t f = 0; f < frames; ++f) {
            for (std::uint32_t c = 0; c < bytesPerFrame / slotBytes; ++c) {
                const u16 v = static_cast<u16>((first + f) * 2 + c + 1);
                std::memcpy(data + f * bytesPerFrame + c * slotBytes + slotBytes - 2, &v, 2);
            }
        }
    });
}

// Asserts that captured 32-bit samples of `channels` interleaved channels
// hold consecutive frames of the counting IN source, 16 bits at the top.
inline void ExpectCountingCapture(const std::vector<UCHAR>& captured, u32 channels) {
    ASSERT_GE(captured.size(), 4u);
    u32 first = 0;
    std::memcpy(&first, captured.data(), 4);
    const u32 firstFrame = ((first >> 16) - 1) / 2;
    for (std::size_t i = 0; i < captured.size() / 4; ++i) {
        u32 v;
        std::memcpy(&v, captured.data() + i * 4, 4);
        const u16 expected = static_cast<u16>((firstFrame + i / channels) * 2 + i % channels + 1);
        ASSERT_EQ(v, static_cast<u32>(expected) << 16) << "sample " << i << " of " << channels << " channels";
    }
}

}  // namespace devtest
