// ASIO clients of a started Q6 (high speed, class 2.0). The round-trip and
// stream rows drive the driver with the test ASIO client of the device
// tests (a user process of the simulated machine with its own memory,
// events and device handle, 48 kHz); the signal and lost rows run the test
// ASIO host, a program of its own, through nembraasio.
//
// round-trip/64: the client streams at 64 frames and plays its own streaming
// thread: it lets bus time pass until the driver signals the next half (not
// timed), takes the halves the shared counter names (not timed), then sends,
// from its process and on its handle, a control request that does nothing
// but answer (the interface version) and then BUFFER_DONE, each timed on its
// own. BUFFER_DONE carries the request from the process to the driver, gives
// the client one more buffer, runs the processing pump at once under the
// driver-wide spin lock and comes back; the figure is the median BUFFER_DONE
// over the median no-op request, both issued the same way in the same
// iteration, so the machine's load weighs on both alike.
//
// stream/N (N = 8, 16, 32 frames, all smaller than the 1 ms processing
// period): the client's streaming thread waits for the buffer-ready event,
// checks the counter, processes both halves and answers BUFFER_DONE, while
// each iteration lets 10 ms of bus time pass. The reference (stream/idle)
// is the same device and client configured but not started: the engine
// streams for its ASIO users without any buffer exchange. The figure is the
// median 10 ms with the exchange over the median 10 ms without it. `lost`
// counts halves the client did not see in order (a counter that jumped),
// breaks in the IN signal the client read, and buffers of silence the pump
// had to insert for the client; it must be 0, and the summary says so.
//
// The rows above time the driver alone, with the device tests' client in
// place of the ASIO library: what BUFFER_DONE and the exchange cost inside
// the machine, which the host rows below cannot take apart from the
// library's requests across the process boundary.
//
// signal/<rate>/<channels>/<N> and lost/<rate>/<channels>/<N> (N = 32, 64,
// 128 frames at 48 and 192 kHz, with 2 and 32 channels): what a musician
// asks, through the real driver. Each run boots a machine as the
// installation leaves it: nembra with a plugged Q6 (32 channels each way in
// the 32-channel rows) that plays its OUT stream back into its IN stream,
// the instance's buffer size giving N at the rate, nembraasio registered by
// the elevated registration tool, and a program holding a handle of its own
// with timing statistics on (so the library times its requests). Then the
// test ASIO host (sim/programs/asio_host.cpp) runs as a user's program: it
// creates the driver through COM, sets the rate, takes every input and
// output channel up to the row's count, and streams its pattern for the
// run's length; it stamps QueryPerformanceCounter at the entry of each
// bufferSwitchTimeInfo with the buffer's sample position, into a file on
// the machine's drive. Meanwhile the machine watches the client's
// buffer-ready event (simk::WatchEventSets): at each set the driver has just
// stamped its signal time and counted the buffer, and the watch copies both
// into a ring. Counter and performance counter are the machine's one clock
// on both sides (the host's QueryPerformanceCounter reads the machine's
// clock page, which the kernel's KeQueryPerformanceCounter agrees with,
// without a request); the callback at position p * N is the one for counter
// p (the call before the start has no signal), a restart begins both
// numberings again.
//
// The floor of each signal row, on the same machine right after the host:
// the machine's own transport from a signal to a user thread. The test ASIO
// host runs with --floor (no COM, no driver, no nembraasio): a plain thread
// of it waits on an auto-reset event of its own, which the bench references
// in the kernel; a timer DPC of the machine, every period, writes the next
// number into a counter in the program's memory, stamps
// KeQueryPerformanceCounter and sets the event, as the driver's pump does;
// the thread reads the counter and stamps QueryPerformanceCounter at each
// wake; joined per number as above (3 seconds at most).
//
// signal/: the machine's clock follows wall time, so what the code takes
// shows on it: signal to callback p50 / p99 / p99.9 / max in microseconds
// beside the buffer period, over the run's joined buffers (10 seconds each,
// shorter in a smoke pass, see main); the library's BUFFER_DONE round trip
// (offset 28 of the shared block, sampled at each signal; its maximum from
// the driver's client record, read through the other handle a quarter
// second before the host stops); the callback interval's median and its
// distance from the period (jitter); lost buffers as below (which here
// also count what the shared machine's scheduling cost: no row fails on
// them); the floor's p50 and p99, and the code's own part: signal to
// callback p50 and p99 minus the floor's p50. Nothing the code does is
// taken off: nembraasio's thread and its wait, the driver's signal path and
// BUFFER_DONE stay in it. The summary gives the own part of the 32-frame
// rows against their period (goal: under one period) and what one
// QueryPerformanceCounter of the host costs.
//
// signal/.../fifo (with --asio_realtime): each signal row once more, right
// after it, with the machine's real-time scheduling on (simk::
// SetRealTimeScheduling): the threads the platform runs in real time run
// under SCHED_FIFO in the order of their priorities (the library's worker
// at the instance's priority 26 and its program thread, the floor's thread
// at TIME_CRITICAL, the machine's clock and DPCs above them). Without the
// option, TIME_CRITICAL and 26 are recorded values only. The summary says
// whether the host granted it (a refusal is reported and the row runs as
// without it) and sets the own part and the lost buffers of both side by
// side.
//
// lost/: the same on the paused clock for 60 machine seconds: the driver's
// timing alone. Lost buffers counted every way: the library's lost counter
// and the driver's most pending silence buffers (the client record), the
// engine's silence insertions, and the host's own view (positions skipped,
// repeated indices, reset requests, and loopback words that differ from
// what it played). A row with any of them, a recording that is not
// bit-exact or fewer callbacks than the length calls for fails.
//
// Each call and each 10 ms are timed with the monotonic clock around them:
// the machine runs its threads (the pump's DPCs, the client's thread) on
// threads of its own, which the calling thread's CPU clock would not see.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>
#include <unistd.h>

#include <nembra_ioctl.h>
#include <nembra_statistics.h>
#include <simregistry.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "api_program_fixture.h"
#include "asio_client_fixture.h"

