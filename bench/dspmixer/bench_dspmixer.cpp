// The DSP mixer per processing period (a capture and a playback call).
//
// Every figure is CPU time of this thread, and every speed figure is a ratio
// to a reference measured in the same run by this binary: the peak
// multiply-add kernel below (independent fused multiply-adds on registers,
// for the vector unit the mixer itself uses), so "fraction of peak" means the
// fraction of what this core can do. The Google Benchmark part shows the
// detail (medians of repetitions, counters per crosspoint-sample); then one
// summary table gives the figures that matter, each the median of repeated
// rounds in which the mixer and its reference are measured back to back, with
// the spread over the rounds:
//   - fraction of peak of the float and int32 paths, 64 x 64 crosspoints,
//     dense non-unity gains, ramps settled, meters off, at 48 and 232 frames;
//   - what the level meters add to such a period, and what ramping every
//     crosspoint costs against the settled period (the dense matrix ramping
//     6 dB down and back, new targets every 2000 samples; the property calls
//     that set them are not part of the periods);
//   - the largest square matrix (dense gains, meters on) whose period stays
//     within 25% of a 1 ms period at 48 kHz and at 192 kHz, from a
//     least-squares fit over a grid of sizes around a bracket (each size the
//     median of repeated rounds, each round scaled to the run's best peak
//     rate; see LargestSquare);
//   - on an AVX-512 machine, the float and int32 row blocks limited to AVX2
//     against the AVX2 peak kernel;
//   - pool allocations, frees, lock acquisitions, waits and host calls
//     counted across a run of process calls with ramps and meters (all must
//     be 0).
//
// Inputs are random at up to a quarter of full scale: the integer blocks then
// prove from the inputs' amplitudes that 64 dense sums cannot clip and skip
// the per-addition checks; the "full-scale inputs" set-up is where they
// cannot prove it and check every partial sum instead.
//
// Run on an idle machine: build/release/bench/dspmixer/bench_dspmixer
// (--benchmark_filter=... narrows the Google Benchmark part; the summary
// always runs).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <immintrin.h>
#include <simkernel.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mixer_cpu.h"
#include "mixer_processor.h"

// ---------------------------------------------------------------------------
// Counting the kernel routines a process call must never reach. The
// benchmark's definitions come first in symbol resolution, count, and pass
// the call on to the kernel's own routine.

namespace {
struct KernelCalls {
    std::uint64_t allocations = 0;
    std::uint64_t frees = 0;
    std::uint64_t locks = 0;
    std::uint64_t waits = 0;
};
KernelCalls g_calls;

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    static const auto next = Next<PVOID (*)(POOL_TYPE, SIZE_T, ULONG)>("ExAllocatePoolWithTag");
    ++g_calls.allocations;
    return next(type, bytes, tag);
}
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag) {
    static const auto next = Next<PVOID (*)(POOL_FLAGS, SIZE_T, ULONG)>("ExAllocatePool2");
    ++g_calls.allocations;
    return next(flags, bytes, tag);
}
void ExFreePoolWithTag(PVOID p, ULONG tag) {
    static const auto next = Next<void (*)(PVOID, ULONG)>("ExFreePoolWithTag");
    ++g_calls.frees;
    next(p, tag);
}
void ExFreePool(PVOID p) {
    static const auto next = Next<void (*)(PVOID)>("ExFreePool");
    ++g_calls.frees;
    next(p);
}
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old) {
    static const auto next = Next<void (*)(PKSPIN_LOCK, PKIRQL)>("KeAcquireSpinLock");
    ++g_calls.locks;
    next(lock, old);
}
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    static const auto next = Next<void (*)(PKSPIN_LOCK)>("KeAcquireSpinLockAtDpcLevel");
    ++g_calls.locks;
    next(lock);
}
void ExAcquireFastMutex(PFAST_MUTEX mutex) {
    static const auto next = Next<void (*)(PFAST_MUTEX)>("ExAcquireFastMutex");
    ++g_calls.locks;
    next(mutex);
}
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
    static const auto next = Next<BOOLEAN (*)(PFAST_MUTEX)>("ExTryToAcquireFastMutex");
    ++g_calls.locks;
    return next(mutex);
}
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    static const auto next =
        Next<NTSTATUS (*)(PVOID, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER)>("KeWaitForSingleObject");
    ++g_calls.waits;
    return next(object, reason, mode, alertable, timeout);
}
}  // extern "C"

