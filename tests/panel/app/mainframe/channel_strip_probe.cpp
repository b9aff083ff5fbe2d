// The main window's channel strip, grids and meters in a program on the
// simulated machine: binds the API library, creates MainFrame with the
// R4 UDI plugged and drives the bound controls as the toolkit would (the
// notifications a knob, switch, edit or grid sends). Every vendor request
// and DSP property the window sends is printed as it goes out:
//
//   out W/V=B     OUT vendor request, wIndex W, wValue V, data byte B
//   in W/V=B      IN vendor request and its answer (in W/V fail: refused)
//   setdsp ID V   SetDspProperty with its value word
//   getdsp ID     GetDspProperty (the meter reads, 301, are only counted)
//   phase NAME    where the scenario is
//
// Scenarios:
//   bind [PNG]   the bind, the knobs, switches, names, grids, hover and the
//                meters with levels the probe answers for the DSP mixer
//   boost        the +4 dBu switch in dB and percent mode with scripted
//                answers to its warning
//   rebind       the device layout built again with the device open
//   warning      the +4 dBu warning, cancelled (its text by the language)
//   metersoff    the DSP mixer refuses the meter enable
//   signal PNG   the device streams (mode 2): its input signal on the
//                meters, and a picture of the window
//   virtual      the DSP mixer has two virtual inputs (the probe answers its
//                count): the bind, then grid 2's cells at columns 8 and 9
//                (beyond the playback channels) and 7 set
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "level_meter.h"
#include "main_frame_probe.h"
#include "mixer_grid.h"
#include "routing_controls.h"
#include "volume_ctrl.h"