namespace {

constexpr u32 kRoundTripFrames = 64;
constexpr u32 kStreamStepMs = 10;
constexpr u32 kStreamSizes[] = {8, 16, 32};
// Fixed counts keep a run short (each repetition boots a machine): 2000
// round trips, and 200 ms of bus time per streaming repetition.
constexpr int kRoundTrips = 2000;
constexpr int kStreamSteps = 20;

struct Figures {
    std::vector<double> ns;       // the benchmark's own figure per iteration
    std::vector<double> noOpNs;   // round trip: the no-op request of the same iteration
    std::uint64_t signals = 0;
    std::uint64_t expected = 0;   // halves the bus time called for
    std::uint64_t lost = 0;
    std::string error;
};

std::map<std::string, Figures>& Results() {
    static std::map<std::string, Figures> results;
    return results;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The device tests' ASIO client fixture, run outside a test.
class AsioBench final : public devtest::AsioStreamingTest {
public:
    using AsioStreamingTest::StopThread;
    void TestBody() override {}

    // Plugs the Q6 with the instance at `frames`, configures one input and
    // one output channel and lets the engine run with its ASIO users.
    std::string Begin(u32 frames) {
        SetUp();
        PlugQ6(frames);
        if (HasFailure() || device_ == nullptr) return "the Q6 did not start";
        Configure(c_, frames);
        if (HasFailure()) return "the client could not be configured";
        Settle(300);
        FillOutputHalf(c_, 0);
        insertionsBefore_ = device_->m_streaming.silenceInsertions;
        return {};
    }
    void End() {
        StopThread();
        TearDown();
        process_ = other_ = nullptr;
    }
    u32 StartClient() { return Start(c_, c_.size); }

    // ---- round-trip ---------------------------------------------------------------
    // Bus time in steps of one microframe until the driver signals the next
    // half; false when it never comes.
    bool AwaitSignal() {
        const LONG seen = c_.block->bufferCounter;
        for (int step = 0; step < 8 * 100; ++step) {
            machine_->Settle(simk::kTicksPerMs / 8);
            if (c_.block->bufferCounter != seen) return true;
        }
        return false;
    }
    // What the streaming thread does between the signal and its answer.
    void TakeHalves() {
        const u32 k = static_cast<u32>(c_.block->bufferCounter);
        if (k != signals_ + 1) counterJumps_++;
        signals_ = k;
        const u32 half = k % 2;
        for (u32 i = 0; i < c_.size; ++i) {
            const u32 v = c_.inRing[half * c_.size + i];
            if (haveIn_ && v != lastIn_ + (1u << (32 - in_.bits))) inBreaks_++;
            lastIn_ = v;
            haveIn_ = true;
        }
        FillOutputHalf(c_, half);
    }
    // Both requests from the client's process on its handle; the no-op's
    // answer buffer is the process's own, allocated once.
    void TimedPair(double* noOpSeconds, double* bufferDoneSeconds) {
        if (answer_ == nullptr) answer_ = simk::UserAllocate(process_, sizeof(DriverInterfaceVersion));
        ULONG_PTR information = 0;
        auto t0 = std::chrono::steady_clock::now();
        simk::UserDeviceIoControl(process_, c_.h, IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, answer_,
                                  sizeof(DriverInterfaceVersion), &information);
        auto t1 = std::chrono::steady_clock::now();
        simk::UserDeviceIoControl(process_, c_.h, IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0, nullptr, 0, &information);
        auto t2 = std::chrono::steady_clock::now();
        *noOpSeconds = Seconds(t0, t1);
        *bufferDoneSeconds = Seconds(t1, t2);
    }

    // ---- stream ---------------------------------------------------------------------
    void RunThread() { StartThread(c_); }
    void Step(u32 ms) { Settle(ms); }

    u64 Signals() const { return signals_; }
    u64 Lost() const {
        return counterJumps_ + inBreaks_ + (device_->m_streaming.silenceInsertions - insertionsBefore_);
    }
    void ReleaseAnswer() {
        if (answer_ != nullptr) simk::UserFree(process_, answer_);
        answer_ = nullptr;
    }

private:
    u32 insertionsBefore_ = 0;
    void* answer_ = nullptr;
};

void RoundTrip(benchmark::State& state) {
    Figures& figures = Results()["round-trip/64"];
    AsioBench bench;
    std::string failed = bench.Begin(kRoundTripFrames);
    if (failed.empty() && bench.StartClient() != 0) failed = "START failed";
    if (!failed.empty()) {
        figures.error = failed;
        bench.End();
        state.SkipWithError(failed.c_str());
        return;
    }
    u64 iterations = 0;
    for (auto _ : state) {
        if (!bench.AwaitSignal()) {
            figures.error = "no signal";
            state.SkipWithError("the driver stopped signalling");
            break;
        }
        bench.TakeHalves();
        double noOp = 0, bufferDone = 0;
        bench.TimedPair(&noOp, &bufferDone);
        state.SetIterationTime(bufferDone);
        figures.ns.push_back(bufferDone * 1e9);
        figures.noOpNs.push_back(noOp * 1e9);
        ++iterations;
    }
    figures.signals += bench.Signals();
    figures.expected += iterations;
    figures.lost += bench.Lost();
    bench.ReleaseAnswer();
    bench.End();
}

void Stream(benchmark::State& state, u32 frames, bool exchange) {
    const std::string name = exchange ? "stream/" + std::to_string(frames) : "stream/idle";
    Figures& figures = Results()[name];
    AsioBench bench;
    std::string failed = bench.Begin(frames);
    if (failed.empty() && exchange) {
        if (bench.StartClient() != 0) failed = "START failed";
        bench.RunThread();
    }
    if (!failed.empty()) {
        figures.error = failed;
        bench.End();
        state.SkipWithError(failed.c_str());
        return;
    }
    u64 ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bench.Step(kStreamStepMs);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(Seconds(start, end));
        figures.ns.push_back(Seconds(start, end) * 1e9);
        ms += kStreamStepMs;
    }
    if (exchange) {
        figures.signals += bench.Signals();
        // 48 frames per ms; the half in progress may not be signalled yet.
        const u64 halves = ms * 48 / frames;
        figures.expected += halves > 1 ? halves - 1 : 0;
        figures.lost += bench.Lost();
        state.counters["lost"] = static_cast<double>(bench.Lost());
        state.counters["halves"] = static_cast<double>(bench.Signals());
    }
    bench.End();
}

// ---- signal and lost: a host through nembraasio --------------------------------------

struct SignalShape {
    bool realTime;  // signal/: wall-time clock; lost/: the paused clock
    u32 rate;
    u32 channels;
    u32 frames;
    bool fifo = false;  // the machine's real-time scheduling asked for
    std::string Name() const {
        return std::string(realTime ? "signal/" : "lost/") + std::to_string(rate / 1000) + "k/" +
               std::to_string(channels) + "ch/" + std::to_string(frames) + (fifo ? "/fifo" : "");
    }
    double PeriodUs() const { return 1e6 * frames / rate; }
};

// Machine seconds each host streams (main may shorten them): the signal runs
// take as much wall time, the lost runs less.
double g_signalSeconds = 10;
double g_lostSeconds = 60;
// The floor of each signal row streams at most this long.
constexpr double kFloorSeconds = 3;
bool g_smoke = false;
bool g_fifoRows = false;  // --asio_realtime

constexpr char kAsioClsid[] = "{3B5D7F91-A2C4-4E6F-8071-92A3B4C5D6E7}";
// The driver's client record is read this long before the host stops.
constexpr double kReadBeforeEnd = 0.25;

// One driver signal as the watch of the buffer-ready event saw it: the
// shared buffer counter, the client's signal time (performance counter) and
// the library's last BUFFER_DONE duration in the shared block (-1: none
// since the driver cleared it).
struct SignalEntry {
    u32 counter;
    i64 signal;
    i32 doneUs;
};

// The ring the watch writes (on the machine's thread that sets the event,
// the driver's spin lock held); sized before the watch starts.
struct SignalRing {
    StreamingClient* client = nullptr;
    std::vector<SignalEntry> entries;
    std::atomic<std::size_t> size{0};
    std::atomic<std::size_t> dropped{0};
};

void OnSignal(void* context) {
    auto* ring = static_cast<SignalRing*>(context);
    const AsioTimingStats* block = ring->client->Block();
    const std::size_t n = ring->size.load(std::memory_order_relaxed);
    if (block == nullptr || n >= ring->entries.size()) {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ring->entries[n] = {static_cast<u32>(block->bufferCounter), ring->client->signalTime, block->requestUs[0]};
    ring->size.store(n + 1, std::memory_order_release);
}

// A host's stamp as it writes them (see sim/programs/asio_host.cpp).
struct HostStamp {
    std::uint64_t position;
    std::int64_t counter;
};
static_assert(sizeof(HostStamp) == 16);

struct SignalFigures {
    SignalShape shape{};
    double periodUs = 0;
    // Real-time scheduling (the /fifo rows): granted by the host, and the
    // host threads the machine put under SCHED_FIFO or was refused it for.
    bool fifoGranted = false;
    int fifoThreads = 0, fifoRefused = 0;
    std::vector<double> latencyUs;   // signal to the host's callback, joined per buffer
    std::vector<double> doneUs;      // the library's BUFFER_DONE, sampled at each signal
    std::vector<double> intervalUs;  // between consecutive callbacks
    std::vector<double> jitterUs;    // |interval - period|
    u64 callbacks = 0;               // the host's
    u64 expected = 0;                // buffers the run's length calls for
    u64 signals = 0;                 // signals the watch saw
    u64 joined = 0;
    // Lost buffers, four ways: the library's lost counter, the driver's
    // pending silence maximum, the engine's silence insertions, and the
    // host's view (samples skipped, index errors, loopback words differing,
    // reset requests).
    u64 libraryLost = 0, pendingSilenceMax = 0, insertions = 0;
    u64 hostLost = 0, indexErrors = 0, differing = 0, resets = 0;
    bool bitExact = false;
    // The driver's client record (library figures folded by the driver), us.
    i32 doneMin = -1, doneMax = -1, signalToDoneMax = -1, callbackMax = -1;
    double readingUs = 0;  // one QueryPerformanceCounter of the host
    // The transport floor on the same machine: its signal to a plain
    // thread's wake in a program, joined per signal (see FloorSignal).
    std::vector<double> floorUs;
    u64 floorSignals = 0, floorJoined = 0;
    std::string floorError;
    std::string error;
    // Buffers lost, every way counted (the loopback's words aside).
    u64 Lost() const { return libraryLost + pendingSilenceMax + insertions + hostLost + indexErrors + resets; }
    // Nothing lost, the recording bit-exact, and the callbacks the run
    // called for (give or take its start and stop: 10 buffers or 10 ms).
    bool Clean() const {
        const u64 slack = std::max<u64>(10, static_cast<u64>(10000 / periodUs));
        return Lost() == 0 && bitExact && differing == 0 && callbacks + slack >= expected;
    }
    std::string Loopback() const { return bitExact ? "exact" : std::to_string(differing) + " off"; }
};

// The floor's signal: a timer of the machine whose DPC, every period,
// writes the next number into the counter in the program's memory, stamps
// the performance counter and sets the program's event (referenced in the
// kernel), as the driver's pump does for the client's buffer-ready event,
// then arms itself again. Stopping writes 0xFFFFFFFF and sets the event
// once more: the program ends on it.
struct FloorSignal {
    KTIMER timer;
    KDPC dpc;
    PKEVENT event = nullptr;
    std::atomic<LONG>* counter = nullptr;
    LONGLONG periodTicks = 0;
    std::atomic<bool> stop{false};
    bool stopped = false;  // the DPC's own: the last number is written
    u32 next = 0;
    std::vector<SignalEntry> entries;
    std::atomic<std::size_t> size{0};
};

void FloorDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* s = static_cast<FloorSignal*>(context);
    if (s->stopped) return;
    if (s->stop.load()) {
        s->stopped = true;
        s->counter->store(static_cast<LONG>(0xFFFFFFFFu), std::memory_order_release);
        KeSetEvent(s->event, IO_NO_INCREMENT, FALSE);
        return;
    }
    const u32 k = ++s->next;
    s->counter->store(static_cast<LONG>(k), std::memory_order_release);
    const std::size_t n = s->size.load(std::memory_order_relaxed);
    if (n < s->entries.size()) {
        s->entries[n] = {k, KeQueryPerformanceCounter(nullptr).QuadPart, -1};
        s->size.store(n + 1, std::memory_order_release);
    }
    KeSetEvent(s->event, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER due;
    due.QuadPart = -s->periodTicks;
    KeSetTimer(&s->timer, due, &s->dpc);
}

std::map<std::string, SignalFigures>& SignalResults() {
    static std::map<std::string, SignalFigures> results;
    return results;
}

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[i < sorted.size() ? i : sorted.size() - 1];
}

Json::Value LastLineJson(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    const std::size_t nl = trimmed.rfind('\n');
    std::istringstream line(nl == std::string::npos ? trimmed : trimmed.substr(nl + 1));
    Json::Value out;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), line, &out, nullptr)) return Json::Value();
    return out;
}

