// Scenarios of the notifications: device arrival and removal through the
// library's notification window (events and a window message of the
// program), and the driver's per-handle notification records. Requests the
// library does not make here (volume, streaming mode) go on a handle of the
// program's own.
#include "api_probe.h"

#include <setupapi.h>

#include <nembra_ioctl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace apiprobe;

namespace {

constexpr UINT kPnpMessage = 0x8003;       // what the control panel asks for
constexpr UINT kSentinel = WM_USER + 7;    // posted by the program to itself

std::uint32_t RegisterPnp(HANDLE arrival, HANDLE removal, HWND window) {
    return NEMBRA_CALL(NEMBRA_RegisterPnpNotification)(arrival, removal, window, kPnpMessage, 0);
}
void UnregisterPnp() { NEMBRA_CALL(NEMBRA_UnregisterPnpNotification)(); }

LRESULT ProgramWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// A top-level window of the calling thread that receives the posted messages.
HWND MakeWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ProgramWindowProc;
    windowClass.lpszClassName = u"NotifyProbeWindow";
    RegisterClassExW(&windowClass);
    return CreateWindowExW(0, u"NotifyProbeWindow", u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
}

// A window of the program and two events (manual reset, clear), registered
// for arrival and removal; the registration's result is said.
struct PnpReceiver {
    HWND window;
    HANDLE arrival;
    HANDLE removal;
};
PnpReceiver RegisterReceiver() {
    const PnpReceiver receiver{MakeWindow(), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                               CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Say("register %s", Hex(RegisterPnp(receiver.arrival, receiver.removal, receiver.window)));
    return receiver;
}

// Posts the sentinel to the window and takes every message up to it; the
// library's messages among them, as "pnp <wParam> <lParam>".
std::vector<std::string> DrainToSentinel(HWND window) {
    std::vector<std::string> seen;
    PostMessageW(window, kSentinel, 0, 0);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kSentinel) break;
        if (msg.message == kPnpMessage) {
            char text[48];
            std::snprintf(text, sizeof text, "pnp %u %lld", static_cast<unsigned>(msg.wParam),
                          static_cast<long long>(msg.lParam));
            seen.push_back(text);
        }
        DispatchMessageW(&msg);
    }
    return seen;
}

// The lines joined with ",".
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& s : lines) {
        if (!text.empty()) text.append(",");
        text.append(s);
    }
    return text;
}

const char* Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? "set" : "clear"; }

// --- a handle of the program's own on the first interface ---

HANDLE OpenRaw() {
    HDEVINFO set = SetupDiGetClassDevsW(&kInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceClass, 0, &data)) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<std::uint8_t> bytes(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            file = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    }
    SetupDiDestroyDeviceInfoList(set);
    return file;
}

std::uint32_t RawRequest(HANDLE file, std::uint32_t code, const void* input, std::uint32_t inputSize) {
    DWORD bytes = 0;
    if (DeviceIoControl(file, code, const_cast<void*>(input), inputSize, nullptr, 0, &bytes, nullptr)) return 0;
    return GetLastError();
}

std::uint32_t RawSetVolume(HANDLE file, std::int16_t value) {
    ChannelControlValue request{};
    request.Input = 0;
    request.Channel = 1;
    request.Value = value;
    return RawRequest(file, IOCTL_NEMBRA_SET_VOLUME, &request, sizeof request);
}

std::uint32_t RawSetStreamingMode(HANDLE file, std::uint32_t mode) {
    StreamingModeRecord request{mode, 0};
    return RawRequest(file, IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, &request, sizeof request);
}

// --- the API's device handle ---

// Enumerates and opens position 0 whatever the enumeration gave; both
// results are said when either failed.
NEMBRA_HANDLE OpenFirstSayingFailures() {
    NEMBRA_HANDLE handle = 0;
    const std::uint32_t enumerated = NEMBRA_CALL(NEMBRA_EnumerateDevices)();
    const std::uint32_t opened = NEMBRA_CALL(NEMBRA_OpenDeviceByIndex)(0, &handle);
    if (enumerated != 0 || opened != 0) Say("open %s %s", Hex(enumerated), Hex(opened));
    return handle;
}

