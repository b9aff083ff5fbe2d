// The main window's channel strip, mixer grids and meters, bound to the
// R4 UDI on a simulated machine with nembra.sys, nembradsp_mixer.sys and
// nembraapi. The probe program prints every vendor request and DSP property
// the window sends, in order, between the phases of its scenario; the
// device's own log shows what reached the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

using Lines = std::vector<std::string>;

struct ProbeRun : paneltest::ProbeRun {
    // The lines after "phase <from>" up to the next phase line.
    Lines Phase(const std::string& from) const {
        Lines found;
        bool in = false;
        for (const std::string& l : lines) {
            if (l.rfind("phase ", 0) == 0) {
                if (in) break;
                in = l == "phase " + from;
                continue;
            }
            if (in) found.push_back(l);
        }
        return found;
    }
    // Only the requests ("out ", "in ", "setdsp ", "getdsp ") of a phase.
    Lines Traffic(const std::string& from) const {
        Lines found;
        for (const std::string& l : Phase(from)) {
            if (l.rfind("out ", 0) == 0 || l.rfind("in ", 0) == 0 || l.rfind("setdsp ", 0) == 0 ||
                l.rfind("getdsp ", 0) == 0)
                found.push_back(l);
        }
        return found;
    }
    // The other lines of a phase: what the probe found.
    Lines State(const std::string& from) const {
        Lines found;
        for (const std::string& l : Phase(from)) {
            if (l.rfind("out ", 0) != 0 && l.rfind("in ", 0) != 0 && l.rfind("setdsp ", 0) != 0 &&
                l.rfind("getdsp ", 0) != 0)
                found.push_back(l);
        }
        return found;
    }
};

std::string Join(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

class ChannelStripTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        InstallProbe(CHANNEL_STRIP_PROBE);
    }

    ProbeRun Probe(const std::vector<std::string>& args) { return ProbeRun{PanelProbeTest::Probe(args, 300)}; }
};

// The reads of a grid's crosspoints, column-major, at the device column of
// each grid column; the device answers 255 (off) but where `bytes` says.
Lines GridReads(unsigned columns, unsigned rows, unsigned firstDeviceColumn,
                const std::map<unsigned, unsigned>& bytes) {
    Lines reads;
    for (unsigned c = 0; c < columns; ++c) {
        for (unsigned r = 0; r < rows; ++r) {
            const unsigned wValue = r * 12 + firstDeviceColumn + c;
            const auto it = bytes.find(wValue);
            reads.push_back("in 30/" + std::to_string(wValue) + "=" +
                            std::to_string(it == bytes.end() ? 255 : it->second));
        }
    }
    return reads;
}

