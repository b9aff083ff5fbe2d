// The test ASIO host: an ASIO host as a user program of the simulated
// machine (harness run by simhost and the tests, outside the package). It
// finds the configured drivers under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO,
// creates one through COM (its CLSID as the interface id), lists what the
// driver offers, creates buffers, streams a pattern for a while and prints
// one JSON object on stdout: what it saw.
//
//   asio_host [--image NAME] [--register LIBRARY] [--driver NAME] [--size N]
//             [--seconds S] [--inputs N] [--outputs N] [--time-info 0|1|2]
//
//   --image NAME       the program's file name to itself and to the driver
//                      (a host posing as "ProTools.exe")
//   --register LIBRARY self-registration of the driver library first, as its
//                      installer does ("C:\nembraasio.dll")
//   --driver NAME      the SOFTWARE\ASIO entry to use (default: the first)
//   --size N           buffer size in samples (default: the driver's preferred)
//   --seconds S        how long to stream, in machine time (default 1; 0: no streaming)
//   --inputs/--outputs how many of the first channels to take (default 2 each)
//   --time-info V      the answer to kAsioSupportsTimeInfo (default 1)
//
// Outputs carry a pattern: channel number in the top byte, a sample counter
// above the low byte. An input that brings a pattern back (a loopback
// device) is checked for continuity: each word the one before it plus one.
// A reset request from the driver is handled off the buffer-switch thread:
// a control thread stops, disposes of the buffers, creates them and starts.
// Exit code 0 when a driver was created and initialised, 1 otherwise, 2 for
// a bad command line.
#include <process.h>
#include <windows.h>

#include <json/json.h>

#include "iasiodrv.h"
#include "win32sim/protocol.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string image;
    std::string library;
    std::string driver;
    LONG size = 0;
    DWORD seconds = 1;
    LONG inputs = 2;
    LONG outputs = 2;
    LONG timeInfo = 1;
};

Options g_options;
Json::Value g_out(Json::objectValue);
IASIO* g_asio = nullptr;
std::vector<ASIOBufferInfo> g_buffers;
LONG g_size = 0;
std::vector<std::uint32_t> g_lastInput;
std::atomic<std::uint64_t> g_calls{0}, g_timeInfoCalls{0}, g_indexErrors{0}, g_positionJumps{0};
std::atomic<std::uint64_t> g_inputWords{0}, g_inputErrors{0}, g_resets{0}, g_latencyChanges{0};
std::atomic<std::int64_t> g_lastIndex{-1};
std::atomic<std::uint64_t> g_nextPosition{0};
std::atomic<std::uint64_t> g_outputCounter{0};
HANDLE g_resetEvent = nullptr;
HANDLE g_quitEvent = nullptr;

std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; *text != 0; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

std::u16string Wide(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) out.push_back(c);
    return out;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

[[noreturn]] void Finish(int code) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    const std::string text = Json::writeString(b, g_out) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(code);
}

std::uint32_t PatternWord(std::uint32_t channel, std::uint64_t n) {
    return ((channel + 1u) << 24) | ((static_cast<std::uint32_t>(n) & 0xFFFFu) << 8);
}

void Process(LONG index, std::uint64_t position) {
    ++g_calls;
    const std::int64_t last = g_lastIndex.exchange(index);
    if (last >= 0 && last == index) ++g_indexErrors;
    const std::uint64_t expected = g_nextPosition.exchange(position + static_cast<std::uint64_t>(g_size));
    if (g_calls.load() > 1 && position != expected) ++g_positionJumps;
    const std::uint64_t counter = g_outputCounter.fetch_add(static_cast<std::uint64_t>(g_size));
    for (std::size_t b = 0; b < g_buffers.size(); ++b) {
        auto* words = static_cast<std::uint32_t*>(g_buffers[b].buffers[index]);
        if (words == nullptr) continue;
        if (g_buffers[b].isInput == ASIOFalse) {
            for (LONG i = 0; i < g_size; ++i)
                words[i] = PatternWord(static_cast<std::uint32_t>(g_buffers[b].channelNum), counter + i);
            continue;
        }
        for (LONG i = 0; i < g_size; ++i) {
            const std::uint32_t word = words[i];
            std::uint32_t& previous = g_lastInput[b];
            if (previous != 0 && word != 0) {
                const std::uint32_t next = (previous & 0xFF0000FFu) | ((previous + 0x100u) & 0x00FFFF00u);
                if (word != next) ++g_inputErrors;
                ++g_inputWords;
            }
            if (word != 0) previous = word;
        }
    }
}

void BufferSwitch(LONG index, ASIOBool) { Process(index, g_nextPosition.load()); }

ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool) {
    ++g_timeInfoCalls;
    std::uint64_t position = g_nextPosition.load();
    if (time != nullptr && (time->timeInfo.flags & kSamplePositionValid) != 0)
        position = (static_cast<std::uint64_t>(time->timeInfo.samplePosition.hi) << 32) |
                   time->timeInfo.samplePosition.lo;
    Process(index, position);
    return nullptr;
}

