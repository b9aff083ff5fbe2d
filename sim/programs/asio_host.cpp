// The test ASIO host: an ASIO host as a user program of the simulated
// machine (harness run by simhost and the tests, outside the package). It
// finds the configured drivers under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO,
// creates one through COM (its CLSID as the interface id), lists what the
// driver offers, creates buffers, streams a pattern for a while and prints
// one JSON object on stdout: what it saw.
//
//   asio_host [--image NAME] [--register LIBRARY] [--driver NAME] [--size N]
//             [--seconds S] [--inputs N] [--outputs N] [--first N] [--time-info 0|1|2]
//             [--marks 0|1] [--rate R] [--stamps FILE]
//   asio_host --floor S --stamps FILE
//
//   --image NAME       the program's file name to itself and to the driver
//                      (a host posing as "ProTools.exe")
//   --register LIBRARY self-registration of the driver library first, as its
//                      installer does ("C:\nembraasio.dll")
//   --driver NAME      the SOFTWARE\ASIO entry to use (default: the first)
//   --size N           buffer size in samples (default: the driver's preferred)
//   --seconds S        how long to stream, in machine time (default 1, fractions
//                      allowed; 0: no streaming)
//   --inputs/--outputs how many channels to take (default 2 each)
//   --first N          the first channel taken, in each direction (default 0)
//   --time-info V      the answer to kAsioSupportsTimeInfo (default 1)
//   --marks 1          a line "mark STEP" on stdout before creating the
//                      buffers ("create") and once streaming ("streaming"),
//                      for a test that acts at that moment; the JSON object
//                      is then the last line
//   --rate R           the sample rate set before the buffers are created
//   --stamps FILE      a stamp per callback into FILE (a Windows path), see
//                      below
//
// Outputs carry a pattern: channel number in the top byte, a sample counter
// above the low byte. The recording of an input whose channel is also an
// output (a loopback device plays OUT channel n back into IN channel n) is
// compared with what was played: once the pattern arrives (the round trip's
// offset), every word must be the played one, in order; a gap of silence or
// any other word counts as differing. Samples the driver skipped while the
// host was late show as jumps of the sample position (lost buffers).
// The callbacks are those of a host built with the published interface:
// bufferSwitchTimeInfo reads its time at once (the position, the system
// time, the rate and the flags), asioMessage keeps every selector it is
// given, with its value, in the order they arrive; the JSON object's
// "stream" says how many buffers carried valid time ("time_valid": flags
// 7, the device's rate, a system time that does not go back) and
// "messages" lists what arrived ("selector:value").
// A reset request from the driver is handled off the buffer-switch thread:
// a control thread stops, disposes of the buffers, creates them and starts.
// With --stamps, each callback first reads QueryPerformanceCounter; at the
// end FILE holds one record per callback, in order: the buffer's sample
// position (u64, from ASIOTime, or the expected one for bufferSwitch) and
// the counter at the callback's entry (i64), both little-endian; the JSON
// object's "stamps" says how many, the counter's frequency and what one
// reading of the counter costs (two readings in a row, their smallest and
// median distance in counter ticks).
//
// --floor S runs no driver at all: the machine's part of the signal path
// alone. The program makes an auto-reset event and a counter in its
// memory, prints "floor <event handle> <counter address>" (decimal) and
// lets a thread of its own wait on the event; whoever references the event
// in the kernel writes the counter and sets it. At each wake the thread
// reads the counter, then the performance counter, and keeps both as a
// stamp (the counter in place of the position), room for S seconds of
// wakes every 50 us; FILE and the JSON object's "stamps" as above. The
// counter 0xFFFFFFFF ends the run (as do 10 s without a wake): the memory
// stays until the one who writes it is done.
// Exit code 0 when a driver was created and initialised, 1 otherwise, 2 for
// a bad command line.
#include <process.h>
#include <windows.h>

#include <json/json.h>

#include "iasiodrv.h"
#include "win32sim/protocol.h"

