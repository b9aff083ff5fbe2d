// The DSP mixer per processing period (a capture and a playback call).
//
// Counters: ns per crosspoint-sample (rows x columns x frames per period) and
// per period; ref_ns_per_xp_sample, the time of a reference multiply-add
// kernel (one multiply-add per crosspoint-sample, constant gains) run over
// the same buffers in the same process, which stands for the machine's peak
// rate for this work; and ratio_to_reference, the mixer's time per
// crosspoint-sample over the reference's. After the benchmarks a summary prints the largest
// square matrix whose period stays under 25% of a 1 ms period at 48 kHz and
// at 192 kHz.
//
// The default run is short; pass --benchmark_min_time=... for steadier
// numbers.
#include <benchmark/benchmark.h>

#include <simkernel.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "mixer_processor.h"

namespace {

using namespace dspmixer;

// A host with an empty "Plugin" key that accepts every write.
class BenchHost final : public DspPluginHost {
public:
    explicit BenchHost(std::uint32_t recordCount = 0) : recordCount_(recordCount) {}
    ULONG GetVersion() override { return DSP_PLUGIN_VERSION; }
    XSTATUS SetValue(const WCHAR*, const void*, ULONG) override { return 0; }
    XSTATUS GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* read) override {
        static const char16_t kRecord[] = u"MixerOut_RecordChannelCount";
        if (recordCount_ != 0 && std::u16string(name) == kRecord && length >= 4) {
            std::memcpy(buffer, &recordCount_, 4);
            *read = 4;
            return 0;
        }
        return static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND);
    }

private:
    std::uint32_t recordCount_;
};

// The reference multiply-add kernels, built for the best vector unit the
// processor has (the same choice the mixer's loops make).
#define BENCH_REFERENCE_KERNELS(SUFFIX, ATTR)                                                          \
    ATTR void RefFloat##SUFFIX(const float* __restrict in, float* __restrict out, std::uint32_t n) {    \
        for (std::uint32_t i = 0; i < n; ++i) out[i] = __builtin_fmaf(0.25f, in[i], out[i]);            \
    }                                                                                                   \
    ATTR void RefInt##SUFFIX(const std::int32_t* __restrict in, std::int32_t* __restrict out,           \
                             std::uint32_t n) {                                                         \
        const std::int64_t g = 0x00400000;                                                              \
        for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(out[i] + ((g * in[i]) >> 24)); \
    }
BENCH_REFERENCE_KERNELS(Avx512, __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))))
BENCH_REFERENCE_KERNELS(Avx2, __attribute__((target("avx2,fma"))))
BENCH_REFERENCE_KERNELS(Base, )

int VectorLevel() {
    static const int level = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                     __builtin_cpu_supports("avx512vl")
                                 ? 2
                             : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1
                                                                                               : 0;
    return level;
}

void ReferenceKernel(const float* in, float* out, std::uint32_t n) {
    switch (VectorLevel()) {
    case 2: return RefFloatAvx512(in, out, n);
    case 1: return RefFloatAvx2(in, out, n);
    default: return RefFloatBase(in, out, n);
    }
}

void ReferenceKernel(const std::int32_t* in, std::int32_t* out, std::uint32_t n) {
    switch (VectorLevel()) {
    case 2: return RefIntAvx512(in, out, n);
    case 1: return RefIntAvx2(in, out, n);
    default: return RefIntBase(in, out, n);
    }
}

enum GainMode { kDense = 0, kSparse = 1, kRamping = 2 };
const char* const kModeNames[] = {"dense", "sparse", "ramping"};

template <typename S>
struct Bench {
    BenchHost host;
    MeterClients clients{0};
    MixerProcessorT<S>* p = nullptr;
    std::uint32_t devOut, devIn, virtIn, virtOut, frames;
    std::vector<std::vector<S>> store;
    std::vector<S*> devInP, appOutP, virtOutP, appInP, virtInP, devOutP;
    std::uint64_t crosspoints = 0;
    std::int32_t flip = 0;

