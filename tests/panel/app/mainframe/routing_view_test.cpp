// The main window's routing view and language texts as a program on the
// simulated machine with the R4 UDI plugged: the probe drives the view with
// the mouse and prints the nodes, the grid cells, the floating copies and
// the texts it finds; the device's vendor-request log shows what reached
// the bus.
#include <gtest/gtest.h>

#include <simregistry.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

using paneltest::ProbeRun;

class RoutingViewTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        InstallProbe(ROUTING_VIEW_PROBE);
    }

    // The crosspoint writes ("30/wValue=byte", space-separated) the device
    // saw between the probe's marker `from` and the next marker.
    std::string CrosspointsAfterMarker(std::uint16_t from) const {
        std::string text;
        bool inside = false;
        for (const simdev::VendorMixer::Request& r : mixer_->Requests()) {
            if (r.setup.wIndex == kMarker) {
                if (inside) break;
                inside = r.setup.wValue == from;
                continue;
            }
            if (!inside || r.In() || r.setup.wIndex != 30 || r.data.empty()) continue;
            if (!text.empty()) text += " ";
            text += "30/" + std::to_string(r.setup.wValue) + "=" + std::to_string(r.data[0]);
        }
        return text.empty() ? "-" : text;
    }

    static constexpr std::uint16_t kMarker = 0x7A7A;
};

// The drops of end points onto node boxes, one row per drag: a stereo pair
// lands only in order (the left channel on the upper row), each half where
// its cell is still 0; over a node the drop counts for the node's box;
// outside any box nothing happens.
TEST_F(RoutingViewTest, DroppedSourcesBecomeNodesByTheDropRules) {
    Plug();
    // The hardware inputs' crosspoints are device columns 8 to 11
    // (30/(row * 12 + 8 + column)), playback's columns 0 to 7; 100 percent
    // is byte 128.
    struct Row {
        const char* drag;  // source:stereo option:target:cells set before
        const char* nodes;
        const char* crosspoints;
    } rows[] = {
        {"BoxDI1:stereo1_0:NB1:-", "NB1:1(0,0) NB2:2(1,1)", "30/8=128 30/21=128"},
        {"BoxDI1:stereo1_0:NB2:-", "-", "-"},
        {"BoxDI2:stereo1_0:NB2:-", "NB1:1(0,0) NB2:2(1,1)", "30/21=128 30/8=128"},
        {"BoxDI2:stereo1_0:NB1:-", "-", "-"},
        {"BoxDI3:stereo1_1:NB5:-", "NB5:3(2,4) NB6:4(3,5)", "30/58=128 30/71=128"},
        {"BoxDI1:-:NB2:-", "NB2:1(0,1)", "30/20=128"},
        {"BoxSO6:-:NB9:-", "NB9:6(5,8)", "30/101=128"},
        {"BoxSO3:stereo2_1:NB3:-", "NB3:3(2,2) NB4:4(3,3)", "30/26=128 30/39=128"},
        // A cell already set: that node is not made again, its partner is.
        {"BoxDI1:-:NB1:1.0.0=100", "NB1:1(0,0)", "-"},
        {"BoxDI1:stereo1_0:NB1:1.0.0=100", "NB1:1(0,0) NB2:2(1,1)", "30/21=128"},
        {"BoxDI2:stereo1_0:NB2:1.0.0=100/1.1.1=50", "NB1:1(0,0) NB2:2(1,1)", "-"},
        // The stereo option of the other pair changes nothing.
        {"BoxDI1:stereo1_1:NB1:-", "NB1:1(0,0)", "30/8=128"},
        {"BoxDI2:-:node:NB1:1.0.0=100", "NB1:1(0,0),2(1,0)", "30/9=128"},
        {"BoxDI2:-:none:-", "-", "-"},
    };
    std::vector<std::string> args{"drops"};
    for (const Row& row : rows) args.push_back(row.drag);
    const ProbeRun run = Probe(args);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].drag);
        EXPECT_TRUE(run.Has("row " + std::to_string(i) + " " + rows[i].nodes)) << run.out;
        EXPECT_EQ(CrosspointsAfterMarker(static_cast<std::uint16_t>(i)), rows[i].crosspoints);
    }
    // The grids show what the nodes show.
    EXPECT_TRUE(run.Has("cells 0 1.0.0=100 1.1.1=100")) << run.out;
    EXPECT_TRUE(run.Has("cells 6 2.5.8=100")) << run.out;
    EXPECT_TRUE(run.Has("cells 13 -")) << run.out;
}