// A machine as the installation leaves it: nembra with a plugged Q6 that
// plays its OUT stream back into its IN stream, nembraasio registered by
// the elevated registration tool, and the test ASIO host started as a user
// runs it.
class HostBench final : public apitest::ApiProgramTest {
public:
    void TestBody() override {}

    std::string Begin(const SignalShape& shape) {
        realTimeMachine_ = shape.realTime;
        SetUp();
        begun_ = true;  // TearDown also after a set-up that failed half-way
        if (HasFailure()) return "the machine did not start";
        if (symlink(NEMBRAASIO_LIBRARY, (Folder() + "/nembraasio.dll").c_str()) != 0) return "no library link";
        WriteCustomIni(DefaultCustomIni() + "[ASIO]\r\nAsioDriverGUID=" + kAsioClsid +
                       "\r\nAsioDisplayName=Nembra ASIO\r\n");
        const apitest::ProgramRun installed = RunProbe(REGISTRATION_TOOL, "C:\\nembraasio.dll");
        if (installed.exitCode != 0) return "the registration failed: " + installed.out + installed.err;
        // The instance's size at the rate gives the host's buffer.
        const std::u16string key = simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings\\AsioInstance0";
        simreg::CreateKey(key);
        simreg::SetValue(key, u"PrefAsioBufferSizeMultiplyMode_48k",
                         simreg::Dword(shape.frames / AsioRateFactor(shape.rate)));
        if (shape.channels > 2) devtest::MakeWide(q6_, static_cast<u8>(shape.channels));
        usbsim::Port& q6 = PlugQ6();
        model_->SetLoopback(true);
        machine_->Settle(simk::kTicksPerSecond / 10);
        device_ = DeviceOf(q6);
        if (HasFailure() || device_ == nullptr) return "the Q6 did not start";
        std::u16string link;
        for (const simpnp::InterfaceRecord& r : InterfacesOf(q6))
            if (r.enabled && std::memcmp(&r.classGuid, &apitest::kInterfaceClass, sizeof(GUID)) == 0)
                link = r.symbolicLink;
        // Timing statistics on through a handle of another program, as a
        // tool that reads them does: the library then times its requests.
        reader_ = simk::CreateProcess("statistics.exe");
        if (link.empty() || simk::OpenDeviceInterface(reader_, link, &readerHandle_) != STATUS_SUCCESS)
            return "no handle for the statistics";
        const u32 on = 1;
        if (devtest::SendIoControl(reader_, readerHandle_, IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, &on, 4, 0).status != 0)
            return "timing statistics not enabled";
        return {};
    }

