#include "sample_convert.h"

#include "plugin_channel_table.h"

u32 ConvertUnchanged(u32 word) { return word; }

u32 ConvertFloatToQ31(u32 floatBits) { return static_cast<u32>(Q31FromFloat(FloatFromBits(floatBits))); }

u32 ConvertQ31ToFloat(u32 q31) { return BitsFromFloat(FloatFromQ31(static_cast<i32>(q31))); }

// The channel buffers are plain pool words: the converters read and write
// them as 32-bit words and reinterpret the bits, so the same buffer can carry
// integers before a conversion and floats after it.
void ConvertInt32ToFloat(PluginBufferList* list, u32 samples) {
    for (u32 b = 0; b < list->count; ++b) {
        u32* words = reinterpret_cast<u32*>(list->buffers[b]);
        for (u32 i = 0; i < samples; ++i) words[i] = BitsFromFloat(FloatFromQ31(static_cast<i32>(words[i])));
    }
}

void ConvertFloatToInt32(PluginBufferList* list, u32 samples) {
    for (u32 b = 0; b < list->count; ++b) {
        u32* words = reinterpret_cast<u32*>(list->buffers[b]);
        for (u32 i = 0; i < samples; ++i) words[i] = static_cast<u32>(Q31FromFloat(FloatFromBits(words[i])));
    }
}
