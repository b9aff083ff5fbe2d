// The main window's routing view and language texts in a program on the
// simulated machine: binds the API library, creates MainFrame as the program
// does and drives the routing view with the mouse, printing what it finds:
//
//   drops ROW...     each ROW "source:link:target:cells" is one drag from an
//                    end point ("BoxDI1") with a stereo option selected
//                    ("stereo1_0", or "-" for none) onto a target ("NB2",
//                    "node:NB1" over the first node of a box, "none" outside
//                    any box), after the grid cells were set to "cells"
//                    ("g.c.r=v/..." or "-") and the nodes rebuilt. Prints
//                    "row I NODES" and "cells I CELLS"; marker I (a request
//                    the device stalls) before each drag, 0xFFFF at the end.
//   ghosts           the floating copies while a stereo pair and a node are dragged
//   nodes            rebuild, tooltips, a node dragged within and out of its
//                    box, double click, the narrow rule, a lost capture, the
//                    matrix view; markers 1 and 2 around the double click, 3
//                    and 4 around the node dragged away
//   language PNG     the language texts, the channel names and the tray tip;
//                    PNG is a snapshot of the routing view with connections
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "main_frame_probe.h"
#include "mixer_grid.h"
#include "routing_controls.h"

namespace {

using probe::Centre;
using probe::Utf8;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

MainFrame* g_frame = nullptr;
HWND g_window = nullptr;

CControlUI* Control(const std::string& name) { return g_frame->PaintManager().FindControl(Wide(name).c_str()); }

void Mouse(UINT message, POINT at, WPARAM keys = 0) {
    win32sim::Inject(g_window, message, at.x, at.y, keys);
    win32sim::PumpUntilIdle();
}

void Paint() { probe::Paint(g_window); }

void Click(CControlUI* control) {
    const POINT at = Centre(control);
    Mouse(WM_MOUSEMOVE, at);
    Mouse(WM_LBUTTONDOWN, at, MK_LBUTTON);
    Mouse(WM_LBUTTONUP, at);
    Paint();
}

// A request the device stalls (vendor IN, wIndex 0x7A7A, wValue `step`):
// the test cuts the device's request log there.
void Marker(std::uint16_t step) {
    std::uint8_t byte = 0;
    std::uint32_t transferred = 0;
    g_nembraApi.ClassVendorRequestIn(g_frame->Device().Handle(), 0, 0, 0, 0x7A7A, step, 1, &byte, &transferred, 500);
}

bool Create() {
    g_frame = probe::NewMainFrame();
    if (g_frame == nullptr) return false;
    g_window = g_frame->GetHWND();
    probe::ShowMainFrame(g_frame);
    Paint();
    std::printf("layout %s bound %d\n", Utf8(g_frame->Layout()).c_str(), g_frame->ControlsBound() ? 1 : 0);
    return true;
}

CMixerMatrixUI* Grid(int group) {
    return dynamic_cast<CMixerMatrixUI*>(Control(group == 1 ? "mixer1" : "mixer2"));
}

CContainerUI* Box(int number) {
    return dynamic_cast<CContainerUI*>(Control("NB" + std::to_string(number)));
}

// "NB1:1(0,0) NB2:2(1,1)": every node of every box, its text, column and row.
std::string Nodes() {
    std::string out;
    for (int b = 1; b <= 12; ++b) {
        CContainerUI* box = Box(b);
        if (box == nullptr || box->GetCount() == 0) continue;
        if (!out.empty()) out += " ";
        out += "NB" + std::to_string(b) + ":";
        for (int i = 0; i < box->GetCount(); ++i) {
            auto* node = dynamic_cast<CNodeUI*>(box->GetItemAt(i));
            if (node == nullptr) continue;
            if (i > 0) out += ",";
            out += Utf8(node->GetText()) + "(" + std::to_string(node->GetColumn()) + "," +
                   std::to_string(node->GetRow()) + ")";
        }
    }
    return out.empty() ? "-" : out;
}

// "1.0.0=100 2.1.1=100": the grids' non-zero cells.
std::string Cells() {
    std::string out;
    for (int g = 1; g <= 2; ++g) {
        CMixerMatrixUI* grid = Grid(g);
        if (grid == nullptr) continue;
        for (unsigned r = 0; r < grid->GetYCount(); ++r)
            for (unsigned c = 0; c < grid->GetXCount(); ++c)
                if (int v = grid->GetCellValue(c, r)) {
                    if (!out.empty()) out += " ";
                    out += std::to_string(g) + "." + std::to_string(c) + "." + std::to_string(r) + "=" +
                           std::to_string(v);
                }
    }
    return out.empty() ? "-" : out;
}

// The routing view shown again: the nodes rebuilt from the grids.
void Rebuild() {
    Click(Control("matrixbtn"));
    Click(Control("stackbtn"));
}

void SetCells(const std::string& spec) {
    for (int g = 1; g <= 2; ++g)
        for (unsigned r = 0; r < 20; ++r)
            for (unsigned c = 0; c < 20; ++c) Grid(g)->SetCellValue(c, r, 0);
    if (spec == "-") return;
    std::istringstream in(spec);
    for (std::string cell; std::getline(in, cell, '/');) {
        int g = 0, c = 0, r = 0, v = 0;
        if (std::sscanf(cell.c_str(), "%d.%d.%d=%d", &g, &c, &r, &v) == 4)
            Grid(g)->SetCellValue(static_cast<unsigned>(c), static_cast<unsigned>(r), v);
    }
}

void Link(const std::string& selected) {
    for (const char* name : {"stereo1_0", "stereo1_1", "stereo2_0", "stereo2_1", "stereo2_2", "stereo2_3"})
        if (auto* option = dynamic_cast<COptionUI*>(Control(name))) option->Selected(selected == name);
}

// Press on `from`, leave it, move over `via` and release at `to`.
void Drag(POINT from, POINT via, POINT to) {
    Mouse(WM_MOUSEMOVE, from);
    Mouse(WM_LBUTTONDOWN, from, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, via, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, to, MK_LBUTTON);
    Mouse(WM_LBUTTONUP, to);
    Paint();
}

// Where a drop goes: a box's centre, its first node, or a point in no box.
POINT Target(const std::string& target) {
    if (target == "none") return POINT{Centre(Control("BoxSO8")).x, Centre(Box(12)).y + 60};
    if (target.rfind("node:", 0) == 0) {
        CContainerUI* box = dynamic_cast<CContainerUI*>(Control(target.substr(5)));
        if (box != nullptr && box->GetCount() > 0) return Centre(box->GetItemAt(0));
        return POINT{-1, -1};
    }
    return Centre(Control(target));
}

int Drops(int argc, char** argv) {
    if (!Create()) return 1;
    for (int i = 0; i < argc; ++i) {
        std::vector<std::string> parts;
        std::istringstream in(argv[i]);
        for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
        if (parts.size() == 5 && parts[2] == "node") parts = {parts[0], parts[1], "node:" + parts[3], parts[4]};
        if (parts.size() != 4) {
            std::printf("row %d bad\n", i);
            continue;
        }
        SetCells(parts[3]);
        Link(parts[1]);
        Rebuild();
        CControlUI* source = Control(parts[0]);
        const POINT from = Centre(source);
        const POINT to = Target(parts[2]);
        Marker(static_cast<std::uint16_t>(i));
        Drag(from, POINT{from.x, from.y + 40}, to);
        std::printf("row %d %s\n", i, Nodes().c_str());
        std::printf("cells %d %s\n", i, Cells().c_str());
    }
    Marker(0xFFFF);
    ::DestroyWindow(g_window);
    return 0;
}

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The floating copies on the root, after the tree's own children.
void Ghosts(const char* step, int builtChildren) {
    auto* root = dynamic_cast<CContainerUI*>(g_frame->PaintManager().GetRoot());
    std::printf("%s ghosts %d\n", step, root->GetCount() - builtChildren);
    for (int i = builtChildren; i < root->GetCount(); ++i) {
        auto* ghost = dynamic_cast<CLabelUI*>(root->GetItemAt(i));
        const RECT& rc = ghost->GetPos();
        std::printf("%s ghost %s '%s' %d,%d,%d,%d bk %s border %s/%d text %s float %d\n", step, Utf8(CDuiString(ghost->GetClass())).c_str(),
                    Utf8(ghost->GetText()).c_str(), static_cast<int>(rc.left), static_cast<int>(rc.top), static_cast<int>(rc.right), static_cast<int>(rc.bottom),
                    Hex(ghost->GetBkColor()).c_str(), Hex(ghost->GetBorderColor()).c_str(), ghost->GetBorderSize(),
                    Hex(ghost->GetTextColor()).c_str(), ghost->IsFloat() ? 1 : 0);
    }
}

int GhostsScenario() {
    if (!Create()) return 1;
    auto* root = dynamic_cast<CContainerUI*>(g_frame->PaintManager().GetRoot());
    const int built = root->GetCount();
    // The right channel of a stereo pair: its partner's copy goes above.
    SetCells("-");
    Link("stereo1_1");
    Rebuild();
    const POINT from = Centre(Control("BoxDI4"));
    Mouse(WM_MOUSEMOVE, from);
    Mouse(WM_LBUTTONDOWN, from, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, POINT{301, 401}, MK_LBUTTON);
    Ghosts("right", built);
    Mouse(WM_MOUSEMOVE, POINT{200, 300}, MK_LBUTTON);
    Ghosts("moved", built);
    Mouse(WM_LBUTTONUP, POINT{200, 300});
    Ghosts("dropped", built);
    // The left channel: its partner's copy goes below.
    const POINT left = Centre(Control("BoxDI3"));
    Mouse(WM_MOUSEMOVE, left);
    Mouse(WM_LBUTTONDOWN, left, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, POINT{200, 300}, MK_LBUTTON);
    Ghosts("left", built);
    Mouse(WM_LBUTTONUP, POINT{200, 300});
    // A node.
    SetCells("2.3.1=60");
    Rebuild();
    CContainerUI* box = Box(2);
    const POINT node = Centre(box->GetItemAt(0));
    Mouse(WM_MOUSEMOVE, node);
    Mouse(WM_LBUTTONDOWN, node, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, POINT{101, 501}, MK_LBUTTON);
    Ghosts("node", built);
    Mouse(WM_LBUTTONUP, POINT{Centre(box).x + 100, Centre(box).y});
    Ghosts("nodedropped", built);
    ::DestroyWindow(g_window);
    return 0;
}

void NodeDetails(const char* step, int number) {
    CContainerUI* box = Box(number);
    for (int i = 0; i < box->GetCount(); ++i) {
        auto* node = dynamic_cast<CNodeUI*>(box->GetItemAt(i));
        std::printf("%s NB%d '%s' column %d row %d group %d level %d tip '%s' width %d base %d\n", step, number,
                    Utf8(node->GetText()).c_str(), node->GetColumn(), node->GetRow(), node->GetGroup(),
                    node->GetLevel(), Utf8(node->GetToolTip()).c_str(), node->GetFixedWidth(), node->GetBaseWidth());
    }
}

void View(const char* step) {
    auto selected = [](const char* name) {
        auto* option = dynamic_cast<COptionUI*>(Control(name));
        return option != nullptr && option->IsSelected() ? 1 : 0;
    };
    auto visible = [](const char* name) {
        CControlUI* c = Control(name);
        return c != nullptr && c->IsVisible() ? 1 : 0;
    };
    std::printf("%s stack %d matrix %d middle1 %d middle2 %d middle3 %d\n", step, selected("stackbtn"),
                selected("matrixbtn"), visible("Middle1"), visible("Middle2"), visible("Middle3"));
}

int NodesScenario() {
    if (!Create()) return 1;
    View("start");
    // A level above 100 shows as 100; sources of both grids.
    SetCells("1.2.0=150/1.0.0=40/2.5.0=100/2.1.3=7");
    Rebuild();
    NodeDetails("rebuilt", 1);
    NodeDetails("rebuilt", 4);
    std::printf("rebuilt %s\n", Nodes().c_str());
    SetCells("-");
    Rebuild();
    std::printf("empty %s\n", Nodes().c_str());

    // Eight nodes in one box: the first nine sources' nodes narrow.
    SetCells("1.0.0=1/1.1.0=1/1.2.0=1/1.3.0=1/2.0.0=1/2.1.0=1/2.2.0=1/2.3.0=1");
    Rebuild();
    NodeDetails("eight", 1);
    // A double click removes one: seven, full width again.
    const POINT third = Centre(Box(1)->GetItemAt(2));
    Marker(1);
    Mouse(WM_MOUSEMOVE, third);
    Mouse(WM_LBUTTONDOWN, third, MK_LBUTTON);
    Mouse(WM_LBUTTONUP, third);
    Mouse(WM_LBUTTONDBLCLK, third, MK_LBUTTON);
    Mouse(WM_LBUTTONUP, third);
    Paint();
    Marker(2);
    NodeDetails("seven", 1);

    // A node dragged and released inside its own box stays; over another
    // box it goes.
    SetCells("1.0.0=100/1.1.1=100");
    Rebuild();
    const RECT own = Box(1)->GetPos();
    Drag(Centre(Box(1)->GetItemAt(0)), POINT{own.left + 5, own.bottom + 30}, POINT{own.right - 10, own.top + 5});
    std::printf("kept %s\n", Nodes().c_str());
    Marker(3);
    Drag(Centre(Box(1)->GetItemAt(0)), POINT{own.left + 5, own.bottom + 30}, Centre(Box(2)->GetItemAt(0)));
    Marker(4);
    std::printf("moved away %s\n", Nodes().c_str());

    // The capture taken away mid-drag: the drag ends without a drop.
    SetCells("-");
    Link("-");
    Rebuild();
    auto* root = dynamic_cast<CContainerUI*>(g_frame->PaintManager().GetRoot());
    const int built = root->GetCount();
    const POINT from = Centre(Control("BoxDI1"));
    Mouse(WM_MOUSEMOVE, from);
    Mouse(WM_LBUTTONDOWN, from, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, Centre(Box(3)), MK_LBUTTON);
    Ghosts("captured", built);
    ::ReleaseCapture();
    win32sim::PumpUntilIdle();
    Mouse(WM_MOUSEMOVE, Centre(Box(3)));
    Ghosts("lost", built);
    auto* source = dynamic_cast<CEndPointUI*>(Control("BoxDI1"));
    std::printf("lost dragging %d\n", source->IsDragging() ? 1 : 0);
    Mouse(WM_LBUTTONUP, Centre(Box(3)));
    std::printf("lost %s\n", Nodes().c_str());

    // A new tree mid-drag (a device arrival builds one): the copies went
    // with the old tree, and the next drag starts afresh.
    Mouse(WM_MOUSEMOVE, from);
    Mouse(WM_LBUTTONDOWN, from, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, Centre(Box(3)), MK_LBUTTON);
    g_frame->BuildUi(u"UI.xml");
    Paint();
    root = dynamic_cast<CContainerUI*>(g_frame->PaintManager().GetRoot());
    Mouse(WM_LBUTTONUP, Centre(Box(3)));
    SetCells("-");
    Rebuild();
    const POINT again = Centre(Control("BoxDI2"));
    Mouse(WM_MOUSEMOVE, again);
    Mouse(WM_LBUTTONDOWN, again, MK_LBUTTON);
    Mouse(WM_MOUSEMOVE, Centre(Box(3)), MK_LBUTTON);
    Ghosts("rebuilt tree", built);
    Mouse(WM_LBUTTONUP, Centre(Box(3)));
    std::printf("rebuilt tree %s\n", Nodes().c_str());

    // The matrix view: drags do nothing, the views swap.
    Click(Control("matrixbtn"));
    View("matrix");
    Drag(from, POINT{from.x, from.y + 40}, Centre(Box(4)));
    std::printf("matrix %s ghosts %d\n", Nodes().c_str(), root->GetCount() - built);
    Click(Control("stackbtn"));
    View("routing");
    ::DestroyWindow(g_window);
    return 0;
}

int Language(const std::string& png) {
    if (!Create()) return 1;
    std::printf("language %d\n", g_frame->Language());
    for (const char* name : {"FileMenu", "ViewMenu", "SettingMenu", "AboutMenu", "LabelDI", "LabelAP", "LabelHO",
                             "LabelVI"}) {
        CControlUI* c = Control(name);
        std::printf("text %s '%s'\n", name, c != nullptr ? Utf8(c->GetText()).c_str() : "(none)");
    }
    for (const char* name : {"minbtn", "closebtn"}) {
        CControlUI* c = Control(name);
        std::printf("tip %s '%s'\n", name, c != nullptr ? Utf8(c->GetToolTip()).c_str() : "(none)");
    }
    for (int i = 0; i < MainFrame::kChannelNameCount; ++i) {
        auto* edit = dynamic_cast<CEditUI*>(Control("ChannelName" + std::to_string(i)));
        if (edit == nullptr) continue;
        std::printf("name %d '%s' font %d tip '%s'\n", i, Utf8(edit->GetText()).c_str(), edit->GetFont(),
                    Utf8(edit->GetToolTip()).c_str());
    }
    win32sim::TrayIcon icon;
    if (win32sim::Tray().Icon(&icon)) std::printf("tray %s\n", Utf8(icon.tip).c_str());
    if (!png.empty()) {
        SetCells("1.0.0=100/1.1.1=100/2.0.2=100/2.1.3=100/1.2.4=80/2.4.5=100/2.5.5=100");
        Rebuild();
        std::printf("png %d\n", uisim::Snapshot(g_window, png) ? 1 : 0);
    }
    ::DestroyWindow(g_window);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (!probe::BindApi()) return 1;
    int code = 2;
    if (scenario == "drops") code = Drops(argc - 2, argv + 2);
    if (scenario == "ghosts") code = GhostsScenario();
    if (scenario == "nodes") code = NodesScenario();
    if (scenario == "language") code = Language(argc > 2 ? argv[2] : "");
    g_nembraApi.Unload();
    return code;
}
