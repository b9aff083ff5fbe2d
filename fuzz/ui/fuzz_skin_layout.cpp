// Skin layouts: any text as a layout through the dialog builder (with the
// control panel's own tags), attached to a shown window and painted once,
// then the window closed again.
#include <UIlib.h>

#include "control_factory.h"
#include "layout_window.h"
#include "win32sim/windowing.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void ShowAndPaint(const CDuiString& layout) {
    uitest::LayoutWindow window(u"FuzzSkinLayout", layout.GetData());
    HWND hwnd = window.Create(nullptr, u"layout", WS_POPUP | WS_VISIBLE, 0, 0, 0, 320, 240);
    if (hwnd == nullptr) return;
    win32sim::PumpUntilIdle();
    win32sim::PumpPaint(hwnd, true);
    win32sim::PumpUntilIdle();
    ::DestroyWindow(hwnd);
    win32sim::PumpUntilIdle();
}

}  // namespace

// Cairo keeps a font face for every family name a layout asks for, for the
// life of the process, and the font patterns it holds show as lost to the
// leak checker: those two libraries' own caches are not this code's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libcairo.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    faderdeck::RegisterProgramControls();
    // Images and layouts a layout names are looked for where there are none.
    CPaintManagerUI::SetResourcePath(u"D:/nonexistent-skin-folder/");
    CPaintManagerUI::SetResourceZip(u"", false);
    // The font machinery keeps what it sets up at its first use for the
    // process: set up here, before the inputs' leak checks.
    ShowAndPaint(u"<Window><Font name=\"DejaVu Sans\" size=\"12\" default=\"true\"/>"
                 u"<Font name=\"DejaVu Sans\" size=\"14\" bold=\"true\" italic=\"true\" underline=\"true\"/>"
                 u"<VerticalLayout><Label text=\"a\"/><Label text=\"b\" font=\"1\"/><GroupBox text=\"c\"/>"
                 u"<VolumeCtrlEX/></VerticalLayout></Window>");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Text that does not start with '<' would be taken as a file name.
    if (size == 0 || data[0] != '<') return 0;
    const CDuiString layout = CDuiString::FromUtf8(std::string(reinterpret_cast<const char*>(data), size));
    if (layout.IsEmpty() || layout[0] != u'<') return 0;
    ShowAndPaint(layout);
    return 0;
}
