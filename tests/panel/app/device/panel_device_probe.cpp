// The control panel's device side as the panel runs it: a program on the
// simulated machine that binds nembraapi through its registration, opens
// the device with MixerCtrl and drives the bindings, printing one result a
// line. The calls it makes through the binding's table are printed as they
// go ("call ..."), so a test sees their arguments and order; what reaches
// the device, the test reads from the device's own request log.
//
// Command line: <scenario> [arguments]. Exit code 0, or 2 for an unknown
// scenario, 3 when the binding failed where the scenario needs it.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control_bindings.h"
#include "mixer_ctrl.h"
#include "nembra_api_dll.h"

#include "probe_output.h"

namespace {

using probe::Say;

// Holds the arguments after the scenario name. BindPath and LoopbackMeters read element 0 with
// at(), so a missing argument throws std::out_of_range instead of reading past the end.
std::vector<std::string> g_args;

// Widens each char to one char16_t of the same value, with no UTF-8 decoding, so only ASCII paths
// come through unchanged.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Renders a block as comma-separated signed 32-bit words, copied out with memcpy so the block need
// not be aligned. A size of 10 prints the words at offsets 0 and 4 and drops the partial tail. A
// size of 0 gives an empty string.
std::string Words(const void* block, std::uint32_t size) {
    std::string out;
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    // The i < 64 bound caps the output at 16 words however large the block is, so long requests
    // print only their head.
    for (std::uint32_t i = 0; i + 4 <= size && i < 64; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, bytes + i, 4);
        if (!out.empty()) out += ",";
        out += std::to_string(static_cast<std::int32_t>(w));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The recording layer: every pointer of interest is replaced by one that
// prints the call and hands it on; some answers can be changed.

struct Real {
    // The library's own pointers, captured by Record before it overwrites them. Each Rec function
    // forwards through these, and only these ten entries of the table are wrapped.
    decltype(NembraApiDll::EnumerateDevices) EnumerateDevices;
    decltype(NembraApiDll::GetDeviceCount) GetDeviceCount;
    decltype(NembraApiDll::OpenDeviceByIndex) OpenDeviceByIndex;
    decltype(NembraApiDll::CloseDevice) CloseDevice;
    decltype(NembraApiDll::GetDeviceProperties) GetDeviceProperties;
    decltype(NembraApiDll::RegisterDeviceNotification) RegisterDeviceNotification;
    decltype(NembraApiDll::GetDspProperty) GetDspProperty;
    decltype(NembraApiDll::SetDspProperty) SetDspProperty;
    decltype(NembraApiDll::ClassVendorRequestOut) ClassVendorRequestOut;
    decltype(NembraApiDll::ClassVendorRequestIn) ClassVendorRequestIn;
} g_real;

// GetDspProperty of property 42: "" as the mixer answers, "unchanged" (the
// block is left as it came, status 0) or a number for word 2.
std::string g_versionAnswer;
// GetDspProperty of property 301: levels written over the answer, by entry.
std::map<std::uint32_t, std::int16_t> g_meterLevels;
// GetDspProperty of properties 100 to 105: counts answered instead of the
// mixer's, by id.
std::map<std::uint32_t, std::uint32_t> g_countAnswers;
// When true, the vendor wrappers still forward every call but print nothing. Meters and
// LoopbackMeters set it so the vendor traffic of their volume and mute calls stays out of the
// output.
bool g_quietVendor = false;

// Each wrapper forwards first and prints afterwards, so the printed line carries the status the
// library really returned.
std::uint32_t RecEnumerate() {
    const std::uint32_t s = g_real.EnumerateDevices();
    Say("call EnumerateDevices -> %u", s);
    return s;
}
std::uint32_t RecCount() {
    const std::uint32_t n = g_real.GetDeviceCount();
    Say("call GetDeviceCount -> %u", n);
    return n;
}
// The handle is not printed, only the index and status, so the line does not change from run to
// run.
std::uint32_t RecOpen(std::uint32_t index, NEMBRA_HANDLE* handle) {
    const std::uint32_t s = g_real.OpenDeviceByIndex(index, handle);
    Say("call OpenDeviceByIndex %u -> %u", index, s);
    return s;
}
std::uint32_t RecClose(NEMBRA_HANDLE handle) {
    const std::uint32_t s = g_real.CloseDevice(handle);
    Say("call CloseDevice -> %u", s);
    return s;
}
std::uint32_t RecProperties(NEMBRA_HANDLE handle, DeviceProperties* properties) {
    const std::uint32_t s = g_real.GetDeviceProperties(handle, properties);
    Say("call GetDeviceProperties -> %u", s);
    return s;
}
// The event handle's value differs per run, so only whether one was passed is printed, together
// with the mask in hex and the flags.
std::uint32_t RecRegister(NEMBRA_HANDLE handle, std::uint32_t mask, HANDLE event, std::uint32_t flags) {
    const std::uint32_t s = g_real.RegisterDeviceNotification(handle, mask, event, flags);
    Say("call RegisterDeviceNotification 0x%08X %s %u -> %u", mask, event != nullptr ? "event" : "none", flags, s);
    return s;
}
// As read here, word 1 (bytes 4..7) of the request is the property id and word 2 (bytes 8..11) is
// the answer slot the overrides write. The block is captured before the call and printed again
// after it, so one line shows both the question and the answer.
std::uint32_t RecGetDsp(NEMBRA_HANDLE handle, void* request, std::uint32_t size) {
    const std::string sent = Words(request, size);
    std::uint32_t id = 0;
    // A block shorter than 8 bytes has no id word. The id then stays 0, which matches none of the
    // overrides, so the call is forwarded untouched.
    if (size >= 8) std::memcpy(&id, static_cast<std::uint8_t*>(request) + 4, 4);
    std::uint32_t s;
    // "unchanged" skips the real call entirely and reports status 0 with the block exactly as
    // sent. This shows how MixerCtrl treats an answer that was never filled in.
    if (id == DSP_MIXER_PROPERTY_VERSION && g_versionAnswer == "unchanged") {
        s = 0;
    } else {
        s = g_real.GetDspProperty(handle, request, size);
        auto count = g_countAnswers.find(id);
        // Count overrides are applied after the real call, so they replace whatever the mixer
        // wrote into word 2. The size check keeps the write inside a block of at least 12 bytes.
        if (count != g_countAnswers.end() && size >= 12) std::memcpy(static_cast<std::uint8_t*>(request) + 8, &count->second, 4);
        if (id == DSP_MIXER_PROPERTY_VERSION && !g_versionAnswer.empty() && size >= 12) {
            // std::stoul throws on text that is not a number, so the version argument must be
            // decimal or "unchanged". For example, "5" puts 5 into word 2 whatever the mixer
            // answered.
            const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(g_versionAnswer));
            std::memcpy(static_cast<std::uint8_t*>(request) + 8, &v, 4);
        }
    }
    // Meter entries are 8 bytes each, after an 8-byte header, and the level written is the int16
    // at byte 6 of the entry. Entry 12 lands at bytes 110..111, and only if the block is at least
    // 8 + 8*13 = 112 bytes; an entry beyond the block is skipped.
    if (id == DSP_MIXER_PROPERTY_METER_LEVELS) {
        for (const auto& [entry, level] : g_meterLevels) {
            if (8 + 8 * (entry + 1) <= size)
                std::memcpy(static_cast<std::uint8_t*>(request) + 8 + 8 * entry + 6, &level, 2);
        }
        // For the meter property only the size and status are printed; the block's contents,
        // including any levels written over it, do not appear on this line.
        Say("call GetDspProperty 301 size %u -> %u", size, s);
        return s;
    }
    Say("call GetDspProperty %s -> %u %s", sent.c_str(), s, Words(request, size).c_str());
    return s;
}
// The request is const, so printing it after the call shows exactly what was sent.
std::uint32_t RecSetDsp(NEMBRA_HANDLE handle, const void* request, std::uint32_t size) {
    const std::uint32_t s = g_real.SetDspProperty(handle, request, size);
    Say("call SetDspProperty %s -> %u", Words(request, size).c_str(), s);
    return s;
}
// The first buffer byte is read only when length is nonzero, so an empty transfer never touches
// the buffer. The status is printed in hex, along with whether a transferred counter was supplied.
std::uint32_t RecVendorOut(NEMBRA_HANDLE handle, std::uint32_t recipient, std::uint8_t type, std::uint8_t request,
                           std::uint16_t index, std::uint16_t value, std::uint16_t length, void* buffer,
                           std::uint32_t* transferred, std::uint32_t timeout) {
    const std::uint32_t s =
        g_real.ClassVendorRequestOut(handle, recipient, type, request, index, value, length, buffer, transferred, timeout);
    if (!g_quietVendor) {
        Say("call VendorOut %u %u %u %u %u %u [%u] %s %u -> 0x%08X", recipient, type, request, index, value, length,
            length > 0 ? static_cast<std::uint8_t*>(buffer)[0] : 0u, transferred != nullptr ? "count" : "nocount",
            timeout, s);
    }
    return s;
}
// No buffer contents are printed. What an IN request read shows up only in the scenario's own
// result lines.
std::uint32_t RecVendorIn(NEMBRA_HANDLE handle, std::uint32_t recipient, std::uint8_t type, std::uint8_t request,
                          std::uint16_t index, std::uint16_t value, std::uint16_t length, void* buffer,
                          std::uint32_t* transferred, std::uint32_t timeout) {
    const std::uint32_t s =
        g_real.ClassVendorRequestIn(handle, recipient, type, request, index, value, length, buffer, transferred, timeout);
    if (!g_quietVendor) {
        Say("call VendorIn %u %u %u %u %u %u %s %u -> 0x%08X", recipient, type, request, index, value, length,
            transferred != nullptr ? "count" : "nocount", timeout, s);
    }
    return s;
}

// Must run at most once per process, and only after a successful bind. A second call would capture
// the Rec wrappers themselves in g_real, and each wrapper would then call itself without end. Open
// calls it before OpenDevice, so the open's own traffic is printed; Wire calls it after, so only
// the setters show.
void Record(NembraApiDll& api) {
    g_real = {api.EnumerateDevices,    api.GetDeviceCount,        api.OpenDeviceByIndex,
              api.CloseDevice,         api.GetDeviceProperties,   api.RegisterDeviceNotification,
              api.GetDspProperty,      api.SetDspProperty,        api.ClassVendorRequestOut,
              api.ClassVendorRequestIn};
    api.EnumerateDevices = RecEnumerate;
    api.GetDeviceCount = RecCount;
    api.OpenDeviceByIndex = RecOpen;
    api.CloseDevice = RecClose;
    api.GetDeviceProperties = RecProperties;
    api.RegisterDeviceNotification = RecRegister;
    api.GetDspProperty = RecGetDsp;
    api.SetDspProperty = RecSetDsp;
    api.ClassVendorRequestOut = RecVendorOut;
    api.ClassVendorRequestIn = RecVendorIn;
}

// Maps each OpenResult to the token the tests compare. "?" is returned only for a value outside
// the listed enumerators.
const char* OpenText(MixerCtrl::OpenResult r) {
    switch (r) {
    case MixerCtrl::OpenResult::Opened: return "opened";
    case MixerCtrl::OpenResult::EnumerateFailed: return "enumerate-failed";
    case MixerCtrl::OpenResult::NoDevice: return "no-device";
    case MixerCtrl::OpenResult::OpenFailed: return "open-failed";
    case MixerCtrl::OpenResult::DspMixerNotActive: return "dsp-not-active";
    }
    return "?";
}

// A plain window that counts DeviceNotifyMessage.
int g_notifications = 0;
// Counts DeviceNotifyMessage and hands every message, that one included, on to the default
// procedure.
LRESULT OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == DeviceNotifyMessage) ++g_notifications;
    return DefWindowProcW(window, message, wParam, lParam);
}
// Creates a window with style 0 and no parent; it is never shown and serves only as MixerCtrl's
// owner for notification messages. The return values of RegisterClassW and CreateWindowExW are not
// checked.
HWND OwnerWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = OwnerProc;
    wc.lpszClassName = u"PanelDeviceProbe";
    RegisterClassW(&wc);
    return CreateWindowExW(0, u"PanelDeviceProbe", u"probe", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}
