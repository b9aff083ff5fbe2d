// The processing paths against a straightforward model: per sample a ramp
// step and the crosspoint arithmetic, column after column, then the master;
// history rings as plain queues. Random matrices, gains, ramps, route flags,
// frame counts and call orders; every output must match bit for bit, and the
// ramp states must end where the model's do. Every vector level this machine
// has runs the same cases (and a level switch between periods must not
// matter); wide matrices fill whole row blocks with every kind of gain.
#include <cmath>
#include <deque>
#include <random>

#include "mixer_cpu.h"
#include "processor_harness.h"

namespace {

using namespace dspmixer;
using namespace dsptest;
using contract_fakes::FakeDspPluginHost;

template <typename S>
struct Model {
    using G = S;
    MixerGeometry g;
    std::uint32_t devOut, devIn, maxFrames, delay, length;
    bool routes[kRouteCount];
    std::vector<std::deque<S>> appRing, virtRing;
    std::vector<std::vector<S>> devRing;
    std::uint32_t devCount = 0;

    static void Tick(GainRamp<G>& x) {
        if (x.samplesLeft > 0) {
            if (--x.samplesLeft == 0)
                x.current = x.target;
            else
                x.current += x.step;
        }
    }
    static S Acc(S out, G gain, S in) {
        if constexpr (std::is_floating_point_v<S>) {
            return std::fma(gain, in, out);
        } else {
            const std::int64_t v = std::int64_t{out} + ((std::int64_t{gain} * in) >> 24);
            return static_cast<S>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
        }
    }
    static S Scale(G gain, S out) {
        if constexpr (std::is_floating_point_v<S>) {
            return gain * out;
        } else {
            const std::int64_t v = (std::int64_t{gain} * out) >> 24;
            return static_cast<S>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
        }
    }

    // One row from a snapshot of its gains; the snapshot ends in the model's
    // final ramp state.
    void Row(std::vector<GainRamp<G>>& xps, GainRamp<G>& master, ChannelKind outGroup,
             const std::vector<const S*>& columns, S* out, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) out[i] = S(0);
        const ChannelKind groups[3] = {kKindApp, kKindDev, kKindVirt};
        const std::uint32_t counts[3] = {g.appInColumns, g.devInColumns, g.virtInColumns};
        std::uint32_t base = 0;
        for (int k = 0; k < 3; ++k) {
            if (routes[RouteOf(groups[k], outGroup)])
                for (std::uint32_t c = base; c < base + counts[k]; ++c)
                    for (std::uint32_t i = 0; i < n; ++i) {
                        Tick(xps[c]);
                        if (xps[c].current != G(0)) out[i] = Acc(out[i], xps[c].current, columns[c][i]);
                    }
            base += counts[k];
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            Tick(master);
            out[i] = master.current != G(0) ? Scale(master.current, out[i]) : S(0);
        }
    }

    void FillDelay(std::vector<std::deque<S>>& ring) {
        for (auto& ch : ring) ch.assign(delay, S(0));
    }
    void Reset() {
        devCount = 0;
        FillDelay(appRing);
        FillDelay(virtRing);
    }
};

template <typename S>
struct Snapshot {
    std::vector<std::vector<GainRamp<S>>> xps;
    std::vector<GainRamp<S>> masters;
};

template <typename S>
Snapshot<S> Take(MixerProcessorT<S>* p) {
    Snapshot<S> s;
    const MixerGeometry& g = p->Geometry();
    for (std::uint32_t r = 0; r < g.Outputs(); ++r) {
        s.xps.emplace_back();
        for (std::uint32_t c = 0; c < g.Inputs(); ++c) s.xps.back().push_back(*p->Crosspoint(r, c));
        s.masters.push_back(p->Row(r)->master);
    }
    return s;
}

template <typename S>
bool SameBits(S a, S b) {
    return std::memcmp(&a, &b, sizeof(S)) == 0;
}