// The bind: meters on, every crosspoint of grid 1 (4 x 12 at device columns
// 8 to 11) and of grid 2 (8 x 12 at columns 0 to 7) read column-major, the
// output knobs' levels to outputs 1 to 4 (level 97 and the skin's 0 %), no
// input request; the meter and status timers run. A device byte of 191
// shows 50 % and lights its source.
TEST_F(ChannelStripTest, BindingReadsBothGridsSendsTheOutputLevelsAndStartsTheTimers) {
    Plug();
    mixer_->SetCell(30, 5 * 12 + 8 + 2, 191);  // mixer1 cell (2, 5)
    const ProbeRun run = Probe({"bind"});
    ASSERT_TRUE(run.Has("bound 1")) << run.out;
    EXPECT_TRUE(run.Has("counts 8 16 4 4 8 4 0 0")) << run.out;

    const Lines traffic = run.Traffic("bind");
    const auto meterOn = std::find(traffic.begin(), traffic.end(), "setdsp 300 1");
    ASSERT_NE(meterOn, traffic.end()) << Join(traffic);
    const auto firstRead = std::find(meterOn, traffic.end(), "in 30/8=255");
    ASSERT_NE(firstRead, traffic.end()) << Join(traffic);
    // The hardware settings' defaults at creation put playback 1 and 2 on
    // outputs 1 and 2 (crosspoints 0 and 13).
    const std::map<unsigned, unsigned> bytes = {{70, 191}, {0, 128}, {13, 128}};
    Lines expected = GridReads(4, 12, 8, bytes);
    const Lines grid2 = GridReads(8, 12, 0, bytes);
    expected.insert(expected.end(), grid2.begin(), grid2.end());
    expected.insert(expected.end(), {"out 0/1=158", "out 0/2=158", "out 0/3=255", "out 0/4=255"});
    ASSERT_GE(static_cast<std::size_t>(traffic.end() - firstRead), expected.size()) << Join(traffic);
    EXPECT_EQ(Lines(firstRead, firstRead + static_cast<long>(expected.size())), expected) << Join(traffic);
    // Nothing but the meter enable between it and the reads, and no input
    // (gain, mute, phantom, Hi-Z) request anywhere in the binding's part.
    EXPECT_EQ(firstRead - meterOn, 1) << Join(traffic);
    for (auto it = meterOn; it != firstRead + static_cast<long>(expected.size()); ++it) {
        EXPECT_EQ(it->find("/257"), std::string::npos) << *it;
        EXPECT_EQ(it->find("/258"), std::string::npos) << *it;
        EXPECT_NE(it->rfind("out 2/", 0), 0u) << *it;
        EXPECT_NE(it->rfind("out 107/", 0), 0u) << *it;
    }

    const Lines state = run.State("bound");
    for (const char* line : {"knob volumeCtrlDO1 -30 range -127..-10 db 1", "knob volumeCtrlDO2 0 range 0..100 db 0",
                             "knob volumeCtrlMI1 4 range 0..24 db 0", "knob volumeCtrlMI2 4 range 0..24 db 0",
                             "label Mic1name Mic In 1", "hiz visible 1", "grids 4x12 8x12", "cell mixer1 2,5 50",
                             "source BoxDI1 0", "source BoxDI2 0", "source BoxDI3 1", "source BoxDI4 0"}) {
        EXPECT_NE(std::find(state.begin(), state.end(), line), state.end()) << line << "\n" << Join(state);
    }
    // The meter timer reads every 50 ms; both timers still ran at the end.
    EXPECT_TRUE(run.Has("meter reads 2")) << run.out;
    EXPECT_TRUE(run.Has("timers 1 1")) << run.out;

    // On the bus, in the same order: the meter enable is no vendor request.
    const std::vector<simdev::VendorMixer::Request> requests = mixer_->Requests();
    auto r = std::find_if(requests.begin(), requests.end(),
                          [](const auto& q) { return q.In() && q.setup.wIndex == 30 && q.setup.wValue == 8; });
    Lines bus;
    for (; r != requests.end() && bus.size() < expected.size(); ++r) {
        bus.push_back((r->In() ? "in " : "out ") + std::to_string(r->setup.wIndex) + "/" +
                      std::to_string(r->setup.wValue) + "=" + std::to_string(r->data.empty() ? 0 : r->data[0]));
    }
    EXPECT_EQ(bus, expected);
}

// Meter display: -12000 and below -6000 show 0, -1500 shows 4500, 0 and
// above show 6000; the loopbacks of outputs 1 and 2 (DevIn 12 and 13) are
// scaled by the output's volume (level 97: 4800 -> 3666) and show 0 while
// the output is muted; the mixer buses follow DevIn 4 on.
TEST_F(ChannelStripTest, MetersShowTheLevelsAndTheLoopbacksFollowTheOutputVolumeAndMute) {
    Plug();
    const ProbeRun run = Probe({"bind"});
    const Lines state = run.State("meters");
    ASSERT_EQ(state.size(), 2u) << run.out;
    EXPECT_EQ(state[0],
              "meters levels: DI1=0 DI2=4500 DI3=6000 DI4=6000 SO1=0 SO2=1 SO3=0 SO4=0 SO5=0 SO6=0 SO7=0 SO8=0 "
              "DO1=3666 DO2=3666 DO3=0 DO4=0 MI1=3000 MI2=0 MI3=0 MI4=0 MI5=0 MI6=0 MI7=0 MI8=0");
    EXPECT_EQ(state[1],
              "meters muted: DI1=0 DI2=4500 DI3=6000 DI4=6000 SO1=0 SO2=1 SO3=0 SO4=0 SO5=0 SO6=0 SO7=0 SO8=0 "
              "DO1=0 DO2=0 DO3=0 DO4=0 MI1=3000 MI2=0 MI3=0 MI4=0 MI5=0 MI6=0 MI7=0 MI8=0");
    EXPECT_EQ(run.Traffic("meters"), (Lines{"out 1/1=1", "out 1/2=1", "out 1/1=0", "out 1/2=0"}));
}

// A DSP mixer that refuses the meter enable leaves every meter at 0 and is
// never asked for levels.
TEST_F(ChannelStripTest, MetersRefusedShowNothingAndAreNeverRead) {
    Plug();
    const ProbeRun run = Probe({"metersoff"});
    EXPECT_TRUE(run.Has("meter reads 0")) << run.out;
    EXPECT_TRUE(run.Has("meters off: DI1=0 DI2=0 DI3=0 DI4=0 SO1=0 SO2=0 SO3=0 SO4=0 SO5=0 SO6=0 SO7=0 SO8=0 "
                        "DO1=0 DO2=0 DO3=0 DO4=0 MI1=0 MI2=0 MI3=0 MI4=0 MI5=0 MI6=0 MI7=0 MI8=0"))
        << run.out;
}

