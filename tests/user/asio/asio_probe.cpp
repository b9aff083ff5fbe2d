// A scripted ASIO host for the driver object's tests: a program of the
// simulated machine with the driver object linked in (no COM), run as a
// real process. It reads "C:\custom.ini" as the library would, then carries
// out its command line step by step and prints one line per step:
//
//   asio_probe new {clsid} init channels create 256 i0 o0 start waitcalls 10 stop report
//
// Steps (arguments follow their step):
//   host NAME            the host program's file name (before init)
//   new CLSID            creates the object as the class factory does
//   init | name | version | error | channels | info | buffersize | latencies
//   can RATE | getrate | setrate RATE | clocks N | setclock N
//   timeinfo V           the host's answer to kAsioSupportsTimeInfo (default 1)
//   unsupported SEL      the host answers 0 to kAsioSelectorSupported(SEL)
//   create SIZE CH...    CH: iN / oN (channel N), "all" (every channel)
//   pattern              callbacks write the test pattern to the outputs
//   delay MS             every callback sleeps MS (machine time)
//   late CALL MS         callback number CALL (from 0) sleeps MS
//   locked-start         start while holding a lock that every callback takes
//   positions-while MS   a second thread reads getSamplePosition for MS
//                        (machine time) while the host streams
//   messages             the host messages so far
//   start | stop | dispose | position | release
//   sleep MS | waitcalls N
//   future SEL [VALUE]   SEL decimal or 0x..., VALUE the i32 (or format) passed
//   deviceinfo | chanid IN INDEX SIZE | panel | priority-in-callback
//   inline-reset         the host handles kAsioResetRequest inside asioMessage
//   reset-stops          the host stops inside asioMessage(kAsioResetRequest)
//   stop-in-call CALL MS callback number CALL stops, stays MS (machine time)
//                        and reports the position it still sees
//   wait-inner-stop      waits until a callback or message has stopped
//   timed-start          start, with the machine time it took
//   buffers-from CALL N  the buffer numbers (position / size) of N calls
//   report               what the callbacks saw
//   halves               the first bytes and distance of each buffer pair
#include <windows.h>

#include <mscrt.h>
#include <process.h>

#include <asio_driver.h>
#include <asio_library.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probe_output.h"

namespace {

using probe::Say;

// One callback as the host saw it. Record fills it; Report and buffers-from read it. For a plain
// bufferSwitch call (timeInfo false), only index, thread and the position asked through
// getSamplePosition are set, and systemTime, entryMs, rate and flags stay zero.
struct CallRecord {
    std::int32_t index;
    std::uint64_t position;
    std::uint64_t systemTime;
    DWORD entryMs;  // timeGetTime at the callback's entry
    double rate;
    std::uint32_t flags;
    std::uint32_t thread;
    bool timeInfo;
};

// Calls past kMaxCalls are still counted in g_callCount but not stored, so every reader of g_calls
// bounds its index by both the count and this size.
constexpr std::size_t kMaxCalls = 200000;
CallRecord g_calls[kMaxCalls];
// Written only by the callback through a load followed by a store, not an atomic increment, and
// read by the main thread's waitcalls, buffers-from and Report.
std::atomic<std::uint32_t> g_callCount{0};

// One asioMessage call: its selector, its value and the calling thread. SayMessages prints them as
// "selector:value" pairs in arrival order.
struct MessageRecord {
    std::int32_t selector;
    std::int32_t value;
    std::uint32_t thread;
};
constexpr std::size_t kMaxMessages = 1000;
MessageRecord g_messages[kMaxMessages];
std::atomic<std::uint32_t> g_messageCount{0};

// The interface taken from the object by the "new" step. It stays null before "new" and after
// release or wait-released, and main then ends any later step with exit code 4.
IASIO* g_asio = nullptr;
CUnknown* g_object = nullptr;
// The answer given to kAsioSupportsTimeInfo, set by the "timeinfo" step.
LONG g_timeInfoAnswer = 1;
// Selectors for which kAsioSelectorSupported answers 0; every other selector is answered 1.
std::vector<LONG> g_unsupported;
bool g_pattern = false;
DWORD g_delayMs = 0;
bool g_inlineReset = false;
bool g_priorityInCallback = false;
bool g_priorityAsked = false;
bool g_releaseInCallback = false;
// The default 0xFFFFFFFF keeps n == g_lateCall false until "late" sets a call number; g_stopCall
// below uses the same default.
std::uint32_t g_lateCall = 0xFFFFFFFFu;
DWORD g_lateMs = 0;
bool g_lockInCallback = false;
// Initialised and entered only by locked-start. Record takes it only once g_lockInCallback is set,
// which happens after the initialisation.
CRITICAL_SECTION g_hostLock;
std::atomic<bool> g_releasedInCallback{false};
bool g_resetStops = false;
std::uint32_t g_stopCall = 0xFFFFFFFFu;
DWORD g_stopStayMs = 0;
// Set by StopInside or by the reset-stops path. wait-inner-stop polls it, and the reset path
// checks it so that its stop runs only once.
std::atomic<bool> g_stoppedInside{false};
std::atomic<std::int32_t> g_priorityResult{0}, g_priorityValue{0};
// Samples per buffer half, set by "create". While it is 0, ReadPositions skips its whole-buffer
// check and Report skips the pair-step check.
LONG g_bufferSize = 0;
// Channel list passed to createBuffers. The driver fills buffers[0] and buffers[1] of each entry.
// g_types and g_lastInput run parallel to it, entry by entry.
std::vector<ASIOBufferInfo> g_buffers;
std::vector<ASIOSampleType> g_types;
std::uint32_t g_patternErrors = 0;
std::uint64_t g_inputWordsChecked = 0;
// An entry of 0 means no nonzero word has come back yet, so leading silence on an input is not
// counted as a pattern error.
std::vector<std::uint32_t> g_lastInput;  // per input buffer: last word seen (0: none yet)

// The output word of channel c at sample n: the channel in the top byte,
// the counter above the low byte (a 24-bit device keeps every bit).
std::uint32_t PatternWord(std::uint32_t channel, std::uint64_t n) {
    // Example: channel 1 at n = 0x12345 gives (2 << 24) | (0x2345 << 8) = 0x02234500. The counter
    // keeps 16 bits and wraps every 65536 samples, and the low byte stays zero.
    return ((channel + 1u) << 24) | ((static_cast<std::uint32_t>(n) & 0xFFFFu) << 8);
}

// Float channels carry the same values as fractions of full scale (exact:
// a pattern word has at most 24 significant bits).
float ToFloat(std::uint32_t word) { return static_cast<float>(static_cast<std::int32_t>(word)) / 2147483648.0f; }
// Inverse of ToFloat. The product is formed in double, so a pattern word survives the float round
// trip before being truncated back to an integer.
std::uint32_t FromFloat(float value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<double>(value) * 2147483648.0));
}