// Loud inputs reach the 32-bit limits (and beyond for floats); quiet ones
// leave the integer sums room.
template <typename S>
S RandomSample(std::mt19937& rng, bool quiet, std::int32_t divisor) {
    const std::uint32_t kind = rng() % 8;
    if constexpr (std::is_floating_point_v<S>) {
        if (kind == 0) return 0.0f;
        if (kind == 1) return quiet ? 0.0625f : 1.0f;
        // Now and then an infinite sample: a zero gain must leave the sum
        // alone rather than add 0 x inf.
        if (kind == 2 && !quiet && rng() % 16 == 0) return rng() % 2 ? INFINITY : -INFINITY;
        return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng) / (quiet ? 64 : 1);
    } else {
        if (kind == 0) return 0;
        if (kind == 1) return quiet ? INT32_MAX / 64 : INT32_MAX;
        if (kind == 2) return quiet ? INT32_MIN / 64 : INT32_MIN;
        return static_cast<S>(rng()) / (quiet ? 64 : divisor);
    }
}

std::int32_t RandomGain(std::mt19937& rng) {
    switch (rng() % 6) {
    case 0: return 0;
    case 1: return kUnityGain;
    case 2: return kMaxGain;
    case 3: return static_cast<std::int32_t>(rng());  // clamped by the property
    default: return static_cast<std::int32_t>(rng() % (kMaxGain + 1));
    }
}

// Restores the machine's vector level at the end of a test.
struct LevelGuard {
    ~LevelGuard() { LimitVectorLevel(VectorLevel::Avx512); }
};

std::vector<VectorLevel> Levels() {
    std::vector<VectorLevel> levels;
    for (VectorLevel l : {VectorLevel::Base, VectorLevel::Avx2, VectorLevel::Avx512})
        if (static_cast<int>(l) <= static_cast<int>(MachineVectorLevel())) levels.push_back(l);
    return levels;
}

struct Options {
    VectorLevel level = VectorLevel::Avx512;
    bool switchLevels = false;       // a random level for every period
    std::uint32_t maxChannels = 7;   // devOut and devIn below this
    bool quiet = false;
    std::int32_t divisor = 1;        // integer inputs other than the extremes, divided by this
    int routeOff = -1;               // this route off and every other on; -1: random routes
    bool gainKinds = false;          // start with zero, unity, settled and ramping gains everywhere
    bool meters = false;             // level meters on (now and then off), against one-meter updates
    std::uint32_t steps = 160;
};

// Every field of a meter, as the one-meter update leaves it.
void ExpectSameMeter(const RmsLevelMeter& want, const RmsLevelMeter* got, const char* what, std::uint32_t index) {
    ASSERT_NE(got, nullptr) << what << " " << index;
    EXPECT_EQ(want.level, got->level) << what << " " << index;
    EXPECT_EQ(want.sum, got->sum) << what << " " << index;
    EXPECT_EQ(want.samplesLeft, got->samplesLeft) << what << " " << index;
    EXPECT_EQ(want.lower, got->lower) << what << " " << index;
    EXPECT_EQ(want.upper, got->upper) << what << " " << index;
    EXPECT_EQ(want.smoothed, got->smoothed) << what << " " << index;
}

const char* const kRouteNames[kRouteCount] = {"Process_DevIn_DevOut", "Process_DevIn_AppOut", "Process_DevIn_VirtOut",
                                              "Process_AppIn_DevOut", "Process_AppIn_AppOut", "Process_AppIn_VirtOut",
                                              "Process_VirtIn_DevOut", "Process_VirtIn_AppOut", "Process_VirtIn_VirtOut"};

