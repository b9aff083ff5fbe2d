// Scenarios of the firmware update: loaded images, update runs followed
// through their states and progress, ending a run, two programs at once and
// unloading the library during a run.
#include "api_probe.h"

#include <process.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace apiprobe;

namespace {

std::uint32_t Enumerate() { return NEMBRA_CALL(NEMBRA_EnumerateDevices)(); }

std::uint32_t LoadFile(const char* name) {
    std::u16string path = u"C:\\";
    for (const char* c = name; *c != 0; ++c) path.push_back(static_cast<char16_t>(*c));
    return NEMBRA_CALL(NEMBRA_LoadFirmwareImageFromFile)(path.c_str(), 0);
}

struct DfuStatus {
    std::uint32_t result = 0;
    std::uint32_t state = 0xFFFFFFFF;
    std::uint32_t done = 0xFFFFFFFF;
    std::uint32_t total = 0xFFFFFFFF;
    std::uint32_t status = 0xFFFFFFFF;
};

DfuStatus Status() {
    DfuStatus s;
    s.result = NEMBRA_CALL(NEMBRA_GetDfuStatus)(&s.state, &s.done, &s.total, &s.status);
    return s;
}

std::uint32_t End() { return NEMBRA_CALL(NEMBRA_EndDfuProc)(); }

// Starts the run named by op ("download", "upload", "revert").
std::uint32_t StartRun(const std::string& op, std::uint32_t target, std::uint32_t flags) {
    if (op == "download") return NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, target, flags);
    if (op == "upload") return NEMBRA_CALL(NEMBRA_StartDfuUpload)(0, target, flags);
    return NEMBRA_CALL(NEMBRA_StartDfuRevertToFactoryImage)(0, flags);
}

std::uint32_t Number(std::size_t arg) { return static_cast<std::uint32_t>(std::strtoul(Args()[arg].c_str(), nullptr, 0)); }

