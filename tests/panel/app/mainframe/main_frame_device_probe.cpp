// The main window around an open device, in a program on the simulated
// machine: binds the API library as start-up does, creates MainFrame and
// drives one scenario. The library calls the window makes are logged as
// "call ..." lines (vendor requests with their data and status, DSP mixer
// property sets, notification registrations, closes), each step's findings
// as lines of their own:
//
//   poll       the status poll once the test has set the device up: once,
//              once more while the user changes a control, then every
//              second for 12 s (the front panel changes)
//   notify     scripted notification queues: 7, 1, 7; then 2, 5, 8, 9, 100
//   settings   the settings window open (modal): notifications 1, 2, 5, 7,
//              8, 9, 100 one at a time (steps "open1" ...), then the same
//              with it closed ("closed1" ...); the library calls of the
//              window's refreshes are logged too
//   settingsrate  the settings window open (modal) while the test has
//              another program set the device's rate: what the window shows
//              beside what the device and ASIO instance 0 report, before and
//              after; then the next size in the list picked, and the
//              instance's preferred size
//   setrate R  the other program: sets the device's rate to R
//   meters     the meter request's size after notifications 2 and 1 (the
//              DSP mixer's channel counts as the probe answers them) and 7
//   rate       the device's own rate change (notification 1) once the test
//              has set the device up
//   info       the information bar; ASIO instance 0 faked with "asio",
//              missing with "noasio"
//   routing    the recording routing reset
//   pnp        no device at start; it arrives, another interface leaves,
//              then the device leaves while the window is hidden
//   gone       no device at start; it arrives and leaves again while the
//              loading window is open
//   exit       the exit command twice in a row
//   tray       the tray icon: a foreign id, a double click, the right
//              click's menu and its "Exit"
//   restart    the restart for UI size 1; the program started again (with
//              "-force") leaves C:\restarted.txt holding its command line
#include <uisim/gdi_harness.h>
#include <win32sim/shell.h>
#include <win32sim/windowing.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "main_frame_probe.h"
#include "menu.h"
#include "settings_frame.h"
#include "volume_ctrl.h"

// What the scenarios look at inside the window.
struct MainFrameDeviceProbe {
    static void Poll(MainFrame* f) { f->PollDeviceStatus(); }
    static void SetUserChange(MainFrame* f, bool on) { f->userChange_ = on ? 1 : 0; }
    static void UpdateInfo(MainFrame* f) { f->UpdateDeviceInfo(); }
    static void ResetRouting(MainFrame* f) { f->ResetRecordingRouting(); }
    static bool StatusShown(MainFrame* f) { return f->statusShown_ != 0; }
    static void Restart(MainFrame* f, int size) { f->RestartApplication(size); }
    static void OpenSettings(MainFrame* f) { f->OpenSettingsWindow(); }
    static faderdeck::SettingsFrame* Settings(MainFrame* f) { return f->OpenSettingsDialog(); }
    static void Latencies(MainFrame* f) {
        std::printf("asio in %u %u.%02u out %u %u.%02u buffer %u safe %d\n", f->inputLatency_, f->inputLatencyMs_,
                    f->inputLatencyHundredths_, f->outputLatency_, f->outputLatencyMs_, f->outputLatencyHundredths_,
                    f->bufferSize_, f->safeMode_ ? 1 : 0);
    }
};

