// The main window's settings files in a program on the simulated machine:
// binds the API library, creates MainFrame as the program does and drives
// its settings members directly, printing what the window holds. Between
// steps it sends a marker the device stalls (vendor IN, wIndex 0x7A7A,
// wValue = the step), so the test can cut the device's request log there.
//
//   hw HEIGHT          creation (the first pass), marker 1, the bind, marker
//                      2, the hardware settings again (grids present),
//                      marker 3, what the window shows
//   save HOSTFILE      the hardware settings saved twice unchanged, then
//                      after a knob change (the file's inode and last write
//                      each time: HOSTFILE is its host path); a mixer
//                      configuration saved to C:\cfg\saved.cfj4
//   pending            the pending configuration before the bind (kept),
//                      marker 1, the bind, marker 2, again (applied), marker 3
//   names              the channel names after the bind, one edited, saved
//   nodevice           no device: names and hardware settings saved, exit
//   rate               the bind, then another program sets the device's rate
//                      to 192000 (its notification reaches the window), the
//                      hardware settings saved
//   hwrate RATE        the bind, then another program sets the device's rate
//                      to RATE (the window has not heard of it yet), the
//                      hardware settings again, what the window shows
#include <sys/stat.h>
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstring>
#include <string>

#include "main_frame_probe.h"
#include "pending_config.h"
#include "probe_output.h"
#include "volume_ctrl.h"

using probe::Narrow;
using probe::Say;

// The settings members of the window, as the probe drives them.
struct MainFrameSettingsAccess {
    static void Load(MainFrame* f) { f->LoadHardwareSettings(); }
    static void Save(MainFrame* f) { f->SaveHardwareSettings(); }
    static void ApplyPending(MainFrame* f) { f->ApplyPendingConfig(); }
    static bool SaveConfig(MainFrame* f, const std::u16string& path) { return f->SaveMixerConfig(path); }
    static const std::u16string& Name(MainFrame* f, int i) { return f->ChannelName(i); }
    static void EditName(MainFrame* f, int i, const std::u16string& text) {
        f->SetChannelName(i, text);
        f->SaveChannelNamesIfKnown();
    }
    static void SaveNames(MainFrame* f) { f->SaveChannelNamesIfKnown(); }
    static std::uint32_t Rate(MainFrame* f) { return f->sampleRate_; }
    static int Mode(MainFrame* f) { return f->volumeDisplayMode_; }
};