namespace {

using namespace dspmixer;

double ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------
// Peak multiply-add kernel: twelve independent chains of fused multiply-adds
// on registers (more than latency x throughput of any current core), no
// memory traffic. Returns a value so that the work cannot be dropped.

#define PEAK_BODY(V, FMA, SET, ADD)                                                                       \
    V a0 = SET(0.1f), a1 = SET(0.2f), a2 = SET(0.3f), a3 = SET(0.4f), a4 = SET(0.5f), a5 = SET(0.6f);     \
    V a6 = SET(0.7f), a7 = SET(0.8f), a8 = SET(0.9f), a9 = SET(1.0f), a10 = SET(1.1f), a11 = SET(1.2f);   \
    const V x = SET(0.999f), y = SET(0.0001f);                                                            \
    for (long k = 0; k < iterations; ++k) {                                                               \
        a0 = FMA(a0, x, y); a1 = FMA(a1, x, y); a2 = FMA(a2, x, y); a3 = FMA(a3, x, y);                   \
        a4 = FMA(a4, x, y); a5 = FMA(a5, x, y); a6 = FMA(a6, x, y); a7 = FMA(a7, x, y);                   \
        a8 = FMA(a8, x, y); a9 = FMA(a9, x, y); a10 = FMA(a10, x, y); a11 = FMA(a11, x, y);               \
    }                                                                                                     \
    const V s = ADD(ADD(ADD(ADD(a0, a1), ADD(a2, a3)), ADD(ADD(a4, a5), ADD(a6, a7))),                    \
                    ADD(ADD(a8, a9), ADD(a10, a11)));

__attribute__((target("avx512f"), noinline)) float PeakAvx512(long iterations) {
    PEAK_BODY(__m512, _mm512_fmadd_ps, _mm512_set1_ps, _mm512_add_ps)
    return _mm512_cvtss_f32(s);
}
__attribute__((target("avx2,fma"), noinline)) float PeakAvx2(long iterations) {
    PEAK_BODY(__m256, _mm256_fmadd_ps, _mm256_set1_ps, _mm256_add_ps)
    return _mm256_cvtss_f32(s);
}
// Without FMA: a multiply and an add per lane stand for one multiply-add.
__attribute__((noinline)) float PeakBase(long iterations) {
#define BASE_FMA(a, b, c) _mm_add_ps(_mm_mul_ps(a, b), c)
    PEAK_BODY(__m128, BASE_FMA, _mm_set1_ps, _mm_add_ps)
#undef BASE_FMA
    return _mm_cvtss_f32(s);
}

int PeakLanes(VectorLevel level) { return level == VectorLevel::Avx512 ? 16 : level == VectorLevel::Avx2 ? 8 : 4; }

// CPU ns per multiply-add lane of the peak kernel for a level.
double PeakNsPerLane(VectorLevel level, long iterations = 200000) {
    volatile float sink = 0;
    const double t0 = ThreadCpuNs();
    sink = level == VectorLevel::Avx512 ? PeakAvx512(iterations)
           : level == VectorLevel::Avx2 ? PeakAvx2(iterations)
                                        : PeakBase(iterations);
    const double ns = ThreadCpuNs() - t0;
    (void)sink;
    return ns / (double(iterations) * 12 * PeakLanes(level));
}

// ---------------------------------------------------------------------------
// A processor on a host with an empty "Plugin" key that accepts every write,
// with channel buffers from the host's own (64-byte aligned) allocations.

class BenchHost final : public DspPluginHost {
public:
    explicit BenchHost(std::uint32_t recordCount = 0) : recordCount_(recordCount) {}
    ULONG GetVersion() override {
        ++calls;
        return DSP_PLUGIN_VERSION;
    }
    XSTATUS SetValue(const WCHAR*, const void*, ULONG) override {
        ++calls;
        return 0;
    }
    XSTATUS GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* read) override {
        ++calls;
        static const char16_t kRecord[] = u"MixerOut_RecordChannelCount";
        if (recordCount_ != 0 && std::u16string(name) == kRecord && length >= 4) {
            std::memcpy(buffer, &recordCount_, 4);
            *read = 4;
            return 0;
        }
        return static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND);
    }
    std::uint64_t calls = 0;