namespace {

using probe::Utf8;

NembraApiDll real;  // the library's own entries, for the wrappers

std::uint32_t VendorIn(NEMBRA_HANDLE h, std::uint32_t recipient, std::uint8_t type, std::uint8_t request,
                       std::uint16_t index, std::uint16_t value, std::uint16_t length, void* buffer,
                       std::uint32_t* transferred, std::uint32_t timeout) {
    const std::uint32_t status =
        real.ClassVendorRequestIn(h, recipient, type, request, index, value, length, buffer, transferred, timeout);
    std::printf("call IN %u/%u", index, value);
    if (status == 0)
        for (std::uint16_t i = 0; i < length; ++i) std::printf(" %02X", static_cast<std::uint8_t*>(buffer)[i]);
    std::printf(status == 0 ? "\n" : " failed\n");
    return status;
}

std::uint32_t VendorOut(NEMBRA_HANDLE h, std::uint32_t recipient, std::uint8_t type, std::uint8_t request,
                        std::uint16_t index, std::uint16_t value, std::uint16_t length, void* buffer,
                        std::uint32_t* transferred, std::uint32_t timeout) {
    const std::uint32_t status =
        real.ClassVendorRequestOut(h, recipient, type, request, index, value, length, buffer, transferred, timeout);
    std::printf("call OUT %u/%u", index, value);
    for (std::uint16_t i = 0; i < length; ++i) std::printf(" %02X", static_cast<std::uint8_t*>(buffer)[i]);
    std::printf(status == 0 ? "\n" : " failed\n");
    return status;
}

std::uint32_t SetDsp(NEMBRA_HANDLE h, const void* request, std::uint32_t size) {
    std::uint32_t words[4] = {};
    std::memcpy(words, request, std::min<std::uint32_t>(size, sizeof words));
    if (size == 16 && words[1] == 200) {
        const auto* b = static_cast<const std::uint8_t*>(request);
        std::printf("call SetDspProperty 200 %u %u %u %u %d\n", b[8], b[9], b[10], b[11],
                    static_cast<std::int32_t>(words[3]));
    } else {
        std::printf("call SetDspProperty %u %u (%u bytes) at %llu\n", words[1], words[2], size,
                    static_cast<unsigned long long>(win32sim::ClockMs()));
    }
    return real.SetDspProperty(h, request, size);
}

// Channel counts (properties 100 to 105) the probe answers instead of the
// DSP mixer; the size of the latest meter request and how many went.
std::map<std::uint32_t, std::uint32_t> g_counts;
std::uint32_t g_meterBytes = 0;
int g_meterReads = 0;

std::uint32_t GetDsp(NEMBRA_HANDLE h, void* request, std::uint32_t size) {
    std::uint32_t id = 0;
    if (size >= 8) std::memcpy(&id, static_cast<std::uint8_t*>(request) + 4, 4);
    if (id == DSP_MIXER_PROPERTY_METER_LEVELS) {
        g_meterBytes = size;
        ++g_meterReads;
        return real.GetDspProperty(h, request, size);
    }
    std::printf("call GetDspProperty %u\n", id);
    const auto counted = g_counts.find(id);
    if (counted != g_counts.end() && size >= 12) {
        std::memcpy(static_cast<std::uint8_t*>(request) + 8, &counted->second, 4);
        return 0;
    }
    return real.GetDspProperty(h, request, size);
}

std::uint32_t RegisterNotification(NEMBRA_HANDLE h, std::uint32_t mask, HANDLE event, std::uint32_t flags) {
    std::printf("call RegisterDeviceNotification 0x%X %s %u at %llu\n", mask, event != nullptr ? "event" : "none",
                flags, static_cast<unsigned long long>(win32sim::ClockMs()));
    return real.RegisterDeviceNotification(h, mask, event, flags);
}

std::uint32_t Close(NEMBRA_HANDLE h) {
    std::printf("call CloseDevice at %llu\n", static_cast<unsigned long long>(win32sim::ClockMs()));
    return real.CloseDevice(h);
}

std::uint32_t CurrentRate(NEMBRA_HANDLE h, std::uint32_t* rate) {
    const std::uint32_t status = real.GetCurrentSampleRate(h, rate);
    std::printf("call GetCurrentSampleRate %s at %llu\n", status == 0 ? "ok" : "failed",
                static_cast<unsigned long long>(win32sim::ClockMs()));
    return status;
}

// Notifications the test scripts: read in turn, then "none left".
std::vector<std::uint32_t> g_script;
bool g_scripted = false;
std::uint32_t ReadNotification(NEMBRA_HANDLE h, std::uint32_t* event, void* payload, std::uint32_t size,
                               std::uint32_t* bytes) {
    if (!g_scripted) return real.ReadDeviceNotification(h, event, payload, size, bytes);
    if (g_script.empty()) return 0xEE000001u;
    *event = g_script.front();
    *bytes = 0;
    g_script.erase(g_script.begin());
    std::printf("call ReadDeviceNotification %u\n", *event);
    return 0;
}

// The reads the settings window's refreshes make, logged while set.
bool g_logRefreshes = false;

std::uint32_t SampleRates(NEMBRA_HANDLE h, std::uint32_t most, std::uint32_t* rates, std::uint32_t* count) {
    if (g_logRefreshes) std::printf("call GetSupportedSampleRates\n");
    return real.GetSupportedSampleRates(h, most, rates, count);
}

std::uint32_t StreamFormats(NEMBRA_HANDLE h, std::uint32_t input, std::uint32_t most, StreamFormatEntry* formats,
                            std::uint32_t* count) {
    if (g_logRefreshes) std::printf("call GetSupportedStreamFormats %u\n", input);
    return real.GetSupportedStreamFormats(h, input, most, formats, count);
}

std::uint32_t ClockSources(NEMBRA_HANDLE h, std::uint32_t most, ClockSourceInfo* sources, std::uint32_t* count) {
    if (g_logRefreshes) std::printf("call GetSupportedClockSources\n");
    return real.GetSupportedClockSources(h, most, sources, count);
}

// "asio": ASIO instance 0 as faked here; "noasio": no instance 0.
std::string g_asio;
std::uint32_t AsioInfo(std::uint32_t instance, AsioInstanceInfo* info) {
    if (g_logRefreshes) std::printf("call GetASIOInstanceInfo %u\n", instance);
    if (g_asio == "noasio") return 0xEE000002u;
    if (g_asio != "asio") return real.GetASIOInstanceInfo(instance, info);
    *info = AsioInstanceInfo{};
    info->NominalRate = 44100;
    info->InputLatency = 100;  // 2267 us: 2.27 ms (2.26 rounded up)
    info->OutputLatency = 66;  // 1496 us: 1.50 ms
    info->PreferredBufferSize = 256;
    info->Options = NEMBRA_ASIO_OPTION_SAFE_MODE;
    return 0;
}

void Wrap() {
    real.ClassVendorRequestIn = g_nembraApi.ClassVendorRequestIn;
    real.ClassVendorRequestOut = g_nembraApi.ClassVendorRequestOut;
    real.SetDspProperty = g_nembraApi.SetDspProperty;
    real.GetDspProperty = g_nembraApi.GetDspProperty;
    real.RegisterDeviceNotification = g_nembraApi.RegisterDeviceNotification;
    real.CloseDevice = g_nembraApi.CloseDevice;
    real.GetCurrentSampleRate = g_nembraApi.GetCurrentSampleRate;
    real.ReadDeviceNotification = g_nembraApi.ReadDeviceNotification;
    real.GetASIOInstanceInfo = g_nembraApi.GetASIOInstanceInfo;
    real.GetSupportedSampleRates = g_nembraApi.GetSupportedSampleRates;
    real.GetSupportedStreamFormats = g_nembraApi.GetSupportedStreamFormats;
    real.GetSupportedClockSources = g_nembraApi.GetSupportedClockSources;
    g_nembraApi.ClassVendorRequestIn = VendorIn;
    g_nembraApi.ClassVendorRequestOut = VendorOut;
    g_nembraApi.SetDspProperty = SetDsp;
    g_nembraApi.GetDspProperty = GetDsp;
    g_nembraApi.RegisterDeviceNotification = RegisterNotification;
    g_nembraApi.CloseDevice = Close;
    g_nembraApi.GetCurrentSampleRate = CurrentRate;
    g_nembraApi.ReadDeviceNotification = ReadNotification;
    g_nembraApi.GetASIOInstanceInfo = AsioInfo;
    g_nembraApi.GetSupportedSampleRates = SampleRates;
    g_nembraApi.GetSupportedStreamFormats = StreamFormats;
    g_nembraApi.GetSupportedClockSources = ClockSources;
}

void Mark(const char* step) { std::printf("step %s at %llu\n", step, static_cast<unsigned long long>(win32sim::ClockMs())); }

// Says "step ready", then lets the window run until the test has set the
// device up and left C:\go.
void WaitForTest() {
    Mark("ready");
    for (int i = 0; i < 300 && ::GetFileAttributesW(u"C:\\go") == INVALID_FILE_ATTRIBUTES; ++i)
        win32sim::AdvanceClock(100);
}

MainFrame* Create() {
    MainFrame* frame = probe::NewMainFrame();
    if (frame != nullptr) probe::ShowMainFrame(frame);
    return frame;
}

std::string Text(MainFrame* frame, const WCHAR* name) {
    CControlUI* c = frame->PaintManager().FindControl(name);
    return c == nullptr ? std::string("(none)") : Utf8(c->GetText().GetData());
}

int Selected(MainFrame* frame, const WCHAR* name) {
    auto* option = dynamic_cast<COptionUI*>(frame->PaintManager().FindControl(name));
    return option == nullptr ? -1 : option->IsSelected() ? 1 : 0;
}

int Knob(MainFrame* frame, const WCHAR* name) {
    auto* knob = dynamic_cast<CVolumeCtrlEXUI*>(frame->PaintManager().FindControl(name));
    return knob == nullptr ? -1000 : knob->GetValue();
}

// The controls the poll writes, on one line.
std::string Shown(MainFrame* frame) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "DI48V1 %d DIMute1 %d DIMute2 %d DIHiZ1 %d DOMute12 %d DOMute34 %d DOAdd4dBu12 %d MI1 %d MI2 %d "
                  "Mic1 '%s' Mic2 '%s' OTG '%s' cache %.4f %d %d shown %d",
                  Selected(frame, u"DI48V1"), Selected(frame, u"DIMute1"), Selected(frame, u"DIMute2"),
                  Selected(frame, u"DIHiZ1"), Selected(frame, u"DOMute12"), Selected(frame, u"DOMute34"),
                  Selected(frame, u"DOAdd4dBu12"), Knob(frame, u"volumeCtrlMI1"), Knob(frame, u"volumeCtrlMI2"),
                  Text(frame, u"Mic1").c_str(), Text(frame, u"Mic2").c_str(), Text(frame, u"labelOTG").c_str(),
                  frame->Device().VolumeCache(1), frame->Device().MuteCache(1) ? 1 : 0,
                  frame->Device().MuteCache(3) ? 1 : 0, MainFrameDeviceProbe::StatusShown(frame) ? 1 : 0);
    return line;
}