// The floating copies: centred on the mouse with the source's size, faint
// colours and grey text; a stereo partner's copy 7 pixels above (partner
// on the left) or below, following the mouse; all gone at the drop. A node
// drags a copy of itself.
TEST_F(RoutingViewTest, DragsShowFloatingCopiesWhereTheRulesPutThem) {
    Plug();
    const ProbeRun run = Probe({"ghosts"});
    const std::vector<std::string> expected = {
        "right ghosts 2",
        "right ghost EndPointUI '4' 287,391,315,411 bk 102F5F86 border 104C90C6/1 text FF999999 float 1",
        "right ghost EndPointUI '3' 287,364,315,384 bk 102F5F86 border 104C90C6/1 text FF999999 float 1",
        "moved ghost EndPointUI '4' 186,290,214,310 bk 102F5F86 border 104C90C6/1 text FF999999 float 1",
        "moved ghost EndPointUI '3' 186,263,214,283 bk 102F5F86 border 104C90C6/1 text FF999999 float 1",
        "dropped ghosts 0",
        "left ghost EndPointUI '3' 186,290,214,310 bk 102F5F86 border 104C90C6/1 text FF999999 float 1",
        "left ghost EndPointUI '4' 186,317,214,337 bk 102F5F86 border 104C90C6/1 text FF999999 float 1",
        "node ghosts 1",
        "node ghost NodeUI '4' 87,491,115,511 bk 106A4A2A border 10C08A4C/1 text FF999999 float 1",
        "nodedropped ghosts 0",
    };
    for (const std::string& line : expected) EXPECT_TRUE(run.Has(line)) << line << "\n" << run.out;
}

// Nodes from the grids, their tooltips and the narrow rule; a node dragged
// inside its box stays, dropped over another box goes; a lost capture and
// a new tree end a drag without a drop; the view switch.
TEST_F(RoutingViewTest, NodesMirrorTheGridsAndDragsEndCleanly) {
    Plug();
    const ProbeRun run = Probe({"nodes"});
    const std::vector<std::string> expected = {
        // The device layout opens on the routing view.
        "start stack 1 matrix 0 middle1 0 middle2 1 middle3 0",
        // A cell of 150 at (2,0) of the hardware inputs' grid.
        "rebuilt NB1 '1' column 0 row 0 group 1 level 40 tip 'Mic In 1' width 28 base 28",
        "rebuilt NB1 '3' column 2 row 0 group 1 level 100 tip 'OTG In 3' width 28 base 28",
        "rebuilt NB1 '6' column 5 row 0 group 2 level 100 tip 'Playback 6' width 28 base 28",
        "rebuilt NB4 '2' column 1 row 3 group 2 level 7 tip 'Playback 2' width 28 base 28",
        "rebuilt NB1:1(0,0),3(2,0),6(5,0) NB4:2(1,3)",
        "empty -",
        // Eight nodes: three quarters of 28; seven after a double click: 28.
        "eight NB1 '1' column 0 row 0 group 1 level 1 tip 'Mic In 1' width 21 base 28",
        "eight NB1 '4' column 3 row 0 group 2 level 1 tip 'Playback 4' width 21 base 28",
        "seven NB1 '1' column 0 row 0 group 1 level 1 tip 'Mic In 1' width 28 base 28",
        "seven NB1 '4' column 3 row 0 group 2 level 1 tip 'Playback 4' width 28 base 28",
        "kept NB1:1(0,0) NB2:2(1,1)",
        "moved away NB2:2(1,1)",
        "captured ghosts 1",
        "lost ghosts 0",
        "lost dragging 0",
        "lost -",
        "rebuilt tree ghosts 1",
        "rebuilt tree NB3:2(1,2)",
        "matrix stack 0 matrix 1 middle1 1 middle2 0 middle3 0",
        "matrix NB3:2(1,2) ghosts 0",
        "routing stack 1 matrix 0 middle1 0 middle2 1 middle3 0",
    };
    for (const std::string& line : expected) EXPECT_TRUE(run.Has(line)) << line << "\n" << run.out;
    EXPECT_EQ(run.Starting("seven NB1 ").size(), 7u) << run.out;
    // A removed node's crosspoint goes to 0 percent (byte 255): the double
    // clicked input 3 in row 0, the input 1 dragged out of its box.
    EXPECT_EQ(CrosspointsAfterMarker(1), "30/10=255");
    EXPECT_EQ(CrosspointsAfterMarker(3), "30/8=255");
    EXPECT_TRUE(run.Starting("seven NB1 '3' column 2 row 0 group 1").empty()) << run.out;
}

