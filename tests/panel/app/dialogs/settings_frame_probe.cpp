// The settings window in a program on the simulated machine: it binds
// nembraapi through its registration, opens the first device, shows the
// dialog (not modal) over a window of its own and prints what the dialog
// lists and selects, one line each. With a rate as argument it then picks
// that rate in the list as the user does, and prints the device's rate and
// the list again after the refresh the device's notification would cause.
// With "safe" as a second argument it then clicks safe mode and prints the
// instance's preferred size and safe-mode flag as the library reads them.
// The dialog's calls of SetASIOBufferPreferredSize are printed as they go.
//
// Exit code 0; 3 when the binding failed, 4 when no device opened, 5 when
// the dialog has no window.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nembra_api_dll.h"
#include "settings_frame.h"

namespace {

class Owner : public CWindowWnd {
protected:
    LPCTSTR GetWindowClassName() const override { return u"SettingsProbeOwner"; }
};

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The library's setter, printing each call the dialog makes through the
// table with its arguments and result.
decltype(NembraApiDll::SetASIOBufferPreferredSize) g_realSetSize = nullptr;
NEMBRA_STATUS RecordSetSize(uint32_t instance, uint32_t rate, uint32_t size, uint32_t flags) {
    const NEMBRA_STATUS status = g_realSetSize(instance, rate, size, flags);
    char line[128];
    std::snprintf(line, sizeof line, "call SetASIOBufferPreferredSize %u,%u,%u,0x%x -> 0x%x", instance, rate, size,
                  flags, status);
    Say(line);
    return status;
}

void PrintCombo(faderdeck::SettingsFrame* frame, const char16_t* name, const char* tag) {
    auto* combo = static_cast<CComboUI*>(frame->PaintManager().FindControl(name));
    if (combo == nullptr) return;
    std::string line = tag;
    for (int i = 0; i < combo->GetCount(); ++i) line += (i ? "|" : " ") + combo->GetItemAt(i)->GetText().ToUtf8();
    Say(line);
    Say(std::string(tag) + " selected " + std::to_string(combo->GetCurSel()) +
        (combo->IsEnabled() ? "" : " disabled"));
}

void PrintLabel(faderdeck::SettingsFrame* frame, const char16_t* name, const char* tag) {
    CControlUI* label = frame->PaintManager().FindControl(name);
    if (label != nullptr) Say(std::string(tag) + " " + label->GetText().ToUtf8());
}

void PrintAll(faderdeck::SettingsFrame* frame) {
    PrintCombo(frame, u"comboCSR", "rates");
    PrintCombo(frame, u"comboPABS", "sizes");
    PrintCombo(frame, u"comboInput", "input");
    PrintCombo(frame, u"comboOutput", "output");
    auto* safe = static_cast<COptionUI*>(frame->PaintManager().FindControl(u"optionSafeMode"));
    if (safe != nullptr) Say(std::string("safe mode ") + (safe->IsSelected() ? "selected" : "unselected"));
    auto* clock = static_cast<COptionUI*>(frame->PaintManager().FindControl(u"optionInternalClock"));
    if (clock != nullptr) Say(std::string("clock ") + (clock->IsSelected() ? "selected" : "unselected"));
    PrintLabel(frame, u"labelInternalState", "clock state");
    PrintLabel(frame, u"labelInternalSR", "clock rate");
    PrintLabel(frame, u"labelASIOState", "asio");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t chosenRate = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 0;
    if (BindNembraApi(g_nembraApi, kNembraApiClassId) != 0) return 3;
    g_nembraApi.EnumerateDevices();
    NEMBRA_HANDLE handle = 0;
    if (g_nembraApi.OpenDeviceByIndex(0, &handle) != 0 || handle == 0) return 4;

    g_realSetSize = g_nembraApi.SetASIOBufferPreferredSize;
    g_nembraApi.SetASIOBufferPreferredSize = RecordSetSize;

    CPaintManagerUI::SetResourcePath(u"C:\\res_s\\");
    CPaintManagerUI::SetResourceZip(u"", false);
    Owner owner;
    owner.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 0, 600, 800);
    auto* frame = new faderdeck::SettingsFrame(0, &owner, &handle);
    constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
    if (frame->Create(owner.GetHWND(), u"", kStyle, 0, 0, 0, 0, 0) == nullptr) return 5;
    PrintAll(frame);

    if (chosenRate != 0) {
        auto* rates = static_cast<CComboUI*>(frame->PaintManager().FindControl(u"comboCSR"));
        const std::u16string item = CDuiString::FromUtf8(std::to_string(chosenRate) + " Hz").GetData();
        for (int i = 0; rates != nullptr && i < rates->GetCount(); ++i)
            if (rates->GetItemAt(i)->GetText().Compare(item.c_str()) == 0) rates->SimulateUserPick(i);
        std::uint32_t now = 0;
        g_nembraApi.GetCurrentSampleRate(handle, &now);
        Say("device rate " + std::to_string(now));
        frame->RefreshSampleRates();
        PrintCombo(frame, u"comboCSR", "rates");
    }

    if (argc > 2 && std::string(argv[2]) == "safe") {
        auto* safe = static_cast<COptionUI*>(frame->PaintManager().FindControl(u"optionSafeMode"));
        if (safe == nullptr) return 5;
        Say(std::string("safe mode ") + (safe->IsSelected() ? "selected" : "unselected") + ", click");
        safe->Activate();
        AsioInstanceInfo info{};
        const std::uint32_t status = g_nembraApi.GetASIOInstanceInfo(0, &info);
        Say("asio info " + std::to_string(status) + " preferred " + std::to_string(info.PreferredBufferSize) +
            " safe " + std::to_string((info.Options & NEMBRA_ASIO_OPTION_SAFE_MODE) != 0 ? 1 : 0));
    }

    ::DestroyWindow(frame->GetHWND());
    ::DestroyWindow(owner.GetHWND());
    g_nembraApi.CloseDevice(handle);
    return 0;
}
