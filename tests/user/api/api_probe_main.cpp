// The common part of the API probe programs: the scenario table, loading
// the library, resolving exports, printing results, and opening the first
// device.
#include "api_probe.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace apiprobe {
namespace {

// Reload loads the library from this fixed path, not through the search order.
const WCHAR kLibraryPath[] = u"C:\\nembraapi.dll";

// Null whenever the library is not loaded; Unload resets it, so ResolveExport exits and main skips
// a second FreeLibrary.
HMODULE g_library = nullptr;
std::vector<std::string> g_args;

// A function-local static, so scenarios registered from static constructors in other files find
// the map already built, whatever the initialization order.
std::map<std::string, ScenarioFunction>& Scenarios() {
    static std::map<std::string, ScenarioFunction> scenarios;
    return scenarios;
}

}  // namespace

ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioFunction function) {
    // A second registration under the same name replaces the first.
    Scenarios()[name] = function;
}

HMODULE Library() { return g_library; }

BOOL Unload() {
    BOOL ok = FreeLibrary(g_library);
    g_library = nullptr;
    return ok;
}

bool Reload() {
    g_library = LoadLibraryW(kLibraryPath);
    return g_library != nullptr;
}

// Any export looked up after Unload, or absent, ends the process with code 90, after flushing what
// was said.
FARPROC ResolveExport(const char* name) {
    FARPROC address = g_library != nullptr ? GetProcAddress(g_library, name) : nullptr;
    if (address == nullptr) {
        Say("missing export %s", name);
        std::fflush(stdout);
        std::exit(90);
    }
    return address;
}

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

std::string HexText(std::uint32_t value) {
    char text[16];
    // For example, 255 gives "0x000000FF"; its ten characters and terminator fit the 16-byte
    // buffer.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

const std::vector<std::string>& Args() { return g_args; }

NEMBRA_HANDLE OpenFirst() {
    NEMBRA_HANDLE handle = 0;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_EnumerateDevices)();
    // The open is tried only when enumeration succeeded; on either failure the handle stays 0.
    if (status == 0) status = NEMBRA_CALL(NEMBRA_OpenDeviceByIndex)(0, &handle);
    if (status != 0) Say("open failed %s", Hex(status));
    return handle;
}

std::string Narrow(const WCHAR* text, std::size_t capacity) {
    std::string s;
    // Copying stops at capacity or at the terminator; each character at or above 0x80 becomes '?'.
    for (std::size_t i = 0; i < capacity && text[i] != 0; ++i) s += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return s;
}

}  // namespace apiprobe

int main(int argc, char** argv) {
    using namespace apiprobe;
    if (argc < 2) return 92;
    auto it = Scenarios().find(argv[1]);
    if (it == Scenarios().end()) {
        Say("unknown scenario %s", argv[1]);
        return 92;
    }
    // Arguments after the scenario name become Args(), index 0 first.
    for (int i = 2; i < argc; ++i) g_args.push_back(argv[i]);
    if (!Reload()) {
        Say("LoadLibraryW failed %u", static_cast<unsigned>(GetLastError()));
        return 91;
    }
    int result = it->second();
    // Skipped when the scenario has already unloaded the library.
    if (g_library != nullptr) Unload();
    std::fflush(stdout);
    return result;
}
