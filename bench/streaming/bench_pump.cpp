// Whole processing-pump periods of a streaming engine in steady state.
//
// For each device shape (2 ch / 48 kHz full speed, 8 ch / 96 kHz, 32 ch /
// 192 kHz and 64 ch / 48 kHz high speed, 24-bit samples in 4-byte slots on
// high speed and 16-bit samples on full speed) the engine streams IN and OUT
// with the built-in pass-through plug-in, and again with the DSP mixer
// plug-in bound at its default routing. Each iteration lets one millisecond
// of bus time pass with the pump held (the period's IN and OUT requests
// complete and queue; not timed), then times one call of the engine's pump
// entry point: the capture movers over the IN packets, the plug-in's capture
// and playback processing, the clients' steps, the playback movers into the
// OUT packets and both requests back to the simulated bus.
//
// The pump takes a few microseconds, and reading the thread's CPU clock
// costs more than that here (a system call), so each call is timed with the
// monotonic clock read just around it; a period the machine took the
// processor away from shows as an outlier, which the median leaves out. The
// summary gives per shape the median and the 99.9th percentile over all
// repetitions, the median as a fraction of the 1 ms period (held to 2 % for
// 32 ch / 192 kHz, pass-through), the pool allocations counted by the kernel
// stand-in across the timed periods (must be 0), and whether every call
// closed exactly one period.
//
// Several devices on one machine: N devices (1, 2, 4, 8) of 32 ch / 192 kHz
// on one simulated host controller, each with its own engine, with the
// pass-through plug-in and with the DSP mixer. Each iteration lets one
// millisecond of bus time pass with every pump held, then times the N pump
// calls of the period together. The summary gives per N the median period,
// the cost per device and that cost as a multiple of one device's (held to
// 1.25 at 8 devices), and the share of the 1 ms period all N take (8 devices
// with the DSP mixer held to 15 %).
#include <benchmark/benchmark.h>

#include <simkernel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pump_rig.h"

