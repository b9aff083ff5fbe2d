// Row blocks of the mixer: the working form of the gain matrix that the
// row-block kernels run on.
//
// Up to 32 (float) or 16 (integer) output rows of one output group form a
// block; vector lane r belongs to the block's row r. For a run of samples
// (8 at a time), every sample of every row of the block is accumulated in
// registers: for each active column in column order, one broadcast input
// sample is multiplied by the block's gain vector of that column and added
// (lanes are rows, so every output sample still sees the columns in order,
// each with its own gain). Then the master gains are applied, and the block
// is transposed into the rows' buffers and stored once.
//
// A block's plan lists its active columns (any lane ramping or non-zero) in
// column order, each an entry with the gains of all lanes; the row's master
// gain is one more entry. The plan is built from the matrix and then carries
// the ramps forward itself: an entry's current gains live in two slots, the
// period reads the one of the block's parity and writes the other, and a
// period flips the parity when it is done. The matrix records of a ramping
// entry are brought up to date from the plan when someone needs them (a gain
// change, an inspection, the fallback path), not in every period. A block
// with few non-zero lanes is mixed row by row instead (the processor decides
// when it builds the plan).
//
// Only plain data here: the kernels are built for AVX-512 and for AVX2 in
// their own translation units.
#pragma once

#include <cstdint>