// Runs inside each callback when the pattern step is on. `index` picks the half (0 or 1) of every
// buffer pair that this callback owns. Outputs get the pattern from the callback's position on;
// inputs are checked word by word against the previous word.
void ProcessHalves(LONG index, std::uint64_t position) {
    if (!g_pattern) return;
    for (std::size_t b = 0; b < g_buffers.size(); ++b) {
        auto* words = static_cast<std::uint32_t*>(g_buffers[b].buffers[index]);
        auto* floats = static_cast<float*>(g_buffers[b].buffers[index]);
        // The type found by getChannelInfo in "create" decides whether the half holds 32-bit words
        // or floats.
        bool isFloat = g_types[b] == ASIOSTFloat32LSB;
        if (g_buffers[b].isInput == ASIOFalse) {
            for (LONG i = 0; i < g_bufferSize; ++i) {
                // Using position + i makes consecutive callbacks continue one counter, so the loop
                // brings back a continuous sequence.
                std::uint32_t word = PatternWord(static_cast<std::uint32_t>(g_buffers[b].channelNum), position + i);
                if (isFloat) {
                    floats[i] = ToFloat(word);
                } else {
                    words[i] = word;
                }
            }
            continue;
        }
        // Inputs: once the loop brings the pattern back, every word follows
        // the one before it.
        for (LONG i = 0; i < g_bufferSize; ++i) {
            std::uint32_t word = isFloat ? FromFloat(floats[i]) : words[i];
            std::uint32_t& last = g_lastInput[b];
            if (last != 0) {
                // Keeps the channel byte and adds one to the 16-bit counter in bits 8 to 23,
                // wrapping around: after 0x02FFFF00 comes 0x02000000. A zero word after sync
                // counts as an error and then clears `last`, so the check waits for the pattern
                // again.
                std::uint32_t expected = (last & 0xFF000000u) | ((last + 0x100u) & 0x00FFFF00u);
                if (word != expected) ++g_patternErrors;
                ++g_inputWordsChecked;
            }
            last = word;
        }
    }
}