    // The host streams `seconds` at the shape; the figures of the run.
    std::string Run(const SignalShape& shape, double seconds, SignalFigures* f) {
        const u32 insertionsBefore = device_->m_streaming.silenceInsertions;
        char length[32];
        std::snprintf(length, sizeof length, "%.3f", seconds);
        const std::string channels = std::to_string(shape.channels);
        const std::uint32_t host =
            Start(ASIO_HOST, "--size",
                  {std::to_string(shape.frames), "--rate", std::to_string(shape.rate), "--inputs", channels,
                   "--outputs", channels, "--seconds", length, "--marks", "1", "--stamps", "C:\\stamps.bin"},
                  false);
        // The client exists once the host's driver is initialised (before its
        // buffers and its start): watch its buffer-ready event from there.
        StreamingClient* client = nullptr;
        for (int i = 0; i < 60000 && client == nullptr; ++i) {
            if (server_->Wait(host, simk::kTicksPerMs)) break;
            client = HostClient();
        }
        if (client == nullptr) {
            const apitest::ProgramRun run = Finish(host);
            return "the host's driver never registered its client: " + run.out + run.err;
        }
        ring_.client = client;
        ring_.entries.resize(static_cast<std::size_t>(seconds * shape.rate / shape.frames * 1.25) + 4096);
        simk::WatchEventSets(client->bufferReadyEvent, OnSignal, &ring_);
        watching_ = true;
        const bool streaming = RunUntilOutput(host, "mark streaming");
        if (streaming && seconds > kReadBeforeEnd)
            server_->Wait(host, static_cast<simk::Ticks>((seconds - kReadBeforeEnd) * simk::kTicksPerSecond));
        // The driver's record of the client while it still streams.
        if (streaming) ReadRecord(f);
        simk::WatchEventSets(nullptr, nullptr, nullptr);
        watching_ = false;
        f->insertions = device_->m_streaming.silenceInsertions - insertionsBefore;
        const apitest::ProgramRun run = Finish(host);
        const Json::Value out = LastLineJson(run.out);
        if (!streaming || !out.isObject()) return "the host did not stream: " + run.out + run.err;
        const Json::Value& stream = out["stream"];
        if (stream["create_buffers"].asInt() != 0 || stream["start"].asInt() != 0)
            return "createBuffers " + stream["create_buffers"].asString() + ", start " + stream["start"].asString();
        if (static_cast<u32>(out["sample_rate"]["set_result"].asInt()) != 0)
            return "setSampleRate " + out["sample_rate"]["set_result"].asString();
        f->callbacks = stream["buffers"].asUInt64();
        f->hostLost = stream["lost_buffers"].asUInt64();
        f->indexErrors = stream["index_errors"].asUInt64();
        f->resets = stream["resets"].asUInt64();
        f->differing = out["loopback"]["samples_differing"].asUInt64();
        f->bitExact = out["loopback"]["bit_exact"].asBool();
        const Json::Value& stamps = out["stamps"];
        const double frequency = stamps["frequency"].asDouble();
        if (frequency <= 0 || stamps.isMember("error")) return "no stamps: " + stamps.toStyledString();
        f->readingUs = static_cast<double>(stamps["reading_median"].asInt64()) * 1e6 / frequency;
        Join(shape, frequency, ReadStamps(Folder() + "/stamps.bin"), f);
        f->floorError = Floor(shape, std::min(seconds, kFloorSeconds), f);
        return {};
    }