template <typename S>
void RunRandom(std::uint32_t seed, const Options& o = {}) {
    SCOPED_TRACE(seed);
    SCOPED_TRACE(static_cast<int>(o.level));
    SCOPED_TRACE(std::is_floating_point_v<S> ? "float" : "int32");
    LevelGuard guard;
    LimitVectorLevel(o.level);
    std::mt19937 rng(seed);
    FakeDspPluginHost host;
    auto pick = [&](std::uint32_t n) { return static_cast<ULONG>(rng() % n); };
    const Counts c{pick(o.maxChannels), pick(o.maxChannels), pick(4), pick(4), 48000, 8 + pick(120)};
    if (c.devOut + c.devIn + c.virtIn == 0 || c.devOut + c.devIn + c.virtOut == 0) return;
    Model<S> model{};
    for (std::uint32_t r = 0; r < kRouteCount; ++r) {
        model.routes[r] = o.routeOff < 0 ? rng() % 5 != 0 : static_cast<int>(r) != o.routeOff;
        host.PutDword(U16(kRouteNames[r]), model.routes[r] ? 1 : 0);
    }
    host.PutDword(u"Mixer_SoftRampLengthMillisec", o.gainKinds ? 2 : rng() % 3);  // ramps end inside runs
    if (!o.gainKinds && rng() % 2) host.PutDword(u"MixerOut_DeviceOutChannelCount", rng() % (c.devOut + 1));
    if (!o.gainKinds && rng() % 2) host.PutDword(u"MixerIn_DeviceInChannelCount", rng() % (c.devIn + 1));
    Harness<S> m(host, c, 4 * c.maxFrames);
    if (m.initStatus != 0) return;
    model.g = m.p->Geometry();
    model.devOut = c.devOut;
    model.devIn = c.devIn;
    model.maxFrames = c.maxFrames;
    model.delay = m.p->DelaySamples();
    model.length = m.p->RingLength();
    model.appRing.resize(model.g.appInColumns);
    model.virtRing.resize(model.g.virtInColumns);
    model.devRing.assign(model.g.devInColumns, std::vector<S>(c.maxFrames));
    const MixerGeometry& g = model.g;

    // The model's meters take the model's outputs and the inputs one meter
    // at a time; the processor feeds its row meters inside the mixing
    // kernels where it can.
    std::vector<RmsLevelMeter> inMeters(g.Inputs());
    std::vector<RmsLevelMeter> outMeters(g.Outputs());
    for (auto& meter : inMeters) MeterInit(&meter);
    for (auto& meter : outMeters) MeterInit(&meter);
    auto feed = [&](RmsLevelMeter* meter, const S* x, std::uint32_t n) {
        if (m.clients.count == 0) return;
        if constexpr (std::is_floating_point_v<S>)
            MeterUpdateFloat(meter, x, n);
        else
            MeterUpdateInt32(meter, x, n);
    };
    auto compareMeters = [&] {
        for (std::uint32_t c = 0; c < g.Inputs(); ++c) ExpectSameMeter(inMeters[c], m.p->InputMeter(c), "input", c);
        for (std::uint32_t r = 0; r < g.Outputs(); ++r) ExpectSameMeter(outMeters[r], m.p->OutputMeter(r), "output", r);
    };

    // Gain changes go to the processor and to the model's own copy of the
    // gains, which carries its ramps itself; the processor's records are
    // compared with it now and then.
    Snapshot<S> gains = Take(m.p.get());
    auto setCrosspoint = [&](std::uint32_t row, std::uint32_t column, std::int32_t gain) {
        std::uint32_t in = 0;
        std::uint32_t out = 0;
        const ChannelKind inKind = ColumnGroup(g, column, &in);
        const ChannelKind outKind = RowGroup(g, row, &out);
        ASSERT_EQ(m.SetCrosspoint(inKind, static_cast<std::uint8_t>(in), outKind, static_cast<std::uint8_t>(out), gain), 0);
        SetGain(&gains.xps[row][column], ClampGain(gain), true);
    };
    auto setMaster = [&](std::uint32_t row, std::int32_t gain) {
        std::uint32_t index = 0;
        const ChannelKind kind = RowGroup(g, row, &index);
        ASSERT_EQ(m.SetMaster(kind, static_cast<std::uint8_t>(index), gain), 0);
        SetGain(&gains.masters[row], ClampGain(gain), true);
    };
    auto compareGains = [&](std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t r = first; r < last; ++r) {
            ASSERT_TRUE(SameBits(gains.masters[r].current, m.p->Row(r)->master.current)) << r;
            ASSERT_EQ(gains.masters[r].samplesLeft, m.p->Row(r)->master.samplesLeft) << r;
            for (std::uint32_t col = 0; col < g.Inputs(); ++col) {
                ASSERT_TRUE(SameBits(gains.xps[r][col].current, m.p->Crosspoint(r, col)->current)) << r << "," << col;
                ASSERT_EQ(gains.xps[r][col].samplesLeft, m.p->Crosspoint(r, col)->samplesLeft) << r << "," << col;
            }
        }
    };
    if (o.gainKinds) {
        // Zero, unity, another settled gain and a ramp in every block, in
        // lanes next to each other; the ramps of half the rows still run
        // when the comparison starts.
        for (std::uint32_t r = 0; r < g.Outputs(); ++r) {
            for (std::uint32_t col = 0; col < g.Inputs(); ++col) {
                const std::int32_t kinds[4] = {0, kUnityGain, static_cast<std::int32_t>(rng() % kMaxGain), 0x00300000};
                setCrosspoint(r, col, kinds[(r + col) % 4]);
            }
            setMaster(r, r % 5 == 0 ? kUnityGain : static_cast<std::int32_t>(rng() % kMaxGain));
        }
        const std::uint32_t frames = 96;  // the 2 ms ramps at 48 kHz end after the first
        m.Run(frames, 1);
        model.Reset();
        m.p->Reset();
        gains = Take(m.p.get());
        for (std::uint32_t r = 0; r < g.Outputs(); r += 2)
            for (std::uint32_t col = 0; col < g.Inputs(); col += 3) setCrosspoint(r, col, static_cast<std::int32_t>(rng() % kMaxGain));
    }

    m.clients.count = o.meters ? 1 : 0;  // from here on
    for (std::uint32_t step = 0; step < o.steps; ++step) {
        if (o.switchLevels) LimitVectorLevel(static_cast<VectorLevel>(rng() % 3));
        if (o.meters && rng() % 16 == 0) m.clients.count = 1 - m.clients.count;  // a while unsubscribed
        // Some gain changes, sometimes in the middle of ramps.
        for (std::uint32_t k = rng() % 4; k > 0; --k) {
            if (rng() % 3 == 0 && g.Outputs() != 0)
                setMaster(rng() % g.Outputs(), RandomGain(rng));
            else if (g.Inputs() != 0 && g.Outputs() != 0)
                setCrosspoint(rng() % g.Outputs(), rng() % g.Inputs(), RandomGain(rng));
        }
        const std::uint32_t op = rng() % 20;
        std::uint32_t n = rng() % (c.maxFrames + 1);
        if (op == 0) n = c.maxFrames + 5;  // clamped
        const std::uint32_t used = std::min(n, c.maxFrames);
        if (op == 1) {
            m.p->Reset();
            model.Reset();
            continue;
        }
        const bool capture = op < 10;
        if (capture) {
            for (auto& ch : m.devIn.data) for (auto& v : ch) v = RandomSample<S>(rng, o.quiet, o.divisor);
            m.Capture(n);
            if (used == 0) continue;
            for (auto* ring : {&model.appRing, &model.virtRing})
                if (!ring->empty() && (*ring)[0].size() < used) model.FillDelay(*ring);
            std::vector<std::vector<S>> ringCopy;
            std::vector<const S*> columns;
            for (auto* ring : {&model.appRing})
                for (auto& ch : *ring) ringCopy.emplace_back(ch.begin(), ch.begin() + used);
            for (std::uint32_t d = 0; d < g.devInColumns; ++d) ringCopy.push_back(m.devIn[d]);
            for (auto& ch : model.virtRing) ringCopy.emplace_back(ch.begin(), ch.begin() + used);
            for (auto& v : ringCopy) columns.push_back(v.data());
            for (std::uint32_t r = 0; r < g.appOutRows; ++r) {
                std::vector<S> out(used);
                const std::uint32_t row = g.devOutRows + r;
                model.Row(gains.xps[row], gains.masters[row], kKindApp, columns, out.data(), used);
                for (std::uint32_t i = 0; i < used; ++i) ASSERT_TRUE(SameBits(out[i], m.appOut[r][i])) << "AppOut " << r << " sample " << i;
                feed(&outMeters[row], out.data(), used);
            }
            for (std::uint32_t d = 0; d < g.devInColumns; ++d) feed(&inMeters[g.appInColumns + d], m.devIn[d].data(), used);
            for (std::uint32_t ch = g.appOutRows; ch < c.devIn; ++ch)
                for (std::uint32_t i = 0; i < used; ++i) ASSERT_TRUE(SameBits(m.devIn[ch][i], m.appOut[ch][i]));
            for (std::uint32_t v = 0; v < g.virtOutRows; ++v) {
                std::vector<S> out(used);
                const std::uint32_t row = g.devOutRows + g.appOutRows + v;
                model.Row(gains.xps[row], gains.masters[row], kKindVirt, columns, out.data(), used);
                for (std::uint32_t i = 0; i < used; ++i) ASSERT_TRUE(SameBits(out[i], m.virtOut[v][i])) << "VirtOut " << v << " sample " << i;
                feed(&outMeters[row], out.data(), used);
            }
            for (auto* ring : {&model.appRing, &model.virtRing})
                for (auto& ch : *ring) ch.erase(ch.begin(), ch.begin() + used);
            for (std::uint32_t d = 0; d < g.devInColumns; ++d)
                std::copy(m.devIn[d].begin(), m.devIn[d].begin() + used, model.devRing[d].begin());
            model.devCount = used;
        } else {
            for (auto* group : {&m.appIn, &m.virtIn})
                for (auto& ch : group->data) for (auto& v : ch) v = RandomSample<S>(rng, o.quiet, o.divisor);
            m.Playback(n);
            if (used == 0) continue;
            std::vector<std::vector<S>> cols;
            for (std::uint32_t a = 0; a < g.appInColumns; ++a) cols.push_back(m.appIn[a]);
            for (std::uint32_t d = 0; d < g.devInColumns; ++d)
                cols.push_back(model.devCount == used ? model.devRing[d] : std::vector<S>(c.maxFrames, S(0)));
            for (std::uint32_t v = 0; v < g.virtInColumns; ++v) cols.push_back(m.virtIn[v]);
            std::vector<const S*> columns;
            for (auto& v : cols) columns.push_back(v.data());
            for (std::uint32_t r = 0; r < g.devOutRows; ++r) {
                std::vector<S> out(used);
                model.Row(gains.xps[r], gains.masters[r], kKindDev, columns, out.data(), used);
                for (std::uint32_t i = 0; i < used; ++i) ASSERT_TRUE(SameBits(out[i], m.devOut[r][i])) << "DevOut " << r << " sample " << i;
                feed(&outMeters[r], out.data(), used);
            }
            for (std::uint32_t a = 0; a < g.appInColumns; ++a) feed(&inMeters[a], m.appIn[a].data(), used);
            for (std::uint32_t v = 0; v < g.virtInColumns; ++v)
                feed(&inMeters[g.appInColumns + g.devInColumns + v], m.virtIn[v].data(), used);
            for (std::uint32_t ch = g.devOutRows; ch < c.devOut; ++ch)
                for (std::uint32_t i = 0; i < used; ++i) ASSERT_TRUE(SameBits(m.appIn[ch][i], m.devOut[ch][i]));
            model.devCount = 0;
            for (std::uint32_t a = 0; a < g.appInColumns; ++a) {
                auto& ring = model.appRing[a];
                ring.insert(ring.end(), m.appIn[a].begin(), m.appIn[a].begin() + used);
                while (ring.size() > model.length) ring.pop_front();
            }
            for (std::uint32_t v = 0; v < g.virtInColumns; ++v) {
                auto& ring = model.virtRing[v];
                ring.insert(ring.end(), m.virtIn[v].begin(), m.virtIn[v].begin() + used);
                while (ring.size() > model.length) ring.pop_front();
            }
        }
        // Now and then (not every period, so that ramps also run on for
        // several periods unobserved) the ramp states match the model's.
        if (step % 7 == 3) compareGains(0, g.Outputs());
        if (o.meters) {
            SCOPED_TRACE(step);
            compareMeters();
            if (::testing::Test::HasFailure()) return;
        }
    }
    compareGains(0, g.Outputs());
    if (o.meters) compareMeters();
}