    Bench(std::uint32_t dOut, std::uint32_t dIn, std::uint32_t vIn, std::uint32_t vOut, std::uint32_t f,
          std::uint32_t recordCount = 0)
        : host(recordCount), devOut(dOut), devIn(dIn), virtIn(vIn), virtOut(vOut), frames(f) {
        p = MixerProcessorT<S>::Create(&clients, &host);
        if (p->Init(devOut, devIn, virtIn, virtOut, 48000, frames) != 0) std::abort();
        std::mt19937 rng(1);
        auto make = [&](std::uint32_t n, std::vector<S*>* ptrs) {
            for (std::uint32_t c = 0; c < n; ++c) {
                store.emplace_back(frames);
                for (S& v : store.back()) {
                    if constexpr (std::is_floating_point_v<S>)
                        v = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
                    else
                        v = static_cast<S>(rng()) / 4;
                }
            }
            ptrs->push_back(nullptr);
        };
        // Buffers first, pointers after (the vector of vectors is stable then).
        std::vector<S*>* lists[] = {&devInP, &appOutP, &virtOutP, &appInP, &virtInP, &devOutP};
        const std::uint32_t counts[] = {devIn, devIn, virtOut, devOut, virtIn, devOut};
        store.reserve(2 * (devIn + devOut) + virtIn + virtOut);
        for (int k = 0; k < 6; ++k) make(counts[k], lists[k]);
        std::size_t next = 0;
        for (int k = 0; k < 6; ++k) {
            lists[k]->clear();
            for (std::uint32_t c = 0; c < counts[k]; ++c) lists[k]->push_back(store[next++].data());
            if (lists[k]->empty()) lists[k]->push_back(nullptr);
        }
        crosspoints = std::uint64_t{p->Geometry().Inputs()} * p->Geometry().Outputs();
        p->Reset();
    }
    ~Bench() { delete p; }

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
                std::int32_t gain = 0;
                if (mode == kDense) gain = 0x00100000 + static_cast<std::int32_t>((r * 131 + c * 7) % 4096);
                if (mode == kRamping) gain = flip ? 0x00400000 : 0x00200000;
                if (mode == kSparse) gain = p->Crosspoint(r, c)->setGain;
                std::memcpy(rec + 4, &gain, 4);
            }
        p->SetProperty(&ctx, b.data(), static_cast<ULONG>(b.size()));
    }

    void Settle() {
        for (int i = 0; i < 12000 / static_cast<int>(frames) + 2; ++i) Period();
    }

    void Period() {
        p->ProcessCapture(devInP.data(), appOutP.data(), virtOutP.data(), frames);
        p->ProcessPlayback(appInP.data(), virtInP.data(), devOutP.data(), frames);
    }

    // The reference: one multiply-add per crosspoint-sample over the same
    // buffers, constant gains, no ramps, no saturation.
    __attribute__((noinline)) void Reference() {
        const std::uint32_t inputs = p->Geometry().Inputs();
        const std::uint32_t outputs = p->Geometry().Outputs();
        const std::size_t buffers = store.size();
        for (std::uint32_t r = 0; r < outputs; ++r) {
            S* out = store[r % buffers].data();
            for (std::uint32_t c = 0; c < inputs; ++c) ReferenceKernel(store[(c + 1) % buffers].data(), out, frames);
        }
        benchmark::ClobberMemory();
    }
};

template <typename F>
double NanosecondsPerCall(F&& f, int minCalls, double minSeconds) {
    using Clock = std::chrono::steady_clock;
    int calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        f();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (calls < minCalls || elapsed < minSeconds);
    return elapsed * 1e9 / calls;
}