    // The transport floor on this machine (see FloorSignal): the test ASIO
    // host with --floor, no driver and no nembraasio, for `seconds` of
    // signals at the shape's period.
    std::string Floor(const SignalShape& shape, double seconds, SignalFigures* f) {
        char room[32];
        std::snprintf(room, sizeof room, "%.3f", seconds + 1);
        const std::uint32_t host = Start(ASIO_HOST, "--floor", {room, "--stamps", "C:\\floor.bin"}, false);
        if (!RunUntilOutput(host, "floor ")) {
            const apitest::ProgramRun run = Finish(host);
            return "the floor program did not start: " + run.out + run.err;
        }
        unsigned long long handle = 0, address = 0;
        const std::string out = OutputSoFar(host);
        const PEPROCESS process = server_->KernelProcess(host);
        PKEVENT event = nullptr;
        if (std::sscanf(out.c_str() + out.find("floor "), "floor %llu %llu", &handle, &address) == 2 &&
            process != nullptr)
            event = simk::UserEventObject(process, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
        if (event == nullptr || address == 0) {
            server_->Kill(host);
            return "no event or counter of the floor program: " + out;
        }
        ObReferenceObject(event);
        FloorSignal signal;
        signal.event = event;
        signal.counter = reinterpret_cast<std::atomic<LONG>*>(static_cast<std::uintptr_t>(address));
        signal.periodTicks = static_cast<LONGLONG>(std::llround(1e7 * shape.frames / shape.rate));
        signal.entries.resize(static_cast<std::size_t>(seconds * shape.rate / shape.frames * 1.25) + 1024);
        KeInitializeTimer(&signal.timer);
        KeInitializeDpc(&signal.dpc, FloorDpc, &signal);
        LARGE_INTEGER due;
        due.QuadPart = -signal.periodTicks;
        KeSetTimer(&signal.timer, due, &signal.dpc);
        if (server_->Wait(host, static_cast<simk::Ticks>(seconds * simk::kTicksPerSecond))) {
            // Ended on its own (no wake for 10 s): its memory is gone.
            KeCancelTimer(&signal.timer);
            KeFlushQueuedDpcs();
            ObDereferenceObject(event);
            const apitest::ProgramRun run = Finish(host);
            return "the floor program ended early: " + run.out + run.err;
        }
        // The last number ends the program, which keeps its memory until then.
        signal.stop.store(true);
        const apitest::ProgramRun run = Finish(host);
        KeCancelTimer(&signal.timer);
        KeFlushQueuedDpcs();
        ObDereferenceObject(event);
        const Json::Value result = LastLineJson(run.out);
        if (run.exitCode != 0 || !result.isObject()) return "the floor program failed: " + run.out + run.err;
        const double frequency = result["stamps"]["frequency"].asDouble();
        if (frequency <= 0) return "no stamps of the floor";
        const std::size_t n = signal.size.load(std::memory_order_acquire);
        f->floorSignals = n;
        std::unordered_map<u32, i64> signals;
        signals.reserve(n);
        for (std::size_t i = 0; i < n; ++i) signals[signal.entries[i].counter] = signal.entries[i].signal;
        for (const HostStamp& s : ReadStamps(Folder() + "/floor.bin")) {
            const auto it = signals.find(static_cast<u32>(s.position));
            if (it == signals.end()) continue;
            f->floorUs.push_back(static_cast<double>(s.counter - it->second) * 1e6 / frequency);
            ++f->floorJoined;
        }
        std::sort(f->floorUs.begin(), f->floorUs.end());
        return f->floorJoined == 0 ? "no wake of the floor joined" : std::string();
    }

    void End() {
        if (watching_) simk::WatchEventSets(nullptr, nullptr, nullptr);
        watching_ = false;
        if (readerHandle_ != nullptr) simk::CloseUserHandle(reader_, readerHandle_);
        readerHandle_ = nullptr;
        if (begun_) TearDown();
        begun_ = false;
    }

private:
    // The ASIO client of the host's handle, once its events are registered.
    StreamingClient* HostClient() {
        for (void* p = device_->m_handleList.first; p != nullptr; p = device_->m_handleList.Next(p)) {
            StreamingClient* c = static_cast<HandleContext*>(p)->asioClient;
            if (c != nullptr && c->bufferReadyEvent != nullptr) return c;
        }
        return nullptr;
    }

    void ReadRecord(SignalFigures* f) {
        const u32 reset = 0;
        const devtest::Answer a = devtest::SendIoControl(reader_, readerHandle_, IOCTL_NEMBRA_DRIVER_STATISTICS, &reset,
                                                         4, sizeof(DriverStatistics));
        if (a.status != 0 || a.bytes.size() < sizeof(DriverStatistics)) return;
        const auto* all = reinterpret_cast<const DriverStatistics*>(a.bytes.data());
        if (all->clientCount < 1) return;
        ClientStatisticsRecord c;
        std::memcpy(&c, &all->clients[0], sizeof c);
        f->libraryLost = c.controlBlockLostBuffers;
        f->pendingSilenceMax = c.maxPendingSilenceBuffers;
        f->doneMin = c.bufferDoneTime[0];
        f->doneMax = c.bufferDoneTime[1];
        f->signalToDoneMax = c.signalToDoneTime[1];
        f->callbackMax = c.callbackTime[1];
    }

    static std::vector<HostStamp> ReadStamps(const std::string& path) {
        std::vector<HostStamp> stamps;
        std::ifstream file(path, std::ios::binary);
        HostStamp s{};
        while (file.read(reinterpret_cast<char*>(&s), sizeof s)) stamps.push_back(s);
        return stamps;
    }

    // Joins the host's callbacks with the driver's signals by buffer
    // number: the callback of sample position p * S is the one for the
    // driver's counter p (the call before the start, position 0, answers no
    // signal). A restart (a reset request) begins both numberings again.
    void Join(const SignalShape& shape, double frequency, const std::vector<HostStamp>& stamps, SignalFigures* f) {
        const std::size_t n = ring_.size.load(std::memory_order_acquire);
        f->signals = n;
        std::unordered_map<u64, i64> signals;
        signals.reserve(n);
        u64 epoch = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const SignalEntry& e = ring_.entries[i];
            if (i > 0 && e.counter <= ring_.entries[i - 1].counter) ++epoch;
            signals[(epoch << 32) | e.counter] = e.signal;
            if (e.doneUs >= 0) f->doneUs.push_back(e.doneUs);
        }
        const double toUs = 1e6 / frequency;
        epoch = 0;
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            const HostStamp& s = stamps[i];
            if (i > 0 && s.position == 0) ++epoch;
            if (i > 0 && s.position == stamps[i - 1].position + shape.frames) {
                const double interval = static_cast<double>(s.counter - stamps[i - 1].counter) * toUs;
                f->intervalUs.push_back(interval);
                f->jitterUs.push_back(std::fabs(interval - f->periodUs));
            }
            const auto it = signals.find((epoch << 32) | (s.position / shape.frames));
            if (it == signals.end()) continue;
            f->latencyUs.push_back(static_cast<double>(s.counter - it->second) * toUs);
            ++f->joined;
        }
        for (std::vector<double>* v : {&f->latencyUs, &f->doneUs, &f->intervalUs, &f->jitterUs})
            std::sort(v->begin(), v->end());
    }

    bool begun_ = false;
    bool watching_ = false;
    ZivIduroDevice* device_ = nullptr;
    PEPROCESS reader_ = nullptr;
    HANDLE readerHandle_ = nullptr;
    SignalRing ring_;
};