int Poll() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    WaitForTest();
    Mark("poll");
    MainFrameDeviceProbe::Poll(frame);
    std::printf("polled %s\n", Shown(frame).c_str());
    Mark("userchange");
    MainFrameDeviceProbe::SetUserChange(frame, true);
    MainFrameDeviceProbe::Poll(frame);
    MainFrameDeviceProbe::SetUserChange(frame, false);
    Mark("timer");
    // Each change of the phantom power switch with the time it showed.
    int shown = Selected(frame, u"DI48V1");
    for (int i = 0; i < 120; ++i) {
        win32sim::AdvanceClock(100);
        const int now = Selected(frame, u"DI48V1");
        if (now != shown)
            std::printf("DI48V1 %d at %llu\n", now, static_cast<unsigned long long>(win32sim::ClockMs()));
        shown = now;
    }
    Mark("end");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Notify() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    g_scripted = true;
    Mark("717");
    g_script = {7, 1, 7};
    ::PostMessageW(frame->GetHWND(), DeviceNotifyMessage, 0, 0);
    // A second post finds the queue empty.
    ::PostMessageW(frame->GetHWND(), DeviceNotifyMessage, 0, 0);
    win32sim::PumpUntilIdle();
    Mark("others");
    g_script = {2, 5, 8, 9, 100, 2};
    ::PostMessageW(frame->GetHWND(), DeviceNotifyMessage, 0, 0);
    win32sim::PumpUntilIdle();
    Mark("end");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// The notifications one at a time, each its own step PREFIX + id.