// Dispatches what arrives for `ms` of machine time.
void Pump(DWORD ms) {
    // The loop compares the signed difference end minus now, which stays correct across a
    // GetTickCount wrap. With end 0x100 and now 0xFFFFFF00 the difference is 0x200, so the loop
    // keeps running.
    const DWORD end = GetTickCount() + ms;
    MSG msg;
    while (static_cast<int>(end - GetTickCount()) > 0) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        // The 10 ms sleep keeps the loop from spinning. The drain after the loop catches messages
        // that arrived during the last slice.
        Sleep(10);
    }
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// Binds through the class registration. On failure it prints the status and returns false, and the
// scenario then exits with 3.
bool BindOrSay() {
    const std::uint32_t status = BindNembraApi(g_nembraApi, kNembraApiClassId);
    if (status != 0) {
        Say("bind 0x%08X", status);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Scenarios

int BindRegistry() {
    // Prints the bind status with the version, the resolved count and the loaded flag. A second
    // bind follows only after a first success, so the line shows what binding again does to the
    // resolved count.
    const std::uint32_t status = BindNembraApi(g_nembraApi, kNembraApiClassId);
    Say("bind 0x%08X version 0x%08X resolved %u loaded %d", status, g_nembraApi.Version(),
        g_nembraApi.ResolvedCount(), g_nembraApi.IsLoaded() ? 1 : 0);
    if (status == 0) {
        const std::uint32_t again = BindNembraApi(g_nembraApi, kNembraApiClassId);
        Say("again 0x%08X resolved %u", again, g_nembraApi.ResolvedCount());
    }
    return 0;
}

// bind-path <windows path>: Load of a library by path, and whether the
// module stays in the process.
int BindPath() {
    // Loads by explicit path instead of by class id; the path is passed as the first scenario
    // argument.
    const std::u16string path = Wide(g_args.at(0));
    const std::uint32_t status = g_nembraApi.Load(path.c_str());
    Say("load 0x%08X version 0x%08X resolved %u loaded %d module %d", status, g_nembraApi.Version(),
        g_nembraApi.ResolvedCount(), g_nembraApi.IsLoaded() ? 1 : 0, GetModuleHandleW(path.c_str()) != nullptr ? 1 : 0);
    // Reports whether each of these four exports resolved; for example, the fake library can be
    // built without GetCustomString.
    Say("gated GetCustomString %d GetASIORelation %d GetStreamChannelCount %d SetVirtualSoundDeviceProfile %d",
        g_nembraApi.GetCustomString != nullptr, g_nembraApi.GetASIORelation != nullptr,
        g_nembraApi.GetStreamChannelCount != nullptr, g_nembraApi.SetVirtualSoundDeviceProfile != nullptr);
    // Loads the already loaded path again, then unloads. The last line shows the resolved count
    // afterwards and whether the module is still in the process.
    Say("again 0x%08X", g_nembraApi.LoadIfNotLoaded(path.c_str()));
    g_nembraApi.Unload();
    Say("unloaded resolved %u module %d", g_nembraApi.ResolvedCount(), GetModuleHandleW(path.c_str()) != nullptr);
    return 0;
}

// open [version answer]: open, what was read, a notification, close twice.
int Open() {
    if (!BindOrSay()) return 3;
    // The optional first argument is the answer RecGetDsp gives for the version property. An empty
    // value leaves the mixer's own answer.
    if (!g_args.empty()) g_versionAnswer = g_args[0];
    Record(g_nembraApi);
    MixerCtrl mixer;
    mixer.SetOwnerWindow(OwnerWindow());
    const MixerCtrl::OpenResult r = mixer.OpenDevice();
    Say("open %s handle %d", OpenText(r), mixer.IsOpen() ? 1 : 0);
    // On any other result nothing more is read. The exit code stays 0 because the printed open
    // result is the outcome being tested.
    if (r != MixerCtrl::OpenResult::Opened) return 0;
    const DspChannelCounts& c = mixer.Counts();
    Say("version %u %u counts %u %u %u %u %u %u", mixer.DspVersion()[0], mixer.DspVersion()[1], c.devOut, c.devIn,
        c.appIn, c.appOut, c.virtIn, c.virtOut);
    std::string name;
    // Narrows each UTF-16 unit to a char by truncation, stopping at the terminating zero.
    for (const char16_t* p = mixer.Properties().FriendlyName; *p != 0; ++p) name += static_cast<char>(*p);
    Say("firmware %u.%02u name %s", mixer.FirmwareMajor(), mixer.FirmwareMinor(), name.c_str());
    // A second start keeps the running thread and its stop event.
    Say("start again %u", mixer.Start(0, 0, 0));
    // The driver's notification of a rate change this program made.
    Say("rate 0x%08X", g_nembraApi.SetSampleRate(mixer.Handle(), 96000));
    // Gives the notification a second of machine time to reach the owner window. Only whether at
    // least one arrived is printed, not how many.
    Pump(1000);
    Say("notified %d", g_notifications > 0 ? 1 : 0);
    Say("close");
    // The second close runs on an already closed mixer. The final line then shows whether a handle
    // remains and what devIn count is left after closing.
    mixer.CloseDevice();
    Say("close again");
    mixer.CloseDevice();
    Say("closed handle %d counts %u", mixer.IsOpen() ? 1 : 0, mixer.Counts().devIn);
    return 0;
}

// wire: the requests of MixerCtrl with their arguments.
int Wire() {
    if (!BindOrSay()) return 3;
    MixerCtrl mixer;
    if (mixer.OpenDevice() != MixerCtrl::OpenResult::Opened) return 4;
    Record(g_nembraApi);
    // The levels 127, 4, 200 and 0 match the printed labels. 200 lies above the 127 used
    // elsewhere, so its line and cache show how a level out of that range is handled.
    bool ok = mixer.SetChannelVolume(0, 2, 127);
    Say("volume out2 127 %d cache %.4f", ok, mixer.VolumeCache(2));
    ok = mixer.SetChannelVolume(1, 1, 4);
    Say("volume in1 4 %d cache1 %.4f", ok, mixer.VolumeCache(1));
    ok = mixer.SetChannelVolume(0, 2, 200);
    Say("volume out2 200 %d cache %.4f", ok, mixer.VolumeCache(2));
    ok = mixer.SetChannelVolume(0, 2, 0);
    Say("volume out2 0 %d cache %.4f", ok, mixer.VolumeCache(2));
    ok = mixer.SetChannelMute(0, 1, 1);
    Say("mute out1 1 %d cache %d", ok, mixer.MuteCache(1));
    ok = mixer.SetChannelMute(1, 2, 1);
    Say("mute in2 1 %d", ok);
    ok = mixer.SetOutputBoost(1);
    const bool hiz = mixer.SetHiZ(1);
    Say("boost %d hiz %d", ok, hiz);
    // Pre-filled with 0xEE so any byte ReadSerialNumber does not write shows as EE.
    std::uint8_t serial[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const bool read = mixer.ReadSerialNumber(serial);
    Say("serial %d %02X%02X%02X%02X", read, serial[0], serial[1], serial[2], serial[3]);
    std::uint8_t byte = 0;
    // Reads back output 2's volume byte after all the sets above.
    const bool in = mixer.VendorIn(VendorControl::Volume, 2, &byte);
    Say("read out2 %d %u", in, byte);
    mixer.CloseDevice();
    return 0;
}

// caches: run against a device that stalls OUT 1/2 and 0/3, times out
// OUT 0/4 and stalls IN 3/0.
int Caches() {
    // No recording layer here, so the output holds only results and caches after the device's
    // stalls and time-out.
    if (!BindOrSay()) return 3;
    MixerCtrl mixer;
    if (mixer.OpenDevice() != MixerCtrl::OpenResult::Opened) return 4;
    bool ok = mixer.SetChannelMute(0, 2, 1);
    Say("mute out2 %d cache %d", ok, mixer.MuteCache(2));
    ok = mixer.SetChannelMute(0, 1, 1);
    Say("mute out1 %d cache %d", ok, mixer.MuteCache(1));
    ok = mixer.SetChannelVolume(0, 3, 64);
    Say("volume out3 %d cache %.4f", ok, mixer.VolumeCache(3));
    // Only a coarse bucket is printed, so the line is stable while still showing whether the
    // time-out waited at least 500 ms.
    const DWORD before = GetTickCount();
    ok = mixer.SetChannelVolume(0, 4, 127);
    Say("volume out4 %d cache %.4f", ok, mixer.VolumeCache(4));
    Say("time-out took %s", GetTickCount() - before >= 500 ? ">=500" : "<500");
    std::uint8_t serial[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const bool read = mixer.ReadSerialNumber(serial);
    Say("serial %d %02X%02X%02X%02X", read, serial[0], serial[1], serial[2], serial[3]);
    mixer.CloseDevice();
    // Without a device: false, and only the volume cache moves.
    ok = mixer.SetChannelVolume(0, 1, 127);
    const bool muted = mixer.SetChannelMute(0, 3, 1);
    Say("closed volume %d cache %.4f mute %d cache %d", ok, mixer.VolumeCache(1), muted, mixer.MuteCache(3));
    return 0;
}

// volume-bindings: the knob bindings of the main window, step by step.
int VolumeBindings() {
    if (!BindOrSay()) return 3;
    MixerCtrl mixer;
    if (mixer.OpenDevice() != MixerCtrl::OpenResult::Opened) return 4;
    // The three knobs span -127..-10, 0..100 and 0..24. They are heap objects deleted at the end,
    // after the bindings that point at them are finished with.
    CVolumeCtrlEXUI* dbKnob = new CVolumeCtrlEXUI;
    dbKnob->SetMinValue(-127);
    dbKnob->SetMaxValue(-10);
    dbKnob->SetValue(-30);
    CVolumeCtrlEXUI* percentKnob = new CVolumeCtrlEXUI;
    percentKnob->SetMinValue(0);
    percentKnob->SetMaxValue(100);
    CVolumeCtrlEXUI* micKnob = new CVolumeCtrlEXUI;
    micKnob->SetMinValue(0);
    micKnob->SetMaxValue(24);
    VolumeBinding outs12{&mixer, VolumeBinding::kOutput, 1, 2, dbKnob, 0, 1, 0};
    VolumeBinding outs34{&mixer, VolumeBinding::kOutput, 3, 4, percentKnob, 0, 0, 0};
    // 257 & 0xFF is 1, and the next line sets both channels to 1 again, so mic1 addresses channel
    // 1 either way.
    VolumeBinding mic1{&mixer, VolumeBinding::kInput, 257 & 0xFF, 257 & 0xFF, micKnob, 0, 0, 0};
    mic1.firstChannel = mic1.secondChannel = 1;

    Say("step db-knob");
    outs12.OnKnobChanged(dbKnob);
    Say("step other-knob");
    // Passes a knob that outs12 is not bound to.
    outs12.OnKnobChanged(percentKnob);
    // SetValue(5) lies above the dB knob's maximum of -10, and the next lines show the binding's
    // value and whether the knob moved.
    outs12.SetValue(5);
    Say("step db-set+5 value %d", outs12.value);
    Say("step db-knob-untouched %d", dbKnob->GetValue());
    Say("step db-set-200");
    outs12.SetValue(-200);
    Say("step pct-fs0-100");
    // Both fullScale settings are tried: 0 with 100 then 50, then 1 with 100 then 150. Each pair
    // ends by printing where the percent knob stands.
    outs34.SetValue(100);
    outs34.SetValue(50);
    Say("step pct-fs0-50 knob %d", percentKnob->GetValue());
    outs34.fullScale = 1;
    Say("step pct-fs1-100");
    outs34.SetValue(100);
    outs34.SetValue(150);
    Say("step pct-fs1-150 knob %d", percentKnob->GetValue());
    Say("step mic-30");
    // 30 lies above the mic knob's maximum of 24 and -1 below its minimum of 0. After these, the
    // knob itself is moved to 4 and passed back in.
    mic1.SetValue(30);
    Say("step mic-minus1");
    mic1.SetValue(-1);
    micKnob->SetValue(4);
    Say("step mic-knob");
    mic1.OnKnobChanged(micKnob);
    Say("step end caches %.4f %.4f %.4f %.4f", mixer.VolumeCache(1), mixer.VolumeCache(2), mixer.VolumeCache(3),
        mixer.VolumeCache(4));
    mixer.CloseDevice();
    delete dbKnob;
    delete percentKnob;
    delete micKnob;
    return 0;
}

// crosspoints: bindings over a grid of 4 x 12 at device columns 8..11
// (cell (2,5) starts at 191 on the device; IN 30/(5*12+8+3) stalls).
int Crosspoints() {
    if (!BindOrSay()) return 3;
    MixerCtrl mixer;
    if (mixer.OpenDevice() != MixerCtrl::OpenResult::Opened) return 4;
    CMixerMatrixUI* grid = new CMixerMatrixUI;
    grid->SetXCount(4);
    grid->SetYCount(12);
    // The device column is 8 plus the grid x, so cell (2,5) uses column 10. The stalled binding at
    // (3,5) lands on index 5*12 + 8 + 3 = 71, the IN request the device stalls.
    CrosspointBinding cell{grid, 2, 5, 8 + 2, 1, 0, &mixer, 255};
    CrosspointBinding stalled{grid, 3, 5, 8 + 3, 1, 0, &mixer, 255};
    // Cell (5,11) lies outside the grid's 4 columns.
    CrosspointBinding outside{grid, 5, 11, 5, 2, 0, &mixer, 255};  // beyond the grid: sent, not shown
    Say("step read");
    cell.Read();
    Say("read byte %u percent %u cell %d", cell.deviceByte, cell.percent, grid->GetCellValue(2, 5));
    stalled.Read();
    Say("stalled byte %u percent %u cell %d", stalled.deviceByte, stalled.percent, grid->GetCellValue(3, 5));
    Say("step set-other");
    // Set is given the coordinates of another cell, (1,5), and the line shows whether this
    // binding's percent and byte change.
    cell.Set(1, 5, 40);
    Say("other percent %u byte %u", cell.percent, cell.deviceByte);
    Say("step set-150");
    // 150 lies above 100 percent, and the line shows the byte sent and the value shown in the
    // cell.
    cell.Set(2, 5, 150);
    Say("set byte %u percent %u cell %d", cell.deviceByte, cell.percent, grid->GetCellValue(2, 5));
    Say("step set-outside");
    outside.Set(5, 11, 50);
    Say("outside byte %u", outside.deviceByte);
    mixer.CloseDevice();
    delete grid;
    return 0;
}

// meters: the meter request of the device's counts and what the meters
// show for levels written over the answer (by entry).
int Meters() {
    if (!BindOrSay()) return 3;
    MixerCtrl mixer;
    if (mixer.OpenDevice() != MixerCtrl::OpenResult::Opened) return 4;
    Record(g_nembraApi);
    // Volume and mute calls below go out as vendor requests; silencing them keeps the output to
    // meter and DSP lines.
    g_quietVendor = true;
    // Every entry but OUT-DEV1 is an input meter. The index counts within its kind, so MI1 is
    // DevIn 4 and DO1 is DevIn 12.
    struct Meter {
        const char* name;
        bool input;
        std::uint8_t kind;
        std::uint8_t index;
    } const meters[] = {
        {"DI1", true, DSP_MIXER_KIND_DEV, 0},   {"SO1", true, DSP_MIXER_KIND_APP, 0},
        {"SO9", true, DSP_MIXER_KIND_APP, 8},   {"MI1", true, DSP_MIXER_KIND_DEV, 4},
        {"DO1", true, DSP_MIXER_KIND_DEV, 12},  {"DO2", true, DSP_MIXER_KIND_DEV, 13},
        {"DO4", true, DSP_MIXER_KIND_DEV, 15},  {"DI17", true, DSP_MIXER_KIND_DEV, 16},
        {"VI1", true, DSP_MIXER_KIND_VIRT, 0},  {"OUT-DEV1", false, DSP_MIXER_KIND_DEV, 0},
    };
    std::vector<CLevelMeterUI*> controls;
    std::vector<MeterBinding*> bindings;
    for (const Meter& m : meters) {
        controls.push_back(new CLevelMeterUI);
        bindings.push_back(new MeterBinding(&mixer, m.input, m.kind, m.index, controls.back()));
    }
    // Refreshes all bindings, then prints each control's value and the first control's maximum on
    // one line.
    auto show = [&](const char* label) {
        RefreshMeters(mixer, bindings);
        std::string line = std::string("show ") + label;
        for (std::size_t i = 0; i < bindings.size(); ++i)
            line += std::string(" ") + meters[i].name + "=" + std::to_string(controls[i]->GetValue());
        Say("%s max %d", line.c_str(), controls[0]->GetMaxValue());
    };
    // Runs before BuildMeterRequest, while no meter block exists and the meters are off.
    show("before");  // no block, meters off
    mixer.BuildMeterRequest();
    // Each MeterBlock element is 8 bytes, hence size()*8. Entries follow the 8-byte header; each
    // prints as word 0 followed by bytes 4 and 5, so an entry of 0, 2, 3 reads "02:3".
    const auto* block = reinterpret_cast<const std::uint8_t*>(mixer.MeterBlock().data());
    const std::size_t bytes = mixer.MeterBlock().size() * 8;
    std::string entries;
    for (std::size_t e = 8; e + 8 <= bytes; e += 8) {
        std::uint32_t isOutput;
        std::memcpy(&isOutput, block + e, 4);
        entries += std::to_string(isOutput) + std::to_string(block[e + 4]) + ":" + std::to_string(block[e + 5]) + " ";
    }
    std::uint32_t header[2];
    std::memcpy(header, block, 8);
    Say("block %zu header %u %u", bytes, header[0], header[1]);
    Say("entries %s", entries.c_str());
    show("off");
    std::uint32_t status = mixer.EnableMeters(true);
    Say("enable 0x%08X on %d", status, mixer.MetersOn());
    // AppIn 8 come first: DevIn n is entry 8 + n.
    g_meterLevels = {{8, -1500}, {0, 0}, {12, 100}, {20, -1200}, {21, -1200}, {23, -6000}, {24, -1500}};
    // The written levels stay fixed across the "on", "muted" and "loud" shows. Any difference
    // between those lines therefore comes from these volume and mute settings.
    mixer.SetChannelVolume(0, 1, 97);
    mixer.SetChannelVolume(0, 2, 97);
    mixer.SetChannelVolume(0, 4, 127);
    show("on");
    mixer.SetChannelMute(0, 2, 1);
    show("muted");
    mixer.SetChannelMute(0, 2, 0);
    mixer.SetChannelVolume(0, 2, 200);
    show("loud");
    // The levels the mixer answers itself (no signal: the floor).
    g_meterLevels.clear();
    show("real");
    status = mixer.EnableMeters(false);
    Say("disable 0x%08X on %d", status, mixer.MetersOn());
    // Bindings are deleted before the controls they point at.
    for (MeterBinding* b : bindings) delete b;
    for (CLevelMeterUI* c : controls) delete c;
    mixer.CloseDevice();
    return 0;
}

// loopback-meters devOut,devIn,appIn,appOut,virtIn,virtOut: the device
// inputs' meters, every DevIn at -1200, with outputs 1 to 4 at levels 97,
// 127, 0 and 127 (muted).
int LoopbackMeters() {
    if (!BindOrSay()) return 3;
    // Recording starts before OpenDevice so the count overrides reach the counts the mixer reads
    // while opening.
    Record(g_nembraApi);
    g_quietVendor = true;
    // Fills the count ids in order, adding one to the id per list item. "4,20,8,8,2,2" sets all
    // six, and after the last item at becomes size+1, ending the loop. Missing items leave later
    // ids to the mixer; extra items are ignored; an empty item makes std::stoul throw.
    std::uint32_t id = DSP_MIXER_PROPERTY_DEV_OUT_COUNT;
    std::size_t at = 0;
    const std::string& list = g_args.at(0);
    while (at <= list.size() && id <= DSP_MIXER_PROPERTY_VIRT_OUT_COUNT) {
        const std::size_t comma = list.find(',', at);
        g_countAnswers[id++] = static_cast<std::uint32_t>(std::stoul(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    }
    MixerCtrl mixer;
    if (mixer.OpenDevice() != MixerCtrl::OpenResult::Opened) return 4;
    mixer.EnableMeters(true);
    mixer.BuildMeterRequest();
    const DspChannelCounts& c = mixer.Counts();
    // DevIn entries follow the AppIn entries, so DevIn i sits at entry appIn + i.
    for (std::uint32_t i = 0; i < c.devIn; ++i) g_meterLevels[c.appIn + i] = -1200;
    mixer.SetChannelVolume(0, 1, 97);
    mixer.SetChannelVolume(0, 2, 127);
    mixer.SetChannelVolume(0, 3, 0);
    mixer.SetChannelVolume(0, 4, 127);
    // Output 4 is muted after being set to 127.
    mixer.SetChannelMute(0, 4, 1);
    std::vector<CLevelMeterUI*> controls;
    std::vector<MeterBinding*> bindings;
    // Two bindings past the last device input show what a meter beyond the count displays.
    for (std::uint32_t i = 0; i < c.devIn + 2; ++i) {
        controls.push_back(new CLevelMeterUI);
        bindings.push_back(new MeterBinding(&mixer, true, DSP_MIXER_KIND_DEV, static_cast<std::uint8_t>(i),
                                            controls.back()));
    }
    RefreshMeters(mixer, bindings);
    std::string line = "devin";
    for (CLevelMeterUI* m : controls) line += " " + std::to_string(m->GetValue());
    Say("%s", line.c_str());
    for (MeterBinding* b : bindings) delete b;
    for (CLevelMeterUI* m : controls) delete m;
    mixer.CloseDevice();
    return 0;
}

// thread: the Thread base on its own. The worker waits for `go`, then
// looks whether the stop event is signalled.
class ProbeThread : public Thread {
public:
    // A nonzero start code makes OnThreadStart refuse. Run marks that it ran, waits on go, then
    // polls the stop event with a zero timeout and records what it saw.
    explicit ProbeThread(std::uint32_t startCode) : startCode_(startCode) {}
    std::uint32_t OnThreadStart() override { return startCode_; }
    std::uint32_t Run() override {
        ran = 1;
        WaitForSingleObject(go, INFINITE);
        sawStop = WaitForSingleObject(stopEvent_.Get(), 0) == WAIT_OBJECT_0 ? 1 : 0;
        return 0;
    }
    void OnThreadEnd() override { ended = 1; }
    void Signal() { SetEvent(stopEvent_.Get()); }
    // A manual-reset event, created unsignalled. The scenario closes it; the class does not.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int ran = 0;
    // -1 means Run never got past its wait on go.
    int sawStop = -1;
    int ended = 0;

private:
    std::uint32_t startCode_;
};

int ThreadScenario() {
    {
        ProbeThread t(0);
        // Stop is called before any Start, to see what stopping an idle thread returns.
        const std::uint32_t idle = t.Stop(INFINITE);
        const std::uint32_t started = t.Start(0, 0, 0);
        // Lets the worker reach its wait on go before the stop event is set.
        Sleep(10);
        // The stop event is set while the worker waits for something else;
        // a second Start must not replace it.
        t.Signal();
        const std::uint32_t again = t.Start(0, 0, 0);
        SetEvent(t.go);
        Sleep(10);  // the worker looks before Stop signals anything
        // Stop is bounded to 2000 ms.
        const std::uint32_t stopped = t.Stop(2000);
        Say("thread stop-idle %u start %u again %u stop %u running %d ran %d saw-stop %d ended %d", idle, started,
            again, stopped, t.Running(), t.ran, t.sawStop, t.ended);
        CloseHandle(t.go);
    }
    {
        ProbeThread t(5);  // OnThreadStart refuses: Run never runs
        const std::uint32_t started = t.Start(0, 0, 0);
        const std::uint32_t stopped = t.Stop(INFINITE);
        Say("refused start %u stop %u ran %d ended %d", started, stopped, t.ran, t.ended);
        CloseHandle(t.go);
    }
    return 0;
}

// dfu: PollDfuProgress over scripted states.
std::uint32_t g_dfuState = 0, g_dfuDone = 0, g_dfuTotal = 0, g_dfuResult = 0;
int g_endCalls = 0, g_unloadCalls = 0;
// State is always written, and the other outputs only when non-null. The status output is always
// 0, and the scripted result is returned.
std::uint32_t FakeDfuStatus(std::uint32_t* state, std::uint32_t* done, std::uint32_t* total, std::uint32_t* status) {
    *state = g_dfuState;
    if (done != nullptr) *done = g_dfuDone;
    if (total != nullptr) *total = g_dfuTotal;
    if (status != nullptr) *status = 0;
    return g_dfuResult;
}
// The comma expression counts the call and returns 0.
std::uint32_t FakeEnd() { return ++g_endCalls, 0; }
std::uint32_t FakeUnload() { return ++g_unloadCalls, 0; }

// Needs no bind: the fakes go straight into the table. State 3 appears with 500/1000 and with 0/0,
// and the last row pairs state 3 with a nonzero result, so each line shows PollDfuProgress's value
// and whether it ended or unloaded.
int Dfu() {
    NembraApiDll& api = g_nembraApi;
    struct Row {
        std::uint32_t state, done, total, result;
    } const rows[] = {{0, 0, 0, 0},     {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 500, 1000, 0}, {3, 0, 0, 0}, {4, 0, 0, 0},
                      {5, 0, 0, 0},     {6, 0, 0, 0}, {9, 0, 0, 0}, {3, 1, 1, 0xEE000001}};
    api.GetDfuStatus = FakeDfuStatus;
    api.EndDfuProc = FakeEnd;
    api.UnloadFirmwareImage = FakeUnload;
    for (const Row& row : rows) {
        g_dfuState = row.state, g_dfuDone = row.done, g_dfuTotal = row.total, g_dfuResult = row.result;
        g_endCalls = g_unloadCalls = 0;
        const int progress = PollDfuProgress(api);
        Say("dfu %u %u/%u %u -> %d ended %d %d", row.state, row.done, row.total, row.result, progress, g_endCalls,
            g_unloadCalls);
    }
    // With GetDfuStatus cleared, the line shows what PollDfuProgress returns and calls when that
    // export is missing.
    api.GetDfuStatus = nullptr;
    g_endCalls = g_unloadCalls = 0;
    const int missing = PollDfuProgress(api);
    Say("dfu missing -> %d ended %d %d", missing, g_endCalls, g_unloadCalls);
    // Clears the fake pointers this scenario installed.
    api.EndDfuProc = nullptr;
    api.UnloadFirmwareImage = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Too few arguments return 2, the same code as an unknown scenario.
    if (argc < 2) return 2;
    const std::string scenario = argv[1];
    for (int i = 2; i < argc; ++i) g_args.push_back(argv[i]);
    static const std::map<std::string, std::function<int()>> scenarios = {
        {"bind-registry", BindRegistry}, {"bind-path", BindPath},   {"open", Open},
        {"wire", Wire},                  {"caches", Caches},        {"volume-bindings", VolumeBindings},
        {"crosspoints", Crosspoints},    {"meters", Meters},        {"dfu", Dfu},
        {"loopback-meters", LoopbackMeters}, {"thread", ThreadScenario},
    };
    auto it = scenarios.find(scenario);
    if (it == scenarios.end()) return 2;
    const int result = it->second();
    // Flushes stdout before the scenario's exit code is returned.
    std::fflush(stdout);
    return result;
}