#include <algorithm>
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
    double seconds = 1;
    LONG inputs = 2;
    LONG outputs = 2;
    LONG first = 0;
    LONG timeInfo = 1;
    bool marks = false;
    double rate = 0;
    std::string stamps;
    double floor = -1;  // --floor S: no driver, waits on the machine's event (room for S seconds)
};

// One callback's stamp (see --stamps).
struct Stamp {
    std::uint64_t position;
    std::int64_t counter;
};
static_assert(sizeof(Stamp) == 16);

// The recording of one input channel against the pattern played on the
// output channel of the same number.
struct Recording {
    bool compared = false;  // an output of the same channel plays the pattern
    bool synced = false;    // the pattern has arrived
    std::uint32_t next = 0;  // the counter of the next expected word
    std::int64_t offset = 0;  // input samples the pattern arrived late
    std::uint64_t checked = 0, differing = 0;
};

Options g_options;
Json::Value g_out(Json::objectValue);
IASIO* g_asio = nullptr;
std::vector<ASIOBufferInfo> g_buffers;
LONG g_size = 0;
std::vector<Recording> g_recordings;  // per entry of g_buffers
std::atomic<std::uint64_t> g_calls{0}, g_timeInfoCalls{0}, g_indexErrors{0}, g_positionJumps{0};
std::atomic<std::uint64_t> g_lostBuffers{0}, g_resets{0}, g_latencyChanges{0};
std::atomic<std::uint64_t> g_timeValid{0};
std::uint64_t g_lastSystemTime = 0;  // buffer-switch thread only
double g_rate = 0;  // the device's rate, read before streaming
// What asioMessage was given, in order (any thread of the driver).
struct Message {
    LONG selector;
    LONG value;
};
constexpr std::size_t kMaxMessages = 256;
Message g_messages[kMaxMessages];
std::atomic<std::size_t> g_messageCount{0};
std::uint64_t g_inputCounter = 0;  // input samples received (buffer-switch thread only)
std::atomic<std::int64_t> g_lastIndex{-1};
std::atomic<std::uint64_t> g_nextPosition{0};
std::atomic<std::uint64_t> g_outputCounter{0};
std::vector<Stamp> g_stamps;  // reserved before streaming; the buffer-switch thread appends
std::atomic<std::uint64_t> g_stampsDropped{0};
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

// One input word against the recording of its channel.
void Record(Recording& r, std::uint32_t channel, std::uint32_t word, std::uint64_t sample) {
    if (!r.compared) return;
    if (!r.synced) {
        if (word == 0) return;  // the round trip has not brought the pattern yet
        if ((word >> 24) != channel + 1u || (word & 0xFFu) != 0) {
            ++r.checked;
            ++r.differing;
            return;
        }
        // The played counter of this word (its low 16 bits are in the word;
        // a round trip is shorter than 65536 samples).
        const std::uint32_t counter = (word >> 8) & 0xFFFFu;
        r.offset = static_cast<std::int64_t>((static_cast<std::uint32_t>(sample) - counter) & 0xFFFFu);
        r.next = counter;
        r.synced = true;
    }
    ++r.checked;
    if (word != PatternWord(channel, r.next)) ++r.differing;
    ++r.next;
}

void Process(LONG index, std::uint64_t position) {
    ++g_calls;
    const std::int64_t last = g_lastIndex.exchange(index);
    if (last >= 0 && last == index) ++g_indexErrors;
    const std::uint64_t expected = g_nextPosition.exchange(position + static_cast<std::uint64_t>(g_size));
    if (g_calls.load() > 1 && position != expected) {
        ++g_positionJumps;
        if (position > expected && g_size > 0) g_lostBuffers += (position - expected) / static_cast<std::uint64_t>(g_size);
    }
    const std::uint64_t counter = g_outputCounter.fetch_add(static_cast<std::uint64_t>(g_size));
    for (std::size_t b = 0; b < g_buffers.size(); ++b) {
        auto* words = static_cast<std::uint32_t*>(g_buffers[b].buffers[index]);
        if (words == nullptr) continue;
        const auto channel = static_cast<std::uint32_t>(g_buffers[b].channelNum);
        if (g_buffers[b].isInput == ASIOFalse) {
            for (LONG i = 0; i < g_size; ++i) words[i] = PatternWord(channel, counter + i);
            continue;
        }
        for (LONG i = 0; i < g_size; ++i) Record(g_recordings[b], channel, words[i], g_inputCounter + i);
    }
    g_inputCounter += static_cast<std::uint64_t>(g_size);
}