TEST(FastPathTest, Int32MatchesTheStraightforwardLoopBitForBit) {
    for (VectorLevel level : Levels())
        for (std::uint32_t seed = 1; seed <= 60; ++seed) RunRandom<std::int32_t>(seed, {.level = level});
}

TEST(FastPathTest, FloatMatchesTheStraightforwardLoopBitForBit) {
    for (VectorLevel level : Levels())
        for (std::uint32_t seed = 1; seed <= 60; ++seed) RunRandom<float>(seed, {.level = level});
}

TEST(FastPathTest, QuietIntegerInputsMatchBitForBit) {
    // Sums far from the 32-bit limits take the row blocks' unchecked form.
    for (VectorLevel level : Levels())
        for (std::uint32_t seed = 1; seed <= 30; ++seed)
            RunRandom<std::int32_t>(seed, {.level = level, .quiet = true});
}

TEST(FastPathTest, MidLevelIntegerInputsMatchBitForBit) {
    // Sums whose bounds lie between full scale and twice it, many of them
    // settled: the row blocks form them unchecked and check the final sums.
    for (VectorLevel level : Levels())
        for (std::uint32_t seed = 1; seed <= 30; ++seed)
            for (std::int32_t divisor : {3, 6}) {
                SCOPED_TRACE(divisor);
                RunRandom<std::int32_t>(seed, {.level = level, .divisor = divisor, .gainKinds = seed % 2 == 0});
            }
}

