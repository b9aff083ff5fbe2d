// Per-row arithmetic of the mixer (see mixer_kernels.h for the exactness rule).
#include "mixer_kernels.h"

#include "mixer_cpu.h"

namespace dspmixer {
namespace {

constexpr std::int64_t kMax32 = 0x7FFFFFFF;
constexpr std::int64_t kMin32 = -kMax32 - 1;

inline std::int32_t Sat32(std::int64_t v) {
    return static_cast<std::int32_t>(v > kMax32 ? kMax32 : v < kMin32 ? kMin32 : v);
}

inline std::int32_t MixInt(std::int32_t out, std::int64_t gain, std::int32_t in) {
    return Sat32(std::int64_t{out} + ((gain * in) >> 24));
}

inline float MixFloat(float out, float gain, float in) { return __builtin_fmaf(gain, in, out); }

// The loops are built twice: for the baseline processor and for processors
// with AVX2 and FMA, picked once at run time. Both give the same bits: the
// operations are exact integer arithmetic or a correctly rounded fused
// multiply-add.
#define DSP_CONSTANT_LOOPS(SUFFIX, ATTR)                                                                   \
    ATTR void MixConstantInt32##SUFFIX(std::int32_t gain, const std::int32_t* __restrict in,                \
                                       std::int32_t* __restrict out, std::uint32_t frames) {                \
        const std::int64_t g = gain;                                                                        \
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = MixInt(out[i], g, in[i]);                       \
    }                                                                                                       \
    ATTR void MixConstantFloat##SUFFIX(float gain, const float* __restrict in, float* __restrict out,       \
                                       std::uint32_t frames) {                                              \
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = MixFloat(out[i], gain, in[i]);                  \
    }                                                                                                       \
    ATTR void ScaleConstantInt32##SUFFIX(std::int32_t gain, std::int32_t* __restrict out,                   \
                                         std::uint32_t frames) {                                            \
        const std::int64_t g = gain;                                                                        \
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = Sat32((g * out[i]) >> 24);                      \
    }                                                                                                       \
    ATTR void ScaleConstantFloat##SUFFIX(float gain, float* __restrict out, std::uint32_t frames) {          \
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = gain * out[i];                                  \
    }                                                                                                       \
    ATTR void RampGainsFloat##SUFFIX(const float* __restrict gains, const float* __restrict in,            \
                                     float* __restrict out, std::uint32_t n) {                              \
        for (std::uint32_t k = 0; k < n; ++k)                                                               \
            out[k] = gains[k] != 0.0f ? MixFloat(out[k], gains[k], in[k]) : out[k];                         \
    }                                                                                                       \
    ATTR void RampInt32##SUFFIX(std::int64_t start, std::int64_t step, const std::int32_t* __restrict in,   \
                                std::int32_t* __restrict out, std::uint32_t n) {                            \
        for (std::uint32_t k = 0; k < n; ++k) out[k] = MixInt(out[k], start + (k + 1) * step, in[k]);      \
    }

#if defined(__x86_64__) && !defined(NEMBRA_NO_DISPATCH)
// AVX-512 has the 64-bit multiply, arithmetic shift and min/max that the
// integer loops need in vector form; AVX2 covers the float loops.
DSP_CONSTANT_LOOPS(Avx512, __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))))
DSP_CONSTANT_LOOPS(Avx2, __attribute__((target("avx2,fma"))))
#define DSP_HAS_VECTOR_LOOPS 1
#endif
DSP_CONSTANT_LOOPS(Base, )

#if DSP_HAS_VECTOR_LOOPS
// AVX-512 machines run these loops (for rows the row-block kernels do not
// take) with the AVX-512 build.
#define DSP_DISPATCH(name, ...)                                                          \
    (ActiveVectorLevel() == VectorLevel::Avx512 ? name##Avx512(__VA_ARGS__)             \
     : ActiveVectorLevel() == VectorLevel::Avx2 ? name##Avx2(__VA_ARGS__)               \
                                                : name##Base(__VA_ARGS__))
#else
#define DSP_DISPATCH(name, ...) name##Base(__VA_ARGS__)
#endif

}  // namespace

