// The kernel-streaming host contract called across differently built code:
// kernel-built callers and implementations on one side, test-built ones on
// the other, as nembra and nembraks meet at run time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "fake_ks_callback.h"
#include "kernel_side.h"

namespace {

using contract_fakes::FakeKsCallback;
using Op = FakeKsCallback::Op;

// Widens a pointer to the 64-bit form the recorder stores, so expected rows can be built from
// pointers.
ULONG64 P(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// nembraks (test-built here) calls every KsHostInterface operation on a
// kernel-built host; each call must arrive as the operation it names, with
// its arguments, and the out values must come back.
TEST(KsHostInterfaceContract, EveryOperationArrivesWithItsArguments) {
    // Value-initialisation zeroes count, which Add relies on for its first slot.
    kernel_side::Log log{};
    KsHostInterface* host = kernel_side::MakeRecordingKsHost(&log);
    ASSERT_NE(host, nullptr);
    // The pin is only an address for the recorder to log; nothing dereferences it.
    KsPin* pin = reinterpret_cast<KsPin*>(std::uintptr_t{0x5000});
    // Every byte differs, so a 32-bit truncation or byte swap of the owner id would fail the
    // comparison.
    const ULONG64 owner = 0x0102030405060708ull;

    EXPECT_EQ(host->GetVersion(), KS_HOST_INTERFACE_VERSION);
    host->Release();
    EXPECT_EQ(host->Connect(), 0);
    ULONG rate = 0;
    EXPECT_EQ(host->GetSampleRate(owner, &rate), 0);
    EXPECT_EQ(rate, 1003u);
    EXPECT_EQ(host->SetStreamFormat(owner, 96000, KS_FORMAT_TYPE_PCM24, KS_PIN_FORMAT_PCM24_PACKED), 0);
    KsStreamClient* stream = nullptr;
    EXPECT_EQ(host->OpenAudioStream(&stream, owner, pin, 48000, KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM16), 0);
    EXPECT_EQ(P(stream), 1005u);
    // The stream is closed before it is started; this only checks that each call arrives, since
    // the recorder keeps no stream state.
    host->CloseAudioStream(stream);
    KsChannelMap map{};
    map.DeviceChannels = 8;
    map.StreamChannels = 2;
    // All 64 entries start as KS_CHANNEL_MAP_NONE, so the recorded Map[63] must come back as
    // `none`.
    for (LONG& entry : map.Map) entry = KS_CHANNEL_MAP_NONE;
    map.Map[0] = 0;
    EXPECT_EQ(host->StartAudioStream(stream, &map), 0);
    host->StopAudioStream(stream);
    LONG volume = 0;
    EXPECT_EQ(host->GetVolume(owner, -1, &volume), 0);
    EXPECT_EQ(volume, 1009);
    EXPECT_EQ(host->SetVolume(owner, 3, -0x100000), 0);
    UCHAR mute = 0;
    EXPECT_EQ(host->GetMute(owner, 2, &mute), 0);
    EXPECT_EQ(mute, 1);
    // Mute is a ULONG, and 0x101 must arrive whole rather than cut to a byte.
    EXPECT_EQ(host->SetMute(owner, -1, 0x101), 0);
    UCHAR connected = 0;
    EXPECT_EQ(host->GetJackState(owner, 5, &connected), 0);
    EXPECT_EQ(connected, 1);
    KsMidiStream* midi = nullptr;
    EXPECT_EQ(host->OpenMidiStream(&midi, owner, pin), 0);
    EXPECT_EQ(P(midi), 1014u);
    host->CloseMidiStream(midi);
    EXPECT_EQ(host->StartMidiStream(midi), 0);
    host->StopMidiStream(midi);
    host->KickMidiOutput(midi);

    struct Row {
        int op;
        std::vector<ULONG64> args;
    };
    // Sign-extended -1, matching both channel -1 and an unmapped entry after widening.
    const ULONG64 none = static_cast<ULONG64>(-1);
    const Row expected[] = {
        {0, {}},
        {1, {}},
        {2, {}},
        {3, {owner}},
        {4, {owner, 96000, KS_FORMAT_TYPE_PCM24, KS_PIN_FORMAT_PCM24_PACKED}},
        {5, {owner, P(pin), 48000, KS_FORMAT_TYPE_PCM16, KS_PIN_FORMAT_PCM16}},
        {6, {1005}},
        {7, {1005, 8, 2, 0, none}},
        {8, {1005}},
        {9, {owner, none}},
        {10, {owner, 3, static_cast<ULONG64>(-0x100000)}},
        {11, {owner, 2}},
        {12, {owner, none, 0x101}},
        {13, {owner, 5}},
        {14, {owner, P(pin)}},
        {15, {1014}},
        {16, {1014}},
        {17, {1014}},
        {18, {1014}},
    };
    // 19 calls went in, well under the log's 32, so any other count means a call went missing or
    // was split.
    ASSERT_EQ(log.count, 19);
    for (int i = 0; i < 19; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.records[i].op, expected[i].op);
        // Only the arguments listed in a row are compared; the remaining slots of each record are
        // not checked.
        for (std::size_t a = 0; a < expected[i].args.size(); ++a) {
            SCOPED_TRACE(a);
            EXPECT_EQ(log.records[i].args[a], expected[i].args[a]);
        }
    }
    kernel_side::FreeRecordingKsHost(host);
}

// nembra (kernel-built here) calls every KsCallbackInterface operation on the
// test-built fake; the fake must see each as the operation it names, and the
// buffer hand-off must carry the bytes written.
TEST(KsCallbackInterfaceContract, EveryOperationArrivesWithItsArguments) {
    FakeKsCallback callback;
    KsPin* pin = callback.AddPin();
    // 16 zero bytes give the buffer at least the 4 bytes the driver writes.
    callback.QueueFrame(pin, std::vector<UCHAR>(16, 0));
    // The blob is allocated on the heap and zeroed byte by byte, so padding is defined too.
    auto blob = std::make_unique<KsFilterBlob>();
    std::memset(blob.get(), 0, sizeof(KsFilterBlob));
    blob->Kind = KS_FILTER_KIND_MIDI;
    blob->ChannelCount = 1;

    KsFilter* filter = kernel_side::CallEveryKsCallbackOperation(&callback, pin, blob.get());
    ASSERT_NE(filter, nullptr);
    // The fake's own checks on argument and call-order rules must all have passed.
    EXPECT_TRUE(callback.Violations().empty());

    const Op order[] = {Op::GetVersion,     Op::Reserved1,          Op::SetDiagnosticLevel, Op::Reserved3,
                        Op::CreateFilter,   Op::GetBuffer,          Op::ReleaseBuffer,      Op::NotifyVolumeChange,
                        Op::NotifyMuteChange, Op::NotifyJackChange, Op::Reserved11,         Op::DestroyFilter};
    const auto calls = callback.Calls();
    ASSERT_EQ(calls.size(), std::size(order));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].op, order[i]);
    }
    // Index 2 is SetDiagnosticLevel, and 7 is the level the driver passes.
    EXPECT_EQ(calls[2].value, 7u);
    EXPECT_EQ(calls[4].ownerId, 0x1122334455667788ull);
    // The filter the fake wrote through CreateFilter's out parameter must be the one the driver
    // returned.
    EXPECT_EQ(calls[4].filter, filter);
    EXPECT_EQ(calls[5].pin, pin);
    // The buffer hand-off carried the 4 that the driver wrote into BytesUsed before ReleaseBuffer.
    EXPECT_EQ(calls[6].bytesUsed, 4u);
    EXPECT_EQ(calls[7].filter, filter);
    EXPECT_EQ(calls[10].value, 11u);
    EXPECT_EQ(calls[11].filter, filter);

    EXPECT_EQ(callback.FilterBlob(0).Kind, KS_FILTER_KIND_MIDI);
    EXPECT_TRUE(callback.FilterDestroyed(0));
    const auto frames = callback.CompletedFrames(pin);
    ASSERT_EQ(frames.size(), 1u);
    // The queued frame was 16 bytes, but the completed frame holds only the first BytesUsed bytes
    // the driver wrote.
    EXPECT_EQ(frames[0], (std::vector<UCHAR>{0x11, 0x22, 0x33, 0x44}));
    // The pin's position advanced by BytesUsed, 4, not by the buffer size.
    EXPECT_EQ(callback.Position(pin), 4u);
}

}  // namespace