// Knobs, switches and names: the dB <-> percent toggle of outputs 1/2 sends
// nothing (-30 <-> 83), a turned knob sends its level (or gain step) and
// the gain label follows; each switch sends its request, a stereo link
// none; a cleared name shows the cleared mark without a tooltip.
TEST_F(ChannelStripTest, KnobsSwitchesAndNamesSendTheirRequests) {
    Plug();
    const ProbeRun run = Probe({"bind"});
    EXPECT_TRUE(run.Traffic("toggle").empty()) << run.out;
    EXPECT_EQ(run.State("toggle"),
              (Lines{"knob volumeCtrlDO1 83 range 0..100 db 0", "knob volumeCtrlDO1 -30 range -127..-10 db 1",
                     "knob volumeCtrlDO2 0 range 0..100 db 0"}));
    EXPECT_EQ(run.Traffic("knobs"), (Lines{"out 0/1=148", "out 0/2=148", "out 0/3=191", "out 0/4=191",
                                          "out 0/257=247", "out 0/258=255", "out 0/258=231"}));
    EXPECT_EQ(run.State("knobs"), (Lines{"label Mic1 Mic 1: 30dB", "label Mic2 Mic 2: 0dB", "label Mic2 Mic 2: 78dB"}));
    EXPECT_EQ(run.Traffic("switches"), (Lines{"out 2/1=1", "out 1/257=1", "out 1/258=1", "out 1/3=1", "out 1/4=1",
                                             "out 107/1=1", "out 2/1=0"}));
    EXPECT_EQ(run.State("names"), (Lines{"name 'Vox' tip 'Vox'", "name '</>' tip ''"}));
    EXPECT_TRUE(run.Traffic("names").empty());
    // The name table went to "cn.chn": record 3 holds the cleared mark.
    std::string names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_))
        if (entry.path().filename() == "cn.chn") names = ReadFile(entry.path().string());
    ASSERT_EQ(names.size(), 2000u);
    EXPECT_EQ(names.substr(300, 8), std::string("<\0/\0>\0\0\0", 8));
}

// Grid changes: cell (2, 5) of mixer1 set to 0 sends 255 to the device's
// column 10 of row 5 and, as no other cell of column 2 is on, turns BoxDI3
// off; 150 % in mixer2 is sent as 100 % (128) and lights BoxSO4.
TEST_F(ChannelStripTest, GridChangesSendTheCrosspointAndFollowTheSourceHighlight) {
    Plug();
    mixer_->SetCell(30, 5 * 12 + 8 + 2, 191);
    const ProbeRun run = Probe({"bind"});
    EXPECT_EQ(run.Traffic("grid"), (Lines{"out 30/70=255", "out 30/15=128"}));
    EXPECT_EQ(run.State("grid"), (Lines{"source BoxDI3 1", "cell mixer1 2,5 0", "source BoxDI3 0",
                                        "cell mixer2 3,1 100", "source BoxSO4 1"}));
    EXPECT_EQ(mixer_->Cell(30, 70), 255);
    EXPECT_EQ(mixer_->Cell(30, 15), 128);
}

// Hovering a cell highlights the meters of its row and its source column
// only; the mouse leaving (0xFFFF) clears them.
TEST_F(ChannelStripTest, HoverHighlightsTheMetersOfTheCellOnly) {
    Plug();
    const ProbeRun run = Probe({"bind", CHANNEL_STRIP_PNG_DIR "/channel_strip_hover.png"});
    EXPECT_EQ(run.State("hover"),
              (Lines{"highlighted mixer2 1,6: levelmeterSO2 levelmeterMI3",
                     "highlighted mixer1 3,2: levelmeterDI4 levelmeterDO3", "highlighted left:", "png 1"}));
    EXPECT_TRUE(run.Traffic("hover").empty());
}