void NotifyEach(MainFrame* frame, const std::string& prefix) {
    for (std::uint32_t id : {1u, 2u, 5u, 7u, 8u, 9u, 100u}) {
        Mark((prefix + std::to_string(id)).c_str());
        g_script = {id};
        ::PostMessageW(frame->GetHWND(), DeviceNotifyMessage, 0, 0);
        win32sim::PumpUntilIdle();
    }
}

// Inside the settings window's modal loop: the notifications while it is
// open, then the window closed.
MainFrame* g_frame = nullptr;
void CALLBACK WhileSettingsOpen(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    faderdeck::SettingsFrame* settings = MainFrameDeviceProbe::Settings(g_frame);
    std::printf("settings open %d\n", settings != nullptr ? 1 : 0);
    if (settings == nullptr) return;
    NotifyEach(g_frame, "open");
    ::DestroyWindow(settings->GetHWND());
}

int Settings() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    g_frame = frame;
    g_scripted = true;
    g_logRefreshes = true;
    Mark("open");
    ::SetTimer(nullptr, 0, 100, WhileSettingsOpen);
    MainFrameDeviceProbe::OpenSettings(frame);  // returns when the window has gone
    std::printf("settings closed %d\n", MainFrameDeviceProbe::Settings(frame) == nullptr ? 1 : 0);
    NotifyEach(frame, "closed");
    Mark("end");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