namespace {

using Access = MainFrameSettingsAccess;

decltype(NembraApiDll::SetSampleRate) g_realSetSampleRate = nullptr;
decltype(NembraApiDll::SetDspProperty) g_realSetDspProperty = nullptr;

NEMBRA_STATUS WrapSetSampleRate(NEMBRA_HANDLE handle, std::uint32_t rate) {
    Say("call SetSampleRate %u", rate);
    return g_realSetSampleRate(handle, rate);
}

NEMBRA_STATUS WrapSetDspProperty(NEMBRA_HANDLE handle, const void* request, std::uint32_t size) {
    std::uint32_t id = 0;
    if (size >= 8) std::memcpy(&id, static_cast<const std::uint8_t*>(request) + 4, 4);
    Say("call SetDspProperty %u", id);
    return g_realSetDspProperty(handle, request, size);
}

void Marker(MainFrame* frame, std::uint16_t step) {
    std::uint8_t byte = 0;
    std::uint32_t transferred = 0;
    g_nembraApi.ClassVendorRequestIn(frame->Device().Handle(), 0, 0, 0, 0x7A7A, step, 1, &byte, &transferred, 500);
}

MainFrame* Create() { return probe::NewMainFrame(); }

// Shows and paints the window: the first paint's "windowinit" binds.
void Bind(MainFrame* frame) {
    ::ShowWindow(frame->GetHWND(), SW_SHOW);
    win32sim::PumpUntilIdle();
    probe::Paint(frame->GetHWND());
}

int Selected(MainFrame* frame, const WCHAR* name) {
    auto* option = dynamic_cast<COptionUI*>(frame->PaintManager().FindControl(name));
    return option == nullptr ? -1 : option->IsSelected() ? 1 : 0;
}

CVolumeCtrlEXUI* Knob(MainFrame* frame, const WCHAR* name) {
    return dynamic_cast<CVolumeCtrlEXUI*>(frame->PaintManager().FindControl(name));
}

void Shown(MainFrame* frame) {
    CVolumeCtrlEXUI* do1 = Knob(frame, u"volumeCtrlDO1");
    CVolumeCtrlEXUI* do2 = Knob(frame, u"volumeCtrlDO2");
    Say("shown size %d rate %u mode %d", frame->UiSize(), Access::Rate(frame), Access::Mode(frame));
    if (do1 != nullptr && do2 != nullptr)
        Say("knobs do1 %d range %d %d db %d do2 %d", do1->GetValue(), do1->GetMinValue(), do1->GetMaxValue(),
            do1->IsShowDB() ? 1 : 0, do2->GetValue());
    Say("switches %d %d %d %d %d %d %d stereo %d %d %d %d %d %d", Selected(frame, u"DOMute12"),
        Selected(frame, u"DOMute34"), Selected(frame, u"DIMute1"), Selected(frame, u"DIMute2"),
        Selected(frame, u"DI48V1"), Selected(frame, u"DOAdd4dBu12"), Selected(frame, u"DIHiZ1"),
        Selected(frame, u"stereo1_0"), Selected(frame, u"stereo1_1"), Selected(frame, u"stereo2_0"),
        Selected(frame, u"stereo2_1"), Selected(frame, u"stereo2_2"), Selected(frame, u"stereo2_3"));
}

std::string Pending() {
    faderdeck::RegistryPendingConfig store;
    std::u16string text;
    if (!store.Read(&text)) return "(none)";
    return Narrow(text);
}

int Hardware(int height) {
    win32sim::SetMonitor({0, 0, 2560, height}, {0, 0, 2560, height - 40});
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Say("created size %d", frame->UiSize());
    Marker(frame, 1);
    Bind(frame);
    Marker(frame, 2);
    Access::Load(frame);
    Marker(frame, 3);
    Shown(frame);
    std::uint32_t rate = 0;
    if (g_nembraApi.GetCurrentSampleRate(frame->Device().Handle(), &rate) == 0) Say("device rate %u", rate);
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// The host file's identity and last write: equal only when the file was
// neither replaced nor written.
struct FileStamp {
    long long inode = -1;
    long long written = -1;
    bool operator==(const FileStamp&) const = default;
};

FileStamp Stamp(const std::string& hostFile) {
    struct stat st {};
    if (::stat(hostFile.c_str(), &st) != 0) return {};
    return {static_cast<long long>(st.st_ino), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

int Save(const std::string& hostFile) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Bind(frame);
    Access::Save(frame);
    const FileStamp first = Stamp(hostFile);
    Access::Save(frame);
    const FileStamp second = Stamp(hostFile);
    if (CVolumeCtrlEXUI* knob = Knob(frame, u"volumeCtrlDO2")) knob->SetValue(knob->GetValue() == 40 ? 41 : 40);
    Access::Save(frame);
    const FileStamp third = Stamp(hostFile);
    Say("saved %d untouched %d replaced %d", first.inode >= 0 ? 1 : 0, second == first ? 1 : 0,
        third.inode != second.inode ? 1 : 0);
    ::CreateDirectoryW(u"C:\\cfg", nullptr);
    Say("config %d", Access::SaveConfig(frame, u"C:\\cfg\\saved.cfj4") ? 1 : 0);
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int ApplyPending() {
    g_realSetDspProperty = g_nembraApi.SetDspProperty;
    g_nembraApi.SetDspProperty = WrapSetDspProperty;
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Access::ApplyPending(frame);
    Say("before bind '%s'", Pending().c_str());
    Marker(frame, 1);
    Bind(frame);
    Marker(frame, 2);
    Say("applying");
    Access::ApplyPending(frame);
    Marker(frame, 3);
    Say("after bind '%s'", Pending().c_str());
    Say("name 5 '%s'", Narrow(Access::Name(frame, 5)).c_str());
    Shown(frame);
    probe::Boxes();
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Names() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Bind(frame);
    Say("names '%s' '%s' '%s'", Narrow(Access::Name(frame, 0)).c_str(), Narrow(Access::Name(frame, 3)).c_str(),
        Narrow(Access::Name(frame, 19)).c_str());
    Access::EditName(frame, 3, u"Vox");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int RateChange() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Bind(frame);
    // Not through the wrapper: the window did not ask for this rate.
    Say("set %u", g_realSetSampleRate(frame->Device().Handle(), 192000));
    // The notification thread posts within 50 ms of the event.
    win32sim::AdvanceClock(500);
    Access::Save(frame);
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int RateBeforeLoad(std::uint32_t rate) {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Bind(frame);
    // Not through the wrapper: the window did not ask for this rate.
    Say("set %u", g_realSetSampleRate(frame->Device().Handle(), rate));
    Access::Load(frame);
    Shown(frame);
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int NoDevice() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Bind(frame);
    Say("layout open %d", frame->DeviceOpen() ? 1 : 0);
    Access::SaveNames(frame);
    frame->SetUiSize(1);
    Access::Save(frame);
    // The window deletes the frame when it goes: keep only its handle.
    const HWND window = frame->GetHWND();
    ::PostMessageW(window, WM_COMMAND, MainFrame::kExitCommand, 0);
    win32sim::PumpUntilIdle();
    Say("exited %d", ::IsWindow(window) ? 0 : 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string scenario = argc > 1 ? argv[1] : "";
    const std::string arg = argc > 2 ? argv[2] : "";
    if (!probe::BindApi()) return 1;
    g_realSetSampleRate = g_nembraApi.SetSampleRate;
    g_nembraApi.SetSampleRate = WrapSetSampleRate;
    int code = 2;
    if (scenario == "hw") code = Hardware(std::atoi(arg.c_str()));
    if (scenario == "save") code = Save(arg);
    if (scenario == "pending") code = ApplyPending();
    if (scenario == "names") code = Names();
    if (scenario == "nodevice") code = NoDevice();
    if (scenario == "rate") code = RateChange();
    if (scenario == "hwrate") code = RateBeforeLoad(static_cast<std::uint32_t>(std::atoi(arg.c_str())));
    g_nembraApi.Unload();
    return code;
}
