// The faderdeck program's entry: WinMain with the command line after the
// program's name, as Windows gives it.
#include "program.h"

namespace {

std::u16string ArgumentsOf(const WCHAR* line) {
    std::u16string text = line != nullptr ? line : u"";
    std::size_t i = 0;
    if (!text.empty() && text[0] == u'"') {
        const std::size_t close = text.find(u'"', 1);
        i = close == std::u16string::npos ? text.size() : close + 1;
    } else {
        while (i < text.size() && text[i] != u' ' && text[i] != u'\t') ++i;
    }
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    return text.substr(i);
}

}  // namespace

int WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    return faderdeck::ProgramMain(instance, commandLine != nullptr ? commandLine : u"");
}

int main() {
    std::u16string arguments = ArgumentsOf(GetCommandLineW());
    return WinMain(GetModuleHandleW(nullptr), nullptr, arguments.data(), SW_SHOWNORMAL);
}