namespace {

using pumprig::PumpRig;
using pumprig::Shape;

constexpr double kPeriodNs = 1e6;

struct Figures {
    std::vector<double> ns;  // every timed period
    std::uint64_t allocations = 0;
    std::uint64_t periods = 0;
    std::uint64_t closed = 0;  // periods the engine counted
    std::string error;
};

std::map<std::string, Figures>& Results() {
    static std::map<std::string, Figures> results;
    return results;
}

std::string Name(const Shape& shape, bool mixer) {
    return std::string("pump/") + shape.name + (mixer ? "/dsp-mixer" : "/pass-through");
}

void PumpPeriods(benchmark::State& state, const Shape& shape, bool mixer) {
    Figures& figures = Results()[Name(shape, mixer)];
    PumpRig rig;
    const std::string failed = rig.Start(shape, mixer);
    if (!failed.empty()) {
        figures.error = failed;
        state.SkipWithError(("set-up failed: " + failed).c_str());
        return;
    }
    StreamingEngine* engine = rig.Engine();
    const u32 closedBefore = engine->pumpPeriods;
    const std::uint64_t poolBefore = simk::PoolAllocationCount();
    std::uint64_t periods = 0;
    for (auto _ : state) {
        rig.PreparePeriod();
        const auto start = std::chrono::steady_clock::now();
        rig.RunPump();
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        figures.ns.push_back(seconds * 1e9);
        ++periods;
    }
    figures.allocations += simk::PoolAllocationCount() - poolBefore;
    figures.periods += periods;
    figures.closed += engine->pumpPeriods - closedBefore;
    rig.Stop();
}

// ---- N devices on one machine ---------------------------------------------

const u32 kDeviceCounts[] = {1, 2, 4, 8};
constexpr u32 kMaxDevices = 8;
const Shape& DevicesShape() { return pumprig::kShapes[2]; }  // 32 ch / 192 kHz

std::string DevicesName(u32 devices, bool mixer) {
    return "devices/" + std::to_string(devices) + "/" + DevicesShape().name +
           (mixer ? "/dsp-mixer" : "/pass-through");
}

void DevicesPeriods(benchmark::State& state, u32 devices, bool mixer) {
    Figures& figures = Results()[DevicesName(devices, mixer)];
    std::vector<std::unique_ptr<PumpRig>> rigs;
    for (u32 i = 0; i < devices; ++i) {
        rigs.push_back(std::make_unique<PumpRig>(i == 0 ? nullptr : rigs.front().get()));
        const std::string failed = rigs.back()->Start(DevicesShape(), mixer);
        if (!failed.empty()) {
            figures.error = "device " + std::to_string(i) + ": " + failed;
            state.SkipWithError(("set-up failed: " + figures.error).c_str());
            while (!rigs.empty()) rigs.pop_back();  // the shared machine last
            return;
        }
    }
    u32 closedBefore = 0;
    for (const auto& rig : rigs) closedBefore += rig->Engine()->pumpPeriods;
    const std::uint64_t poolBefore = simk::PoolAllocationCount();
    std::uint64_t periods = 0;
    u32 held[kMaxDevices] = {};
    for (auto _ : state) {
        // The period's requests complete and queue with every pump held.
        for (u32 i = 0; i < devices; ++i) {
            held[i] = rigs[i]->Engine()->state;
            rigs[i]->Engine()->state = kEngineActivated;
        }
        simk::AdvanceMs(1);
        for (u32 i = 0; i < devices; ++i) rigs[i]->Engine()->state = held[i];
        const auto start = std::chrono::steady_clock::now();
        for (const auto& rig : rigs) rig->RunPump();
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        figures.ns.push_back(seconds * 1e9);
        ++periods;
    }
    figures.allocations += simk::PoolAllocationCount() - poolBefore;
    figures.periods += periods * devices;
    u32 closedAfter = 0;
    for (const auto& rig : rigs) closedAfter += rig->Engine()->pumpPeriods;
    figures.closed += closedAfter - closedBefore;
    while (!rigs.empty()) rigs.pop_back();  // the shared machine last
}

void RegisterAll() {
    for (bool mixer : {false, true}) {
        for (u32 devices : kDeviceCounts) {
            benchmark::RegisterBenchmark(DevicesName(devices, mixer).c_str(),
                                         [devices, mixer](benchmark::State& state) {
                                             DevicesPeriods(state, devices, mixer);
                                         })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (const Shape& shape : pumprig::kShapes) {
        for (bool mixer : {false, true}) {
            benchmark::RegisterBenchmark(Name(shape, mixer).c_str(),
                                         [&shape, mixer](benchmark::State& state) { PumpPeriods(state, shape, mixer); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void PrintSummary() {
    std::printf("\nOne pump period (capture and playback), per call of the engine's pump entry point: median and\n");
    std::printf("99.9th percentile over every timed period, the median as a fraction of the 1 ms period, pool\n");
    std::printf("allocations across the timed periods, and whether each call closed one period.\n\n");
    std::printf("%-16s %-13s %8s %9s %10s %8s %7s %s\n", "shape", "plug-in", "periods", "median", "p99.9", "of 1 ms",
                "allocs", "");
    std::printf("%-16s %-13s %8s %9s %10s %8s %7s %s\n", "", "", "", "us", "us", "", "", "");
    bool allocationsOk = true;
    for (const Shape& shape : pumprig::kShapes) {
        for (bool mixer : {false, true}) {
            const auto it = Results().find(Name(shape, mixer));
            if (it == Results().end()) continue;  // filtered out
            const Figures& f = it->second;
            const char* plugin = mixer ? "DSP mixer" : "pass-through";
            if (!f.error.empty()) {
                std::printf("%-16s %-13s set-up failed: %s\n", shape.name, plugin, f.error.c_str());
                continue;
            }
            const double median = Percentile(f.ns, 0.5);
            const double tail = Percentile(f.ns, 0.999);
            const double fraction = median / kPeriodNs;
            std::string mark;
            if (!mixer && shape.rate == 192000 && shape.channels == 32) {
                mark = fraction <= 0.02 ? "  goal <= 2%: ok" : "  goal <= 2%: missed";
            }
            if (f.closed != f.periods) mark += "  (closed " + std::to_string(f.closed) + " periods)";
            allocationsOk = allocationsOk && f.allocations == 0;
            std::printf("%-16s %-13s %8llu %9.2f %10.2f %7.3f%% %7llu%s\n", shape.name, plugin,
                        static_cast<unsigned long long>(f.periods), median / 1000, tail / 1000, fraction * 100,
                        static_cast<unsigned long long>(f.allocations), mark.c_str());
        }
    }
    std::printf("\nN devices of %s on one machine: the N pumps of a period together (median and 99.9th\n",
                DevicesShape().name);
    std::printf("percentile), per device, per device as a multiple of one device's (goal at 8 devices: at most\n");
    std::printf("1.25), and the share of the 1 ms period (goal for 8 devices with the DSP mixer: under 15 %%).\n\n");
    std::printf("%-13s %7s %8s %9s %10s %10s %9s %8s %7s %s\n", "plug-in", "devices", "periods", "median", "p99.9",
                "per device", "multiple", "of 1 ms", "allocs", "");
    std::printf("%-13s %7s %8s %9s %10s %10s %9s %8s %7s %s\n", "", "", "", "us", "us", "us", "", "", "", "");
    for (bool mixer : {false, true}) {
        double one = 0;
        for (u32 devices : kDeviceCounts) {
            const auto it = Results().find(DevicesName(devices, mixer));
            if (it == Results().end()) continue;  // filtered out
            const Figures& f = it->second;
            const char* plugin = mixer ? "DSP mixer" : "pass-through";
            if (!f.error.empty()) {
                std::printf("%-13s %7u set-up failed: %s\n", plugin, devices, f.error.c_str());
                continue;
            }
            const double median = Percentile(f.ns, 0.5);
            const double tail = Percentile(f.ns, 0.999);
            const double perDevice = median / devices;
            if (devices == 1) one = perDevice;
            char multiple[16] = "-";
            if (one != 0) std::snprintf(multiple, sizeof(multiple), "%.2f", perDevice / one);
            std::string mark;
            if (devices == 8 && one != 0) {
                mark += perDevice / one <= 1.25 ? "  goal <= 1.25: ok" : "  goal <= 1.25: missed";
            }
            if (devices == 8 && mixer) mark += median / kPeriodNs < 0.15 ? ", < 15%: ok" : ", < 15%: missed";
            if (f.closed != f.periods) mark += "  (closed " + std::to_string(f.closed) + " periods)";
            allocationsOk = allocationsOk && f.allocations == 0;
            std::printf("%-13s %7u %8llu %9.2f %10.2f %10.2f %9s %7.3f%% %7llu%s\n", plugin, devices,
                        static_cast<unsigned long long>(f.ns.size()), median / 1000, tail / 1000, perDevice / 1000,
                        multiple, median / kPeriodNs * 100, static_cast<unsigned long long>(f.allocations),
                        mark.c_str());
        }
    }
    std::printf("\nPool allocations on the audio path in steady state: %s\n", allocationsOk ? "0" : "NOT 0");
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string minTime = "--benchmark_min_time=0.02";
    bool haveRep = false, haveAgg = false, haveMin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        haveRep |= a.rfind("--benchmark_repetitions", 0) == 0;
        haveAgg |= a.rfind("--benchmark_report_aggregates_only", 0) == 0 ||
                   a.rfind("--benchmark_display_aggregates_only", 0) == 0;
        haveMin |= a.rfind("--benchmark_min_time", 0) == 0;
    }
    if (!haveRep) args.insert(args.begin() + 1, repetitions.data());
    if (!haveAgg) args.insert(args.begin() + 1, aggregates.data());
    if (!haveMin) args.insert(args.begin() + 1, minTime.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary();
    benchmark::Shutdown();
    return 0;
}
