// ASIO clients of a started Q6 (high speed, class 2.0, 48 kHz), driven by
// the test ASIO client of the device tests: a user process of the simulated
// machine with its own memory, events and device handle.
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
// signal/<rate>/<channels>/<N> (N = 32, 64, 128 frames at 48 and 192 kHz,
// with 2 and 32 channels): the machine's clock follows wall time, so what
// the code takes shows on it. The client streams for 60 machine seconds
// (shorter in a smoke pass, see main) and its streaming thread stamps, per
// buffer, when it woke from the buffer-ready event and when its BUFFER_DONE
// went out and came back; the driver's own stamp of the signal is its
// client's signal time, set just before it sets the event. Joined by the
// buffer counter: signal-to-callback latency and the BUFFER_DONE round
// trip, p50 / p99 / p99.9 / max in microseconds beside the buffer period,
// and the buffers lost (counter jumps, breaks in the IN signal, silence
// buffers the pump inserted). The 32-channel rows run a Q6 whose streaming
// interfaces carry 32 channels.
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
    using AsioStreamingTest::BufferTiming;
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

    // ---- signal ----------------------------------------------------------------------
    // A machine whose clock follows wall time (or the paused clock of the
    // tests), a Q6 (32 channels when asked)
    // at `rate` with the instance's size giving `frames` there, a client
    // with `channels` inputs and outputs, streaming.
    std::string BeginTimed(bool realTime, u32 rate, u32 channels, u32 frames, std::vector<BufferTiming>* timings) {
        realTimeMachine_ = realTime;
        wideDevice_ = channels > 2;
        SetUp();
        PlugQ6(frames / AsioRateFactor(rate));
        if (HasFailure() || device_ == nullptr) return "the Q6 did not start";
        Configure(c_, frames, channels, rate == 48000 ? 0 : rate);
        if (HasFailure()) return "the client could not be configured";
        if (device_->m_streaming.sampleRate != rate) return "the rate did not change";
        Settle(300);
        FillOutputHalf(c_, 0);
        insertionsBefore_ = device_->m_streaming.silenceInsertions;
        timedClient_ = DriverClient();
        timings_ = timings;
        if (StartClient() != 0) return "START failed";
        StartThread(c_);
        return {};
    }
    u64 Insertions() const { return device_->m_streaming.silenceInsertions - insertionsBefore_; }
    u32 StreamChannels(bool input) const {
        const AudioIsoStream* s = input ? device_->m_streaming.inStream : device_->m_streaming.outStream;
        return s != nullptr ? s->group.ChannelCount() : 0;
    }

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

// ---- signal -----------------------------------------------------------------------------

struct SignalShape {
    bool realTime;  // signal/: wall-time clock; lost/: the paused clock
    u32 rate;
    u32 channels;
    u32 frames;
    std::string Name() const {
        return std::string(realTime ? "signal/" : "lost/") + std::to_string(rate / 1000) + "k/" +
               std::to_string(channels) + "ch/" + std::to_string(frames);
    }
};

// Machine seconds each run streams (main may shorten them): the signal runs
// take as much wall time, the lost runs far less.
double g_signalSeconds = 10;
double g_lostSeconds = 60;
bool g_smoke = false;

struct SignalFigures {
    double periodUs = 0;
    std::vector<double> latencyUs;    // signal to the thread's wake
    std::vector<double> roundTripUs;  // BUFFER_DONE out and back
    u64 buffers = 0;
    u64 expected = 0;
    u64 lost = 0;
    u64 insertions = 0;
    std::string error;
};

std::map<std::string, SignalFigures>& SignalResults() {
    static std::map<std::string, SignalFigures> results;
    return results;
}

double Quantile(std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[i < sorted.size() ? i : sorted.size() - 1];
}