// A device layout built again binds the new tree: the knob of outputs 1
// and 2 in the display mode the window is in (percent: 83, still level 97
// to both outputs), the meters refreshed are the new tree's.
TEST_F(ChannelStripTest, ABindingOfANewTreeKeepsTheDisplayModeAndLeavesTheOldTreeAlone) {
    Plug();
    const ProbeRun run = Probe({"rebind"});
    EXPECT_TRUE(run.Has("knob volumeCtrlDO1 83 range 0..100 db 0")) << run.out;
    const Lines traffic = run.Traffic("rebind");
    const auto meterOn = std::find(traffic.begin(), traffic.end(), "setdsp 300 1");
    ASSERT_NE(meterOn, traffic.end()) << Join(traffic);
    const auto firstRead = std::find(meterOn, traffic.end(), "in 30/8=255");
    ASSERT_GE(traffic.end() - firstRead, 48 + 96 + 4) << Join(traffic);
    const auto lastRead = firstRead + 48 + 96;
    EXPECT_EQ(std::count_if(firstRead, lastRead, [](const std::string& l) { return l.rfind("in 30/", 0) == 0; }),
              48 + 96);
    EXPECT_EQ(Lines(lastRead, lastRead + 4), (Lines{"out 0/1=158", "out 0/2=158", "out 0/3=255", "out 0/4=255"}));
    EXPECT_EQ(run.State("rebound"), (Lines{"windowinit 2 bound 1", "knob volumeCtrlDO1 83 range 0..100 db 0",
                                           "meter DI1 4500", "knob volumeCtrlDO1 -30 range -127..-10 db 1"}));
}

// The +4 dBu switch: OK in dB mode moves the knob up 10 (-30 -> -20, level
// 107 to outputs 1 and 2) before the boost; off at -5 moves it down (-15,
// level 112); Cancel sends nothing and sets the switch back without a
// second warning; in percent mode output 1's level is read first.
TEST_F(ChannelStripTest, OutputBoostWarnsAndMovesOutputsOneAndTwoByTenLevels) {
    Plug();
    const ProbeRun run = Probe({"boost"});
    EXPECT_EQ(run.Traffic("on-db"), (Lines{"out 0/1=148", "out 0/2=148", "out 4/1=1", "out 0/1=128", "out 0/2=128"}))
        << run.out;
    EXPECT_EQ(run.State("on-db"),
              (Lines{"knob volumeCtrlDO1 -20 range -127..0 db 1", "boost 1",
                     "boxes on-db 1 [Excessive Head Phone volume may damage your hearing.|Vastel|0x1031]",
                     "knob volumeCtrlDO1 84 range 0..100 db 0", "knob volumeCtrlDO1 0 range -127..0 db 1"}));
    EXPECT_EQ(run.Traffic("off-db"), (Lines{"out 0/1=143", "out 0/2=143", "out 4/1=0"}));
    EXPECT_EQ(run.State("off-db"), (Lines{"knob volumeCtrlDO1 -15 range -127..-10 db 1", "boxes off-db 0"}));
    EXPECT_TRUE(run.Traffic("cancel").empty()) << run.out;
    EXPECT_EQ(run.State("cancel"),
              (Lines{"boost 0", "knob volumeCtrlDO1 -15 range -127..-10 db 1",
                     "boxes cancel 1 [Excessive Head Phone volume may damage your hearing.|Vastel|0x1031]"}));
    // Level 112 in percent (of 117) is 96; on: 112 + 10 = 122 (96 of 127).
    EXPECT_EQ(run.Traffic("on-percent"), (Lines{"in 0/1=143", "out 0/1=133", "out 0/2=133", "out 4/1=1"}));
    EXPECT_EQ(run.State("on-percent")[0], "knob volumeCtrlDO1 96 range 0..100 db 0");
    EXPECT_EQ(run.State("on-percent")[1], "knob volumeCtrlDO1 96 range 0..100 db 0");
    // Off: 122 - 10 = 112, 95 of 117.
    EXPECT_EQ(run.Traffic("off-percent"), (Lines{"in 0/1=133", "out 0/1=143", "out 0/2=143", "out 4/1=0"}));
    EXPECT_EQ(run.State("off-percent"), (Lines{"knob volumeCtrlDO1 95 range 0..100 db 0"}));
}

// A volume byte below 128 (a level beyond 127 that the device's own panel
// may hold) counts as the loudest level: the boost goes to 127, not round
// to a whisper (byte 251), and off goes to 117, not to silence (255).
TEST_F(ChannelStripTest, OutputBoostFromALevelBeyondFullScaleNeitherWrapsNorGoesSilent) {
    Plug();
    const ProbeRun run = Probe({"boost"});
    EXPECT_EQ(run.Traffic("loud"), (Lines{"in 0/1=5", "out 0/1=128", "out 0/2=128", "out 4/1=1", "in 0/1=5",
                                         "out 0/1=138", "out 0/2=138", "out 4/1=0"}))
        << run.out;
    EXPECT_EQ(run.State("loud"),
              (Lines{"knob volumeCtrlDO1 100 range 0..100 db 0", "knob volumeCtrlDO1 100 range 0..100 db 0"}));
}