// FNV-1a of a byte block, to compare an uploaded image with the device's.
std::uint32_t Fnv(const std::uint8_t* bytes, std::uint32_t size) {
    std::uint32_t h = 2166136261u;
    for (std::uint32_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

HANDLE NamedEvent(const char16_t* name) { return CreateEventW(nullptr, TRUE, FALSE, name); }

// Polls the run every 50 ms until it has ended; prints the states it went
// through, whether the progress only grew within its total, and the end.
// At the first sight of the transfer, calls `inTransfer`.
template <typename OnTransfer>
DfuStatus Follow(OnTransfer&& inTransfer) {
    std::string states;
    std::uint32_t lastState = 0xFFFFFFFF, lastDone = 0;
    bool progressOk = true, transferSeen = false;
    DfuStatus s;
    for (;;) {
        s = Status();
        if (s.result != 0) {
            Say("status query %s", Hex(s.result));
            return s;
        }
        if (s.state != lastState) {
            if (!states.empty()) states.push_back(' ');
            states.push_back(static_cast<char>('0' + s.state % 10));
            lastState = s.state;
        }
        // An upload counts its bytes against the loaded image's size (0 without one).
        if (s.done < lastDone || (s.total != 0 && s.done > s.total)) progressOk = false;
        lastDone = s.done;
        if (s.state == 3 && !transferSeen) {
            transferSeen = true;
            inTransfer();
        }
        if (s.state >= 5) break;
        Sleep(50);
    }
    Say("states %s", states.c_str());
    Say("progress %s", progressOk ? "grows" : "went wrong");
    Say("ended %u %s %u/%u", s.state, Hex(s.status), s.done, s.total);
    return s;
}

}  // namespace

// The image functions and the checks every start makes before a run.
API_PROBE_SCENARIO("images") {
    auto loadBuffer = NEMBRA_CALL(NEMBRA_LoadFirmwareImageFromBuffer);
    auto size = NEMBRA_CALL(NEMBRA_GetFirmwareImageSize);
    auto image = NEMBRA_CALL(NEMBRA_GetFirmwareImage);
    std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::uint32_t n = 0xFFFF;
    Say("start before any enumeration %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0)));
    Say("buffer null %s", Hex(loadBuffer(nullptr, 10, 0)));
    Say("buffer empty %s", Hex(loadBuffer(bytes, 0, 0)));
    Say("file null %s", Hex(NEMBRA_CALL(NEMBRA_LoadFirmwareImageFromFile)(nullptr, 0)));
    Say("file empty name %s", Hex(NEMBRA_CALL(NEMBRA_LoadFirmwareImageFromFile)(u"", 0)));
    Say("file missing %s", Hex(LoadFile("missing.bin")));
    Say("file empty %s", Hex(LoadFile("empty.bin")));
    Say("size none %s", Hex(size(&n, 0)));
    Say("size null %s", Hex(size(nullptr, 0)));
    Say("buffer %s", Hex(loadBuffer(bytes, 10, 0)));
    {
        std::uint32_t status = size(&n, 0);
        Say("size %s %u", Hex(status), n);
    }
    Say("file %s", Hex(LoadFile("image.bin")));
    {
        std::uint32_t status = size(&n, 0);
        Say("size %s %u", Hex(status), n);
    }
    Say("uploaded size %s", Hex(size(&n, 1)));
    Say("image none %s", Hex(image(bytes, sizeof bytes, &n, 0)));
    Say("image null %s", Hex(image(nullptr, 16, &n, 0)));
    Say("image size null %s", Hex(image(bytes, 16, nullptr, 0)));
    Say("unload %s", Hex(NEMBRA_CALL(NEMBRA_UnloadFirmwareImage)()));
    Say("size after unload %s", Hex(size(&n, 0)));

    Say("enumerate %s", Hex(Enumerate()));
    Say("download without image %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0)));
    Say("download target 256 %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 256, 0)));
    Say("upload target 256 %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuUpload)(0, 256, 0)));
    Say("upload index 1 %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuUpload)(1, 0, 0)));
    Say("status null %s", Hex(NEMBRA_CALL(NEMBRA_GetDfuStatus)(nullptr, nullptr, nullptr, nullptr)));
    DfuStatus s = Status();
    Say("status %s %u %s %u/%u", Hex(s.result), s.state, Hex(s.status), s.done, s.total);
    Say("end %s", Hex(End()));
    return 0;
}

// One run: run <download|upload|revert> <target> <flags> [image file]
// [retry image file]. A second start and the uploaded image are tried
// during the transfer; after the end the state is idle again. With a retry
// image, a second download follows the first run's end.
API_PROBE_SCENARIO("run") {
    const std::string op = Args()[0];
    const std::uint32_t target = Number(1), flags = Number(2);
    Say("enumerate %s", Hex(Enumerate()));
    if (Args().size() > 3) Say("load %s", Hex(LoadFile(Args()[3].c_str())));
    const std::uint32_t started = StartRun(op, target, flags);
    Say("start %s", Hex(started));
    if (started != 0) return 0;  // nothing to follow
    DfuStatus s = Follow([&] {
        std::uint8_t buffer[16];
        std::uint32_t size = 0;
        Say("second start %s", Hex(StartRun(op, target, flags)));
        Say("image during run %s", Hex(NEMBRA_CALL(NEMBRA_GetFirmwareImage)(buffer, sizeof buffer, &size, 0)));
    });
    if (op == "upload" && s.state == 5) {
        std::uint32_t size = 0;
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetFirmwareImageSize)(&size, 1);
        Say("uploaded size %s %u", Hex(status), size);
        std::vector<std::uint8_t> image(size + 1);
        std::uint32_t written = 0;
        status = NEMBRA_CALL(NEMBRA_GetFirmwareImage)(image.data(), size - 1, &written, 0);
        Say("image too small %s", Hex(status));
        status = NEMBRA_CALL(NEMBRA_GetFirmwareImage)(image.data(), size + 1, &written, 0);
        Say("image %s %u %08X", Hex(status), written, Fnv(image.data(), written));
    }
    Say("end %s", Hex(End()));
    s = Status();
    Say("after end %u %s %u/%u", s.state, Hex(s.status), s.done, s.total);
    if (op == "upload") {
        std::uint8_t buffer[16];
        std::uint32_t size = 0;
        Say("image after end %s", Hex(NEMBRA_CALL(NEMBRA_GetFirmwareImage)(buffer, sizeof buffer, &size, 0)));
    }
    if (Args().size() > 4) {
        Say("enumerate %s", Hex(Enumerate()));
        Say("load %s", Hex(LoadFile(Args()[4].c_str())));
        Say("start %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, target, flags)));
        Follow([] {});
        Say("end %s", Hex(End()));
    }
    return 0;
}

// Ends a download in mid-transfer, then runs another to its end: abort
// <image file>.
API_PROBE_SCENARIO("abort") {
    Say("enumerate %s", Hex(Enumerate()));
    Say("load %s", Hex(LoadFile(Args()[0].c_str())));
    Say("start %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0)));
    DfuStatus s;
    do {
        Sleep(10);
        s = Status();
    } while (s.state < 3 || (s.state == 3 && s.done == 0));
    Say("ending in %u", s.state);
    Say("end %s", Hex(End()));
    s = Status();
    Say("after end %u %s %u/%u", s.state, Hex(s.status), s.done, s.total);
    Say("enumerate %s", Hex(Enumerate()));
    Say("start %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0)));
    Follow([] {});
    Say("end %s", Hex(End()));
    return 0;
}

// The first of two programs: starts a download, lets the second try while
// it transfers, then follows its run to the end: first <image file>.
API_PROBE_SCENARIO("first") {
    HANDLE running = NamedEvent(u"probe_dfu_running");
    HANDLE tried = NamedEvent(u"probe_dfu_tried");
    Say("enumerate %s", Hex(Enumerate()));
    Say("load %s", Hex(LoadFile(Args()[0].c_str())));
    Say("start %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0)));
    Follow([&] {
        SetEvent(running);
        WaitForSingleObject(tried, INFINITE);
    });
    Say("end %s", Hex(End()));
    CloseHandle(running);
    CloseHandle(tried);
    return 0;
}

// The second: once the first transfers, its own start is refused and
// leaves it idle.
API_PROBE_SCENARIO("second") {
    HANDLE running = NamedEvent(u"probe_dfu_running");
    HANDLE tried = NamedEvent(u"probe_dfu_tried");
    WaitForSingleObject(running, INFINITE);
    std::uint8_t image[64] = {};
    Say("enumerate %s", Hex(Enumerate()));
    Say("load %s", Hex(NEMBRA_CALL(NEMBRA_LoadFirmwareImageFromBuffer)(image, sizeof image, 0)));
    Say("start %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0)));
    DfuStatus s = Status();
    Say("state %u %s", s.state, Hex(s.status));
    Say("end %s", Hex(End()));
    SetEvent(tried);
    CloseHandle(running);
    CloseHandle(tried);
    return 0;
}

// Frees the library during a download: FreeLibrary returns at once, the run
// goes on to its end with the library held, and the library is gone once
// the run has ended: unload <image file>.
API_PROBE_SCENARIO("unload") {
    Say("enumerate %s", Hex(Enumerate()));
    Say("load %s", Hex(LoadFile(Args()[0].c_str())));
    Say("start %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0x20)));
    DfuStatus s;
    do {
        Sleep(10);
        s = Status();
    } while (s.state < 3 || (s.state == 3 && s.done == 0));
    const ULONGLONG before = GetTickCount64();
    const BOOL freed = Unload();
    const ULONGLONG took = GetTickCount64() - before;
    Say("free %d within 10 ms %s", freed, took <= 10 ? "yes" : "no");
    Say("library held %s", GetModuleHandleW(u"nembraapi.dll") != nullptr ? "yes" : "no");
    // The run needs far less than this; the library goes with its end.
    for (int i = 0; i < 600 && GetModuleHandleW(u"nembraapi.dll") != nullptr; ++i) Sleep(100);
    Say("library gone %s", GetModuleHandleW(u"nembraapi.dll") == nullptr ? "yes" : "no");
    return 0;
}

namespace {

struct Ending {
    std::uint32_t status = 0;
    ULONGLONG tookMs = 0;
};

unsigned EndOnAThread(void* argument) {
    auto* ending = static_cast<Ending*>(argument);
    const ULONGLONG before = GetTickCount64();
    ending->status = End();
    ending->tookMs = GetTickCount64() - before;
    return 0;
}

}  // namespace

// Ends a download 3 s into its transfer from a second thread while the main
// thread asks for the run's status 500 ms later; prints how long (machine
// time) each took, rounded up to whole seconds for the end: end-during-run
// <image file>.
API_PROBE_SCENARIO("end-during-run") {
    Say("enumerate %s", Hex(Enumerate()));
    Say("load %s", Hex(LoadFile(Args()[0].c_str())));
    Say("start %s", Hex(NEMBRA_CALL(NEMBRA_StartDfuDownload)(0, 0, 0)));
    DfuStatus s;
    do {
        Sleep(10);
        s = Status();
    } while (s.state < 3);
    Sleep(3000);
    Ending ending;
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, EndOnAThread, &ending, 0, nullptr));
    Sleep(500);
    const ULONGLONG before = GetTickCount64();
    s = Status();
    const ULONGLONG statusMs = GetTickCount64() - before;
    Say("status while ending %s in %u ms", Hex(s.result), static_cast<unsigned>(statusMs));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    Say("end %s in %u s", Hex(ending.status), static_cast<unsigned>((ending.tookMs + 999) / 1000));
    s = Status();
    Say("after end %u %s %u/%u", s.state, Hex(s.status), s.done, s.total);
    return 0;
}
