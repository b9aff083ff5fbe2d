// Builds the audio function model from an arbitrary configuration block and
// arbitrary device answers, then drives the operations that read the model
// and send requests, resets and destroys it.
//
// Input layout:
//   byte 0      flags: bit 0 high speed, bit 1 SuperSpeed, bit 2 no language
//               ids, bit 3 vendor interface class, bits 4-5 selection mode
//   bytes 1-2   n, the length of the configuration block (little-endian)
//   n bytes     the configuration block (copied to an exact-size allocation)
//   rest        the answers, consumed one per GET or string request:
//               one byte a (a & 0x80: stall; else a & 0x7F bytes follow)
//
// Nothing the device sends may make the model read or write out of bounds,
// divide by zero, loop without end, allocate without limit or leak pool.
#include <audio_control_request.h>
#include <audio_function_controller.h>
#include <simkernel.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class ScriptedDevice : public AudioControlRequestInterface {
public:
    ScriptedDevice(const uint8_t* data, size_t size, bool languages)
        : data_(data), size_(size), languages_(languages) {
        setInterfaceRequestTimeout = 500;
    }

    NTSTATUS GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count) override {
        *count = 0;
        if (!languages_ || capacity == 0) return STATUS_UNSUCCESSFUL;
        buffer[0] = 0x0409;
        *count = 1;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetStringDescriptor(UCHAR index, USHORT, PWCHAR buffer, ULONG capacity) override {
        if (capacity <= 1) return STATUS_INVALID_PARAMETER;
        buffer[0] = 0;
        const uint8_t* answer = nullptr;
        size_t length = 0;
        if (!Next(&answer, &length)) return STATUS_UNSUCCESSFUL;
        ULONG n = 0;
        for (; n + 1 < capacity && 2 * n + 1 < length; ++n) {
            buffer[n] = static_cast<WCHAR>(answer[2 * n] | (answer[2 * n + 1] << 8));
        }
        buffer[n] = 0;
        return STATUS_SUCCESS;
    }

    XSTATUS ClassInterfaceGet(UCHAR, UCHAR, UCHAR, UCHAR, UCHAR, PVOID buffer, ULONG length, ULONG* transferred,
                              ULONG) override {
        return Get(buffer, length, transferred);
    }
    XSTATUS ClassInterfaceSet(UCHAR, UCHAR, UCHAR, UCHAR, UCHAR, PVOID, ULONG length, ULONG* transferred,
                              ULONG) override {
        return Set(length, transferred);
    }
    XSTATUS ClassEndpointGet(UCHAR, UCHAR, UCHAR, PVOID buffer, ULONG length, ULONG* transferred, ULONG) override {
        return Get(buffer, length, transferred);
    }
    XSTATUS ClassEndpointSet(UCHAR, UCHAR, UCHAR, PVOID, ULONG length, ULONG* transferred, ULONG) override {
        return Set(length, transferred);
    }
    NTSTATUS SelectAlternateSetting(UCHAR, UCHAR) override {
        return (Flip() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    }

private:
    bool Next(const uint8_t** answer, size_t* length) {
        if (position_ >= size_) return false;
        uint8_t head = data_[position_++];
        if (head & 0x80) return false;
        size_t n = head & 0x7F;
        if (n > size_ - position_) n = size_ - position_;
        *answer = data_ + position_;
        *length = n;
        position_ += n;
        return true;
    }
    bool Flip() { return position_ < size_ && (data_[position_++] & 1) != 0; }

    XSTATUS Get(PVOID buffer, ULONG length, ULONG* transferred) {
        *transferred = 0;
        const uint8_t* answer = nullptr;
        size_t n = 0;
        if (!Next(&answer, &n)) return XSTATUS_USBD_STATUS_STALL_PID;
        // A control transfer never carries more than wLength.
        if (n > length) n = length;
        if (n > 0) std::memcpy(buffer, answer, n);
        *transferred = static_cast<ULONG>(n);
        return XSTATUS_SUCCESS;
    }
    XSTATUS Set(ULONG length, ULONG* transferred) {
        *transferred = 0;
        if (Flip()) return XSTATUS_USBD_STATUS_STALL_PID;
        *transferred = length;
        return XSTATUS_SUCCESS;
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
    bool languages_;
};

void Exercise(AudioFunctionController* afc) {
    DynamicArray<ULONG> rates;
    for (bool dsd : {false, true}) {
        for (bool current : {false, true}) (void)afc->GetSupportedSampleRates(rates, dsd, current);
    }
    if (afc->RateList().Count() > 0) (void)afc->SetSampleRate(afc->RateList()[afc->RateList().Count() - 1]);
    ULONG rate = afc->CurrentRate();
    (void)afc->ValidateSampleRate(&rate);
    (void)afc->UpdateCurrentSampleRate();
    for (bool in : {true, false}) {
        UCHAR changed = 0;
        afc->AutoSelectCurrentStreamFormat(in, &changed);
        for (LONG channel = -1; channel < 3; ++channel) {
            SHORT volume = 0;
            bool mute = false;
            (void)afc->SetChannelVolume(in, channel, -300);
            (void)afc->GetChannelVolume(in, channel, &volume);
            (void)afc->SetChannelMute(in, channel, 1);
            (void)afc->GetChannelMute(in, channel, &mute);
        }
        WCHAR name[64];
        (void)afc->GetStreamTerminalName(in, name);
        AsTerminalStream* stream = in ? afc->InTerminalStream() : afc->OutTerminalStream();
        if (stream != nullptr) {
            ULONG bitmap = 0;
            (void)stream->GetValidAltSettings(&bitmap);
            const RefObjectArray<AsStreamFormat>& formats = stream->Formats();
            for (ULONG i = 0; i < formats.Count(); ++i) {
                (void)formats[i]->IsRateSupportedByEndpoint(192000, afc->HighSpeed());
                (void)formats[i]->GetChannelName(0);
            }
        }
    }
    (void)afc->ActivateStreamFormats();
    for (ULONG i = 0; i < afc->Units().Count(); ++i) {
        AcUnit* unit = afc->Units()[i];
        if (unit->Subtype() == 0x0A) (void)afc->SetCurrentClockSource(unit->UnitId(), true);
    }
    ChannelUnitsInfo* info = nullptr;
    (void)afc->FindChannelUnitsInfo(0x0A, 0, &info);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    simk::CreateKernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint8_t flags = data[0];
    size_t length = static_cast<size_t>(data[1] | (data[2] << 8));
    if (length > size - 3) length = size - 3;
    std::vector<uint8_t> configuration(data + 3, data + 3 + length);
    // An exact-size copy: any read past the block leaves the allocation.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
    if (length > 0) std::memcpy(block, configuration.data(), length);

    static const UCHAR kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12,
                                                0x78, 0x56, 0, 1, 1, 2, 3, 1};
    ScriptedDevice device(data + 3 + length, size - 3 - length, (flags & 0x4) == 0);
    AudioFunctionController* afc = NewPoolObject<AudioFunctionController>(kAfObjectTag);
    if (afc != nullptr) {
        afc->SetFormatSelectionMode(1 + ((flags >> 4) & 0x3) % 3);
        AudioFunctionSettings settings;
        settings.audioInterfaceClass = (flags & 0x8) ? 0xFF : 1;
        XSTATUS status = afc->Create(kDeviceDescriptor, block, static_cast<ULONG>(length), &device, (flags & 1) != 0,
                                     (flags & 2) != 0, settings);
        if (status == XSTATUS_SUCCESS) {
            Exercise(afc);
            afc->Reset();
            // Building twice on the same controller must work too.
            (void)afc->Create(kDeviceDescriptor, block, static_cast<ULONG>(length), &device, (flags & 1) != 0,
                              (flags & 2) != 0, settings);
        }
        afc->Destroy(kDestroyFree);
    }
    std::free(block);
    // The model frees everything it allocated.
    if (!simk::OutstandingPool().empty()) __builtin_trap();
    return 0;
}