void SampleRateDidChange(ASIOSampleRate) {}

LONG AsioMessage(LONG selector, LONG value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioLatenciesChanged || value == kAsioEngineVersion ||
                       value == kAsioSupportsTimeInfo
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return g_options.timeInfo;
    case kAsioResetRequest:
        // Never on the buffer-switch thread: the control thread does it.
        ++g_resets;
        SetEvent(g_resetEvent);
        return 1;
    case kAsioLatenciesChanged:
        ++g_latencyChanges;
        return 1;
    default:
        return 0;
    }
}

ASIOCallbacks g_callbacks{BufferSwitch, BufferSwitchTimeInfo, SampleRateDidChange, AsioMessage};

ASIOError CreateBuffers() {
    g_lastInput.assign(g_buffers.size(), 0);
    g_lastIndex = -1;
    g_nextPosition = 0;
    return g_asio->createBuffers(g_buffers.data(), static_cast<LONG>(g_buffers.size()), g_size, &g_callbacks);
}

// The control thread: a reset request is answered with a new set of buffers.
unsigned Control(void*) {
    const HANDLE events[] = {g_quitEvent, g_resetEvent};
    for (;;) {
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (which != WAIT_OBJECT_0 + 1) return 0;
        g_asio->stop();
        g_asio->disposeBuffers();
        if (CreateBuffers() == ASE_OK) g_asio->start();
    }
}

bool ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--image") g_options.image = v;
        else if (a == "--register") g_options.library = v;
        else if (a == "--driver") g_options.driver = v;
        else if (a == "--size") g_options.size = std::atoi(v);
        else if (a == "--seconds") g_options.seconds = static_cast<DWORD>(std::atoi(v));
        else if (a == "--inputs") g_options.inputs = std::atoi(v);
        else if (a == "--outputs") g_options.outputs = std::atoi(v);
        else if (a == "--time-info") g_options.timeInfo = std::atoi(v);
        else return false;
    }
    return true;
}

void Register() {
    HMODULE library = LoadLibraryW(Wide(g_options.library).c_str());
    if (library == nullptr) {
        g_out["register"] = "the library does not load: " + std::to_string(GetLastError());
        return;
    }
    typedef HRESULT (*Plain)();
    auto call = reinterpret_cast<Plain>(GetProcAddress(library, "DllRegisterServer"));
    g_out["register"] = call != nullptr ? Hex(static_cast<std::uint32_t>(call())) : "no DllRegisterServer";
    FreeLibrary(library);
}