std::string Items(CComboUI* combo) {
    std::string items;
    for (int i = 0; i < combo->GetCount(); ++i) items += (i ? "|" : "") + Utf8(combo->GetItemAt(i)->GetText());
    return items;
}

// What the settings window shows ("shown ...") and what the device and ASIO
// instance 0 report in the window's words ("device ..."), a line each.
void ShownAndReported(faderdeck::SettingsFrame* settings, const char* when) {
    CPaintManagerUI& pm = settings->PaintManager();
    auto* rates = static_cast<CComboUI*>(pm.FindControl(u"comboCSR"));
    auto* sizes = static_cast<CComboUI*>(pm.FindControl(u"comboPABS"));
    CControlUI* rate = rates != nullptr ? rates->GetItemAt(rates->GetCurSel()) : nullptr;
    std::printf("%s shown rate %s\n", when, rate != nullptr ? Utf8(rate->GetText()).c_str() : "(none)");
    if (sizes != nullptr) std::printf("%s shown sizes %s\n", when, Items(sizes).c_str());
    for (const WCHAR* name : {u"labelInputLatency", u"labelOutputLatency"})
        if (CControlUI* label = pm.FindControl(name))
            std::printf("%s shown %s\n", when, Utf8(label->GetText()).c_str());

    std::uint32_t now = 0;
    real.GetCurrentSampleRate(g_frame->Device().Handle(), &now);
    std::printf("%s device rate %u Hz\n", when, now);
    AsioInstanceInfo info{};
    real.GetASIOInstanceInfo(0, &info);
    std::string list;
    for (std::uint32_t i = 0; i < info.BufferSizeCount && i < 32; ++i)
        list += (i ? "|" : "") + std::to_string(info.BufferSizes[i]) + " samples";
    std::printf("%s device sizes %s\n", when, list.c_str());
    std::printf("%s device Input Latency:%u samples(%sms)\n", when, info.InputLatency,
                Utf8(faderdeck::SettingsFrame::LatencyText(info.InputLatency, info.NominalRate)).c_str());
    std::printf("%s device Output Latency:%u samples(%sms)\n", when, info.OutputLatency,
                Utf8(faderdeck::SettingsFrame::LatencyText(info.OutputLatency, info.NominalRate)).c_str());
}