// The counter at a callback's entry, kept with the buffer's position (no
// allocation: the room was reserved).
void KeepStamp(std::int64_t counter, std::uint64_t position) {
    if (g_stamps.size() < g_stamps.capacity()) g_stamps.push_back({position, counter});
    else ++g_stampsDropped;
}

std::int64_t EntryCounter() {
    LARGE_INTEGER now{};
    if (!g_options.stamps.empty()) QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void BufferSwitch(LONG index, ASIOBool) {
    const std::int64_t entry = EntryCounter();
    const std::uint64_t position = g_nextPosition.load();
    if (!g_options.stamps.empty()) KeepStamp(entry, position);
    Process(index, position);
}

std::uint64_t Join(const ASIOSamples& words) { return (static_cast<std::uint64_t>(words.hi) << 32) | words.lo; }

ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, LONG index, ASIOBool) {
    const std::int64_t entry = EntryCounter();
    // The time is read at once, as hosts do.
    const AsioTimeInfo& time = params->timeInfo;
    const std::uint32_t flags = time.flags;
    const std::uint64_t systemTime = Join(time.systemTime);
    const std::uint32_t valid = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    if ((flags & valid) == valid && time.sampleRate == g_rate && systemTime != 0 && systemTime >= g_lastSystemTime)
        ++g_timeValid;
    g_lastSystemTime = systemTime;
    ++g_timeInfoCalls;
    std::uint64_t position = g_nextPosition.load();
    if ((flags & kSamplePositionValid) != 0) position = Join(time.samplePosition);
    if (!g_options.stamps.empty()) KeepStamp(entry, position);
    Process(index, position);
    return nullptr;
}

void SampleRateDidChange(ASIOSampleRate) {}