std::uint32_t RegisterDevice(NEMBRA_HANDLE handle, std::uint32_t mask, HANDLE event, std::uint32_t flags) {
    return NEMBRA_CALL(NEMBRA_RegisterDeviceNotification)(handle, mask, event, flags);
}

std::uint32_t Read(NEMBRA_HANDLE handle, std::uint32_t* event, void* payload, std::uint32_t size,
                   std::uint32_t* bytes) {
    return NEMBRA_CALL(NEMBRA_ReadDeviceNotification)(handle, event, payload, size, bytes);
}

// The value of a volume record's payload.
std::int16_t VolumeOf(const std::uint8_t* payload) {
    NotificationControlPayload p{};
    std::memcpy(&p, payload, sizeof p);
    return p.Value;
}

// Reads until the queue is empty: "<count> [<event>/<payload bytes> ...]
// end <status>", and the values of the volume records when asked (then
// without the list).
std::string DrainRecords(NEMBRA_HANDLE handle, std::vector<std::int16_t>* volumes = nullptr) {
    std::vector<std::string> records;
    for (;;) {
        std::uint32_t event = 0, bytes = 0;
        std::uint8_t payload[64] = {};
        const std::uint32_t status = Read(handle, &event, payload, sizeof payload, &bytes);
        if (status != 0) {
            char head[64];
            std::snprintf(head, sizeof head, "%u [", static_cast<unsigned>(records.size()));
            std::string text(head);
            if (volumes == nullptr) {
                std::string list = Joined(records);
                for (char& c : list)
                    if (c == ',') c = ' ';
                text.append(list);
            }
            text.append("] end ");
            text.append(Hex(status));
            return text;
        }
        char record[32];
        std::snprintf(record, sizeof record, "%u/%u", static_cast<unsigned>(event), static_cast<unsigned>(bytes));
        records.push_back(record);
        if (volumes != nullptr && event == NEMBRA_NOTIFY_VOLUME_SET) volumes->push_back(VolumeOf(payload));
    }
}

}  // namespace

// Registering twice is refused until unregistered; then it works again.
// Unregistering without a registration is harmless.
API_PROBE_SCENARIO("pnp-register-twice") {
    UnregisterPnp();
    Say("register %s", Hex(RegisterPnp(nullptr, nullptr, nullptr)));
    Say("again %s", Hex(RegisterPnp(nullptr, nullptr, nullptr)));
    UnregisterPnp();
    Say("after unregister %s", Hex(RegisterPnp(nullptr, nullptr, nullptr)));
    UnregisterPnp();
    UnregisterPnp();
    Say("done");
    return 0;
}

// With a window of the program: the test unplugs and replugs the device;
// every message the library posts is printed, then the events' states.
// Argument: how many messages to wait for.
API_PROBE_SCENARIO("pnp-window") {
    const int wanted = Args().empty() ? 2 : std::stoi(Args()[0]);
    const auto [window, arrival, removal] = RegisterReceiver();
    int got = 0;
    MSG msg{};
    while (got < wanted && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kPnpMessage) {
            ++got;
            Say("pnp %u %lld", static_cast<unsigned>(msg.wParam), static_cast<long long>(msg.lParam));
        }
        DispatchMessageW(&msg);
    }
    Say("arrival %s removal %s", Signalled(arrival), Signalled(removal));
    UnregisterPnp();
    Say("unregistered");
    return 0;
}

