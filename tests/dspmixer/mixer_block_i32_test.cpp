// The integer row blocks (AVX-512 with IFMA, and AVX2) on hand-made plans:
// sums that come near the 32-bit limits, where a kernel must either prove,
// check or give up (and leave the period to the saturating run), and never
// return an unclamped sum that differs from clamping after every addition.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mixer_cpu.h"
#include "mixer_lanes.h"
#include "mixer_matrix.h"

namespace {

using namespace dspmixer;
using namespace dspmixer::lanes;

struct FreeAligned {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
std::unique_ptr<T, FreeAligned> Aligned(std::size_t count) {
    void* p = std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64);
    std::memset(p, 0, count * sizeof(T));
    return std::unique_ptr<T, FreeAligned>(static_cast<T*>(p));
}

// A row-block kernel with its own input preparation.
struct Kernel {
    const char* name;
    void (*prepare)(const std::int32_t* const*, std::uint32_t, std::uint64_t*, std::uint32_t*, std::uint32_t);
    JobResult (*mix)(const JobI32&, bool);
};

// The kernels this machine can run.
std::vector<Kernel> Kernels() {
    std::vector<Kernel> kernels;
    if (MachineVectorLevel() == VectorLevel::Avx512 && MachineHasIfma())
        kernels.push_back({"AVX-512", PrepareInputsI32Avx512, MixBlockI32Avx512});
    if (MachineVectorLevel() >= VectorLevel::Avx2) kernels.push_back({"AVX2", PrepareInputsI32Avx2, MixBlockI32Avx2});
    return kernels;
}

constexpr std::uint32_t kRows = 16;
constexpr std::uint32_t kFrames = 64;  // one amplitude window

// Settled columns with the same gain in every row, unity master: every row
// is the same sum. Returns the kernel's result and the first row's samples.
struct Mixed {
    JobResult result;
    std::vector<std::int32_t> out;
};

Mixed MixSettled(const Kernel& kernel, const std::vector<std::vector<std::int32_t>>& columns,
                 const std::vector<std::int32_t>& gains) {
    const auto count = static_cast<std::uint32_t>(columns.size());
    auto entries = Aligned<EntryI32>(count + 1);
    EntryI32* master = entries.get() + count;
    master->h.firstEvent = kNoEvent;
    master->h.unity = 1;
    for (std::uint32_t c = 0; c < count; ++c) {
        EntryI32& e = entries.get()[c];
        e.h.column = c;
        e.h.firstEvent = kNoEvent;
        for (std::uint32_t r = 0; r < kRows; ++r) {
            e.gain[0][r] = e.gain[1][r] = std::int64_t{gains[c]} << 8;
            e.corr[r] = -128 * std::int64_t{gains[c]};
            e.bound[r] = gains[c];
            master->corr[r] += e.corr[r];
            master->gain[0][r] = master->gain[1][r] = kUnityGain;
        }
    }
    std::vector<const std::int32_t*> in;
    for (const auto& c : columns) in.push_back(c.data());
    auto prepared = Aligned<std::uint64_t>(std::size_t{count} * kFrames);
    auto amplitude = Aligned<std::uint32_t>(count);
    kernel.prepare(in.data(), count, prepared.get(), amplitude.get(), kFrames);
    std::vector<const std::uint64_t*> sources;
    for (std::uint32_t c = 0; c < count; ++c) sources.push_back(prepared.get() + std::uint64_t{c} * 8);
    std::vector<std::vector<std::int32_t>> rows(kRows, std::vector<std::int32_t>(kFrames, 0x5A5A5A5A));
    std::vector<std::int32_t*> outs;
    for (auto& r : rows) outs.push_back(r.data());
    const JobI32 job{entries.get(), count, master, sources.data(), std::uint64_t{count} * 8, amplitude.get(), count,
                     outs.data(), kRows, kFrames, 0, nullptr};
    Mixed m{kernel.mix(job, false), rows[0]};
    if (m.result.done) {  // else the rows are left to the saturating run
        for (std::uint32_t r = 1; r < kRows; ++r) EXPECT_EQ(rows[r], rows[0]) << "row " << r;
    }
    return m;
}

// The mixer's definition: clamp after every addition.
std::int32_t Reference(const std::vector<std::vector<std::int32_t>>& columns, const std::vector<std::int32_t>& gains,
                       std::uint32_t i) {
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        sum += (std::int64_t{gains[c]} * columns[c][i]) >> 24;
        sum = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum;
    }
    return static_cast<std::int32_t>(sum);
}