void Signal(benchmark::State& state, SignalShape shape) {
    SignalFigures& f = SignalResults()[shape.Name()];
    f = SignalFigures{};
    f.shape = shape;
    f.periodUs = shape.PeriodUs();
    const double seconds = shape.realTime ? g_signalSeconds : g_lostSeconds;
    f.expected = static_cast<u64>(seconds * shape.rate / shape.frames);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Before the machine boots: its threads and the programs it starts
        // take it from there.
        if (shape.fifo) f.fifoGranted = simk::SetRealTimeScheduling(true);
        HostBench bench;
        std::string failed = bench.Begin(shape);
        if (failed.empty()) failed = bench.Run(shape, seconds, &f);
        bench.End();
        if (shape.fifo) {
            const simk::RealTimeCounts counts = simk::RealTimeThreadCounts();
            f.fifoThreads = f.fifoGranted ? counts.granted : 0;
            f.fifoRefused = f.fifoGranted ? counts.refused : 0;
            simk::SetRealTimeScheduling(false);
        }
        if (!failed.empty()) {
            f.error = failed;
            state.SkipWithError(failed.c_str());
            return;
        }
        state.SetIterationTime(Seconds(start, std::chrono::steady_clock::now()));
    }
    state.counters["period_us"] = f.periodUs;
    state.counters["buffers"] = static_cast<double>(f.callbacks);
    state.counters["lost"] = static_cast<double>(f.Lost());
    state.counters["silence"] = static_cast<double>(f.insertions);
    if (!shape.realTime) return;
    state.counters["p50_us"] = Quantile(f.latencyUs, 0.5);
    state.counters["p99_us"] = Quantile(f.latencyUs, 0.99);
    state.counters["p999_us"] = Quantile(f.latencyUs, 0.999);
    state.counters["max_us"] = f.latencyUs.empty() ? 0 : f.latencyUs.back();
    state.counters["p50_of_period"] = Quantile(f.latencyUs, 0.5) / f.periodUs;
    state.counters["done_p50_us"] = Quantile(f.doneUs, 0.5);
    state.counters["done_p99_us"] = Quantile(f.doneUs, 0.99);
    state.counters["jitter_p99_us"] = Quantile(f.jitterUs, 0.99);
    state.counters["floor_p50_us"] = Quantile(f.floorUs, 0.5);
    state.counters["own_p50_us"] = Quantile(f.latencyUs, 0.5) - Quantile(f.floorUs, 0.5);
    state.counters["own_p99_us"] = Quantile(f.latencyUs, 0.99) - Quantile(f.floorUs, 0.5);
    if (shape.fifo) state.counters["fifo_threads"] = f.fifoThreads;
}