private:
    std::uint32_t recordCount_;
};

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

enum GainMode { kDense = 0, kSparse = 1, kRamping = 2, kDenseHot = 3 };
const char* const kModeNames[] = {"dense", "sparse (identity)", "ramping", "dense, full-scale inputs"};

template <typename S>
struct Bench {
    BenchHost host;
    MeterClients clients{0};
    MixerProcessorT<S>* p = nullptr;
    std::uint32_t devOut, devIn, virtIn, virtOut, frames;
    std::unique_ptr<S, AlignedFree> store;
    std::uint32_t stride = 0;
    std::vector<S*> devInP, appOutP, virtOutP, appInP, virtInP, devOutP;
    std::uint64_t crosspoints = 0;
    std::int32_t flip = 0;
    std::uint64_t periods = 0;

    Bench(std::uint32_t dOut, std::uint32_t dIn, std::uint32_t vIn, std::uint32_t vOut, std::uint32_t f,
          bool hot = false, std::uint32_t recordCount = 0)
        : host(recordCount), devOut(dOut), devIn(dIn), virtIn(vIn), virtOut(vOut), frames(f) {
        p = MixerProcessorT<S>::Create(&clients, &host);
        if (p == nullptr || p->Init(devOut, devIn, virtIn, virtOut, 48000, frames) != 0) std::abort();
        stride = (frames + 15) / 16 * 16;  // every channel 64-byte aligned
        const std::uint32_t counts[] = {devIn, devIn, virtOut, devOut, virtIn, devOut};
        std::uint64_t channels = 0;
        for (std::uint32_t c : counts) channels += c;
        store.reset(static_cast<S*>(std::aligned_alloc(64, (channels + 1) * stride * sizeof(S))));
        std::mt19937 rng(1);
        S* next = store.get();
        std::vector<S*>* lists[] = {&devInP, &appOutP, &virtOutP, &appInP, &virtInP, &devOutP};
        for (int k = 0; k < 6; ++k) {
            for (std::uint32_t c = 0; c < counts[k]; ++c, next += stride) {
                for (std::uint32_t i = 0; i < stride; ++i) {
                    if constexpr (std::is_floating_point_v<S>)
                        next[i] = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
                    else  // a quarter of full scale, or full scale
                        next[i] = static_cast<S>(rng()) / (hot ? 1 : 4);
                }
                lists[k]->push_back(next);
            }
            if (lists[k]->empty()) lists[k]->push_back(nullptr);
        }
        crosspoints = std::uint64_t{p->Geometry().Inputs()} * p->Geometry().Outputs();
        p->Reset();
    }
    ~Bench() { delete p; }

    // Sets every crosspoint through the property protocol, as the control
    // panel does.
    void SetAll(GainMode mode) {
        const MixerGeometry& g = p->Geometry();
        UCHAR ctx = 0;
        std::vector<std::uint8_t> b(8 + 8 * std::uint64_t{g.Inputs()} * g.Outputs());
        std::uint32_t magic = DSP_MIXER_MAGIC, id = DSP_MIXER_PROPERTY_CROSSPOINT_GAINS;
        std::memcpy(b.data(), &magic, 4);
        std::memcpy(b.data() + 4, &id, 4);
        std::size_t n = 0;
        flip ^= 1;
        for (std::uint32_t r = 0; r < g.Outputs(); ++r)
            for (std::uint32_t c = 0; c < g.Inputs(); ++c) {
                std::uint32_t in = 0, out = 0;
                std::uint8_t* rec = b.data() + 8 + 8 * n++;
                rec[0] = ColumnGroup(g, c, &in);
                rec[1] = static_cast<std::uint8_t>(in);
                rec[2] = RowGroup(g, r, &out);
                rec[3] = static_cast<std::uint8_t>(out);
                // Dense: every crosspoint a little above -24 dB, no two alike.
                const std::int32_t dense = 0x00100000 + static_cast<std::int32_t>((r * 131 + c * 7) % 4096);
                std::int32_t gain = 0;
                if (mode == kDense || mode == kDenseHot) gain = dense;
                if (mode == kRamping) gain = flip ? dense : dense / 2;  // the dense matrix, 6 dB down and back
                if (mode == kSparse) gain = p->Crosspoint(r, c)->setGain;  // the identity it starts with
                std::memcpy(rec + 4, &gain, 4);
            }
        p->SetProperty(&ctx, b.data(), static_cast<ULONG>(b.size()));
    }