TEST(MixerBlockI32Test, SumsNearTheLimitsAreExactOrLeftToTheSaturatingRun) {
    if (Kernels().empty()) GTEST_SKIP() << "no row-block kernel on this machine";
    constexpr std::int32_t u = kUnityGain;
    constexpr std::int32_t kMax = INT32_MAX;
    struct Case {
        const char* what;
        std::int32_t in[3];  // every sample of the window
        std::int32_t gain[3];
        bool done;  // false: a partial sum left the 32-bit range
    } const cases[] = {
        // Bounds 1.5 x 2^31 .. 3 x 2^30: neither proved nor hopeless.
        {"partial sum over the top and back", {kMax, 1 << 28, -(1 << 29)}, {u, u, u}, false},
        {"partial sum under the bottom and back", {INT32_MIN, -(1 << 28), 1 << 29}, {u, u, u}, false},
        {"mid-level sums", {1 << 30, (1 << 30) - (1 << 27), -(1 << 28)}, {u, u, u}, true},
        {"final sum at full scale, no partial sum beyond it", {1 << 30, (1 << 30) - (1 << 26), (1 << 26) - 1}, {u, u, u},
         true},
        {"final sum at negative full scale", {-(1 << 30), -(1 << 30) + (1 << 26), -(1 << 26)}, {u, u, u}, true},
        {"gain 2 takes a column over the top and back", {1 << 30, 8, -(1 << 28)}, {2 * u, u, u}, false},
        // Bounds beyond 3 x 2^30: checked every addition.
        {"loud columns that stay in range", {kMax, -kMax, kMax}, {u, u, u}, true},
        {"loud columns over the top", {kMax, kMax, -kMax}, {u, u, u}, false},
    };
    for (const Kernel& kernel : Kernels())
        for (const Case& c : cases) {
            SCOPED_TRACE(kernel.name);
            SCOPED_TRACE(c.what);
            std::vector<std::vector<std::int32_t>> columns;
            for (std::int32_t v : c.in) columns.emplace_back(kFrames, v);
            const std::vector<std::int32_t> gains(c.gain, c.gain + 3);
            const Mixed m = MixSettled(kernel, columns, gains);
            ASSERT_EQ(m.result.done, c.done);
            if (!m.result.done) continue;
            for (std::uint32_t i = 0; i < kFrames; ++i)
                ASSERT_EQ(m.out[i], Reference(columns, gains, i)) << "sample " << i;
        }
}

TEST(MixerBlockI32Test, MidLevelRandomSumsMatchClampingAfterEveryAddition) {
    // Five columns at up to a third of full scale under gains of 0.625 to
    // 0.875: bounds between 2^31 and 3 x 2^30, final sums mostly well inside them
    // and now and then beyond (a block that runs again checked).
    if (Kernels().empty()) GTEST_SKIP() << "no row-block kernel on this machine";
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::vector<std::int32_t>> columns(5, std::vector<std::int32_t>(kFrames));
        std::vector<std::int32_t> gains(5);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            gains[c] = static_cast<std::int32_t>(0x00A00000 + next() % 0x00400000);
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                // Same-signed runs now and then, so that sums reach the bound.
                const auto v = static_cast<std::int32_t>(next()) / 3;
                columns[c][i] = round % 4 == 0 ? (v < 0 ? -v : v) : v;
            }
        }
        bool overflows = false;
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                sum += (std::int64_t{gains[c]} * columns[c][i]) >> 24;
                overflows |= sum > INT32_MAX || sum < INT32_MIN;
            }
        }
        for (const Kernel& kernel : Kernels()) {
            SCOPED_TRACE(kernel.name);
            const Mixed m = MixSettled(kernel, columns, gains);
            ASSERT_EQ(m.result.done, !overflows);
            if (!m.result.done) continue;
            for (std::uint32_t i = 0; i < kFrames; ++i)
                ASSERT_EQ(m.out[i], Reference(columns, gains, i)) << "sample " << i;
        }
    }
}

}  // namespace