LONG AsioMessage(LONG selector, LONG value, void*, double*) {
    const std::size_t n = g_messageCount.fetch_add(1);
    if (n < kMaxMessages) g_messages[n] = {selector, value};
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

ASIOCallbacks g_callbacks{.bufferSwitch = BufferSwitch,
                          .sampleRateDidChange = SampleRateDidChange,
                          .asioMessage = AsioMessage,
                          .bufferSwitchTimeInfo = BufferSwitchTimeInfo};

ASIOError CreateBuffers() {
    // A new set of buffers starts a new round trip: the recordings find the
    // pattern again.
    g_recordings.resize(g_buffers.size());
    for (std::size_t b = 0; b < g_buffers.size(); ++b) {
        g_recordings[b].synced = false;
        g_recordings[b].compared = false;
        if (g_buffers[b].isInput == ASIOFalse) continue;
        for (const ASIOBufferInfo& o : g_buffers)
            if (o.isInput == ASIOFalse && o.channelNum == g_buffers[b].channelNum) g_recordings[b].compared = true;
    }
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
        else if (a == "--seconds") g_options.seconds = std::atof(v);
        else if (a == "--inputs") g_options.inputs = std::atoi(v);
        else if (a == "--outputs") g_options.outputs = std::atoi(v);
        else if (a == "--first") g_options.first = std::atoi(v);
        else if (a == "--marks") g_options.marks = std::atoi(v) != 0;
        else if (a == "--time-info") g_options.timeInfo = std::atoi(v);
        else if (a == "--rate") g_options.rate = std::atof(v);
        else if (a == "--stamps") g_options.stamps = v;
        else if (a == "--floor") g_options.floor = std::atof(v);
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

void Mark(const char* step) {
    if (!g_options.marks) return;
    std::printf("mark %s\n", step);
    std::fflush(stdout);
}

// What the recordings of the inputs show: bit-exact when every compared
// channel brought the pattern back, at one offset, without a differing word.
Json::Value Loopback() {
    Json::Value out(Json::objectValue);
    std::uint64_t checked = 0, differing = 0;
    unsigned compared = 0, synced = 0;
    bool oneOffset = true;
    std::int64_t offset = -1;
    for (const Recording& r : g_recordings) {
        if (!r.compared) continue;
        ++compared;
        checked += r.checked;
        differing += r.differing;
        if (!r.synced) continue;
        ++synced;
        if (offset >= 0 && r.offset != offset) oneOffset = false;
        offset = r.offset;
    }
    out["channels"] = compared;
    out["channels_with_pattern"] = synced;
    out["samples_compared"] = static_cast<Json::UInt64>(checked);
    out["samples_differing"] = static_cast<Json::UInt64>(differing);
    if (offset >= 0) out["offset_samples"] = static_cast<Json::Int64>(offset);
    out["bit_exact"] = compared > 0 && synced == compared && oneOffset && checked > 0 && differing == 0;
    return out;
}

void Latencies(const char* key) {
    LONG input = 0, output = 0;
    g_asio->getLatencies(&input, &output);
    g_out[key]["input"] = static_cast<Json::Int>(input);
    g_out[key]["output"] = static_cast<Json::Int>(output);
}

// Room for every callback of the run (and a margin for the start), and what
// one reading of the counter costs.
void PrepareStamps(double rate) {
    const double buffers = g_size > 0 ? g_options.seconds * rate / static_cast<double>(g_size) : 0;
    g_stamps.reserve(static_cast<std::size_t>(buffers * 1.25) + 1024);
    std::vector<std::int64_t> costs;
    for (int i = 0; i < 200; ++i) {
        LARGE_INTEGER a{}, b{};
        QueryPerformanceCounter(&a);
        QueryPerformanceCounter(&b);
        costs.push_back(b.QuadPart - a.QuadPart);
    }
    std::sort(costs.begin(), costs.end());
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    g_out["stamps"]["frequency"] = static_cast<Json::Int64>(frequency.QuadPart);
    g_out["stamps"]["reading_min"] = static_cast<Json::Int64>(costs.front());
    g_out["stamps"]["reading_median"] = static_cast<Json::Int64>(costs[costs.size() / 2]);
}

void WriteStamps() {
    g_out["stamps"]["file"] = g_options.stamps;
    g_out["stamps"]["count"] = static_cast<Json::UInt64>(g_stamps.size());
    g_out["stamps"]["dropped"] = static_cast<Json::UInt64>(g_stampsDropped.load());
    HANDLE file = CreateFileW(Wide(g_options.stamps).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        g_out["stamps"]["error"] = "not created: " + std::to_string(GetLastError());
        return;
    }
    const auto bytes = static_cast<DWORD>(g_stamps.size() * sizeof(Stamp));
    DWORD written = 0;
    if (WriteFile(file, g_stamps.data(), bytes, &written, nullptr) == FALSE || written != bytes)
        g_out["stamps"]["error"] = "not written: " + std::to_string(GetLastError());
    CloseHandle(file);
}

// --floor: the waiting thread (see the head of this file).
HANDLE g_floorEvent = nullptr;
const std::atomic<LONG>* g_floorCounter = nullptr;
std::atomic<bool> g_floorEnded{false};  // by the counter (else by the time-out)

unsigned FloorWaiter(void*) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        if (WaitForSingleObject(g_floorEvent, 10000) != WAIT_OBJECT_0) return 1;
        const auto counter = static_cast<std::uint32_t>(g_floorCounter->load(std::memory_order_acquire));
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        if (counter == 0xFFFFFFFFu) {
            g_floorEnded.store(true);
            return 0;
        }
        if (g_stamps.size() < g_stamps.capacity()) g_stamps.push_back({counter, now.QuadPart});
        else g_stampsDropped.fetch_add(1);
    }
}