    void Settle() {
        for (std::uint32_t i = 0; i < 12000 / frames + 2; ++i) Period();
    }

    void Period() {
        p->ProcessCapture(devInP.data(), appOutP.data(), virtOutP.data(), frames);
        p->ProcessPlayback(appInP.data(), virtInP.data(), devOutP.data(), frames);
        ++periods;
    }

    // The period as the mode runs it: ramping keeps every ramp running by
    // setting new targets every 2000 samples (the 50 ms ramps at 48 kHz take
    // 2400). The property call that sets them is the control path's, not the
    // period's (nembra makes it between process calls): its CPU time is
    // returned so that callers leave it out; what the new ramps cost the
    // process calls (the plan rebuilt, the ramps run) stays in.
    double ModePeriod(GainMode mode) {
        double control = 0;
        if (mode == kRamping && (periods * frames) % 2000 < frames) {
            const double t0 = ThreadCpuNs();
            SetAll(mode);
            control = ThreadCpuNs() - t0;
        }
        Period();
        return control;
    }

    void Prepare(GainMode mode, bool meters) {
        clients.count = meters ? 1 : 0;
        SetAll(mode);
        if (mode != kRamping) Settle();
    }

    // CPU ns per period over `count` periods.
    double PeriodNs(GainMode mode, std::uint32_t count) {
        double control = 0;
        const double t0 = ThreadCpuNs();
        for (std::uint32_t i = 0; i < count; ++i) control += ModePeriod(mode);
        return (ThreadCpuNs() - t0 - control) / count;
    }

    double Work() const { return double(crosspoints) * frames; }  // crosspoint-samples per period
};

// Enough periods for about `ns` of CPU time at `perPeriod` ns each.
std::uint32_t PeriodsFor(double ns, double perPeriod) {
    return static_cast<std::uint32_t>(std::clamp(ns / std::max(perPeriod, 1.0), 3.0, 100000.0));
}

// ---------------------------------------------------------------------------
// Google Benchmark part

template <typename S>
void RunMixer(benchmark::State& state, Bench<S>& b, GainMode mode, bool meters) {
    b.Prepare(mode, meters);
    const VectorLevel level = ActiveVectorLevel();
    const double peak = PeakNsPerLane(level, 50000);  // the reference, in this repetition
    double cpu = 0;
    std::uint64_t periods = 0;
    for (auto _ : state) {
        const double t0 = ThreadCpuNs();
        const double control = b.ModePeriod(mode);
        cpu += ThreadCpuNs() - t0 - control;
        ++periods;
    }
    const double perPeriod = periods != 0 ? cpu / double(periods) : 0;
    const double perXp = perPeriod / b.Work();
    state.counters["us_per_period"] = perPeriod / 1000;
    state.counters["ns_per_xp_sample"] = perXp;
    state.counters["peak_ns_per_fma"] = peak;
    state.counters["fraction_of_peak"] = perXp > 0 ? peak / perXp : 0;
    state.counters["crosspoints"] = double(b.crosspoints);
    state.SetLabel(std::string(kModeNames[mode]) + (meters ? ", meters" : ""));
}