// Unregistering while device changes reach the notification thread: the
// program waits for the removal event and unregisters at once. Whatever
// was posted came before the sentinel posted after the return; after it,
// a replug (the test waits for "unregistered") signals and posts nothing.
// Then a new registration works.
API_PROBE_SCENARIO("pnp-unregister-race") {
    const auto [window, arrival, removal] = RegisterReceiver();
    Say("removal wait %u", static_cast<unsigned>(WaitForSingleObject(removal, 60000)));
    UnregisterPnp();
    Say("before return [%s]", Joined(DrainToSentinel(window)).c_str());
    ResetEvent(arrival);
    ResetEvent(removal);
    Say("unregistered");
    Sleep(3000);  // the test replugs
    std::vector<std::string> after = DrainToSentinel(window);
    Say("after return %u arrival %s removal %s", static_cast<unsigned>(after.size()), Signalled(arrival),
        Signalled(removal));
    Say("register again %s", Hex(RegisterPnp(arrival, removal, window)));
    UnregisterPnp();
    return 0;
}

// The library unloaded while its notification thread runs: FreeLibrary
// returns without waiting for the thread (the loader lock is held), and a
// device change afterwards reaches nothing. Loaded again, it registers anew.
API_PROBE_SCENARIO("pnp-unload") {
    const auto [window, arrival, removal] = RegisterReceiver();
    const ULONGLONG start = GetTickCount64();
    Say("unload %d after %llu ms", Unload(), static_cast<unsigned long long>(GetTickCount64() - start));
    Sleep(3000);  // the test unplugs
    std::vector<std::string> after = DrainToSentinel(window);
    Say("after unload %u arrival %s removal %s", static_cast<unsigned>(after.size()), Signalled(arrival),
        Signalled(removal));
    Say("reload %d", Reload() ? 1 : 0);
    Say("register %s", Hex(RegisterPnp(arrival, removal, window)));
    UnregisterPnp();
    return 0;
}

// The process exits while registered: the library's detach at exit neither
// waits for nor hangs on the ended notification thread.
API_PROBE_SCENARIO("pnp-exit") {
    Say("register %s", Hex(RegisterPnp(nullptr, nullptr, nullptr)));
    std::fflush(stdout);
    ExitProcess(7);
}

// Reads with payload sizes from the arguments (decimal or 0x...) into a
// 64-byte buffer: the status, event and payload bytes of each.
API_PROBE_SCENARIO("device-read-sizes") {
    NEMBRA_HANDLE handle = OpenFirstSayingFailures();
    for (const std::string& arg : Args()) {
        const auto size = static_cast<std::uint32_t>(std::stoul(arg, nullptr, 0));
        std::uint8_t payload[64] = {};
        std::uint32_t event = 0, bytes = 77;
        const std::uint32_t status = Read(handle, &event, payload, size, &bytes);
        Say("size %s %s event %u bytes %u", arg.c_str(), Hex(status), event, bytes);
    }
    return 0;
}

// Reads with bad arguments and on an empty queue, then a record with a
// 4-byte payload (the test makes the device report a clock change once the
// program says "registered").
API_PROBE_SCENARIO("device-read") {
    NEMBRA_HANDLE handle = OpenFirstSayingFailures();
    std::uint32_t event = 0xAAAA, bytes = 77;
    std::uint8_t payload[64] = {};
    std::uint32_t status = Read(handle, &event, payload, sizeof payload, &bytes);
    Say("empty %s bytes %u", Hex(status), bytes);
    bytes = 77;
    status = Read(handle, nullptr, payload, sizeof payload, &bytes);
    Say("no event pointer %s bytes %u", Hex(status), bytes);
    Say("payload of size 0 %s", Hex(Read(handle, &event, payload, 0, &bytes)));
    Say("bad handle %s", Hex(Read(0x00090000, &event, payload, sizeof payload, &bytes)));
    Say("register bad handle %s", Hex(RegisterDevice(0x00090000, NEMBRA_NOTIFY_CATEGORY_CLOCK, nullptr, 0)));
    HANDLE signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Say("registered %s", Hex(RegisterDevice(handle, NEMBRA_NOTIFY_CATEGORY_CLOCK, signal, 0)));
    Say("wait %u", static_cast<unsigned>(WaitForSingleObject(signal, 30000)));
    bytes = 77;
    status = Read(handle, &event, nullptr, 0, &bytes);
    Say("no payload buffer %s bytes %u", Hex(status), bytes);
    event = 0;
    status = Read(handle, &event, payload, sizeof payload, &bytes);
    Say("read %s event %u bytes %u", Hex(status), event, bytes);
    Say("event after the last %s", Signalled(signal));
    Say("next %s", Hex(Read(handle, &event, payload, sizeof payload, &bytes)));
    return 0;
}

