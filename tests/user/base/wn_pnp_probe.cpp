// WnPnPNotificator in a program on a simulated machine: start and stop, the
// registration rules, and which device-change broadcasts reach the
// callback. The broadcasts are posted to the notificator's window by the
// program itself, as the system would send them; one line per result.
#include "wn_pnp_notificator.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// {3F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}
constexpr GUID kClass = {0x3F1E2D3C, 0x4B5A, 0x4968, {0x87, 0x76, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Records each event with the thread it came on; sets `done` at a removal.
class Recorder : public WnPnPNotificatorCallbackInterface {
public:
    Recorder() { done = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
    void OnPnpEvent(std::uint32_t eventType, DEV_BROADCAST_HDR* header) override {
        const auto* b = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        char text[64];
        std::snprintf(text, sizeof text, "%x %s", static_cast<unsigned>(eventType),
                      IsEqualGUID(b->dbcc_classguid, kClass) ? "class" : "other");
        events.push_back(text);
        thread = GetCurrentThreadId();
        if (eventType == DBT_DEVICEREMOVECOMPLETE) SetEvent(done);
    }
    std::vector<std::string> events;
    DWORD thread = 0;
    HANDLE done;
};

// Passes on arrivals only.
class ArrivalsOnly : public WnPnPNotificator {
public:
    bool AcceptEvent(std::uint32_t eventType, const DEV_BROADCAST_HDR*) override {
        return eventType == DBT_DEVICEARRIVAL;
    }
};

DEV_BROADCAST_DEVICEINTERFACE_W g_interface = {sizeof g_interface, DBT_DEVTYP_DEVICEINTERFACE, 0, kClass, {0}};
DEV_BROADCAST_HDR g_handle = {sizeof g_handle, 6, 0};  // DBT_DEVTYP_HANDLE

// Sends the broadcasts a window gets around one device's removal and
// arrival, then a removal that ends the wait.
void Broadcast(WnPnPNotificator& n, Recorder& r) {
    const HWND w = n.Window();
    const auto iface = reinterpret_cast<LPARAM>(&g_interface);
    PostMessageW(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    PostMessageW(w, WM_DEVICECHANGE, 0x8001, iface);  // DBT_DEVICEQUERYREMOVE
    PostMessageW(w, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&g_handle));
    PostMessageW(w, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    PostMessageW(w, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, iface);
    PostMessageW(w, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, iface);
    const DWORD wait = WaitForSingleObject(r.done, 100);
    std::string line = "events";
    for (const std::string& e : r.events) line += " [" + e + "]";
    Say(line + (wait == WAIT_OBJECT_0 ? "" : " (no removal)"));
    r.events.clear();
}

void Lifecycle() {
    Recorder recorder;
    WnPnPNotificator n;
    Say("start null " + std::to_string(n.Start(nullptr, nullptr)));
    Say("register before start " + std::to_string(n.RegisterInterfaceClass(kClass)));
    Say("start " + std::to_string(n.Start(&recorder, nullptr)));
    Say("start again " + std::to_string(n.Start(&recorder, nullptr)));
    Say("register " + std::to_string(n.RegisterInterfaceClass(kClass)));
    Broadcast(n, recorder);
    const DWORD firstThread = recorder.thread;
    Say(std::string("on its own thread ") + (firstThread != 0 && firstThread != GetCurrentThreadId() ? "yes" : "no"));
    const std::uint32_t stopped = n.Stop(INFINITE);
    Say("stop " + std::to_string(stopped) + " window " + (n.Window() == nullptr ? "gone" : "kept"));
    Say("register after stop " + std::to_string(n.RegisterInterfaceClass(kClass)));
    Say("stop again " + std::to_string(n.Stop(INFINITE)));
    Say("restart " + std::to_string(n.Start(&recorder, nullptr)));
    Broadcast(n, recorder);
    Say(std::string("another thread ") + (recorder.thread != firstThread ? "yes" : "no"));
    Say("stop " + std::to_string(n.Stop(1000)));
}

void Filter() {
    Recorder recorder;
    ArrivalsOnly n;
    Say("start " + std::to_string(n.Start(&recorder, nullptr)));
    Broadcast(n, recorder);
    Say("stop " + std::to_string(n.Stop(INFINITE)));
}

// Destroyed while its thread runs: the destructor ends the thread.
void Destroy() {
    Recorder recorder;
    HWND window = nullptr;
    {
        WnPnPNotificator n;
        Say("start " + std::to_string(n.Start(&recorder, nullptr)));
        window = n.Window();
    }
    Say(std::string("window after destruction ") + (IsWindow(window) ? "alive" : "gone"));
}

// Destroyed while its callback is busy for 3 s: the destruction returns only
// once the thread has left the callback and its routine.
class Busy : public WnPnPNotificatorCallbackInterface {
public:
    Busy() { entered = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    void OnPnpEvent(std::uint32_t, DEV_BROADCAST_HDR*) override {
        SetEvent(entered);
        Sleep(3000);
        Say("callback returns");
    }
    HANDLE entered;
};

void DestroyBusy() {
    Busy busy;
    auto* n = new WnPnPNotificator;
    Say("start " + std::to_string(n->Start(&busy, nullptr)));
    PostMessageW(n->Window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&g_interface));
    WaitForSingleObject(busy.entered, INFINITE);
    const ULONGLONG before = GetTickCount64();
    delete n;
    Say("destroyed after " + std::to_string(GetTickCount64() - before) + " ms");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "lifecycle") Lifecycle();
    else if (what == "filter") Filter();
    else if (what == "destroy") Destroy();
    else if (what == "destroy-busy") DestroyBusy();
    else return 2;
    return 0;
}