// Square matrix N x N: N/2 device outputs and N/2 device inputs.
template <typename S>
void BM_Square(benchmark::State& state) {
    const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
    const auto mode = static_cast<GainMode>(state.range(2));
    Bench<S> b(n / 2, n / 2, 0, 0, static_cast<std::uint32_t>(state.range(1)), mode == kDenseHot);
    RunMixer(state, b, mode, state.range(3) != 0);
}

// Realistic asymmetric set-ups: a 20-out/18-in interface with 4 virtual
// inputs, 2 virtual outputs and a stereo record mix; a 64-out/32-in
// interface with 16 virtual inputs and 2 virtual outputs.
template <typename S>
void BM_Asymmetric(benchmark::State& state) {
    const std::uint32_t frames = static_cast<std::uint32_t>(state.range(1));
    std::unique_ptr<Bench<S>> b;
    if (state.range(0) == 0)
        b = std::make_unique<Bench<S>>(20, 18, 4, 2, frames, false, 2);
    else
        b = std::make_unique<Bench<S>>(64, 32, 16, 2, frames);
    RunMixer(state, *b, static_cast<GainMode>(state.range(2)), state.range(3) != 0);
}

template <typename S>
void SquareArgs(benchmark::internal::Benchmark* b) {
    for (int n : {16, 64, 128})
        for (int frames : {48, 232}) {
            for (int mode : {kDense, kSparse, kRamping}) b->Args({n, frames, mode, 0});
            b->Args({n, frames, kDense, 1});
            if (!std::is_floating_point_v<S>) b->Args({n, frames, kDenseHot, 0});
        }
}

void AsymmetricArgs(benchmark::internal::Benchmark* b) {
    for (int which : {0, 1})
        for (int frames : {48, 64, 232})
            for (int mode : {kDense, kSparse, kRamping}) b->Args({which, frames, mode, 1});
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Square<std::int32_t>)->Apply(SquareArgs<std::int32_t>)->MinTime(0.02)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Square<float>)->Apply(SquareArgs<float>)->MinTime(0.02)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Asymmetric<std::int32_t>)->Apply(AsymmetricArgs)->MinTime(0.02)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Asymmetric<float>)->Apply(AsymmetricArgs)->MinTime(0.02)->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Summary

constexpr int kRounds = 15;               // rounds per figure (median and spread)
constexpr double kRoundNs = 2'000'000.0;  // CPU time of the mixer per round

struct Spread {
    double median, low, high;
};
Spread SpreadOf(const std::vector<double>& v) {
    return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

struct Row {
    std::string figure;
    Spread value;
    std::string unit;
    std::string goal;
    bool pass;
};
std::vector<Row> g_rows;

void AddRow(std::string figure, Spread value, std::string unit, std::string goal, bool pass) {
    g_rows.push_back({std::move(figure), value, std::move(unit), std::move(goal), pass});
}

// Fraction of peak: the peak kernel and the mixer measured back to back in
// every round; the figure is the median over the rounds of their ratio.
template <typename S>
Spread FractionOfPeak(std::uint32_t n, std::uint32_t frames, GainMode mode) {
    Bench<S> b(n / 2, n / 2, 0, 0, frames, mode == kDenseHot);
    b.Prepare(mode, false);
    const VectorLevel level = ActiveVectorLevel();
    const std::uint32_t count = PeriodsFor(kRoundNs, b.PeriodNs(mode, 20));
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; ++r) {
        const double peak = PeakNsPerLane(level);
        const double perXp = b.PeriodNs(mode, count) / b.Work();
        ratios.push_back(peak / perXp);
    }
    return SpreadOf(ratios);
}

// Ratio of two set-ups of the same matrix, measured back to back per round:
// meters on over meters off, or all ramping over settled.
template <typename S>
Spread PeriodRatio(std::uint32_t n, std::uint32_t frames, GainMode modeA, bool metersA, GainMode modeB, bool metersB) {
    Bench<S> a(n / 2, n / 2, 0, 0, frames);
    Bench<S> b(n / 2, n / 2, 0, 0, frames);
    a.Prepare(modeA, metersA);
    b.Prepare(modeB, metersB);
    const std::uint32_t count = PeriodsFor(kRoundNs, b.PeriodNs(modeB, 20));
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; ++r) {
        const double tb = b.PeriodNs(modeB, count);
        const double ta = a.PeriodNs(modeA, count);
        ratios.push_back(ta / tb);
    }
    return SpreadOf(ratios);
}