TEST(FastPathTest, WideBlocksWithEveryKindOfGainMatchBitForBit) {
    // Up to 50 rows per output group: full and partial blocks of 16 and 32
    // rows, each lane with its own mix of zero, unity, settled and ramping
    // gains; loud and quiet inputs.
    for (VectorLevel level : Levels())
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const Options wide{.level = level, .maxChannels = 51, .gainKinds = true, .steps = 40};
            Options quiet = wide;
            quiet.quiet = true;
            RunRandom<std::int32_t>(seed, wide);
            RunRandom<std::int32_t>(seed, quiet);
            RunRandom<float>(seed, wide);
        }
}

TEST(FastPathTest, EveryRouteSwitchedOffAloneMatchesBitForBit) {
    for (int route = 0; route < static_cast<int>(kRouteCount); ++route) {
        SCOPED_TRACE(kRouteNames[route]);
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const Options o{.maxChannels = 24, .routeOff = route, .gainKinds = true, .steps = 30};
            RunRandom<std::int32_t>(seed, o);
            RunRandom<float>(seed, o);
        }
    }
}

TEST(FastPathTest, MetersFedInsideTheKernelsMatchOneMeterUpdates) {
    // Row meters fed from the samples in registers, input meters in
    // batches; every field of every meter as the one-meter update leaves it,
    // at every vector level, with loud inputs (float outputs beyond full
    // scale, which the meters clamp) and quiet ones, wide blocks, and periods
    // of every length, so that meter blocks end at every offset.
    for (VectorLevel level : Levels())
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            const Options o{.level = level, .maxChannels = 40, .quiet = seed % 3 == 0, .meters = true, .steps = 80};
            RunRandom<std::int32_t>(seed, o);
            RunRandom<float>(seed, o);
            Options wide = o;
            wide.gainKinds = true;
            wide.steps = 30;
            RunRandom<std::int32_t>(seed, wide);
            RunRandom<float>(seed, wide);
        }
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        const Options o{.switchLevels = true, .maxChannels = 40, .meters = true, .steps = 60};
        RunRandom<std::int32_t>(seed, o);
        RunRandom<float>(seed, o);
    }
}