void RegisterAll() {
    benchmark::RegisterBenchmark("round-trip/64", RoundTrip)
        ->UseManualTime()
        ->Iterations(kRoundTrips)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("stream/idle", [](benchmark::State& s) { Stream(s, 64, false); })
        ->UseManualTime()
        ->Iterations(kStreamSteps)
        ->Unit(benchmark::kMillisecond);
    for (u32 frames : kStreamSizes) {
        benchmark::RegisterBenchmark(("stream/" + std::to_string(frames)).c_str(),
                                     [frames](benchmark::State& s) { Stream(s, frames, true); })
            ->UseManualTime()
            ->Iterations(kStreamSteps)
            ->Unit(benchmark::kMillisecond);
    }
    for (bool realTime : {false, true}) {
        for (u32 rate : {48000u, 192000u}) {
            for (u32 channels : {2u, 32u}) {
                for (u32 frames : {32u, 64u, 128u}) {
                    // A smoke pass takes one run of each kind: each costs a
                    // machine, the driver's installation and a host.
                    if (g_smoke && !(rate == 48000 && channels == 2 && frames == (realTime ? 32u : 64u))) continue;
                    // One run each: its figures are those of every buffer.
                    // A signal row with real-time scheduling runs right
                    // after the same row without it.
                    for (bool fifo : {false, true}) {
                        if (fifo && !(realTime && g_fifoRows)) continue;
                        const SignalShape shape{realTime, rate, channels, frames, fifo};
                        benchmark::RegisterBenchmark(shape.Name().c_str(),
                                                     [shape](benchmark::State& st) { Signal(st, shape); })
                            ->UseManualTime()
                            ->Iterations(1)
                            ->Repetitions(1)
                            ->Unit(benchmark::kMillisecond);
                    }
                }
            }
        }
    }
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 0 when every result is in and nothing was lost.
int PrintSummary() {
    int failures = 0;
    std::printf("\nMedians over every timed iteration of every repetition (monotonic clock).\n\n");
    const auto rt = Results().find("round-trip/64");
    if (rt != Results().end()) {
        const Figures& f = rt->second;
        if (!f.error.empty()) {
            std::printf("BUFFER_DONE round trip: %s\n", f.error.c_str());
            ++failures;
        } else {
            const double done = Median(f.ns), noOp = Median(f.noOpNs);
            std::printf("BUFFER_DONE round trip at 64 frames: %.2f us, no-op request %.2f us, ratio %.2f "
                        "(%zu round trips, lost %llu)\n",
                        done / 1000, noOp / 1000, noOp > 0 ? done / noOp : 0.0, f.ns.size(),
                        static_cast<unsigned long long>(f.lost));
            if (f.lost != 0) ++failures;
        }
    }
    const auto idle = Results().find("stream/idle");
    const double reference = idle != Results().end() && idle->second.error.empty() ? Median(idle->second.ns) : 0;
    if (reference > 0) std::printf("\n10 ms of streaming without a buffer exchange: %.3f ms\n", reference / 1e6);
    std::printf("\n%-10s %12s %14s %10s %10s %8s  %s\n", "buffer", "10 ms", "of reference", "halves", "expected",
                "lost", "");
    for (u32 frames : kStreamSizes) {
        const auto it = Results().find("stream/" + std::to_string(frames));
        if (it == Results().end()) continue;  // filtered out
        const Figures& f = it->second;
        if (!f.error.empty()) {
            std::printf("%-10u set-up failed: %s\n", frames, f.error.c_str());
            ++failures;
            continue;
        }
        const double median = Median(f.ns);
        const bool ok = f.lost == 0 && f.signals >= f.expected;
        std::printf("%-10u %9.3f ms %14.2f %10llu %10llu %8llu  %s\n", frames, median / 1e6,
                    reference > 0 ? median / reference : 0.0, static_cast<unsigned long long>(f.signals),
                    static_cast<unsigned long long>(f.expected), static_cast<unsigned long long>(f.lost),
                    ok ? "no lost signal" : "SIGNAL LOST");
        if (!ok) ++failures;
    }
    bool lostHeader = false, signalHeader = false;
    for (auto& [name, f] : SignalResults()) {
        const bool realTime = name.rfind("signal/", 0) == 0;
        if (!realTime && !lostHeader) {
            lostHeader = true;
            std::printf("\nLost buffers through nembraasio on the paused clock, %.1f machine seconds each: callbacks\n"
                        "of the host; lost as the library counted them, the driver's most pending silence buffers,\n"
                        "the engine's silence insertions, the host's skipped buffers, index errors, reset requests\n"
                        "and loopback words that differ (all must be 0, the recording bit-exact):\n\n",
                        g_lostSeconds);
            std::printf("%-20s %9s %9s %6s %7s %7s %6s %6s %6s %8s  %s\n", "shape", "buffers", "expected", "lib",
                        "pending", "silence", "host", "index", "resets", "loopback", "");
        }
        if (realTime && !signalHeader) {
            signalHeader = true;
            std::printf("\nSignal to callback through nembraasio on the machine's clock following wall time, %.1f s\n"
                        "each, in us: the driver's signal time to the host's QueryPerformanceCounter at the entry of\n"
                        "bufferSwitchTimeInfo, joined per buffer; the library's BUFFER_DONE (sampled at each signal)\n"
                        "and the driver's record of it; callback intervals against the period; lost as above\n"
                        "(here it also counts what the shared machine's scheduling cost):\n\n",
                        g_signalSeconds);
            std::printf("%-20s %7s %7s %7s %7s %8s %6s  %6s %6s %7s  %7s %7s %7s  %7s %7s %6s %9s  %7s %7s %7s %7s\n",
                        "shape", "period", "p50", "p99", "p99.9", "max", "p50/T", "done50", "done99", "donemax",
                        "int p50", "jit p99", "jit max", "buffers", "joined", "lost", "loopback", "floor50",
                        "floor99", "own50", "own99");
        }
        if (!f.error.empty()) {
            std::printf("%-20s failed: %s\n", name.c_str(), f.error.c_str());
            ++failures;
            continue;
        }
        if (!realTime) {
            const bool ok = f.Clean();
            std::printf("%-20s %9llu %9llu %6llu %7llu %7llu %6llu %6llu %6llu %8s  %s\n", name.c_str(),
                        static_cast<unsigned long long>(f.callbacks), static_cast<unsigned long long>(f.expected),
                        static_cast<unsigned long long>(f.libraryLost),
                        static_cast<unsigned long long>(f.pendingSilenceMax),
                        static_cast<unsigned long long>(f.insertions), static_cast<unsigned long long>(f.hostLost),
                        static_cast<unsigned long long>(f.indexErrors), static_cast<unsigned long long>(f.resets),
                        f.Loopback().c_str(),
                        ok ? "no lost buffer" : "BUFFERS LOST");
            if (!ok) ++failures;
            continue;
        }
        const double p50 = Quantile(f.latencyUs, 0.5), floor50 = Quantile(f.floorUs, 0.5);
        std::printf("%-20s %7.1f %7.1f %7.1f %7.1f %8.1f %6.2f  %6.1f %6.1f %7d  %7.1f %7.1f %7.1f  %7llu %7llu %6llu %9s  "
                    "%7.1f %7.1f %7.1f %7.1f\n",
                    name.c_str(), f.periodUs, p50, Quantile(f.latencyUs, 0.99), Quantile(f.latencyUs, 0.999),
                    f.latencyUs.empty() ? 0 : f.latencyUs.back(), p50 / f.periodUs, Quantile(f.doneUs, 0.5),
                    Quantile(f.doneUs, 0.99), f.doneMax, Quantile(f.intervalUs, 0.5), Quantile(f.jitterUs, 0.99),
                    f.jitterUs.empty() ? 0 : f.jitterUs.back(), static_cast<unsigned long long>(f.callbacks),
                    static_cast<unsigned long long>(f.joined), static_cast<unsigned long long>(f.Lost()),
                    f.Loopback().c_str(), floor50, Quantile(f.floorUs, 0.99), p50 - floor50,
                    Quantile(f.latencyUs, 0.99) - floor50);
        if (!f.floorError.empty()) {
            std::printf("%-20s floor failed: %s\n", name.c_str(), f.floorError.c_str());
            ++failures;
        }
    }
    if (signalHeader) {
        // The code's own part at the smallest buffer: what the signal to
        // callback takes beyond the machine's own transport (the floor's
        // p50, measured on the same machine), under one period.
        std::printf("\nThe code's own part: signal to callback minus the floor's p50 (the machine's signal from a\n"
                    "DPC to a plain thread of a program waiting on the kernel-referenced event, no driver request\n"
                    "and no nembraasio, joined per signal the same way); nembraasio's thread, its wait and the\n"
                    "driver's signal path stay in it.\n");
        for (auto& [name, f] : SignalResults()) {
            if (!f.shape.realTime || !f.error.empty() || f.shape.frames != 32) continue;
            const double floor50 = Quantile(f.floorUs, 0.5);
            const double own50 = Quantile(f.latencyUs, 0.5) - floor50, own99 = Quantile(f.latencyUs, 0.99) - floor50;
            std::printf("%s: signal to callback p50 %.1f us, floor p50 %.1f us (%llu of %llu signals joined); code's "
                        "own part p50 %.1f us, p99 %.1f us against a period of %.1f us: %s; lost %llu%s\n",
                        name.c_str(), Quantile(f.latencyUs, 0.5), floor50,
                        static_cast<unsigned long long>(f.floorJoined), static_cast<unsigned long long>(f.floorSignals),
                        own50, own99, f.periodUs,
                        !f.floorError.empty() ? "no floor"
                        : own50 <= 0          ? "p50 not above the floor (no own part to show at p50)"
                        : own50 < f.periodUs  ? (own99 < f.periodUs ? "under one period (p50 and p99)"
                                                                    : "p50 under one period, p99 not")
                                              : "NOT under one period",
                        static_cast<unsigned long long>(f.Lost()),
                        !f.shape.fifo ? "" : f.fifoGranted ? " (SCHED_FIFO granted)" : " (SCHED_FIFO not granted)");
        }
        double reading = 0;
        for (auto& [name, f] : SignalResults()) reading = std::max(reading, f.readingUs);
        std::printf("\nOne QueryPerformanceCounter of the host (read from the machine's clock page, no request)\n"
                    "costs %.2f us at most (median per run).\n",
                    reading);
        // Real-time scheduling: the rows without it beside those with it.
        u64 lostWithout = 0, lostWith = 0;
        int asked = 0, granted = 0, threads = 0, refused = 0;
        for (auto& [name, f] : SignalResults()) {
            if (!f.shape.realTime || !f.error.empty()) continue;
            (f.shape.fifo ? lostWith : lostWithout) += f.Lost();
            if (!f.shape.fifo) continue;
            ++asked;
            granted += f.fifoGranted ? 1 : 0;
            threads = std::max(threads, f.fifoThreads);
            refused = std::max(refused, f.fifoRefused);
        }
        if (asked == 0) {
            std::printf("Real-time scheduling: not asked for (--asio_realtime adds each signal row with it); the\n"
                        "machine and the host run their threads at the normal policy, so TIME_CRITICAL and the\n"
                        "driver's priority 26 are recorded values only. Lost buffers of the signal rows: %llu.\n",
                        static_cast<unsigned long long>(lostWithout));
        } else if (granted == 0) {
            std::printf("Real-time scheduling: SCHED_FIFO not granted by the host (no CAP_SYS_NICE or rtprio\n"
                        "limit): the /fifo rows ran at the normal policy like the others. Lost buffers of the\n"
                        "signal rows: %llu without, %llu in the /fifo rows.\n",
                        static_cast<unsigned long long>(lostWithout), static_cast<unsigned long long>(lostWith));
        } else {
            std::printf("Real-time scheduling: SCHED_FIFO granted in %d of %d /fifo rows (up to %d host threads\n"
                        "under it a row, %d refused: the machine's clock and DPCs, the library's worker at 26 and\n"
                        "the floor's thread at TIME_CRITICAL with their program threads). Lost buffers of the\n"
                        "signal rows: %llu without, %llu with it.\n",
                        granted, asked, threads, refused, static_cast<unsigned long long>(lostWithout),
                        static_cast<unsigned long long>(lostWith));
        }
    }
    return failures == 0 ? 0 : 1;
}


// --asio_signal_seconds=S and --asio_lost_seconds=S set how long each
// signal and lost run streams (10 and 60 machine seconds); a smoke pass (a
// --benchmark_min_time below one second) streams 0.3 s in both unless they
// are given, and takes one run of each (48 kHz, 2 channels; the signal run at
// 32 frames, the lost run at 64). --asio_realtime adds each signal row once
// more with the machine's real-time scheduling (the /fifo rows).
void RunLengths(int argc, char** argv, std::vector<char*>* rest) {
    double signal = -1, lost = -1;
    bool smoke = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--asio_signal_seconds=", 0) == 0) {
            signal = std::strtod(a.c_str() + 22, nullptr);
            continue;
        }
        if (a.rfind("--asio_lost_seconds=", 0) == 0) {
            lost = std::strtod(a.c_str() + 20, nullptr);
            continue;
        }
        if (a == "--asio_realtime") {
            g_fifoRows = true;
            continue;
        }
        if (a.rfind("--benchmark_min_time=", 0) == 0 && std::strtod(a.c_str() + 21, nullptr) < 1) smoke = true;
        rest->push_back(argv[i]);
    }
    g_smoke = smoke;
    g_signalSeconds = signal > 0 ? signal : smoke ? 0.3 : 10;
    g_lostSeconds = lost > 0 ? lost : smoke ? 0.3 : 60;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    RunLengths(argc, argv, &args);
    argc = static_cast<int>(args.size());
    RegisterAll();
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool haveRep = false, haveAgg = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = args[i];
        haveRep |= a.rfind("--benchmark_repetitions", 0) == 0;
        haveAgg |= a.rfind("--benchmark_report_aggregates_only", 0) == 0 ||
                   a.rfind("--benchmark_display_aggregates_only", 0) == 0;
    }
    if (!haveRep) args.insert(args.begin() + 1, repetitions.data());
    if (!haveAgg) args.insert(args.begin() + 1, aggregates.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    const int result = PrintSummary();
    benchmark::Shutdown();
    return result;
}