// The peak kernel's best rate in this run (ns per multiply-add lane), the
// reference that the square periods are scaled to.
double g_bestPeak = 0;

// Period of an N x N matrix (dense gains, meters on): median and spread of
// repeated rounds. A shared machine slows whole rounds (another thread on
// the core's other hardware thread, a lower clock); each round therefore
// also times the peak kernel right before and right after the mixer, and
// the period is scaled by the best peak rate of the run over the faster of
// those two (a burst that slowed only one of them must not make the mixer
// look faster than it was), so that a round on a slowed core counts as the
// same round on an unhindered one.
template <typename S>
Spread SquarePeriod(std::uint32_t n, std::uint32_t frames) {
    Bench<S> b(n / 2, n / 2, 0, 0, frames);
    b.Prepare(kDense, true);
    const VectorLevel level = ActiveVectorLevel();
    const std::uint32_t count = PeriodsFor(kRoundNs / 2, b.PeriodNs(kDense, 3));
    std::vector<double> ns;
    for (int r = 0; r < kRounds; ++r) {
        const double before = PeakNsPerLane(level, 20000);
        const double t = b.PeriodNs(kDense, count);
        const double peak = std::min(before, PeakNsPerLane(level, 20000));
        ns.push_back(g_bestPeak > 0 ? t * g_bestPeak / peak : t);
    }
    return SpreadOf(ns);
}

// Largest N (a multiple of 8) whose period stays within `budgetNs`. Single
// probes are noisy on a shared machine, and a bisection on them alone can
// step the wrong way near the boundary and answer differently from run to
// run. So the answer is bracketed (doubling, then a bisection down to a
// bracket 64 wide), then a grid of sizes around the bracket is measured
// (each the median of repeated rounds), the period is fitted as a N^2 + c
// over all of them by least squares (the work grows with the crosspoints;
// over a narrow range the rest is nearly constant), and the answer is the
// largest multiple of 8 the fit keeps within budget. Every probe of the grid
// weighs in, so one noisy probe moves the answer little. The answer and the
// next size are measured again and printed with their spread.
template <typename S>
void LargestSquare(const char* type, std::uint32_t rate, double budgetNs) {
    const std::uint32_t frames = rate / 1000;
    std::uint32_t fits = 0;
    std::uint32_t over = 8;
    while (SquarePeriod<S>(over, frames).median <= budgetNs && over < 4096) {
        fits = over;
        over *= 2;
    }
    while (over - fits > 64) {
        const std::uint32_t mid = (fits + over) / 2 / 8 * 8;
        (SquarePeriod<S>(mid, frames).median <= budgetNs ? fits : over) = mid;
    }
    // Grid around the bracket and the least-squares line through (N^2, T).
    constexpr int kGrid = 9;
    const std::uint32_t first = fits > 32 ? fits - 32 : 8;
    const std::uint32_t step = ((over + 32 - first) / (kGrid - 1) + 7) / 8 * 8;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int k = 0; k < kGrid; ++k) {
        const double n = first + double(step) * k;
        const double t = SquarePeriod<S>(static_cast<std::uint32_t>(n), frames).median;
        sx += n * n;
        sy += t;
        sxx += n * n * n * n;
        sxy += n * n * t;
    }
    const double a = (kGrid * sxy - sx * sy) / (kGrid * sxx - sx * sx);
    const double c = (sy - a * sx) / kGrid;
    auto fitted = [&](double n) { return a * n * n + c; };
    std::uint32_t answer = 0;
    for (std::uint32_t n = 8; n <= over + 64; n += 8)
        if (fitted(n) <= budgetNs) answer = n;
    const Spread at = answer != 0 ? SquarePeriod<S>(answer, frames) : Spread{};
    const Spread next = SquarePeriod<S>(answer + 8, frames);
    char figure[200];
    std::snprintf(figure, sizeof(figure), "%s largest square within 25%% of 1 ms at %u kHz: %u x %u (fit %.1f us)", type,
                  rate / 1000, answer, answer, fitted(answer) / 1000);
    char goal[96];
    std::snprintf(goal, sizeof(goal), "%u x %u takes %.1f us (%.1f..%.1f)", answer + 8, answer + 8,
                  next.median / 1000, next.low / 1000, next.high / 1000);
    AddRow(figure, {at.median / 1000, at.low / 1000, at.high / 1000}, "us", goal, answer > 0);
}

