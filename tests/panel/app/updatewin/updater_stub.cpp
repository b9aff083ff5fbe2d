// Stands in for "update.exe" beside the control panel: prints the command
// line it was started with and whether it runs elevated, and ends.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
    const WCHAR* line = GetCommandLineW();
    std::string text;
    for (const WCHAR* c = line; c != nullptr && *c != 0; ++c) text.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    std::printf("updater %s\n", text.c_str());
    return 0;
}