// Takes the position from the time info when the callback got it; otherwise it asks the driver at
// this moment.
std::uint64_t PositionNow(const ASIOTime* time) {
    if (time != nullptr)
        return (static_cast<std::uint64_t>(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo;
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    g_asio->getSamplePosition(&position, &stamp);
    return (static_cast<std::uint64_t>(position.hi) << 32) | position.lo;
}

// The host stops inside callback n and stays in it: the position it was
// given and the time info must stay as they are until it returns, whatever
// the host's other thread does meanwhile.
void StopInside(std::uint32_t n, const ASIOTime* time, std::uint64_t position) {
    // Called on the callback thread in the middle of call n. It prints the stop result and the
    // position three ways: as given at entry, as the time info (or a fresh query) shows it after
    // the stay, and as getSamplePosition reads it.
    ASIOError stopped = g_asio->stop();
    g_stoppedInside.store(true);
    if (g_stopStayMs != 0) Sleep(g_stopStayMs);
    ASIOSamples now{};
    ASIOTimeStamp stamp{};
    g_asio->getSamplePosition(&now, &stamp);
    Say("stopped in call %u stop %d position %" PRIu64 " then %" PRIu64 " read %" PRIu64, n,
        static_cast<int>(stopped), position, PositionNow(time), (static_cast<std::uint64_t>(now.hi) << 32) | now.lo);
}

// Shared by both callback entries. It records and publishes the count first, and only then acts on
// stop-in-call, delays and release-in-callback, so waitcalls and wait-inner-stop see this call
// before any of those take effect.
void Record(LONG index, const ASIOTime* time) {
    // The empty enter and leave is the wait: with locked-start, a callback blocks here until the
    // main thread leaves the lock after start has returned.
    if (g_lockInCallback) {
        EnterCriticalSection(&g_hostLock);
        LeaveCriticalSection(&g_hostLock);
    }
    // n is this call's number, counted from 0. The stop-in-call and late steps match against it.
    std::uint32_t n = g_callCount.load();
    CallRecord r{};
    r.index = index;
    r.thread = GetCurrentThreadId();
    if (time != nullptr) {
        r.entryMs = timeGetTime();
        r.timeInfo = true;
        r.position = (static_cast<std::uint64_t>(time->timeInfo.samplePosition.hi) << 32) |
                     time->timeInfo.samplePosition.lo;
        r.systemTime = (static_cast<std::uint64_t>(time->timeInfo.systemTime.hi) << 32) | time->timeInfo.systemTime.lo;
        r.rate = time->timeInfo.sampleRate;
        r.flags = time->timeInfo.flags;
    } else {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        // bufferSwitch passes no time, so the position comes from asking the driver inside the
        // callback.
        g_asio->getSamplePosition(&position, &stamp);
        r.position = (static_cast<std::uint64_t>(position.hi) << 32) | position.lo;
    }
    // Only the first callback asks, on the callback thread, for its own priority through the
    // vendor future selector. Report prints the result and the value.
    if (g_priorityInCallback && !g_priorityAsked) {
        g_priorityAsked = true;
        std::int32_t value = 0;
        g_priorityResult = g_asio->future(kVendorGetThreadPriority, &value);
        g_priorityValue = value;
    }
    // Runs before the count is published, so the outputs for this half are written before the
    // callback returns.
    ProcessHalves(index, r.position);
    // Records beyond kMaxCalls are dropped, but the count below still grows.
    if (n < kMaxCalls) g_calls[n] = r;
    // Stored after the record is written, so a reader that sees n + 1 calls finds record n
    // complete.
    g_callCount.store(n + 1);
    if (n == g_stopCall) StopInside(n, time, r.position);
    if (g_delayMs != 0) Sleep(g_delayMs);
    if (n == g_lateCall) Sleep(g_lateMs);
    // Drops the host's reference only once, from inside the callback. wait-released then polls
    // until CUnknown::ObjectCount reaches 0.
    if (g_releaseInCallback && !g_releasedInCallback.load()) {
        // The host's last reference goes inside the callback.
        g_releasedInCallback.store(true);
        g_asio->Release();
    }
}

void BufferSwitch(LONG index, ASIOBool) { Record(index, nullptr); }

// The pointer this returns is nullptr; the call is recorded exactly like a plain bufferSwitch.
ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool) {
    Record(index, time);
    return nullptr;
}

void SampleRateDidChange(ASIOSampleRate) { Say("sampleRateDidChange called"); }

// Logs each message with its thread, even past kMaxMessages, where only the count grows. It
// answers: a listed selector 0, any other selector support 1, engine version 2, time info the
// value set by timeinfo, a reset request 1 after any configured stop or dispose, and 1 to
// everything else.
LONG AsioMessage(LONG selector, LONG value, void*, double*) {
    std::uint32_t n = g_messageCount.load();
    if (n < kMaxMessages) g_messages[n] = {selector, value, GetCurrentThreadId()};
    g_messageCount.store(n + 1);
    switch (selector) {
    case kAsioSelectorSupported:
        for (LONG s : g_unsupported)
            if (s == value) return 0;
        return 1;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return g_timeInfoAnswer;
    case kAsioResetRequest:
        // reset-stops stops the stream from inside the message, once, and shares g_stoppedInside
        // with stop-in-call.
        if (g_resetStops && !g_stoppedInside.load()) {
            ASIOError stopped = g_asio->stop();
            g_stoppedInside.store(true);
            Say("reset stop %d", static_cast<int>(stopped));
        }
        // With inline-reset, stop and disposeBuffers both run on the thread that delivered the
        // message, and their results are printed.
        if (g_inlineReset) {
            // What a careless host does: everything inside the callback.
            ASIOError stopped = g_asio->stop();
            ASIOError disposed = g_asio->disposeBuffers();
            Say("inline reset stop %d dispose %d", static_cast<int>(stopped), static_cast<int>(disposed));
        }
        return 1;
    default:
        return 1;
    }
}

// Designated initializers fill only these four callbacks; every other member is zero-initialised.
ASIOCallbacks g_callbacks{.bufferSwitch = &BufferSwitch,
                          .sampleRateDidChange = &SampleRateDidChange,
                          .asioMessage = &AsioMessage,
                          .bufferSwitchTimeInfo = &BufferSwitchTimeInfo};

// Widens each byte to a char16_t, so only ASCII text converts correctly; the result is true only
// on S_OK.
bool ParseGuid(const std::string& text, GUID* guid) {
    std::u16string wide(text.begin(), text.end());
    return CLSIDFromString(wide.c_str(), guid) == S_OK;
}

// Base 0 accepts "0x" hex and leading-zero octal. Text that is not a number yields 0, and the
// value is truncated to LONG.
LONG Number(const std::string& text) { return static_cast<LONG>(std::strtoll(text.c_str(), nullptr, 0)); }

// Reads the whole file in 4096-byte chunks and hands the bytes to the library's configuration. It
// returns false when the file is missing or the load returns nonzero; main then prints a line and
// goes on.
bool LoadConfiguration() {
    std::FILE* f = _wfsopen(u"C:\\custom.ini", u"rb", 0);
    if (f == nullptr) return false;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return AsioLibrary().config.LoadFromBytes(bytes.data(), bytes.size()) == 0;
}

void SayMessages() {
    std::string messages;
    std::uint32_t count = g_messageCount.load();
    for (std::uint32_t i = 0; i < count && i < kMaxMessages; ++i)
        messages.append(" ")
            .append(std::to_string(g_messages[i].selector))
            .append(":")
            .append(std::to_string(g_messages[i].value));
    Say("messages%s", messages.c_str());
}

// Reads the sample position from a second thread until `until` (machine
// milliseconds): each reading must be whole buffers and never behind the one
// before it.
struct PositionReader {
    // until is in GetTickCount milliseconds. notWhole counts readings that are not a multiple of
    // g_bufferSize, and backwards counts readings below the one before.
    DWORD until = 0;
    std::uint32_t reads = 0, notWhole = 0, backwards = 0;
    std::uint64_t last = 0;
};

// Polls about once a millisecond on its own thread while callbacks run on theirs. The main thread
// joins it, so no other step runs meanwhile.
unsigned ReadPositions(void* context) {
    auto* reader = static_cast<PositionReader*>(context);
    while (GetTickCount() < reader->until) {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        g_asio->getSamplePosition(&position, &stamp);
        std::uint64_t value = (static_cast<std::uint64_t>(position.hi) << 32) | position.lo;
        ++reader->reads;
        if (g_bufferSize > 0 && value % static_cast<std::uint64_t>(g_bufferSize) != 0) ++reader->notWhole;
        if (value < reader->last) ++reader->backwards;
        reader->last = value;
        Sleep(1);
    }
    return 0;
}

// Prints the first eight calls in detail, then run-wide counts over every stored call, then the
// messages and the optional pattern and priority results.
void Report() {
    std::uint32_t calls = g_callCount.load();
    Say("calls %u", calls);
    std::string indices, positions, flags, rates;
    for (std::uint32_t i = 0; i < calls && i < 8; ++i) {
        indices.append(" ").append(std::to_string(g_calls[i].index));
        positions.append(" ").append(std::to_string(g_calls[i].position));
        flags.append(" ").append(std::to_string(g_calls[i].flags));
        rates.append(" ").append(std::to_string(static_cast<long long>(g_calls[i].rate)));
    }
    Say("indices%s", indices.c_str());
    Say("positions%s", positions.c_str());
    Say("flags%s", flags.c_str());
    Say("rates%s", rates.c_str());
    // The whole run: indices alternate and positions advance by one buffer
    // from call to call, or jump by a multiple of two buffers after a skip.
    std::uint32_t alternationBreaks = 0, positionBreaks = 0;
    for (std::uint32_t i = 1; i < calls && i < kMaxCalls; ++i) {
        if (g_calls[i].index == g_calls[i - 1].index) ++alternationBreaks;
        // Unsigned arithmetic: a position that goes backwards wraps to a huge step and counts as a
        // position break.
        std::uint64_t step = g_calls[i].position - g_calls[i - 1].position;
        if (step != static_cast<std::uint64_t>(g_bufferSize)) ++positionBreaks;
    }
    Say("alternation breaks %u position steps off %u", alternationBreaks, positionBreaks);
    // The system time of each buffer is timeGetTime's clock: whole
    // milliseconds as nanoseconds, never later than the callback's entry.
    std::uint32_t notWholeMs = 0, afterEntry = 0;
    for (std::uint32_t i = 0; i < calls && i < kMaxCalls; ++i) {
        if (!g_calls[i].timeInfo) continue;
        // systemTime is in nanoseconds. Example: 5,000,000 is exactly 5 ms, while 5,000,001 counts
        // as not whole. A value of 5 ms with entryMs 4 counts as after the entry.
        if (g_calls[i].systemTime % 1000000u != 0) ++notWholeMs;
        if (g_calls[i].systemTime / 1000000u > g_calls[i].entryMs) ++afterEntry;
    }
    Say("system times not whole ms %u after the callback %u", notWholeMs, afterEntry);
    // A step other than one buffer is one buffer and whole pairs skipped.
    std::uint32_t oddSteps = 0;
    std::uint64_t size = static_cast<std::uint64_t>(g_bufferSize);
    // Example with size 64: steps of 64 and of 192 (one buffer plus one skipped pair) pass, while
    // 128 or 96 count as odd.
    for (std::uint32_t i = 1; i < calls && i < kMaxCalls && size != 0; ++i) {
        std::uint64_t step = g_calls[i].position - g_calls[i - 1].position;
        if (step < size || (step - size) % (2 * size) != 0) ++oddSteps;
    }
    Say("steps not whole pairs %u", oddSteps);
    // Calls that carried kSampleRateChanged, with the next call's flags.
    for (std::uint32_t i = 0; i < calls && i < kMaxCalls; ++i) {
        // kSampleRateChanged is tested as a bit in the time info flags, and the next call's flags
        // are printed with it (0 when there is no next call).
        if ((g_calls[i].flags & kSampleRateChanged) == 0) continue;
        Say("rate changed at call %u rate %lld flags %u next flags %u", i, static_cast<long long>(g_calls[i].rate),
            g_calls[i].flags, i + 1 < calls ? g_calls[i + 1].flags : 0u);
    }
    SayMessages();
    if (g_pattern) Say("loopback checked %" PRIu64 " errors %u", g_inputWordsChecked, g_patternErrors);
    if (g_priorityInCallback)
        Say("priority in callback %d %d", static_cast<int>(g_priorityResult.load()),
            static_cast<int>(g_priorityValue.load()));
    if (calls > 0) {
        // Compares the first callback's thread with the main thread, which runs Report.
        DWORD mainThread = GetCurrentThreadId();
        Say("callbacks on main thread %d", g_calls[0].thread == mainThread ? 1 : 0);
    }
}

}  // namespace