// Kernel routines and host calls across a run of process calls: ramps
// running, meters on, property changes between periods excluded.
template <typename S>
void CountKernelCalls(const char* type) {
    Bench<S> b(32, 32, 4, 4, 232);
    b.Prepare(kRamping, true);
    b.Period();
    std::uint64_t allocations = 0, frees = 0, locks = 0, waits = 0, host = 0;
    for (int round = 0; round < 50; ++round) {
        b.SetAll(kRamping);  // outside the counted calls, as nembra's property calls are
        const KernelCalls before = g_calls;
        const std::uint64_t hostBefore = b.host.calls;
        for (int i = 0; i < 20; ++i) b.Period();
        allocations += g_calls.allocations - before.allocations;
        frees += g_calls.frees - before.frees;
        locks += g_calls.locks - before.locks;
        waits += g_calls.waits - before.waits;
        host += b.host.calls - hostBefore;
    }
    char figure[160];
    std::snprintf(figure, sizeof(figure), "%s kernel calls in 1000 periods (alloc/free/lock/wait/host)", type);
    char value[96];
    std::snprintf(value, sizeof(value), "%llu/%llu/%llu/%llu/%llu", static_cast<unsigned long long>(allocations),
                  static_cast<unsigned long long>(frees), static_cast<unsigned long long>(locks),
                  static_cast<unsigned long long>(waits), static_cast<unsigned long long>(host));
    const double total = double(allocations + frees + locks + waits + host);
    AddRow(std::string(figure) + ": " + value, {total, total, total}, "calls", "all 0", total == 0);
}

const char* LevelName(VectorLevel level) {
    return level == VectorLevel::Avx512 ? "AVX-512" : level == VectorLevel::Avx2 ? "AVX2+FMA" : "SSE2";
}