void MixConstantInt32(std::int32_t gain, const std::int32_t* in, std::int32_t* out, std::uint32_t frames) {
    DSP_DISPATCH(MixConstantInt32, gain, in, out, frames);
}
void MixConstantFloat(float gain, const float* in, float* out, std::uint32_t frames) {
    DSP_DISPATCH(MixConstantFloat, gain, in, out, frames);
}
void ScaleConstantInt32(std::int32_t gain, std::int32_t* out, std::uint32_t frames) {
    DSP_DISPATCH(ScaleConstantInt32, gain, out, frames);
}
void ScaleConstantFloat(float gain, float* out, std::uint32_t frames) {
    DSP_DISPATCH(ScaleConstantFloat, gain, out, frames);
}

void MixColumn(MixerCrosspoint<std::int32_t>* xp, const std::int32_t* in, std::int32_t* out, std::uint32_t frames) {
    std::uint32_t i = 0;
    if (xp->samplesLeft > 0) {
        // While ramping: the gain used at ramp sample k (1-based) is
        // current + k * step until the last ramp sample, which uses the
        // target: exactly what repeated addition gives in integers. A gain
        // of 0 adds nothing, so it needs no test here.
        const std::uint32_t left = static_cast<std::uint32_t>(xp->samplesLeft);
        const bool ends = left <= frames;
        const std::uint32_t n = ends ? left : frames;
        const std::uint32_t linear = ends ? n - 1 : n;
        DSP_DISPATCH(RampInt32, xp->current, xp->step, in, out, linear);
        if (ends) {
            xp->samplesLeft = 0;
            xp->current = xp->target;
            out[linear] = MixInt(out[linear], xp->current, in[linear]);
        } else {
            xp->samplesLeft -= static_cast<std::int32_t>(n);
            xp->current = static_cast<std::int32_t>(std::int64_t{xp->current} + std::int64_t{n} * xp->step);
        }
        i = n;
    }
    if (i < frames && xp->current != 0) MixConstantInt32(xp->current, in + i, out + i, frames - i);
}

void MixColumn(MixerCrosspoint<float>* xp, const float* in, float* out, std::uint32_t frames) {
    // While ramping: float steps accumulate, so the gains are formed one
    // after the other exactly as the ramp step does it; the samples then use
    // them in a vector loop. A zero gain leaves the output as it is (also
    // -0.0 and with a non-finite input).
    std::uint32_t i = 0;
    while (i < frames && xp->samplesLeft > 0) {
        constexpr std::uint32_t kChunk = 256;
        float gains[kChunk];
        const std::uint32_t left = static_cast<std::uint32_t>(xp->samplesLeft);
        std::uint32_t n = frames - i < left ? frames - i : left;
        if (n > kChunk) n = kChunk;
        float current = xp->current;
        const float step = xp->step;
        const bool ends = n == left;
        const std::uint32_t linear = ends ? n - 1 : n;
        for (std::uint32_t k = 0; k < linear; ++k) {
            current += step;
            gains[k] = current;
        }
        if (ends) {
            current = xp->target;
            gains[linear] = current;
        }
        xp->current = current;
        xp->samplesLeft -= static_cast<std::int32_t>(n);
        DSP_DISPATCH(RampGainsFloat, gains, in + i, out + i, n);
        i += n;
    }
    if (i < frames && xp->current != 0.0f) MixConstantFloat(xp->current, in + i, out + i, frames - i);
}

void ApplyMaster(GainRamp<std::int32_t>* master, std::int32_t* out, std::uint32_t frames) {
    std::uint32_t i = 0;
    for (; i < frames && master->samplesLeft > 0; ++i) {
        RampTick(master);
        out[i] = master->current != 0 ? Sat32((std::int64_t{master->current} * out[i]) >> 24) : 0;
    }
    if (i == frames) return;
    if (master->current == 0) {
        for (; i < frames; ++i) out[i] = 0;
    } else if (master->current != kUnityGain) {  // unity leaves every sample as it is
        ScaleConstantInt32(master->current, out + i, frames - i);
    }
}

void ApplyMaster(GainRamp<float>* master, float* out, std::uint32_t frames) {
    std::uint32_t i = 0;
    for (; i < frames && master->samplesLeft > 0; ++i) {
        RampTick(master);
        out[i] = master->current != 0.0f ? master->current * out[i] : 0.0f;
    }
    if (i == frames) return;
    if (master->current == 0.0f) {
        for (; i < frames; ++i) out[i] = 0.0f;
    } else if (master->current != 1.0f) {  // 1.0 x out is out, bit for bit
        ScaleConstantFloat(master->current, out + i, frames - i);
    }
}

}  // namespace dspmixer