// Inside the settings window's modal loop: the window before and after
// another program sets the rate, then the next size of its list picked.
void CALLBACK RateSetElsewhere(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    faderdeck::SettingsFrame* settings = MainFrameDeviceProbe::Settings(g_frame);
    std::printf("settings open %d\n", settings != nullptr ? 1 : 0);
    if (settings == nullptr) return;
    ShownAndReported(settings, "before");
    WaitForTest();
    // The notification thread posts within 50 ms of the event.
    win32sim::AdvanceClock(500);
    ShownAndReported(settings, "after");
    auto* sizes = static_cast<CComboUI*>(settings->PaintManager().FindControl(u"comboPABS"));
    const int next = sizes->GetCurSel() + 1 < sizes->GetCount() ? sizes->GetCurSel() + 1 : 0;
    sizes->SimulateUserPick(next);
    std::printf("picked %s\n", Utf8(sizes->GetItemAt(next)->GetText()).c_str());
    AsioInstanceInfo info{};
    real.GetASIOInstanceInfo(0, &info);
    std::printf("instance preferred %u samples\n", info.PreferredBufferSize);
    ::DestroyWindow(settings->GetHWND());
}

int SettingsRate() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    g_frame = frame;
    ::SetTimer(nullptr, 0, 100, RateSetElsewhere);
    MainFrameDeviceProbe::OpenSettings(frame);  // returns when the window has gone
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

// Another program on the machine: its own handle of the device, the rate set.
int SetRate(std::uint32_t rate) {
    g_nembraApi.EnumerateDevices();
    NEMBRA_HANDLE handle = 0;
    if (g_nembraApi.OpenDeviceByIndex(0, &handle) != 0 || handle == 0) return 4;
    std::printf("set %u\n", g_nembraApi.SetSampleRate(handle, rate));
    g_nembraApi.CloseDevice(handle);
    return 0;
}

// The size of the meter request the next refresh sends.
void MeterRequest(const char* step) {
    const int reads = g_meterReads;
    win32sim::AdvanceClock(100);
    std::printf("meters %s bytes %u reads %d\n", step, g_meterBytes, g_meterReads - reads > 0 ? 1 : 0);
}

void NotifyOne(MainFrame* frame, std::uint32_t id) {
    g_script = {id};
    ::PostMessageW(frame->GetHWND(), DeviceNotifyMessage, 0, 0);
    win32sim::PumpUntilIdle();
}