// The language texts by the user's locale, the channel names from "cn.chn"
// ("</>" for an empty or cleared one, then without a tooltip) and the tray
// tip. PNGs of the routing view with a few connections in both languages.
TEST_F(RoutingViewTest, TheLocaleChoosesTheTextsAndTheNamesShowInTheEdits) {
    // Records of 50 UTF-16 units: "Vocal", empty, "</>", "主输出".
    std::u16string names[20] = {u"Vocal", u"", u"</>", u"主输出"};
    std::string bytes;
    for (const std::u16string& name : names) {
        for (int i = 0; i < 50; ++i) {
            const char16_t c = i < static_cast<int>(name.size()) ? name[static_cast<std::size_t>(i)] : 0;
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
    }
    const std::string folder = folder_ + "/Users/User/AppData/Local/Vastel";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/cn.chn", std::ios::binary) << bytes;
    Plug();
    struct Row {
        std::uint32_t lcid;
        const char* png;
        std::vector<std::string> lines;
    } rows[] = {
        {0x0409,
         ROUTING_VIEW_PNG_DIR "/routing_view_en.png",
         {"language 0", "text FileMenu 'File'", "text ViewMenu 'View'", "text SettingMenu 'Settings'",
          "text AboutMenu 'About'", "text LabelDI 'Device Inputs'", "text LabelAP 'Application Playback'",
          "text LabelHO 'Device Outputs'", "text LabelVI 'Mixer Recording'", "tip minbtn 'Minimize'",
          "tip closebtn 'Close'", "tray Vastel R4 UDI Audio Control Panel"}},
        {0x0804,
         ROUTING_VIEW_PNG_DIR "/routing_view_cn.png",
         {"language 1", "text FileMenu '文件'", "text ViewMenu '视图'", "text SettingMenu '设置'",
          "text AboutMenu '关于'", "text LabelDI '硬件输入'", "text LabelAP '软件播放'", "text LabelHO '硬件输出'",
          "text LabelVI '混音录制'", "tip minbtn '最小化'", "tip closebtn '关闭'", "tray Vastel R4 UDI 音频控制面板"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lcid);
        server_->SetUserLocale(row.lcid);
        const ProbeRun run = Probe({"language", row.png});
        for (const std::string& line : row.lines) EXPECT_TRUE(run.Has(line)) << line << "\n" << run.out;
        EXPECT_TRUE(run.Has("name 0 'Vocal' font 3 tip 'Vocal'")) << run.out;
        EXPECT_TRUE(run.Has("name 1 '</>' font 3 tip ''")) << run.out;
        EXPECT_TRUE(run.Has("name 2 '</>' font 3 tip ''")) << run.out;
        EXPECT_TRUE(run.Has("name 3 '主输出' font 3 tip '主输出'")) << run.out;
        EXPECT_TRUE(run.Has("name 19 '</>' font 3 tip ''")) << run.out;
        EXPECT_TRUE(run.Has("png 1")) << run.out;
    }
}

}  // namespace
