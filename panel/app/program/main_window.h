// The program's main window: created by WinMain once start-up has passed,
// shown (or, for "-hide", created hidden), its message loop run until the
// window is gone. Returns WinMain's exit code.
#pragma once

#include <windows.h>

#include <string>

namespace faderdeck {

int RunMainWindow(HINSTANCE instance, HICON icon, const std::u16string& commandLine);

}  // namespace faderdeck