// Runs the steps in order. Each step takes its arguments through next(), which returns an empty
// string when the arguments run out. Exit codes: 2 for a bad CLSID, 3 when no object is created, 4
// for a step before "new", 5 for an unknown step, 0 after the final release.
int main(int argc, char** argv) {
    if (!LoadConfiguration()) Say("configuration not loaded");
    AsioLibraryRecordHostProgram();
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        // Advances i past the argument it returns, so the loop's ++i moves on to the next step.
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (step == "host") {
            std::string name = next();
            std::u16string wide(name.begin(), name.end());
            // Overrides the program name that AsioLibraryRecordHostProgram stored above. The
            // header notes it must come before init.
            WnStrCpyW(AsioLibrary().hostProgram, MAX_PATH, wide.c_str());
        } else if (step == "new") {
            GUID clsid{};
            if (!ParseGuid(next(), &clsid)) return 2;
            HRESULT hr = S_OK;
            // Created with no outer object. The temporary non-delegating reference keeps the
            // object alive across the query; once it is released, the reference handed out by the
            // query is the one g_asio holds.
            g_object = AsioDriver::CreateInstance(clsid, nullptr, &hr);
            if (g_object == nullptr) return 3;
            g_object->NonDelegatingAddRef();
            void* asio = nullptr;
            // The CLSID itself is passed as the interface id, as ASIO hosts do.
            HRESULT query = g_object->NonDelegatingQueryInterface(clsid, &asio);
            g_object->NonDelegatingRelease();
            Say("new 0x%08X", static_cast<unsigned>(query));
            g_asio = static_cast<IASIO*>(asio);
        } else if (g_asio == nullptr) {
            Say("no object for %s", step.c_str());
            return 4;
        } else if (step == "init") {
            ASIOBool ok = g_asio->init(nullptr);
            // ASIO hosts pass a 124-byte buffer for the error message.
            char text[124];
            g_asio->getErrorMessage(text);
            Say("init %d \"%s\"", static_cast<int>(ok), text);
        } else if (step == "name") {
            char name[32];
            // Filled with 'x' first, so a name written without a terminator shows up in the
            // output.
            std::memset(name, 'x', sizeof name);
            g_asio->getDriverName(name);
            Say("name \"%s\"", name);
        } else if (step == "version") {
            Say("version %d", static_cast<int>(g_asio->getDriverVersion()));
        } else if (step == "channels") {
            LONG in = -1, out = -1;
            ASIOError r = g_asio->getChannels(&in, &out);
            Say("channels %d %d %d", static_cast<int>(r), static_cast<int>(in), static_cast<int>(out));
        } else if (step == "info") {
            LONG in = 0, out = 0;
            g_asio->getChannels(&in, &out);
            // Inputs first, then outputs. The inner loop runs to count inclusive, so the channel
            // one past the last is asked as well and its error code is printed.
            for (int input = 1; input >= 0; --input) {
                LONG count = input ? in : out;
                for (LONG c = 0; c <= count; ++c) {
                    ASIOChannelInfo info{};
                    info.channel = c;
                    info.isInput = input;
                    ASIOError r = g_asio->getChannelInfo(&info);
                    if (r != ASE_OK) {
                        Say("info %c%d %d", input ? 'i' : 'o', static_cast<int>(c), static_cast<int>(r));
                        continue;
                    }
                    Say("info %c%d type %d active %d group %d \"%s\"", input ? 'i' : 'o', static_cast<int>(c),
                        static_cast<int>(info.type), static_cast<int>(info.isActive),
                        static_cast<int>(info.channelGroup), info.name);
                }
            }
        } else if (step == "buffersize") {
            LONG mn = 0, mx = 0, pref = 0, gran = 0;
            ASIOError r = g_asio->getBufferSize(&mn, &mx, &pref, &gran);
            Say("buffersize %d %d %d %d %d", static_cast<int>(r), static_cast<int>(mn), static_cast<int>(mx),
                static_cast<int>(pref), static_cast<int>(gran));
        } else if (step == "latencies") {
            LONG in = -1, out = -1;
            ASIOError r = g_asio->getLatencies(&in, &out);
            Say("latencies %d %d %d", static_cast<int>(r), static_cast<int>(in), static_cast<int>(out));
        } else if (step == "can") {
            std::string rate = next();
            Say("can %s %d", rate.c_str(), static_cast<int>(g_asio->canSampleRate(std::strtod(rate.c_str(), nullptr))));
        } else if (step == "getrate") {
            ASIOSampleRate rate = -1;
            ASIOError r = g_asio->getSampleRate(&rate);
            Say("getrate %d %.0f", static_cast<int>(r), rate);
        } else if (step == "setrate") {
            std::string rate = next();
            Say("setrate %s %d", rate.c_str(), static_cast<int>(g_asio->setSampleRate(std::strtod(rate.c_str(), nullptr))));
        } else if (step == "clocks") {
            LONG n = Number(next());
            // n goes in as the capacity the host claims and comes back as the driver's count; only
            // the first entry is printed.
            ASIOClockSource clocks[8] = {};
            ASIOError r = g_asio->getClockSources(clocks, &n);
            Say("clocks %d %d index %d channel %d group %d current %d \"%s\"", static_cast<int>(r),
                static_cast<int>(n), static_cast<int>(clocks[0].index), static_cast<int>(clocks[0].associatedChannel),
                static_cast<int>(clocks[0].associatedGroup), static_cast<int>(clocks[0].isCurrentSource),
                clocks[0].name);
        } else if (step == "setclock") {
            std::string n = next();
            Say("setclock %s %d", n.c_str(), static_cast<int>(g_asio->setClockSource(Number(n))));
        } else if (step == "timeinfo") {
            g_timeInfoAnswer = Number(next());
        } else if (step == "unsupported") {
            g_unsupported.push_back(Number(next()));
        } else if (step == "create") {
            g_bufferSize = Number(next());
            g_buffers.clear();
            LONG in = 0, out = 0;
            g_asio->getChannels(&in, &out);
            // Takes every following token that is "all" or i/o followed by a digit, and stops at
            // the first other token, which becomes the next step.
            while (i + 1 < args.size() && (args[i + 1] == "all" || ((args[i + 1][0] == 'i' || args[i + 1][0] == 'o') &&
                                                                     std::isdigit(static_cast<unsigned char>(args[i + 1][1]))))) {
                std::string ch = next();
                if (ch == "all") {
                    for (LONG c = 0; c < in; ++c) g_buffers.push_back({ASIOTrue, c, {nullptr, nullptr}});
                    for (LONG c = 0; c < out; ++c) g_buffers.push_back({ASIOFalse, c, {nullptr, nullptr}});
                } else {
                    g_buffers.push_back({ch[0] == 'i' ? ASIOTrue : ASIOFalse, Number(ch.substr(1)), {nullptr, nullptr}});
                }
            }
            // Each create resets the input continuity state, so a fresh set of buffers starts
            // unsynced.
            g_lastInput.assign(g_buffers.size(), 0);
            g_types.clear();
            // Types are asked before createBuffers so that ProcessHalves knows which channels hold
            // floats.
            for (const ASIOBufferInfo& b : g_buffers) {
                ASIOChannelInfo info{};
                info.channel = b.channelNum;
                info.isInput = b.isInput;
                g_asio->getChannelInfo(&info);
                g_types.push_back(info.type);
            }
            ASIOError r = g_asio->createBuffers(g_buffers.data(), static_cast<LONG>(g_buffers.size()), g_bufferSize,
                                                &g_callbacks);
            Say("create %d", static_cast<int>(r));
        } else if (step == "halves") {
            for (const ASIOBufferInfo& b : g_buffers) {
                const auto* h0 = static_cast<const std::uint8_t*>(b.buffers[0]);
                const auto* h1 = static_cast<const std::uint8_t*>(b.buffers[1]);
                if (h0 == nullptr || h1 == nullptr) {
                    Say("half %c%d none", b.isInput ? 'i' : 'o', static_cast<int>(b.channelNum));
                    continue;
                }
                // Prints the distance in bytes between the two halves and the first byte of each.
                Say("half %c%d bytes %d first 0x%02X 0x%02X", b.isInput ? 'i' : 'o', static_cast<int>(b.channelNum),
                    static_cast<int>(h1 - h0), h0[0], h1[0]);
            }
        } else if (step == "pattern") {
            g_pattern = true;
        } else if (step == "delay") {
            g_delayMs = static_cast<DWORD>(Number(next()));
        } else if (step == "late") {
            g_lateCall = static_cast<std::uint32_t>(Number(next()));
            g_lateMs = static_cast<DWORD>(Number(next()));
        } else if (step == "locked-start") {
            // The host's lock is held across start; the first callback waits
            // for it, so start must not wait for that callback.
            InitializeCriticalSection(&g_hostLock);
            EnterCriticalSection(&g_hostLock);
            g_lockInCallback = true;
            ASIOError r = g_asio->start();
            // A callback that has begun is held in Record's gate before it publishes its count, so
            // this value counts only calls finished before start returned.
            std::uint32_t calls = g_callCount.load();
            LeaveCriticalSection(&g_hostLock);
            Say("locked start %d calls before return %u", static_cast<int>(r), calls);
        } else if (step == "positions-while") {
            PositionReader reader;
            reader.until = GetTickCount() + static_cast<DWORD>(Number(next()));
            // The main thread waits for the reader here; callbacks keep running on their own
            // thread meanwhile.
            auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ReadPositions, &reader, 0, nullptr));
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            Say("positions read %u not whole %u backwards %u", reader.reads, reader.notWhole, reader.backwards);
        } else if (step == "messages") {
            SayMessages();
        } else if (step == "inline-reset") {
            g_inlineReset = true;
        } else if (step == "reset-stops") {
            g_resetStops = true;
        } else if (step == "stop-in-call") {
            g_stopCall = static_cast<std::uint32_t>(Number(next()));
            g_stopStayMs = static_cast<DWORD>(Number(next()));
        } else if (step == "wait-inner-stop") {
            // Polls up to 100000 one-millisecond sleeps; the same bound is used by wait-released
            // and waitcalls.
            for (int t = 0; t < 100000 && !g_stoppedInside.load(); ++t) Sleep(1);
            Say("inner stop %d", g_stoppedInside.load() ? 1 : 0);
        } else if (step == "timed-start") {
            DWORD before = timeGetTime();
            ASIOError r = g_asio->start();
            Say("timed start %d took %u ms", static_cast<int>(r), static_cast<unsigned>(timeGetTime() - before));
        } else if (step == "buffers-from") {
            std::uint32_t first = static_cast<std::uint32_t>(Number(next()));
            std::uint32_t count = static_cast<std::uint32_t>(Number(next()));
            std::string numbers;
            for (std::uint32_t c = first; c < first + count && c < g_callCount.load() && c < kMaxCalls; ++c)
                numbers.append(" ").append(std::to_string(g_calls[c].position / static_cast<std::uint64_t>(g_bufferSize)));
            Say("buffers from call %u:%s", first, numbers.c_str());
        } else if (step == "release-in-callback") {
            g_releaseInCallback = true;
            Say("release in callback");
        } else if (step == "wait-released") {
            // Once the callback has released the host's reference, g_asio is cleared so the final
            // release at the end does not run again.
            for (int t = 0; t < 100000 && CUnknown::ObjectCount() != 0; ++t) Sleep(1);
            Say("released %d objects %d", g_releasedInCallback.load() ? 1 : 0, static_cast<int>(CUnknown::ObjectCount()));
            g_asio = nullptr;
        } else if (step == "priority-in-callback") {
            g_priorityInCallback = true;
        } else if (step == "start") {
            Say("start %d", static_cast<int>(g_asio->start()));
        } else if (step == "stop") {
            Say("stop %d", static_cast<int>(g_asio->stop()));
        } else if (step == "dispose") {
            Say("dispose %d", static_cast<int>(g_asio->disposeBuffers()));
        } else if (step == "position") {
            ASIOSamples position{};
            ASIOTimeStamp stamp{};
            ASIOError r = g_asio->getSamplePosition(&position, &stamp);
            Say("position %d %" PRIu64, static_cast<int>(r),
                (static_cast<std::uint64_t>(position.hi) << 32) | position.lo);
        } else if (step == "release") {
            ULONG left = g_asio->Release();
            Say("release %u objects %d", static_cast<unsigned>(left), static_cast<int>(CUnknown::ObjectCount()));
            g_asio = nullptr;
        } else if (step == "sleep") {
            Sleep(static_cast<DWORD>(Number(next())));
        } else if (step == "waitcalls") {
            std::uint32_t want = static_cast<std::uint32_t>(Number(next()));
            for (int t = 0; t < 100000 && g_callCount.load() < want; ++t) Sleep(1);
            Say("waitcalls %d", g_callCount.load() >= want ? 1 : 0);
        } else if (step == "future") {
            LONG selector = Number(next());
            // An optional numeric value (starting with a digit or '-') and then an optional "null"
            // may follow. "future 5 7" passes a format with FormatType 7; "future 5 null" passes
            // no pointer. With no value, FormatType starts at -1, and the printed value shows what
            // the driver left in it.
            std::string value = i + 1 < args.size() && args[i + 1] != "null" && (std::isdigit(static_cast<unsigned char>(args[i + 1][0])) || args[i + 1][0] == '-') ? next() : std::string();
            bool null = i + 1 < args.size() && args[i + 1] == "null" ? (next(), true) : false;
            ASIOIoFormat format{};
            format.FormatType = value.empty() ? -1 : Number(value);
            void* opt = null ? nullptr : &format;
            ASIOError r = g_asio->future(selector, opt);
            Say("future 0x%08X %d value %d", static_cast<unsigned>(selector), static_cast<int>(r),
                static_cast<int>(format.FormatType));
        } else if (step == "deviceinfo") {
            AsioVendorDeviceInfo info{};
            // Filled with 0xEE, so fields the driver does not write stay visible. Each string is
            // narrowed character by character up to its terminator or its array length.
            std::memset(&info, 0xEE, sizeof info);
            ASIOError r = g_asio->future(kVendorGetDeviceInfo, &info);
            std::string serial, name, id;
            for (const char16_t* c = info.SerialNumber; *c != 0 && c < info.SerialNumber + 128; ++c) serial += static_cast<char>(*c);
            for (const char16_t* c = info.DeviceName; *c != 0 && c < info.DeviceName + 128; ++c) name += static_cast<char>(*c);
            for (const char16_t* c = info.InstanceId; *c != 0 && c < info.InstanceId + 256; ++c) id += static_cast<char>(*c);
            Say("deviceinfo %d vid 0x%04X pid 0x%04X bcd 0x%04X serial \"%s\" name \"%s\" id \"%s\" container %d",
                static_cast<int>(r), info.VendorId, info.ProductId, info.BcdDevice, serial.c_str(), name.c_str(),
                id.c_str(), info.ContainerId[0] != 0 || info.ContainerId[1] != 0 ? 1 : 0);
        } else if (step == "chanid") {
            std::uint32_t input = static_cast<std::uint32_t>(Number(next()));
            std::uint32_t index = static_cast<std::uint32_t>(Number(next()));
            std::string sizeText = next();
            void* ident = nullptr;
            // "null" as the size passes no buffer with a size of 16; otherwise the given size goes
            // with the 512-byte buffer.
            g_asio->QueryInterface(IID_IAsioChannelIdentification, &ident);
            auto* identification = static_cast<IAsioChannelIdentification*>(ident);
            char buffer[512] = {};
            bool null = sizeText == "null";
            std::uint32_t size = null ? 16 : static_cast<std::uint32_t>(Number(sizeText));
            HRESULT hr = identification->GetChannelIdentification(input, index, null ? nullptr : buffer, size);
            identification->Release();
            Say("chanid 0x%08X \"%s\"", static_cast<unsigned>(hr), buffer);
        } else if (step == "panel") {
            Say("panel %d", static_cast<int>(g_asio->controlPanel()));
        } else if (step == "ready") {
            Say("ready");
        } else if (step == "report") {
            Report();
        } else if (step == "state") {
            // Casts the interface pointer back to the driver class to read its state directly,
            // which the linked-in object allows.
            Say("state %d", static_cast<int>(static_cast<AsioDriver*>(g_asio)->State()));
        } else {
            Say("unknown step %s", step.c_str());
            return 5;
        }
    }
    // Releases a reference that no step released; the object count printed after it tells whether
    // every object was freed.
    if (g_asio != nullptr) g_asio->Release();
    Say("objects %d", static_cast<int>(CUnknown::ObjectCount()));
    return 0;
}
