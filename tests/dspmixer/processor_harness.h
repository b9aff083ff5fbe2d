// A mixer processor on a fake host, with channel buffers for both paths.
#pragma once

#include <memory>

#include "dsp_test_support.h"
#include "fake_dsp_host.h"
#include "mixer_processor.h"

namespace dsptest {

// Lets ProcessorPtr own a processor made by Create and delete it when the harness goes away.
template <typename S>
struct ProcessorDeleter {
    void operator()(dspmixer::MixerProcessorT<S>* p) const { delete p; }
};
template <typename S>
using ProcessorPtr = std::unique_ptr<dspmixer::MixerProcessorT<S>, ProcessorDeleter<S>>;

// Channel counts in the order Init takes them, followed by the rate and the largest period in
// frames.
struct Counts {
    ULONG devOut, devIn, virtIn, virtOut;
    ULONG rate = 48000;
    ULONG maxFrames = 64;
};

template <typename S>
struct Harness {
    contract_fakes::FakeDspPluginHost& host;
    // Meter client count handed to Create. A test raises count to 1 to switch meters on.
    dspmixer::MeterClients clients{0};
    Counts counts;
    ProcessorPtr<S> p;
    XSTATUS initStatus = 0;
    // Capture maps DevIn to AppOut and VirtOut; playback maps AppIn and VirtIn to DevOut. So
    // appOut is sized like devIn, and appIn like devOut.
    Channels<S> devIn, appOut, virtOut, appIn, virtIn, devOut;
    UCHAR context = 0;

    Harness(contract_fakes::FakeDspPluginHost& h, Counts c, std::uint32_t capacity = 0)
        : host(h),
          counts(c),
          p(dspmixer::MixerProcessorT<S>::Create(&clients, &h)),
          devIn(c.devIn, Cap(c, capacity)),
          appOut(c.devIn, Cap(c, capacity)),
          virtOut(c.virtOut, Cap(c, capacity)),
          appIn(c.devOut, Cap(c, capacity)),
          virtIn(c.virtIn, Cap(c, capacity)),
          devOut(c.devOut, Cap(c, capacity)) {
        // The Init status is stored, not asserted, so tests can check configurations that must
        // fail.
        initStatus = p->Init(c.devOut, c.devIn, c.virtIn, c.virtOut, c.rate, c.maxFrames);
    }
    static std::uint32_t Cap(const Counts& c, std::uint32_t capacity) {
        // By default each channel buffer has 16 frames beyond maxFrames (64 gives 80). Tests can
        // then see whether anything past maxFrames gets written.
        return capacity != 0 ? capacity : c.maxFrames + 16;
    }
    void Capture(std::uint32_t frames) { p->ProcessCapture(devIn.Array(), appOut.Array(), virtOut.Array(), frames); }
    void Playback(std::uint32_t frames) { p->ProcessPlayback(appIn.Array(), virtIn.Array(), devOut.Array(), frames); }
    // Capture and playback of `frames`, `periods` times.
    void Run(std::uint32_t frames, std::uint32_t periods) {
        // Capture always precedes playback within a period. The loopback timings the tests expect
        // depend on this order.
        for (std::uint32_t i = 0; i < periods; ++i) {
            Capture(frames);
            Playback(frames);
        }
    }
    // Property blocks are passed with the harness's one context byte, shared by every Set and Get
    // call.
    XSTATUS Set(std::vector<std::uint8_t> block) { return p->SetProperty(&context, block.data(), static_cast<ULONG>(block.size())); }
    XSTATUS SetCrosspoint(std::uint8_t inKind, std::uint8_t inIndex, std::uint8_t outKind, std::uint8_t outIndex,
                          std::int32_t gain) {
        return Set(CrosspointBlock({{inKind, inIndex, outKind, outIndex, gain}}));
    }
    XSTATUS SetMaster(std::uint8_t kind, std::uint8_t index, std::int32_t gain) {
        return Set(OutputGainBlock({{kind, index, gain}}));
    }
};

}  // namespace dsptest