int Meters() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    g_scripted = true;
    MeterRequest("bound");
    // The counts as the DSP mixer gave them at the open: nothing changed.
    g_counts = {{100, 8}, {101, 16}, {102, 8}, {103, 4}, {104, 0}, {105, 0}};
    NotifyOne(frame, 2);
    MeterRequest("same");
    // Two virtual inputs come with a rate change.
    g_counts[104] = 2;
    NotifyOne(frame, 1);
    MeterRequest("rate");
    // Four device inputs fewer with a stream format change.
    g_counts[101] = 12;
    NotifyOne(frame, 2);
    MeterRequest("format");
    // Other notifications leave the counts alone.
    g_counts[101] = 16;
    NotifyOne(frame, 7);
    MeterRequest("asio");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Rate() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    WaitForTest();
    Mark("rate");
    std::printf("rate %u\n", g_nembraApi.SetSampleRate(frame->Device().Handle(), 44100));
    // The notification thread posts within 50 ms of the event.
    win32sim::AdvanceClock(500);
    Mark("end");
    std::printf("info '%s'\n", Text(frame, u"labelSamplerate").c_str());
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Info(const std::string& asio) {
    g_asio = asio;
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Mark("info");
    MainFrameDeviceProbe::UpdateInfo(frame);
    for (const WCHAR* name : {u"labelModel", u"btnFirmware", u"btnSerialno", u"labelSamplerate", u"labelBuffersz"})
        std::printf("label %s '%s'\n", Utf8(name).c_str(), Text(frame, name).c_str());
    MainFrameDeviceProbe::Latencies(frame);
    // The OTG label in the window's language.
    MainFrameDeviceProbe::Poll(frame);
    std::printf("label labelOTG '%s'\n", Text(frame, u"labelOTG").c_str());
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Routing() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    Mark("routing");
    MainFrameDeviceProbe::ResetRouting(frame);
    Mark("end");
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

template <typename F>
void RunUntil(F done) {
    for (int i = 0; i < 300 && !done(); ++i) win32sim::AdvanceClock(100);
}

int Pnp() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND window = frame->GetHWND();
    ::ShowWindow(window, SW_HIDE);
    RunUntil([&] { return frame->DeviceOpen(); });
    // The arrival's handler returns when the loading window has closed.
    std::printf("arrived layout %s visible %d loading %d at %llu\n", Utf8(frame->Layout()).c_str(),
                ::IsWindowVisible(window) ? 1 : 0, ::FindWindowW(u"ZRQ_J4PT", nullptr) != nullptr ? 1 : 0,
                static_cast<unsigned long long>(win32sim::ClockMs()));
    win32sim::PumpPaint(window, true);
    win32sim::PumpUntilIdle();
    std::printf("bound %d windowinit %d\n", frame->ControlsBound() ? 1 : 0, frame->WindowInits());
    Mark("other");
    // What the library posts when an interface of the class goes away: ours
    // is still here.
    ::PostMessageW(window, PnpNotifyMessage, 2, 0);
    win32sim::PumpUntilIdle();
    std::printf("other layout %s open %d\n", Utf8(frame->Layout()).c_str(), frame->DeviceOpen() ? 1 : 0);
    Mark("removal");
    ::ShowWindow(window, SW_HIDE);
    RunUntil([&] { return !frame->DeviceOpen(); });
    std::printf("removed layout %s visible %d at %llu\n", Utf8(frame->Layout()).c_str(),
                ::IsWindowVisible(window) ? 1 : 0, static_cast<unsigned long long>(win32sim::ClockMs()));
    ::DestroyWindow(window);
    return 0;
}

int Gone() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    for (int i = 0; i < 150; ++i) win32sim::AdvanceClock(100);
    std::printf("gone layout %s open %d bound %d\n", Utf8(frame->Layout()).c_str(), frame->DeviceOpen() ? 1 : 0,
                frame->ControlsBound() ? 1 : 0);
    ::DestroyWindow(frame->GetHWND());
    return 0;
}

int Exit() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND window = frame->GetHWND();
    const unsigned long long before = win32sim::ClockMs();
    Mark("exit");
    ::PostMessageW(window, WM_COMMAND, MainFrame::kExitCommand, 0);
    ::PostMessageW(window, WM_COMMAND, MainFrame::kExitCommand, 0);
    win32sim::PumpUntilIdle();
    MSG msg;
    const bool quit = ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    std::printf("exited after %llu window %d quit %d\n", win32sim::ClockMs() - before, ::IsWindow(window) ? 1 : 0,
                quit ? 1 : 0);
    for (const win32sim::TrayCall& call : win32sim::Tray().Calls())
        std::printf("tray call %s\n", call.message == NIM_ADD      ? "add"
                                      : call.message == NIM_DELETE ? "delete"
                                                                   : "other");
    return 0;
}

CMenuWnd* OpenMenu() {
    for (ReceiverImpl<ContextMenuParam>* r : MenuObserver().Receivers())
        if (auto* m = dynamic_cast<CMenuWnd*>(r)) return m;
    return nullptr;
}