void Signal(benchmark::State& state, SignalShape shape) {
    SignalFigures& f = SignalResults()[shape.Name()];
    f = SignalFigures{};
    f.periodUs = 1e6 * shape.frames / shape.rate;
    std::vector<AsioBench::BufferTiming> timings;
    const double seconds = shape.realTime ? g_signalSeconds : g_lostSeconds;
    if (shape.realTime) timings.reserve(static_cast<std::size_t>(seconds * shape.rate / shape.frames) + 1000);
    for (auto _ : state) {
        AsioBench bench;
        const auto start = std::chrono::steady_clock::now();
        std::string failed = bench.BeginTimed(shape.realTime, shape.rate, shape.channels, shape.frames, &timings);
        if (failed.empty() && (bench.StreamChannels(true) < shape.channels || bench.StreamChannels(false) < shape.channels)) {
            failed = "the device streams fewer channels";
        }
        if (!failed.empty()) {
            f.error = failed;
            bench.End();
            state.SkipWithError(failed.c_str());
            return;
        }
        const u32 ms = static_cast<u32>(seconds * 1000);
        for (u32 done = 0; done < ms; done += 1000) bench.Step(std::min<u32>(1000, ms - done));
        bench.StopThread();
        f.buffers = bench.Signals();
        const u64 halves = static_cast<u64>(ms) * shape.rate / 1000 / shape.frames;
        f.expected = halves > 1 ? halves - 1 : 0;
        f.lost = bench.Lost();
        f.insertions = bench.Insertions();
        bench.End();
        state.SetIterationTime(Seconds(start, std::chrono::steady_clock::now()));
    }
    // The machine's counter runs at 10 MHz: 100 ns ticks.
    for (const auto& t : timings) {
        f.latencyUs.push_back(static_cast<double>(t.wake - t.signal) / 10.0);
        f.roundTripUs.push_back(static_cast<double>(t.doneEnd - t.doneStart) / 10.0);
    }
    std::sort(f.latencyUs.begin(), f.latencyUs.end());
    std::sort(f.roundTripUs.begin(), f.roundTripUs.end());
    state.counters["period_us"] = f.periodUs;
    state.counters["buffers"] = static_cast<double>(f.buffers);
    state.counters["lost"] = static_cast<double>(f.lost);
    state.counters["silence"] = static_cast<double>(f.insertions);
    if (!shape.realTime) return;
    state.counters["p50_us"] = Quantile(f.latencyUs, 0.5);
    state.counters["p99_us"] = Quantile(f.latencyUs, 0.99);
    state.counters["p999_us"] = Quantile(f.latencyUs, 0.999);
    state.counters["max_us"] = f.latencyUs.empty() ? 0 : f.latencyUs.back();
    state.counters["max_of_period"] = f.latencyUs.empty() ? 0 : f.latencyUs.back() / f.periodUs;
    state.counters["done_p50_us"] = Quantile(f.roundTripUs, 0.5);
    state.counters["done_p99_us"] = Quantile(f.roundTripUs, 0.99);
    state.counters["done_max_us"] = f.roundTripUs.empty() ? 0 : f.roundTripUs.back();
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
                    const SignalShape shape{realTime, rate, channels, frames};
                    // A smoke pass takes one signal run: each costs its
                    // length and the device's start in wall time.
                    if (g_smoke && realTime && !(rate == 48000 && channels == 2 && frames == 64)) continue;
                    benchmark::RegisterBenchmark(shape.Name().c_str(),
                                                 [shape](benchmark::State& st) { Signal(st, shape); })
                        ->UseManualTime()
                        ->Iterations(1)
                        ->Unit(benchmark::kMillisecond);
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
            std::printf("\nLost buffers on the paused clock (the driver's timing alone), %.1f machine seconds each:\n\n",
                        g_lostSeconds);
            std::printf("%-22s %9s %9s %6s %7s  %s\n", "shape", "buffers", "expected", "lost", "silence", "");
        }
        if (realTime && !signalHeader) {
            signalHeader = true;
            std::printf("\nSignal to callback on the machine's clock following wall time, %.1f seconds each, in us\n"
                        "(lost and silence here also count what the host's scheduling cost):\n\n",
                        g_signalSeconds);
            std::printf("%-22s %8s %8s %8s %8s %9s %7s  %8s %8s %8s %9s %6s %7s\n", "shape", "period", "p50", "p99",
                        "p99.9", "max", "max/T", "done p50", "done p99", "done max", "buffers", "lost", "silence");
        }
        if (!f.error.empty()) {
            std::printf("%-22s set-up failed: %s\n", name.c_str(), f.error.c_str());
            ++failures;
            continue;
        }
        if (!realTime) {
            const bool ok = f.lost == 0 && f.buffers >= f.expected;
            std::printf("%-22s %9llu %9llu %6llu %7llu  %s\n", name.c_str(), static_cast<unsigned long long>(f.buffers),
                        static_cast<unsigned long long>(f.expected), static_cast<unsigned long long>(f.lost),
                        static_cast<unsigned long long>(f.insertions), ok ? "no lost buffer" : "BUFFERS LOST");
            if (!ok) ++failures;
            continue;
        }
        const double max = f.latencyUs.empty() ? 0 : f.latencyUs.back();
        std::printf("%-22s %8.1f %8.1f %8.1f %8.1f %9.1f %7.2f  %8.1f %8.1f %8.1f %9llu %6llu %7llu\n", name.c_str(),
                    f.periodUs, Quantile(f.latencyUs, 0.5), Quantile(f.latencyUs, 0.99),
                    Quantile(f.latencyUs, 0.999), max, max / f.periodUs, Quantile(f.roundTripUs, 0.5),
                    Quantile(f.roundTripUs, 0.99), f.roundTripUs.empty() ? 0 : f.roundTripUs.back(),
                    static_cast<unsigned long long>(f.buffers), static_cast<unsigned long long>(f.lost),
                    static_cast<unsigned long long>(f.insertions));
    }
    return failures == 0 ? 0 : 1;
}


// --asio_signal_seconds=S and --asio_lost_seconds=S set how long each
// signal and lost run streams (10 and 60 machine seconds); a smoke pass (a
// --benchmark_min_time below one second) streams 0.2 s in both unless they
// are given, and takes one signal run (48 kHz, 2 channels, 64 frames).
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
        if (a.rfind("--benchmark_min_time=", 0) == 0 && std::strtod(a.c_str() + 21, nullptr) < 1) smoke = true;
        rest->push_back(argv[i]);
    }
    g_smoke = smoke;
    g_signalSeconds = signal > 0 ? signal : smoke ? 0.2 : 10;
    g_lostSeconds = lost > 0 ? lost : smoke ? 0.2 : 60;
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