// The chosen SOFTWARE\ASIO entry's CLSID; false when there is none.
bool FindDriver(CLSID* clsid) {
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return false;
    Json::Value found(Json::arrayValue);
    bool chosen = false;
    for (DWORD i = 0;; ++i) {
        WCHAR name[128];
        DWORD chars = 128;
        if (RegEnumKeyExW(asio, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        found.append(Narrow(name));
        HKEY entry = nullptr;
        WCHAR text[64] = {};
        DWORD bytes = sizeof text - sizeof(WCHAR);
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        const LSTATUS st = RegQueryValueExW(entry, u"CLSID", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &bytes);
        RegCloseKey(entry);
        if (st != ERROR_SUCCESS || chosen) continue;
        if (!g_options.driver.empty() && Narrow(name) != g_options.driver) continue;
        if (CLSIDFromString(text, clsid) != S_OK) continue;
        g_out["driver"]["entry"] = Narrow(name);
        g_out["driver"]["clsid"] = Narrow(text);
        chosen = true;
    }
    RegCloseKey(asio);
    g_out["drivers"] = found;
    return chosen;
}

void Describe() {
    char name[32] = {};
    g_asio->getDriverName(name);
    char message[124] = {};
    g_asio->getErrorMessage(message);
    g_out["driver"]["name"] = name;
    g_out["driver"]["version"] = static_cast<Json::Int>(g_asio->getDriverVersion());
    g_out["driver"]["error_message"] = message;
    LONG inputs = 0, outputs = 0;
    g_out["channels"]["result"] = static_cast<Json::Int>(g_asio->getChannels(&inputs, &outputs));
    g_out["channels"]["inputs"] = static_cast<Json::Int>(inputs);
    g_out["channels"]["outputs"] = static_cast<Json::Int>(outputs);
    Json::Value list(Json::arrayValue);
    for (int input = 1; input >= 0; --input) {
        for (LONG c = 0; c < (input ? inputs : outputs); ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = input;
            Json::Value one(Json::objectValue);
            one["result"] = static_cast<Json::Int>(g_asio->getChannelInfo(&info));
            one["input"] = input == 1;
            one["channel"] = static_cast<Json::Int>(c);
            one["type"] = static_cast<Json::Int>(info.type);
            one["name"] = std::string(info.name, strnlen(info.name, sizeof info.name));
            list.append(one);
        }
    }
    g_out["channels"]["list"] = list;
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    g_out["buffer_size"]["result"] =
        static_cast<Json::Int>(g_asio->getBufferSize(&minimum, &maximum, &preferred, &granularity));
    g_out["buffer_size"]["min"] = static_cast<Json::Int>(minimum);
    g_out["buffer_size"]["max"] = static_cast<Json::Int>(maximum);
    g_out["buffer_size"]["preferred"] = static_cast<Json::Int>(preferred);
    g_out["buffer_size"]["granularity"] = static_cast<Json::Int>(granularity);
    g_size = g_options.size > 0 ? g_options.size : preferred;
    ASIOSampleRate rate = 0;
    g_out["sample_rate"]["result"] = static_cast<Json::Int>(g_asio->getSampleRate(&rate));
    g_out["sample_rate"]["rate"] = rate;
    Json::Value rates(Json::arrayValue);
    for (double r : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 2822400.0, 5644800.0})
        if (g_asio->canSampleRate(r) == ASE_OK) rates.append(r);
    g_out["sample_rate"]["possible"] = rates;
    ASIOClockSource clocks[8] = {};
    LONG count = 8;
    g_out["clocks"]["result"] = static_cast<Json::Int>(g_asio->getClockSources(clocks, &count));
    g_out["clocks"]["count"] = static_cast<Json::Int>(count);
    if (count > 0) g_out["clocks"]["first"] = clocks[0].name;
}

void Latencies(const char* key) {
    LONG input = 0, output = 0;
    g_asio->getLatencies(&input, &output);
    g_out[key]["input"] = static_cast<Json::Int>(input);
    g_out[key]["output"] = static_cast<Json::Int>(output);
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv)) {
        std::fprintf(stderr, "asio_host: bad command line\n");
        return 2;
    }
    if (!g_options.image.empty()) setenv(win32sim::kImageNameVariable, g_options.image.c_str(), 1);
    WCHAR self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    g_out["image"] = Narrow(self);
    if (!g_options.library.empty()) Register();

    CoInitialize(nullptr);
    CLSID clsid{};
    if (!FindDriver(&clsid)) {
        g_out["error"] = "no driver under SOFTWARE\\ASIO";
        Finish(1);
    }
    void* object = nullptr;
    const HRESULT created = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    g_out["driver"]["create"] = Hex(static_cast<std::uint32_t>(created));
    if (FAILED(created)) Finish(1);
    g_asio = static_cast<IASIO*>(object);
    const ASIOBool ready = g_asio->init(nullptr);
    g_out["driver"]["init"] = ready == ASIOTrue;
    Describe();
    if (ready != ASIOTrue) {
        g_asio->Release();
        Finish(1);
    }
    Latencies("latencies");

    const LONG inputs = g_out["channels"]["inputs"].asInt(), outputs = g_out["channels"]["outputs"].asInt();
    for (LONG c = 0; c < inputs && c < g_options.inputs; ++c) g_buffers.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (LONG c = 0; c < outputs && c < g_options.outputs; ++c) g_buffers.push_back({ASIOFalse, c, {nullptr, nullptr}});
    g_resetEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_out["stream"]["size"] = static_cast<Json::Int>(g_size);
    const ASIOError made = CreateBuffers();
    g_out["stream"]["create_buffers"] = static_cast<Json::Int>(made);
    if (made == ASE_OK && g_options.seconds > 0) {
        Latencies("latencies_with_buffers");
        auto control = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Control, nullptr, 0, nullptr));
        g_out["stream"]["start"] = static_cast<Json::Int>(g_asio->start());
        Sleep(g_options.seconds * 1000);
        SetEvent(g_quitEvent);
        WaitForSingleObject(control, INFINITE);
        CloseHandle(control);
        g_out["stream"]["stop"] = static_cast<Json::Int>(g_asio->stop());
    }
    if (made == ASE_OK) g_out["stream"]["dispose"] = static_cast<Json::Int>(g_asio->disposeBuffers());
    g_out["stream"]["buffers"] = static_cast<Json::UInt64>(g_calls.load());
    g_out["stream"]["time_info_calls"] = static_cast<Json::UInt64>(g_timeInfoCalls.load());
    g_out["stream"]["index_errors"] = static_cast<Json::UInt64>(g_indexErrors.load());
    g_out["stream"]["position_jumps"] = static_cast<Json::UInt64>(g_positionJumps.load());
    g_out["stream"]["resets"] = static_cast<Json::UInt64>(g_resets.load());
    g_out["stream"]["latency_changes"] = static_cast<Json::UInt64>(g_latencyChanges.load());
    g_out["stream"]["input_words_checked"] = static_cast<Json::UInt64>(g_inputWords.load());
    g_out["stream"]["input_discontinuities"] = static_cast<Json::UInt64>(g_inputErrors.load());
    g_out["driver"]["release"] = static_cast<Json::UInt>(g_asio->Release());
    CloseHandle(g_resetEvent);
    CloseHandle(g_quitEvent);
    CoUninitialize();
    Finish(0);
}