void Summary() {
    const VectorLevel level = ActiveVectorLevel();
    std::vector<double> peaks;
    for (int r = 0; r < kRounds; ++r) peaks.push_back(PeakNsPerLane(level));
    const Spread peak = SpreadOf(peaks);
    // The scale of the square periods: the same short peak run they take
    // per round, at its best over several tries.
    for (int r = 0; r < 4 * kRounds; ++r) {
        const double p = PeakNsPerLane(level, 20000);
        if (g_bestPeak == 0 || p < g_bestPeak) g_bestPeak = p;
    }

    auto fraction = [](const char* what, Spread s, double goal) {
        char g[32];
        std::snprintf(g, sizeof(g), ">= %.2f", goal);
        AddRow(what, s, "x peak", goal > 0 ? g : "-", goal <= 0 || s.median >= goal);
    };
    fraction("float 64 x 64, 232 frames, dense settled", FractionOfPeak<float>(64, 232, kDense), 0.50);
    fraction("float 64 x 64, 48 frames, dense settled", FractionOfPeak<float>(64, 48, kDense), 0.35);
    fraction("int32 64 x 64, 232 frames, dense settled", FractionOfPeak<std::int32_t>(64, 232, kDense), 0.25);
    fraction("int32 64 x 64, 48 frames, dense settled", FractionOfPeak<std::int32_t>(64, 48, kDense), 0);
    fraction("int32 64 x 64, 232 frames, dense, full-scale inputs (checked sums)",
             FractionOfPeak<std::int32_t>(64, 232, kDenseHot), 0);
    if (level == VectorLevel::Avx512) {
        // The row blocks of processors without AVX-512, against the AVX2 peak
        // kernel.
        LimitVectorLevel(VectorLevel::Avx2);
        fraction("float 64 x 64, 232 frames, dense settled, AVX2 row blocks (x AVX2 peak)",
                 FractionOfPeak<float>(64, 232, kDense), 0);
        fraction("float 64 x 64, 48 frames, dense settled, AVX2 row blocks (x AVX2 peak)",
                 FractionOfPeak<float>(64, 48, kDense), 0);
        fraction("int32 64 x 64, 232 frames, dense settled, AVX2 row blocks (x AVX2 peak)",
                 FractionOfPeak<std::int32_t>(64, 232, kDense), 0);
        fraction("int32 64 x 64, 48 frames, dense settled, AVX2 row blocks (x AVX2 peak)",
                 FractionOfPeak<std::int32_t>(64, 48, kDense), 0);
        LimitVectorLevel(VectorLevel::Avx512);
    }

    auto ratio = [](const char* what, Spread s, double limit, const char* unit) {
        char g[32];
        std::snprintf(g, sizeof(g), "<= %.2f", limit);
        AddRow(what, s, unit, g, s.median <= limit);
    };
    for (std::uint32_t frames : {48u, 232u}) {
        char what[96];
        std::snprintf(what, sizeof(what), "float meters on / off, 64 x 64 dense, %u frames", frames);
        ratio(what, PeriodRatio<float>(64, frames, kDense, true, kDense, false), 1.15, "x");
        std::snprintf(what, sizeof(what), "int32 meters on / off, 64 x 64 dense, %u frames", frames);
        ratio(what, PeriodRatio<std::int32_t>(64, frames, kDense, true, kDense, false), 1.15, "x");
    }
    for (std::uint32_t frames : {48u, 232u}) {
        char what[96];
        std::snprintf(what, sizeof(what), "float all ramping / settled, 64 x 64, %u frames", frames);
        ratio(what, PeriodRatio<float>(64, frames, kRamping, false, kDense, false), 2.0, "x");
        std::snprintf(what, sizeof(what), "int32 all ramping / settled, 64 x 64, %u frames", frames);
        ratio(what, PeriodRatio<std::int32_t>(64, frames, kRamping, false, kDense, false), 2.0, "x");
    }
    for (std::uint32_t rate : {48000u, 192000u}) {
        LargestSquare<float>("float", rate, 250000.0);
        LargestSquare<std::int32_t>("int32", rate, 250000.0);
    }
    CountKernelCalls<float>("float");
    CountKernelCalls<std::int32_t>("int32");

    double load[3] = {};
    const int loads = getloadavg(load, 3);
    std::printf("\nDSP mixer summary: CPU time, median of %d rounds (low..high); vector level %s; peak kernel %.4f ns "
                "per multiply-add lane (%.4f..%.4f)",
                kRounds, LevelName(level), peak.median, peak.low, peak.high);
    if (level == VectorLevel::Avx512) {
        std::vector<double> avx2;
        for (int r = 0; r < kRounds; ++r) avx2.push_back(PeakNsPerLane(VectorLevel::Avx2));
        std::printf(" (AVX2 peak %.4f)", Median(avx2));
    }
    if (loads == 3) std::printf("; load average %.2f %.2f %.2f", load[0], load[1], load[2]);
    std::printf("\n");
    std::printf("%-92s %22s %-7s %-34s %s\n", "figure", "median (low..high)", "unit", "goal", "");
    for (const Row& r : g_rows) {
        char value[64];
        std::snprintf(value, sizeof(value), "%.3f (%.3f..%.3f)", r.value.median, r.value.low, r.value.high);
        std::printf("%-92s %22s %-7s %-34s %s\n", r.figure.c_str(), value, r.unit.c_str(), r.goal.c_str(),
                    r.pass ? "met" : "NOT MET");
    }
}

}  // namespace

int main(int argc, char** argv) {
    simk::CreateKernel();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    Summary();
    benchmark::Shutdown();
    simk::DestroyKernel();
    return 0;
}