namespace {

using probe::Utf8;

NembraApiDll real;  // the library's own functions
int g_meterReads = 0;
bool g_refuseMeterEnable = false;
std::uint32_t g_virtualInputs = 0;  // answered for the VirtIn count when not 0
// Levels the probe answers for the meter entries (entry index -> level);
// empty: the DSP mixer answers.
std::map<unsigned, std::int16_t> g_levels;

NEMBRA_STATUS VendorOut(NEMBRA_HANDLE handle, uint32_t recipient, uint8_t type, uint8_t request, uint16_t index,
                        uint16_t value, uint16_t length, void* buffer, uint32_t* transferred, uint32_t timeout) {
    const NEMBRA_STATUS status =
        real.ClassVendorRequestOut(handle, recipient, type, request, index, value, length, buffer, transferred, timeout);
    std::printf("out %u/%u=%u%s\n", index, value, length > 0 ? *static_cast<std::uint8_t*>(buffer) : 0u,
                status == 0 ? "" : " fail");
    return status;
}

NEMBRA_STATUS VendorIn(NEMBRA_HANDLE handle, uint32_t recipient, uint8_t type, uint8_t request, uint16_t index,
                       uint16_t value, uint16_t length, void* buffer, uint32_t* transferred, uint32_t timeout) {
    const NEMBRA_STATUS status =
        real.ClassVendorRequestIn(handle, recipient, type, request, index, value, length, buffer, transferred, timeout);
    if (status != 0)
        std::printf("in %u/%u fail\n", index, value);
    else
        std::printf("in %u/%u=%u\n", index, value, *static_cast<std::uint8_t*>(buffer));
    return status;
}

NEMBRA_STATUS SetDsp(NEMBRA_HANDLE handle, const void* request, uint32_t size) {
    std::uint32_t words[3] = {};
    std::memcpy(words, request, std::min<std::size_t>(size, sizeof words));
    std::printf("setdsp %u %u\n", words[1], words[2]);
    if (g_refuseMeterEnable && words[1] == DSP_MIXER_PROPERTY_METER_ENABLE) return 0xEE000001u;
    return real.SetDspProperty(handle, request, size);
}

NEMBRA_STATUS GetDsp(NEMBRA_HANDLE handle, void* request, uint32_t size) {
    std::uint32_t id = 0;
    if (size >= 8) std::memcpy(&id, static_cast<std::uint8_t*>(request) + 4, 4);
    if (id != DSP_MIXER_PROPERTY_METER_LEVELS) {
        std::printf("getdsp %u\n", id);
        if (id == DSP_MIXER_PROPERTY_VIRT_IN_COUNT && g_virtualInputs != 0 && size >= 12) {
            std::memcpy(static_cast<std::uint8_t*>(request) + 8, &g_virtualInputs, 4);
            return 0;
        }
        return real.GetDspProperty(handle, request, size);
    }
    ++g_meterReads;
    if (g_levels.empty()) return real.GetDspProperty(handle, request, size);
    auto* block = static_cast<std::uint8_t*>(request);
    for (unsigned n = 0; 16 + 8 * n <= size; ++n) {
        const auto it = g_levels.find(n);
        const std::int16_t level = it == g_levels.end() ? -12000 : it->second;
        std::memcpy(block + 14 + 8 * n, &level, 2);
    }
    return 0;
}

void Wrap() {
    real.ClassVendorRequestOut = g_nembraApi.ClassVendorRequestOut;
    real.ClassVendorRequestIn = g_nembraApi.ClassVendorRequestIn;
    real.SetDspProperty = g_nembraApi.SetDspProperty;
    real.GetDspProperty = g_nembraApi.GetDspProperty;
    g_nembraApi.ClassVendorRequestOut = VendorOut;
    g_nembraApi.ClassVendorRequestIn = VendorIn;
    g_nembraApi.SetDspProperty = SetDsp;
    g_nembraApi.GetDspProperty = GetDsp;
}

void Phase(const char* name) { std::printf("phase %s\n", name); }

MainFrame* Create() {
    // Creation opens the device; the first paint lays the tree out and its
    // "windowinit" binds.
    Phase("bind");
    MainFrame* frame = probe::NewMainFrame();
    if (frame == nullptr) return nullptr;
    probe::ShowMainFrame(frame);
    Phase("bound");
    std::printf("bound %d\n", frame->ControlsBound() ? 1 : 0);
    return frame;
}

CControlUI* Control(MainFrame* frame, const char16_t* name) { return frame->PaintManager().FindControl(name); }

template <typename T>
T* Get(MainFrame* frame, const char16_t* name) {
    return dynamic_cast<T*>(Control(frame, name));
}

CDuiString Name(const char16_t* format, int number) {
    CDuiString name;
    name.Format(format, number);
    return name;
}

void Knob(MainFrame* frame, const char16_t* name) {
    auto* knob = Get<CVolumeCtrlEXUI>(frame, name);
    if (knob == nullptr) return;
    std::printf("knob %s %d range %d..%d db %d\n", Utf8(name).c_str(), knob->GetValue(), knob->GetMinValue(),
                knob->GetMaxValue(), knob->IsShowDB() ? 1 : 0);
}

void Label(MainFrame* frame, const char16_t* name) {
    CControlUI* label = Control(frame, name);
    if (label != nullptr) std::printf("label %s %s\n", Utf8(name).c_str(), Utf8(label->GetText().GetData()).c_str());
}

// A knob turned to `level` as the knob reports it.
void Turn(MainFrame* frame, const char16_t* name, int level) {
    auto* knob = Get<CVolumeCtrlEXUI>(frame, name);
    knob->SetValue(level);
    frame->PaintManager().SendNotify(knob, u"valuechanged", 0, level);
}

void Select(MainFrame* frame, const char16_t* name, bool on) { Get<COptionUI>(frame, name)->Selected(on); }

// The meters highlighted now, in layout order.
void Highlighted(MainFrame* frame, const char* step) {
    std::string list;
    const char16_t* formats[] = {u"levelmeterDI%d", u"levelmeterSO%d", u"levelmeterDO%d", u"levelmeterMI%d"};
    for (const char16_t* format : formats) {
        for (int i = 1; i <= 8; ++i) {
            auto* meter = Get<CLevelMeterUI>(frame, Name(format, i).GetData());
            if (meter != nullptr && meter->IsHighlight()) list += " " + Utf8(meter->GetName().GetData());
        }
    }
    std::printf("highlighted %s:%s\n", step, list.c_str());
}

void Meters(MainFrame* frame, const char* step) {
    std::string list;
    const char16_t* formats[] = {u"levelmeterDI%d", u"levelmeterSO%d", u"levelmeterDO%d", u"levelmeterMI%d"};
    for (const char16_t* format : formats) {
        for (int i = 1; i <= 8; ++i) {
            auto* meter = Get<CLevelMeterUI>(frame, Name(format, i).GetData());
            if (meter != nullptr)
                list += " " + Utf8(meter->GetName().GetData()).substr(10) + "=" + std::to_string(meter->GetValue());
        }
    }
    std::printf("meters %s:%s\n", step, list.c_str());
}

void Source(MainFrame* frame, const char16_t* name) {
    auto* source = Get<CEndPointUI>(frame, name);
    if (source != nullptr) std::printf("source %s %d\n", Utf8(name).c_str(), source->IsHighlight() ? 1 : 0);
}

void Cell(MainFrame* frame, const char16_t* grid, unsigned column, unsigned row) {
    auto* matrix = Get<CMixerGridBase>(frame, grid);
    if (matrix != nullptr)
        std::printf("cell %s %u,%u %d\n", Utf8(grid).c_str(), column, row, matrix->GetCellValue(column, row));
}

void Timers(MainFrame* frame) {
    // KillTimer finds only a running timer.
    std::printf("timers %d %d\n", ::KillTimer(frame->GetHWND(), MainFrame::kMeterTimer) ? 1 : 0,
                ::KillTimer(frame->GetHWND(), MainFrame::kStatusPollTimer) ? 1 : 0);
}

int Bind(const std::string& png) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const std::uint32_t* c = frame->ChannelCounts();
    std::printf("counts %u %u %u %u %u %u %u %u\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    for (const char16_t* knob : {u"volumeCtrlDO1", u"volumeCtrlDO2", u"volumeCtrlMI1", u"volumeCtrlMI2"})
        Knob(frame, knob);
    Label(frame, u"Mic1name");
    std::printf("hiz visible %d\n", Control(frame, u"DIHiZ1")->IsVisible() ? 1 : 0);
    auto* grid1 = Get<CMixerGridBase>(frame, u"mixer1");
    auto* grid2 = Get<CMixerGridBase>(frame, u"mixer2");
    std::printf("grids %ux%u %ux%u\n", grid1->GetXCount(), grid1->GetYCount(), grid2->GetXCount(),
                grid2->GetYCount());
    Cell(frame, u"mixer1", 2, 5);
    Cell(frame, u"mixer2", 0, 0);
    for (int i = 1; i <= 4; ++i) Source(frame, Name(u"BoxDI%d", i).GetData());
    Source(frame, u"BoxSO1");
    Source(frame, u"BoxSO2");

    Phase("timers");
    win32sim::AdvanceClock(120);
    std::printf("meter reads %d\n", g_meterReads);

    Phase("meters");
    // Entries: AppIn 0-7, then DevIn 0-15 from entry 8.
    g_levels = {{8, -12000}, {9, -1500}, {10, 0}, {11, 100}, {0, -6000}, {1, -5999},
                {8 + 12, -1200}, {8 + 13, -1200}, {8 + 4, -3000}};
    win32sim::AdvanceClock(60);
    Meters(frame, "levels");
    Select(frame, u"DOMute12", true);
    win32sim::AdvanceClock(60);
    Meters(frame, "muted");
    Select(frame, u"DOMute12", false);
    g_levels.clear();

    Phase("toggle");
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO1"), u"modechanged");
    Knob(frame, u"volumeCtrlDO1");
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO1"), u"modechanged");
    Knob(frame, u"volumeCtrlDO1");
    // Only the output knob of outputs 1 and 2 changes its display.
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO2"), u"modechanged");
    Knob(frame, u"volumeCtrlDO2");

    Phase("knobs");
    Turn(frame, u"volumeCtrlDO1", -20);
    Turn(frame, u"volumeCtrlDO2", 50);
    Turn(frame, u"volumeCtrlMI1", 8);
    Label(frame, u"Mic1");
    Turn(frame, u"volumeCtrlMI2", 0);
    Label(frame, u"Mic2");
    Turn(frame, u"volumeCtrlMI2", 24);
    Label(frame, u"Mic2");

    Phase("switches");
    Select(frame, u"DI48V1", true);
    Select(frame, u"DIMute1", true);
    Select(frame, u"DIMute2", true);
    Select(frame, u"DOMute34", true);
    Select(frame, u"DIHiZ1", true);
    Select(frame, u"stereo1_0", true);
    Select(frame, u"DI48V1", false);

    Phase("names");
    auto* name = Get<CEditUI>(frame, u"ChannelName3");
    name->SimulateTyping(u"Vox");
    std::printf("name '%s' tip '%s'\n", Utf8(name->GetText().GetData()).c_str(),
                Utf8(name->GetToolTip().GetData()).c_str());
    name->SimulateTyping(u"");
    std::printf("name '%s' tip '%s'\n", Utf8(name->GetText().GetData()).c_str(),
                Utf8(name->GetToolTip().GetData()).c_str());

    Phase("grid");
    Source(frame, u"BoxDI3");
    frame->PaintManager().SendNotify(grid1, u"mixerchanged", (2 << 8) | 5, 0);
    Cell(frame, u"mixer1", 2, 5);
    Source(frame, u"BoxDI3");
    frame->PaintManager().SendNotify(grid2, u"mixerchanged", (3 << 8) | 1, 150);
    Cell(frame, u"mixer2", 3, 1);
    Source(frame, u"BoxSO4");

    Phase("hover");
    frame->PaintManager().SendNotify(grid2, u"highlight", (1 << 8) | 6, 0);
    Highlighted(frame, "mixer2 1,6");
    frame->PaintManager().SendNotify(grid1, u"highlight", (3 << 8) | 2, 0);
    Highlighted(frame, "mixer1 3,2");
    frame->PaintManager().SendNotify(grid2, u"highlight", 0xFFFF, 0);
    Highlighted(frame, "left");
    if (!png.empty()) {
        frame->PaintManager().SendNotify(grid2, u"highlight", (1 << 8) | 6, 0);
        win32sim::PumpPaint(frame->GetHWND(), true);
        std::printf("png %d\n", uisim::Snapshot(frame->GetHWND(), png) ? 1 : 0);
    }

    Phase("end");
    Timers(frame);
    probe::Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

void Boxes(const char* step) {
    std::printf("boxes %s %zu", step, win32sim::MessageBoxScript().Calls().size());
    for (const auto& box : win32sim::MessageBoxScript().Calls())
        std::printf(" [%s|%s|0x%x]", Utf8(box.text).c_str(), Utf8(box.caption).c_str(), box.type);
    std::printf("\n");
    win32sim::MessageBoxScript().Clear();
}

int Boost() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    auto* boost = Get<COptionUI>(frame, u"DOAdd4dBu12");

    Phase("on-db");
    win32sim::MessageBoxScript().Queue(IDOK);
    boost->Selected(true);
    Knob(frame, u"volumeCtrlDO1");
    std::printf("boost %d\n", boost->IsSelected() ? 1 : 0);
    Boxes("on-db");
    // A right click while on: percent at full scale 127 (level 107: 84).
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO1"), u"modechanged");
    Knob(frame, u"volumeCtrlDO1");
    Turn(frame, u"volumeCtrlDO1", 100);
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO1"), u"modechanged");
    Knob(frame, u"volumeCtrlDO1");

    Phase("off-db");
    Get<CVolumeCtrlEXUI>(frame, u"volumeCtrlDO1")->SetValue(-5);
    boost->Selected(false);
    Knob(frame, u"volumeCtrlDO1");
    Boxes("off-db");

    Phase("cancel");
    win32sim::MessageBoxScript().Queue(IDCANCEL);
    boost->Selected(true);
    std::printf("boost %d\n", boost->IsSelected() ? 1 : 0);
    Knob(frame, u"volumeCtrlDO1");
    Boxes("cancel");

    Phase("on-percent");
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO1"), u"modechanged");
    Knob(frame, u"volumeCtrlDO1");
    win32sim::MessageBoxScript().Queue(IDOK);
    boost->Selected(true);
    Knob(frame, u"volumeCtrlDO1");
    Boxes("on-percent");

    Phase("off-percent");
    boost->Selected(false);
    Knob(frame, u"volumeCtrlDO1");

    Phase("loud");
    // The device's own panel left output 1 beyond the loudest level the
    // panel sends (byte 5).
    std::uint8_t loud = 5;
    real.ClassVendorRequestOut(frame->Device().Handle(), 0, 0, 3, 0, 1, 1, &loud, nullptr, 500);
    win32sim::MessageBoxScript().Queue(IDOK);
    boost->Selected(true);
    Knob(frame, u"volumeCtrlDO1");
    real.ClassVendorRequestOut(frame->Device().Handle(), 0, 0, 3, 0, 1, 1, &loud, nullptr, 500);
    boost->Selected(false);
    Knob(frame, u"volumeCtrlDO1");
    win32sim::MessageBoxScript().Clear();

    Phase("end");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// The device layout built again while the device stays open, after the
// knob of outputs 1 and 2 was switched to percent: the new tree is bound
// in the window's display mode, and the meters refresh the new meters.
int Rebind() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO1"), u"modechanged");
    Knob(frame, u"volumeCtrlDO1");
    Phase("rebind");
    frame->BuildUi(u"UI.xml");
    win32sim::PumpPaint(frame->GetHWND(), true);
    win32sim::PumpUntilIdle();
    Phase("rebound");
    std::printf("windowinit %d bound %d\n", frame->WindowInits(), frame->ControlsBound() ? 1 : 0);
    Knob(frame, u"volumeCtrlDO1");
    g_levels = {{8, -1500}};
    win32sim::AdvanceClock(120);
    auto* meter = Get<CLevelMeterUI>(frame, u"levelmeterDI1");
    std::printf("meter DI1 %d\n", meter->GetValue());
    frame->PaintManager().SendNotify(Control(frame, u"volumeCtrlDO1"), u"modechanged");
    Knob(frame, u"volumeCtrlDO1");
    Phase("end");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// The warning's text follows the language; cancelled.
int Warning() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    win32sim::MessageBoxScript().Queue(IDCANCEL);
    Select(frame, u"DOAdd4dBu12", true);
    Boxes("warning");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int MetersOff() {
    g_refuseMeterEnable = true;
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    g_levels = {{8, 0}, {9, 0}, {20, 0}};
    win32sim::AdvanceClock(120);
    std::printf("meter reads %d\n", g_meterReads);
    Meters(frame, "off");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Signal(const std::string& png) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    // Always streaming: the DSP mixer meters what the device sends.
    std::printf("streaming %u\n", g_nembraApi.SetDeviceStreamingMode(frame->Device().Handle(), 2, 0));
    win32sim::AdvanceClock(1500);
    Meters(frame, "signal");
    frame->PaintManager().SendNotify(Control(frame, u"mixer1"), u"highlight", (1 << 8) | 4, 0);
    win32sim::PumpPaint(frame->GetHWND(), true);
    if (!png.empty()) std::printf("png %d\n", uisim::Snapshot(frame->GetHWND(), png) ? 1 : 0);
    g_nembraApi.SetDeviceStreamingMode(frame->Device().Handle(), 0, 0);
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// Virtual inputs are channels of the DSP mixer only: the device's mixer
// has no column for them.
int Virtual() {
    g_virtualInputs = 2;
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const std::uint32_t* c = frame->ChannelCounts();
    std::printf("counts %u %u %u %u %u %u %u %u\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    Phase("cells");
    CControlUI* grid2 = Control(frame, u"mixer2");
    for (unsigned column : {8u, 9u, 7u})
        frame->PaintManager().SendNotify(grid2, u"mixerchanged", (column << 8) | (column & 1), 100);
    Phase("end");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (!probe::BindApi()) return 1;
    Wrap();
    int code = 2;
    if (scenario == "bind") code = Bind(argc > 2 ? argv[2] : "");
    if (scenario == "boost") code = Boost();
    if (scenario == "warning") code = Warning();
    if (scenario == "rebind") code = Rebind();
    if (scenario == "metersoff") code = MetersOff();
    if (scenario == "signal") code = Signal(argc > 2 ? argv[2] : "");
    if (scenario == "virtual") code = Virtual();
    g_nembraApi.Unload();
    return code;
}