int Tray() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND window = frame->GetHWND();
    std::printf("foreign %d\n", static_cast<int>(::SendMessageW(window, TrayIconMessage, 5, WM_RBUTTONUP)));
    std::printf("foreign menu %d\n", OpenMenu() != nullptr ? 1 : 0);
    ::ShowWindow(window, SW_HIDE);
    win32sim::Tray().DoubleClick();
    win32sim::PumpUntilIdle();
    std::printf("doubleclick visible %d\n", ::IsWindowVisible(window) ? 1 : 0);
    ::ShowWindow(window, SW_HIDE);
    win32sim::InjectScreen(WM_MOUSEMOVE, 1500, 1000);
    win32sim::Tray().Send(WM_RBUTTONUP);
    win32sim::PumpUntilIdle();
    CMenuWnd* menu = OpenMenu();
    if (menu == nullptr) {
        std::printf("no menu\n");
        return 0;
    }
    RECT rect{};
    ::GetWindowRect(menu->GetHWND(), &rect);
    std::printf("menu right %d top %d\n", static_cast<int>(rect.right), static_cast<int>(rect.top));
    for (int i = 0; i < menu->GetMenu()->GetCount(); ++i) {
        CControlUI* item = menu->GetMenu()->GetItemAt(i);
        std::printf("item %s '%s'\n", Utf8(item->GetName().GetData()).c_str(), Utf8(item->GetText().GetData()).c_str());
    }
    // "Exit", pressed as a user would.
    CControlUI* exitItem = menu->GetMenu()->GetItemAt(1);
    const RECT& r = exitItem->GetPos();
    const int x = (r.left + r.right) / 2;
    const int y = (r.top + r.bottom) / 2;
    const HWND menuWindow = menu->GetHWND();
    win32sim::Inject(menuWindow, WM_MOUSEMOVE, x, y);
    win32sim::Inject(menuWindow, WM_LBUTTONDOWN, x, y, MK_LBUTTON);
    win32sim::Inject(menuWindow, WM_LBUTTONUP, x, y);
    win32sim::PumpUntilIdle();
    MSG msg;
    const bool quit = ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    std::printf("chosen window %d quit %d tray %zu menus %zu\n", ::IsWindow(window) ? 1 : 0, quit ? 1 : 0,
                win32sim::Tray().Icons().size(), MenuObserver().Receivers().size());
    return 0;
}

int Restart() {
    MainFrame* frame = Create();
    if (frame == nullptr) return 1;
    const HWND window = frame->GetHWND();
    MainFrameDeviceProbe::Restart(frame, 1);
    std::printf("restarting size %d window %d\n", frame->UiSize(), ::IsWindow(window) ? 1 : 0);
    win32sim::PumpUntilIdle();
    MSG msg;
    const bool quit = ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    std::printf("restarted window %d quit %d tray %zu\n", ::IsWindow(window) ? 1 : 0, quit ? 1 : 0,
                win32sim::Tray().Icons().size());
    return 0;
}

// The program as the restart starts it: it notes its command line.
int Restarted() {
    HANDLE file = ::CreateFileW(u"C:\\restarted.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    const std::string line = Utf8(::GetCommandLineW());
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "-force") return Restarted();
    if (!probe::BindApi()) return 1;
    Wrap();
    int code = 2;
    if (scenario == "poll") code = Poll();
    if (scenario == "notify") code = Notify();
    if (scenario == "settings") code = Settings();
    if (scenario == "settingsrate") code = SettingsRate();
    if (scenario == "setrate") code = SetRate(argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 0);
    if (scenario == "meters") code = Meters();
    if (scenario == "rate") code = Rate();
    if (scenario == "info") code = Info(argc > 2 ? argv[2] : "");
    if (scenario == "routing") code = Routing();
    if (scenario == "pnp") code = Pnp();
    if (scenario == "gone") code = Gone();
    if (scenario == "exit") code = Exit();
    if (scenario == "tray") code = Tray();
    if (scenario == "restart") code = Restart();
    g_nembraApi.Unload();
    return code;
}