template <typename S>
void RunMixer(benchmark::State& state, Bench<S>& b, GainMode mode, bool meters) {
    b.clients.count = meters ? 1 : 0;
    b.SetAll(mode);
    if (mode != kRamping) b.Settle();
    const double reference = NanosecondsPerCall([&] { b.Reference(); }, 20, 0.002);
    std::int64_t periods = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (mode == kRamping && (periods * b.frames) % 2000 < b.frames) b.SetAll(mode);  // keep every ramp running
        b.Period();
        ++periods;
    }
    const double elapsedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double work = double(b.crosspoints) * b.frames;  // crosspoint-samples per period
    const double perSample = periods != 0 ? elapsedNs / (double(periods) * work) : 0;
    state.counters["ns_per_period"] = periods != 0 ? elapsedNs / double(periods) : 0;
    state.counters["ns_per_xp_sample"] = perSample;
    state.counters["ref_ns_per_xp_sample"] = reference / work;
    state.counters["ratio_to_reference"] = reference > 0 ? perSample / (reference / work) : 0;
    state.counters["crosspoints"] = double(b.crosspoints);
    state.SetItemsProcessed(static_cast<std::int64_t>(periods * work));
    state.SetLabel(std::string(kModeNames[mode]) + (meters ? " meters" : ""));
}

// Square matrix N x N: N/2 device outputs and N/2 device inputs.
template <typename S>
void BM_Square(benchmark::State& state) {
    const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
    Bench<S> b(n / 2, n / 2, 0, 0, static_cast<std::uint32_t>(state.range(1)));
    RunMixer(state, b, static_cast<GainMode>(state.range(2)), state.range(3) != 0);
}

// Realistic asymmetric set-ups: a 20-out/18-in interface with 4 virtual
// inputs, 2 virtual outputs and a stereo record mix; a 64-out/32-in
// interface with 16 virtual inputs and 2 virtual outputs.
template <typename S>
void BM_Asymmetric(benchmark::State& state) {
    const std::uint32_t frames = static_cast<std::uint32_t>(state.range(1));
    std::unique_ptr<Bench<S>> b;
    if (state.range(0) == 0)
        b = std::make_unique<Bench<S>>(20, 18, 4, 2, frames, 2);
    else
        b = std::make_unique<Bench<S>>(64, 32, 16, 2, frames);
    RunMixer(state, *b, static_cast<GainMode>(state.range(2)), state.range(3) != 0);
}

void SquareArgs(benchmark::internal::Benchmark* b) {
    for (int n : {8, 32, 64, 128, 192})
        for (int frames : {48, 232})
            for (int mode : {kDense, kSparse, kRamping})
                for (int meters : {0, 1}) {
                    if (meters && mode != kDense) continue;
                    b->Args({n, frames, mode, meters});
                }
}

void AsymmetricArgs(benchmark::internal::Benchmark* b) {
    for (int which : {0, 1})
        for (int frames : {48, 64, 232})
            for (int mode : {kDense, kSparse, kRamping}) b->Args({which, frames, mode, 1});
}

BENCHMARK(BM_Square<std::int32_t>)->Apply(SquareArgs)->MinTime(0.01)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Square<float>)->Apply(SquareArgs)->MinTime(0.01)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Asymmetric<std::int32_t>)->Apply(AsymmetricArgs)->MinTime(0.01)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Asymmetric<float>)->Apply(AsymmetricArgs)->MinTime(0.01)->Unit(benchmark::kMicrosecond);

template <typename S>
double PeriodNanoseconds(std::uint32_t n, std::uint32_t frames) {
    Bench<S> b(n / 2, n / 2, 0, 0, frames);
    b.clients.count = 1;
    b.SetAll(kDense);
    b.Settle();
    double best = 1e30;
    for (int round = 0; round < 5; ++round) best = std::min(best, NanosecondsPerCall([&] { b.Period(); }, 10, 0.0));
    return best;
}

template <typename S>
void Summary(const char* type) {
    for (std::uint32_t rate : {48000u, 192000u}) {
        const std::uint32_t frames = rate / 1000;
        std::uint32_t largest = 0;
        double at = 0;
        for (std::uint32_t n = 8; n <= 192; n += 8) {
            const double ns = PeriodNanoseconds<S>(n, frames);
            if (ns >= 250000.0) break;
            largest = n;
            at = ns;
        }
        std::printf("%-6s %6u Hz: largest square matrix under 25%% of a 1 ms period (dense gains, meters on): "
                    "%u x %u (%.1f us per period)\n",
                    type, rate, largest, largest, at / 1000.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    simk::CreateKernel();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n");
    Summary<std::int32_t>("int32");
    Summary<float>("float");
    benchmark::Shutdown();
    simk::DestroyKernel();
    return 0;
}