// Samples the meters clamp or round at their edges, through the row meters
// of a dense block (every crosspoint unity: every row carries the one input
// that is not silent, NaN, infinities and -0 included) and through the input
// meters: every field as the one-meter update of the stored samples leaves
// it, over periods whose lengths end meter blocks at many offsets.
TEST(FastPathTest, MetersReadEdgeSamplesAsTheOneMeterUpdate) {
    const float edges[] = {std::numeric_limits<float>::quiet_NaN(),
                           -std::numeric_limits<float>::quiet_NaN(),
                           INFINITY,
                           -INFINITY,
                           1.0f,
                           -1.0f,
                           1.5f,
                           -1.5f,
                           0x1.fffffep-1f,
                           -0x1.fffffep-1f,
                           0x1p-31f,
                           -0x1p-31f,
                           -0x1.8p-31f,
                           1e-45f,
                           -1e-45f,
                           -0.0f,
                           -0x1p-23f,
                           0x1.000002p-24f,
                           -0.75f};
    const std::uint32_t lengths[] = {48, 17, 64, 1, 63, 40, 64, 7, 33, 64, 12};
    for (VectorLevel level : Levels()) {
        SCOPED_TRACE(static_cast<int>(level));
        LevelGuard guard;
        LimitVectorLevel(level);
        FakeDspPluginHost host;
        Harness<float> m(host, Counts{16, 20, 0, 0, 48000, 64});
        ASSERT_EQ(m.initStatus, 0);
        const MixerGeometry& g = m.p->Geometry();
        std::vector<Crosspoint> all;
        for (std::uint32_t r = 0; r < g.Outputs(); ++r)
            for (std::uint32_t col = 0; col < g.Inputs(); ++col) {
                std::uint32_t in = 0;
                std::uint32_t out = 0;
                const ChannelKind inKind = ColumnGroup(g, col, &in);
                const ChannelKind outKind = RowGroup(g, r, &out);
                all.push_back({static_cast<std::uint8_t>(inKind), static_cast<std::uint8_t>(in),
                               static_cast<std::uint8_t>(outKind), static_cast<std::uint8_t>(out), kUnityGain});
            }
        ASSERT_EQ(m.Set(CrosspointBlock(all)), 0);
        m.Run(64, 60);  // the gain ramps end; the meters are off
        m.clients.count = 1;
        std::vector<RmsLevelMeter> rows(g.Outputs());
        std::vector<RmsLevelMeter> inputs(g.Inputs());
        for (RmsLevelMeter& meter : rows) MeterInit(&meter);
        for (RmsLevelMeter& meter : inputs) MeterInit(&meter);
        std::uint32_t next = 0;
        for (std::uint32_t n : lengths) {
            SCOPED_TRACE(n);
            for (std::uint32_t i = 0; i < n; ++i) m.devIn[3][i] = edges[next++ % std::size(edges)];
            m.Capture(n);
            if (n == lengths[0]) {
                // The rows carry the edge samples as they are.
                EXPECT_TRUE(std::isnan(m.appOut[0][0]));
                EXPECT_EQ(m.appOut[g.appOutRows - 1][2], INFINITY);
                EXPECT_EQ(m.appOut[1][5], -1.0f);
                EXPECT_EQ(m.appOut[2][13], 1e-45f);
            }
            for (std::uint32_t a = 0; a < g.appOutRows; ++a)
                MeterUpdateFloat(&rows[g.devOutRows + a], m.appOut[a].data(), n);
            for (std::uint32_t d = 0; d < g.devInColumns; ++d)
                MeterUpdateFloat(&inputs[g.appInColumns + d], m.devIn[d].data(), n);
            for (std::uint32_t a = 0; a < g.appOutRows; ++a)
                ExpectSameMeter(rows[g.devOutRows + a], m.p->OutputMeter(g.devOutRows + a), "output",
                                g.devOutRows + a);
            for (std::uint32_t d = 0; d < g.devInColumns; ++d)
                ExpectSameMeter(inputs[g.appInColumns + d], m.p->InputMeter(g.appInColumns + d), "input",
                                g.appInColumns + d);
        }
    }
}

