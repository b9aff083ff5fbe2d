// A library loaded by the probe program: it prints each step of its life,
// so the test sees the order of static construction, DllMain and static
// destruction. With DEADLOCK_IN_DLLMAIN its DllMain waits for a thread it
// started, which needs the loader lock to end.
#include <process.h>
#include <windows.h>

#include <cstdio>

namespace {

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

struct Lifetime {
    Lifetime() { Say("module: static constructor"); }
    ~Lifetime() { Say("module: static destructor"); }
} g_lifetime;

unsigned Quick(void*) { return 0; }

HMODULE g_module = nullptr;
HMODULE g_heldReference = nullptr;

// A thread that holds its own reference to the module and lets go of it as
// it ends.
unsigned Held(void*) {
    Sleep(50);
    Say("module: thread lets go");
    FreeLibraryAndExitThread(g_heldReference, 7);
}

}  // namespace

// Starts a thread that keeps the module loaded until it ends; its handle.
extern "C" __attribute__((visibility("default"))) HANDLE StartHeldThread() {
    WCHAR path[MAX_PATH];
    if (GetModuleFileNameW(g_module, path, MAX_PATH) == 0) return nullptr;
    g_heldReference = LoadLibraryW(path);
    if (g_heldReference == nullptr) return nullptr;
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Held, nullptr, 0, nullptr));
}

extern "C" __attribute__((visibility("default"))) int ModuleProbe() { return 42; }

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    char line[64];
    const char* names[] = {"process detach", "process attach", "thread attach", "thread detach"};
    std::snprintf(line, sizeof line, "module: %s (%s)", reason < 4 ? names[reason] : "?", reserved ? "exit" : "call");
    if (reason == DLL_PROCESS_ATTACH || reason == DLL_PROCESS_DETACH) Say(line);
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
        g_module = module;
    }
#ifdef DEADLOCK_IN_DLLMAIN
    if (reason == DLL_PROCESS_ATTACH) {
        auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Quick, nullptr, 0, nullptr));
        WaitForSingleObject(h, INFINITE);
    }
#else
    (void)Quick;
#endif
    return TRUE;
}
