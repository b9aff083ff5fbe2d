// Fuzzes the DSP property protocol: SetProperty and GetProperty of the
// plug-in instance with arbitrary blocks, on a mixer whose geometry and
// sample type come from the first input bytes (or with no mixer at all).
//
// Input: byte 0 devOut (0..8), 1 devIn (0..8), 2 virtIn (0..4), 3 virtOut
// (0..4), 4 flags (bit 0 float, bit 1 no processor, bit 2 a processor
// existed before), 5 calls (bit 0 set, bit 1 get, bit 2 SaveState, bit 3
// process a period), then the property block.
#include <simkernel.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin_instance.h"

namespace {

class FuzzHost final : public DspPluginHost {
public:
    ULONG GetVersion() override { return DSP_PLUGIN_VERSION; }
    XSTATUS SetValue(const WCHAR* name, const void* data, ULONG length) override {
        if (name == nullptr || name[0] == 0 || (length != 0 && data == nullptr)) return XSTATUS_INVALID_PARAMETER;
        return 0;
    }
    XSTATUS GetValue(const WCHAR* name, void*, ULONG, ULONG*) override {
        if (name == nullptr || name[0] == 0) return XSTATUS_INVALID_PARAMETER;
        return static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND);
    }
};

template <typename S>
void ProcessOnce(dspmixer::DspPluginInstance* instance) {
    constexpr std::uint32_t kFrames = 16;
    std::vector<std::vector<S>> store(48, std::vector<S>(kFrames, S(1)));  // six groups of up to 8
    std::vector<S*> p;
    for (auto& s : store) p.push_back(s.data());
    S* const* base = p.data();
    if constexpr (std::is_floating_point_v<S>) {
        instance->ProcessCaptureFloat(base, base + 8, base + 16, kFrames);
        instance->ProcessPlaybackFloat(base + 24, base + 32, base + 40, kFrames);
    } else {
        instance->ProcessCaptureInt32(base, base + 8, base + 16, kFrames);
        instance->ProcessPlaybackInt32(base + 24, base + 32, base + 40, kFrames);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    simk::CreateKernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::uint32_t devOut = data[0] % 9, devIn = data[1] % 9, virtIn = data[2] % 5, virtOut = data[3] % 5;
    const std::uint8_t flags = data[4];
    const std::uint8_t calls = data[5];
    const bool isFloat = flags & 1;

    FuzzHost host;
    dspmixer::DspPluginInstance* instance = dspmixer::DspPluginInstance::Create(&host);
    if (instance == nullptr) return 0;
    const LONG type = isFloat ? DSP_PLUGIN_TYPE_FLOAT : DSP_PLUGIN_TYPE_INT32;
    const ULONG format = isFloat ? DSP_PLUGIN_FORMAT_FLOAT : 24;
    if (flags & 4) {
        instance->CreateProcessor(devOut, devIn, virtIn, virtOut, 48000, 16, format, format, type, type);
        instance->DestroyProcessor();
    }
    if (!(flags & 2)) {
        instance->CreateProcessor(devOut, devIn, virtIn, virtOut, 48000, 16, format, format, type, type);
        instance->Reset();
    }

    // The block in its own allocation of exactly its size, so a read past its
    // end is caught.
    const std::size_t length = size - 6;
    UCHAR context = 0;
    std::uint8_t* block = new std::uint8_t[length == 0 ? 1 : length];
    if (length != 0) std::memcpy(block, data + 6, length);
    if (calls & 1) instance->SetProperty(&context, block, static_cast<ULONG>(length));
    if (calls & 2) {
        if (length != 0) std::memcpy(block, data + 6, length);
        instance->PrepareGetProperty(&context, block, static_cast<ULONG>(length));
        instance->GetProperty(&context, block, static_cast<ULONG>(length));
    }
    if (calls & 4) instance->SaveState();
    if ((calls & 8) && instance->Processor() != nullptr) {
        if (isFloat)
            ProcessOnce<float>(instance);
        else
            ProcessOnce<LONG>(instance);
    }
    instance->CloseHandle(&context);
    if (instance->MeterClientCount() != 0) __builtin_trap();  // the one handle is closed
    delete[] block;
    instance->DestroyProcessor();
    instance->Destroy(DSP_PLUGIN_DESTROY_FREE);
    return 0;
}
