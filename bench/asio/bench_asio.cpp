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
// Each call and each 10 ms are timed with the monotonic clock around them:
// the machine runs its threads (the pump's DPCs, the client's thread) on
// threads of its own, which the calling thread's CPU clock would not see.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool haveRep = false, haveAgg = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