// The warning speaks the user's language.
TEST_F(ChannelStripTest, OutputBoostWarningFollowsTheLanguage) {
    Plug();
    struct Row {
        std::uint32_t lcid;
        const char* line;
    } rows[] = {
        {0x0409, "boxes warning 1 [Excessive Head Phone volume may damage your hearing.|Vastel|0x1031]"},
        {0x0804, "boxes warning 1 [耳机音量过大，可能损伤你的听力.|Vastel|0x1031]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lcid);
        server_->SetUserLocale(row.lcid);
        const ProbeRun run = Probe({"warning"});
        EXPECT_TRUE(run.Has(row.line)) << run.out;
    }
}

// With the device streaming a signal on its inputs, the DSP mixer meters
// it and the window shows it; the picture is for people to look at.
TEST_F(ChannelStripTest, AStreamedSignalMovesTheMeters) {
    Plug();
    // Input channel c: a 1 kHz square wave at -6 x (c % 8 + 1) dB of full
    // scale, the words left-aligned.
    model_->SetSampleSource(0x82, [](std::uint64_t first, std::uint32_t frames, std::uint32_t bytesPerFrame,
                                     std::uint8_t* out) {
        const std::uint32_t channels = 16;
        const std::uint32_t subslot = bytesPerFrame / channels;
        for (std::uint32_t f = 0; f < frames; ++f) {
            const bool high = ((first + f) / 24) % 2 == 0;
            for (std::uint32_t c = 0; c < channels; ++c) {
                const double amplitude = std::pow(0.5, c % 8 + 1);
                const auto word = static_cast<std::int32_t>((high ? amplitude : -amplitude) * 2147483647.0);
                const auto bytes = static_cast<std::uint32_t>(word);
                for (std::uint32_t b = 0; b < subslot; ++b)
                    out[f * bytesPerFrame + c * subslot + b] =
                        static_cast<std::uint8_t>(bytes >> (8 * (4 - subslot + b)));
            }
        }
    });
    // Some crosspoints on, for the picture: playback 1-4 to outputs 1-4,
    // inputs 1 and 2 to the first mixer buses at 50 %.
    for (unsigned c = 0; c < 4; ++c) mixer_->SetCell(30, c * 12 + c, 128);
    mixer_->SetCell(30, 4 * 12 + 8, 191);
    mixer_->SetCell(30, 5 * 12 + 9, 191);
    const ProbeRun run = Probe({"signal", CHANNEL_STRIP_PNG_DIR "/channel_strip_meters.png"});
    EXPECT_TRUE(run.Has("streaming 0")) << run.out;
    EXPECT_TRUE(run.Has("png 1")) << run.out;
    std::string meters;
    for (const std::string& l : run.lines)
        if (l.rfind("meters signal:", 0) == 0) meters = l;
    ASSERT_FALSE(meters.empty()) << run.out;
    // Input 1 well up the scale, each next input 6 dB lower.
    auto value = [&](const std::string& name) {
        const std::size_t at = meters.find(" " + name + "=");
        return at == std::string::npos ? -1 : std::stoi(meters.substr(at + name.size() + 2));
    };
    EXPECT_GT(value("DI1"), 5000) << meters;
    EXPECT_LT(value("DI1"), 6000) << meters;
    EXPECT_NEAR(value("DI1") - value("DI2"), 602, 50) << meters;
    EXPECT_NEAR(value("DI2") - value("DI3"), 602, 50) << meters;
}

// Virtual inputs have no column on the device's mixer, whose columns are
// the playback channels and then the hardware inputs (grid 1's). With two
// virtual inputs every crosspoint is still read once at the bind, for one
// cell, and a cell of grid 2 beyond the playback channels sends nothing:
// it would land on a hardware input's crosspoint.
TEST_F(ChannelStripTest, VirtualInputsAreNotBoundToTheHardwareInputsColumns) {
    Plug();
    const ProbeRun run = Probe({"virtual"});
    ASSERT_TRUE(run.Has("bound 1")) << run.out;
    ASSERT_TRUE(run.Has("counts 8 16 4 4 8 4 0 2")) << run.out;
    std::map<std::string, int> reads;
    for (const std::string& line : run.Traffic("bind"))
        if (line.rfind("in 30/", 0) == 0) ++reads[line.substr(0, line.find('='))];
    EXPECT_EQ(reads.size(), 12u * 12u) << run.out;
    for (const auto& [read, times] : reads) EXPECT_EQ(times, 1) << read;
    EXPECT_EQ(run.Traffic("cells"), (Lines{"out 30/19=128"})) << run.out;
}

}  // namespace