namespace dspmixer::lanes {

// No lane of the entry ends its ramp.
inline constexpr std::int32_t kNoEvent = 0x7FFFFFFF;

// Shared first cache line of an entry.
struct alignas(64) EntryHeader {
    std::uint32_t column;     // matrix column (index into the job's sources)
    std::uint32_t ramping;    // some lane ramps (step and left are in use)
    std::int32_t firstEvent;  // smallest ramp length left over the ramping lanes, or kNoEvent
    std::uint32_t active;     // float: lanes that take part (bit per lane), valid while no ramp ends
    std::uint32_t unity;      // master entry: every lane settled at unity (nothing to do)
    std::uint32_t tested;     // float: some ramping lane may reach zero; test every sample this period
    std::uint32_t dense;      // settled, and every lane of the block's rows is non-zero
    std::uint32_t activeFor;  // float ramps: samples from the start of this period for which active holds
    std::uint32_t reserved[8];
};
static_assert(sizeof(EntryHeader) == 64);

// Float processor: gains are the matrix's floats; blocks of 32 rows.
struct alignas(64) EntryF32 {
    static constexpr std::uint32_t kLanes = 32;
    EntryHeader h;
    float gain[2][kLanes];  // current gain, two slots
    float step[kLanes];     // 0 in lanes that do not ramp
    float target[kLanes];
    std::int32_t left[kLanes];  // ramp samples left at the start of the period, 0 when settled
};

// Integer processor. A column's product (g x in) >> 24 is formed as
// hi52((g << 8) x ((in + 2^31) << 20)) - 128 g, the high half of the 52-bit
// unsigned multiply-add: gain holds g << 8, corr -128 g (= -(gain >> 1)) of a
// settled entry; bound is the largest Q8.24 gain the lane takes until the
// plan is rebuilt. The master entry holds the plain Q8.24 gain in gain, and
// in corr the sum of the corrections of the settled column entries.
struct alignas(64) EntryI32 {
    static constexpr std::uint32_t kLanes = 16;  // 64-bit lanes: blocks of 16 rows
    EntryHeader h;
    std::int64_t gain[2][kLanes];
    std::int64_t corr[kLanes];
    std::int64_t step[kLanes];
    std::int64_t target[kLanes];
    std::int64_t left[kLanes];
    std::int64_t bound[kLanes];
};

// Samples per window of the integer kernel's amplitude bound.
inline constexpr std::uint32_t kAmplitudeWindow = 64;

// The rows' level meters, fed by the kernel from the samples it stores while
// they are still in registers: per lane the sum of (x >> 8)^2 of the meter
// block that is open, and the sums of the blocks that complete in the period
// (in order). Integer sums, so the order of the additions does not matter:
// the meters end exactly as the one-meter update leaves them (see
// MeterFinishMany in dsp_meter.h).
struct alignas(64) MeterTap {
    static constexpr std::uint32_t kLanes = 32;
    static constexpr std::uint32_t kBlockLength = 64;  // the meters' block length
    // In: the meters' block sums (every meter of the block's rows has the
    // same samples left); out: the sums of the block still open.
    std::int64_t open[kLanes];
    std::int64_t* closed;      // room for the period's completed blocks, kLanes sums each, in row order
    std::uint32_t rounds;      // completed blocks (the kernel counts from 0)
    std::uint32_t firstClose;  // samples into the period at which the first block completes (1..64)
};

// One block's period.
struct JobF32 {
    EntryF32* entries;             // active columns, in column order
    std::uint32_t entryCount;
    EntryF32* master;
    const float* const* sources;   // by matrix column, at the period's first sample
    float* const* outputs;         // by lane, `rows` of them
    std::uint32_t rows;            // 1..EntryF32::kLanes
    std::uint32_t frames;          // >= 1
    std::uint32_t parity;          // slot holding the gains at the start of the period
    MeterTap* tap;                 // null: the rows are not metered here
};

struct JobI32 {
    EntryI32* entries;
    std::uint32_t entryCount;
    EntryI32* master;
    // By matrix column: inputs prepared by PrepareInputsI32Avx512 (or
    // PrepareInputsI32Avx2 for the AVX2 kernel), in groups of 8 samples;
    // group g of a column is at sources[column] + g * groupStride.
    const std::uint64_t* const* sources;
    std::uint64_t groupStride;
    // By 64-sample window w and matrix column c, at w * columns + c: the
    // largest |input| of the column in the window.
    const std::uint32_t* amplitude;
    std::uint32_t columns;
    std::int32_t* const* outputs;
    std::uint32_t rows;
    std::uint32_t frames;
    std::uint32_t parity;
    MeterTap* tap;
};

// Result of a block's period.
struct JobResult {
    bool done;   // false: an integer partial sum left the 32-bit range; run again saturating
    bool event;  // a ramp ended in this period (the plan should be rebuilt)
};

// Runs the block's period: writes the rows' `frames` samples (and feeds the
// tap, when there is one), advances the ramps into slot parity ^ 1 and, when
// done, moves `left` and `firstEvent` on by `frames`.
JobResult MixBlockF32Avx512(const JobF32& job);
// The same for processors with AVX2 and FMA only, for plans without ramps
// (no entry ramps; the result never has an event); the tap must be null.
JobResult MixBlockF32Avx2(const JobF32& job);
// Without saturate, the sums are formed without clamping where clamping after
// each addition cannot change anything: in a 64-sample window whose input
// amplitudes and gains keep every partial sum within 32 bits, or else while
// checking that no partial sum of any output sample leaves the 32-bit range.
// When one does, the result is {false, ...} and nothing of the plan has
// moved. With saturate, every addition is clamped as the mixer defines it.
// A run that is not done leaves the tap in no useful state: set it up again.
JobResult MixBlockI32Avx512(const JobI32& job, bool saturate);
// (in + 2^31) << 20 per sample of `count` columns, as the integer kernel's
// multiply-add takes it, stored in groups of 8 samples: group g of column c
// at out + g * 8 * count + 8 * c (the groups of one register block lie next
// to each other, in the order the kernel reads them); and the amplitude of
// every column in every 64-sample window (see JobI32). A null input is
// skipped.
void PrepareInputsI32Avx512(const std::int32_t* const* in, std::uint32_t count, std::uint64_t* out,
                            std::uint32_t* amplitude, std::uint32_t frames);

// The same for processors with AVX2 but not the IFMA kernel, for settled
// plans (no entry ramps, no master ramp; the result never has an event); the
// tap must be null. Its inputs come from PrepareInputsI32Avx2.
JobResult MixBlockI32Avx2(const JobI32& job, bool saturate);
// As PrepareInputsI32Avx512 (same layout and amplitudes), each sample stored
// as in + 2^31 (unsigned), as the AVX2 kernel's multiply takes it.
void PrepareInputsI32Avx2(const std::int32_t* const* in, std::uint32_t count, std::uint64_t* out,
                          std::uint32_t* amplitude, std::uint32_t frames);

}  // namespace dspmixer::lanes