TEST(FastPathTest, SwitchingVectorLevelsBetweenPeriodsChangesNothing) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const Options o{.switchLevels = true, .maxChannels = 40};
        RunRandom<std::int32_t>(seed, o);
        RunRandom<float>(seed, o);
    }
}

TEST(FastPathTest, RowWiseBlocksLookOnlyAtTheCrosspointsTheirPlanLists) {
    // An identity matrix is mixed row by row. A crosspoint settled at zero
    // when the plan was built is not read while the plan stands: written
    // behind the processor's back (no gain change, so no new plan), it does
    // not reach the output. A gain set through a property does.
    if (MachineVectorLevel() == VectorLevel::Base) GTEST_SKIP() << "no row blocks on this processor";
    for (int type = 0; type < 2; ++type) {
        SCOPED_TRACE(type == 0 ? "integer" : "float");
        FakeDspPluginHost host;
        host.PutDword(u"Mixer_SoftRampLengthMillisec", 0);
        auto run = [&](auto& m, auto level, auto unity) {
            ASSERT_EQ(m.initStatus, 0u);
            m.appIn[1].assign(m.appIn[1].size(), level);
            m.Run(64, 2);
            for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(m.devOut[0][i], 0) << i;
            auto* xp = m.p->Crosspoint(0, 1);  // DevOut 0 <- AppIn 1
            ASSERT_EQ(xp->samplesLeft, 0);
            ASSERT_EQ(xp->current, 0);
            xp->current = xp->target = unity;
            xp->setGain = kUnityGain;
            m.Run(64, 1);
            for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(m.devOut[0][i], 0) << "read an unlisted crosspoint";
            xp->current = xp->target = 0;
            xp->setGain = 0;
            ASSERT_EQ(m.SetCrosspoint(kKindApp, 1, kKindDev, 0, kUnityGain), 0u);
            m.Run(64, 1);
            for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(m.devOut[0][i], level) << i;
        };
        if (type == 0) {
            Harness<std::int32_t> m(host, {16, 16, 0, 0});
            run(m, std::int32_t{0x12345600}, kUnityGain);
        } else {
            Harness<float> m(host, {16, 16, 0, 0});
            run(m, 0.25f, 1.0f);
        }
    }
}

}  // namespace