// What a handle registered without flag bit 0 hears of the program's own
// requests: not its volume change, but the streaming state that the
// program's streaming mode change set off (no process caused that one).
// Then, with flag bit 0: 33 volume changes leave the newest 32; mask 0
// empties the queue.
API_PROBE_SCENARIO("device-own") {
    NEMBRA_HANDLE handle = OpenFirstSayingFailures();
    HANDLE raw = OpenRaw();
    HANDLE signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::uint32_t categories = NEMBRA_NOTIFY_CATEGORY_CONTROL | NEMBRA_NOTIFY_CATEGORY_STREAMING;
    Say("register %s", Hex(RegisterDevice(handle, categories, signal, 0)));
    Say("own volume %s", Hex(RawSetVolume(raw, -256)));
    Say("queue %s", DrainRecords(handle).c_str());
    Say("streaming mode %s", Hex(RawSetStreamingMode(raw, 2)));
    Say("wait %u", static_cast<unsigned>(WaitForSingleObject(signal, 30000)));
    Say("queue %s", DrainRecords(handle).c_str());
    Say("streaming mode %s", Hex(RawSetStreamingMode(raw, 1)));
    Sleep(1000);

    Say("register own %s", Hex(RegisterDevice(handle, NEMBRA_NOTIFY_CATEGORY_CONTROL, signal, 1)));
    DrainRecords(handle);
    std::string sets;
    for (int k = 1; k <= 33; ++k) {
        const std::uint32_t s = RawSetVolume(raw, static_cast<std::int16_t>(-256 * k));
        if (s != 0) {
            char failed[32];
            std::snprintf(failed, sizeof failed, " %d:%s", k, Hex(s));
            sets.append(failed);
        }
    }
    Say("33 volumes%s", sets.c_str());
    std::vector<std::int16_t> volumes;
    const std::string drained = DrainRecords(handle, &volumes);
    Say("kept %s first %d last %d", drained.c_str(), volumes.empty() ? 0 : volumes.front() / 256,
        volumes.empty() ? 0 : volumes.back() / 256);
    RawSetVolume(raw, -256);
    RawSetVolume(raw, -512);
    Say("mask 0 %s", Hex(RegisterDevice(handle, 0, nullptr, 0)));
    Say("after mask 0 %s", DrainRecords(handle).c_str());
    CloseHandle(raw);
    return 0;
}

// Two programs: the listener's handle, registered without flag bit 0, hears
// the other program's volume change (event 3, 36 bytes).
API_PROBE_SCENARIO("device-listen") {
    NEMBRA_HANDLE handle = OpenFirstSayingFailures();
    HANDLE signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Say("registered %s", Hex(RegisterDevice(handle, NEMBRA_NOTIFY_CATEGORY_CONTROL, signal, 0)));
    Say("wait %u", static_cast<unsigned>(WaitForSingleObject(signal, 30000)));
    Say("queue %s", DrainRecords(handle).c_str());
    return 0;
}

API_PROBE_SCENARIO("device-set-volume") {
    HANDLE raw = OpenRaw();
    Say("volume %s", Hex(RawSetVolume(raw, -5 * 256)));
    CloseHandle(raw);
    return 0;
}
