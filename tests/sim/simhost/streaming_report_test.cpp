// The streaming section of simhost's report, from real isochronous traffic:
// this test selects the alternate settings and submits the transfers itself
// (as a streaming driver would) on a host controller with the high-speed
// device, then reads the section as simhost builds it.
#include <cstring>

#include "../../platform/usb/stack_fixture.h"
#include "simhost_report.h"

namespace usbtest {
namespace {

class StreamingReportTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        SelectConfiguration();
        Sent* s = nullptr;
        SelectInterface(1, 1, &s);  // OUT 0x01 16-bit stereo, feedback 0x81
        ASSERT_EQ(s->status, STATUS_SUCCESS);
        SelectInterface(2, 1, &s);  // IN 0x82 16-bit stereo
        ASSERT_EQ(s->status, STATUS_SUCCESS);
    }
    // One OUT frame of 8 packets with these sizes.
    PURB OutFrame(const std::vector<ULONG>& sizes) {
        PURB urb = IsoUrb(PipeOf(0x01)->PipeHandle, false, 8, 0, 0, true);
        auto& iso = urb->UrbIsochronousTransfer;
        ULONG offset = 0;
        for (int i = 0; i < 8; ++i) {
            iso.IsoPacket[i].Offset = offset;
            offset += sizes[static_cast<std::size_t>(i)];
        }
        buffers.push_back(std::make_unique<std::uint8_t[]>(offset));
        iso.TransferBuffer = buffers.back().get();
        iso.TransferBufferLength = offset;
        return urb;
    }
    static const Json::Value* Endpoint(const Json::Value& section, const char* address) {
        for (const Json::Value& e : section) {
            if (e["endpoint"].asString() == address) return &e;
        }
        return nullptr;
    }
};

TEST_F(StreamingReportTest, SectionCountsWhatTheBusCarried) {
    // IN: three empty start-up packets, then the clock (6 frames = 24 bytes);
    // the second of four transfers completes 2 frames late; one is refused.
    device->ScriptInPackets(0x82, {simdev::InPacket::Empty(), simdev::InPacket::Empty(), simdev::InPacket::Empty()});
    port->ScriptCompletions(0x82, {usbsim::CompletionPlan::After(1), usbsim::CompletionPlan::After(3)});
    for (int i = 0; i < 4; ++i) SubmitUrb(IsoUrb(PipeOf(0x82)->PipeHandle, true, 8, 100, 0, true));
    SubmitUrb(IsoUrb(PipeOf(0x82)->PipeHandle, true, 8, 100, CurrentFrame() - 1, false));  // in the past
    // OUT: two frames of 6-frame packets, one packet a frame short.
    SubmitUrb(OutFrame({24, 24, 24, 24, 24, 24, 24, 24}));
    SubmitUrb(OutFrame({24, 24, 24, 20, 24, 24, 24, 24}));
    // Feedback: one packet per frame.
    SubmitUrb(IsoUrb(PipeOf(0x81)->PipeHandle, true, 4, 4, 0, true));
    simk::AdvanceMs(12);

    const Json::Value section = sim::StreamingSection(*device, port);
    ASSERT_EQ(section.size(), 3u) << section;

    const Json::Value* in = Endpoint(section, "0x82");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ((*in)["direction"].asString(), "in");
    EXPECT_EQ((*in)["kind"].asString(), "data");
    EXPECT_EQ((*in)["interface"].asUInt(), 2u);
    EXPECT_EQ((*in)["alternate_setting"].asUInt(), 1u);
    EXPECT_EQ((*in)["format"]["channels"].asUInt(), 2u);
    EXPECT_EQ((*in)["format"]["subslot_bytes"].asUInt(), 2u);
    EXPECT_EQ((*in)["format"]["bit_resolution"].asUInt(), 16u);
    EXPECT_EQ((*in)["format"]["sample_rate"].asUInt(), 48000u);
    EXPECT_EQ((*in)["packets"].asUInt64(), 32u);
    EXPECT_EQ((*in)["empty_packets"].asUInt64(), 3u);
    EXPECT_EQ((*in)["bytes"].asUInt64(), 29u * 24);
    EXPECT_EQ((*in)["sample_frames"].asUInt64(), 29u * 6);
    EXPECT_EQ((*in)["missed_packets"].asUInt64(), 0u);
    EXPECT_EQ((*in)["skipped_intervals"].asUInt64(), 0u);
    EXPECT_EQ((*in)["packet_sizes"]["0"].asUInt64(), 3u);
    EXPECT_EQ((*in)["packet_sizes"]["24"].asUInt64(), 29u);
    EXPECT_EQ((*in)["transfers"]["completed"].asUInt64(), 4u);
    EXPECT_EQ((*in)["transfers"]["late"].asUInt64(), 1u);
    EXPECT_EQ((*in)["transfers"]["refused"].asUInt64(), 1u);
    EXPECT_FALSE(in->isMember("device_fifo_frames"));

    const Json::Value* out = Endpoint(section, "0x01");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ((*out)["packets"].asUInt64(), 16u);
    EXPECT_EQ((*out)["sample_frames"].asUInt64(), 95u);
    EXPECT_EQ((*out)["packet_sizes"]["20"].asUInt64(), 1u);
    EXPECT_EQ((*out)["device_fifo_frames"]["min"].asInt64(), -1) << "one frame short, never made up";
    EXPECT_EQ((*out)["device_fifo_frames"]["max"].asInt64(), 0);

    const Json::Value* fb = Endpoint(section, "0x81");
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ((*fb)["kind"].asString(), "feedback");
    EXPECT_FALSE(fb->isMember("format"));
    ASSERT_EQ((*fb)["feedback_values"].size(), 1u);
    const Json::Value& v = (*fb)["feedback_values"][0];
    EXPECT_EQ(v["raw"].asString(), "0x00060000");
    EXPECT_EQ(v["bytes"].asUInt(), 4u);
    EXPECT_EQ(v["format"].asString(), "16.16");
    EXPECT_EQ(v["interval"].asString(), "microframe");
    EXPECT_DOUBLE_EQ(v["samples_per_interval"].asDouble(), 6.0);
    EXPECT_DOUBLE_EQ(v["rate_hz"].asDouble(), 48000.0);
    EXPECT_EQ(v["packets"].asUInt64(), 4u);

    // The text report says the same.
    Json::Value root(Json::objectValue);
    root["streaming"] = section;
    const std::string text = sim::ReportText(root);
    for (const char* line :
         {"  0x82 in data, interface 2 alternate setting 1: 2 ch, 16 bit in 2-byte subslots, 48000 Hz\n",
          "    packets 32 (empty 3, wrong length 0, missed 0, skipped intervals 0), bytes 696, sample frames 174\n",
          "    transfers 4 (failed 0, late 1, refused 1)\n", "    packet sizes: 0 B x 3, 24 B x 29\n",
          "    packet sizes: 20 B x 1, 24 B x 15\n", "    device FIFO: min -1, max 0, now -1 sample frames\n",
          "    feedback 0x00060000 (4 bytes) = 6.0000 samples per microframe (48000.0 Hz) x 4\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(sim::ReportText(Json::Value(Json::objectValue)).find("streaming: (no isochronous traffic)"),
              std::string::npos);
}

}  // namespace
}  // namespace usbtest