[[noreturn]] void Floor() {
    g_floorEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    void* counter = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (g_floorEvent == nullptr || counter == nullptr || g_options.stamps.empty()) {
        g_out["error"] = "no event, counter or stamps file for the floor";
        Finish(1);
    }
    g_floorCounter = static_cast<const std::atomic<LONG>*>(counter);
    g_size = 1;
    PrepareStamps(20000.0);
    auto waiter = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, FloorWaiter, nullptr, 0, nullptr));
    std::printf("floor %llu %llu\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g_floorEvent)),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(counter)));
    std::fflush(stdout);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    const bool ended = g_floorEnded.load();
    WriteStamps();
    g_out["floor"]["wakes"] = static_cast<Json::UInt64>(g_stamps.size());
    g_out["floor"]["ended"] = ended ? "by the counter" : "no wake for 10 s";
    Finish(ended ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv)) {
        std::fprintf(stderr, "asio_host: bad command line\n");
        return 2;
    }
    if (g_options.floor >= 0) {
        g_options.seconds = g_options.floor;
        Floor();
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
    if (g_options.rate > 0) {
        g_out["sample_rate"]["set"] = g_options.rate;
        g_out["sample_rate"]["set_result"] = static_cast<Json::Int>(g_asio->setSampleRate(g_options.rate));
    }

    const LONG inputs = g_out["channels"]["inputs"].asInt(), outputs = g_out["channels"]["outputs"].asInt();
    for (LONG c = g_options.first; c < inputs && c < g_options.first + g_options.inputs; ++c)
        g_buffers.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (LONG c = g_options.first; c < outputs && c < g_options.first + g_options.outputs; ++c)
        g_buffers.push_back({ASIOFalse, c, {nullptr, nullptr}});
    g_resetEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_asio->getSampleRate(&g_rate);
    g_out["stream"]["size"] = static_cast<Json::Int>(g_size);
    g_out["stream"]["first_channel"] = static_cast<Json::Int>(g_options.first);
    if (!g_options.stamps.empty()) {
        ASIOSampleRate rate = 0;
        g_asio->getSampleRate(&rate);
        PrepareStamps(rate);
    }
    Mark("create");
    const ASIOError made = CreateBuffers();
    g_out["stream"]["create_buffers"] = static_cast<Json::Int>(made);
    if (made == ASE_OK && g_options.seconds > 0) {
        Latencies("latencies_with_buffers");
        auto control = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Control, nullptr, 0, nullptr));
        g_out["stream"]["start"] = static_cast<Json::Int>(g_asio->start());
        Mark("streaming");
        Sleep(static_cast<DWORD>(g_options.seconds * 1000.0 + 0.5));
        SetEvent(g_quitEvent);
        WaitForSingleObject(control, INFINITE);
        CloseHandle(control);
        g_out["stream"]["stop"] = static_cast<Json::Int>(g_asio->stop());
    }
    if (!g_options.stamps.empty()) WriteStamps();
    if (made == ASE_OK) g_out["stream"]["dispose"] = static_cast<Json::Int>(g_asio->disposeBuffers());
    g_out["stream"]["buffers"] = static_cast<Json::UInt64>(g_calls.load());
    g_out["stream"]["time_info_calls"] = static_cast<Json::UInt64>(g_timeInfoCalls.load());
    g_out["stream"]["time_valid"] = static_cast<Json::UInt64>(g_timeValid.load());
    Json::Value messages(Json::arrayValue);
    for (std::size_t i = 0; i < g_messageCount.load() && i < kMaxMessages; ++i)
        messages.append(std::to_string(g_messages[i].selector) + ":" + std::to_string(g_messages[i].value));
    g_out["stream"]["messages"] = messages;
    g_out["stream"]["index_errors"] = static_cast<Json::UInt64>(g_indexErrors.load());
    g_out["stream"]["position_jumps"] = static_cast<Json::UInt64>(g_positionJumps.load());
    g_out["stream"]["resets"] = static_cast<Json::UInt64>(g_resets.load());
    g_out["stream"]["latency_changes"] = static_cast<Json::UInt64>(g_latencyChanges.load());
    g_out["stream"]["lost_buffers"] = static_cast<Json::UInt64>(g_lostBuffers.load());
    g_out["loopback"] = Loopback();
    g_out["driver"]["release"] = static_cast<Json::UInt>(g_asio->Release());
    CloseHandle(g_resetEvent);
    CloseHandle(g_quitEvent);
    CoUninitialize();
    Finish(0);
}
