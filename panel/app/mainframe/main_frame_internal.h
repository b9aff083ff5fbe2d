// What the main window's source files share: its message texts and small
// helpers over the control tree and the binding lists.
#pragma once

#include <UIlib.h>

#include <cstdint>
#include <vector>

namespace mainframe {

constexpr const WCHAR* kErrorTitle = u"Mixer Control Panel";
constexpr const WCHAR* kTrayTipEnglish = u"Vastel R4 UDI Audio Control Panel";
constexpr const WCHAR* kTrayTipChinese = u"Vastel R4 UDI 音频控制面板";
// The device outputs and the hardware inputs the panel shows.
constexpr std::uint32_t kDeviceOutputs = 4;
constexpr std::uint32_t kHardwareInputs = 4;
// The device notifications that change the stream formats (and so the DSP
// mixer's channel counts).
constexpr std::uint32_t kEventSampleRate = 1;
constexpr std::uint32_t kEventStreamFormat = 2;

inline void ShowError(const WCHAR* text) { ::MessageBoxW(nullptr, text, kErrorTitle, MB_ICONERROR); }

template <typename T>
void FreeAll(std::vector<T*>* list) {
    for (T* item : *list) delete item;
    list->clear();
}

template <typename T>
T* Find(CPaintManagerUI& pm, const WCHAR* name) {
    return dynamic_cast<T*>(pm.FindControl(name));
}

}  // namespace mainframe
