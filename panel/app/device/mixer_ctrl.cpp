/*
 * Drives the device through the API library's exports held in api_. OpenDevice walks through
 * enumeration, open, DSP mixer version, channel counts, properties and notification registration,
 * and a failure after the open unwinds through CloseDevice. Settings go out as one-byte vendor
 * requests, and output volume and mute are mirrored in caches that the meters read. Meters use a
 * block laid out from the channel counts: BuildMeterRequest lays it out, EnableMeters turns meters
 * on, and each RequestMeterLevels has the library overwrite that same block, which MeterEntryLevel
 * reads by group offset. The notification thread only waits on two events and posts to the owner
 * window.
 */
#include "mixer_ctrl.h"

#include <cstring>

namespace {

// One meter entry as it sits in the block is 4 + 1 + 1 + 2 bytes, so the level starts at byte 6;
// the assert keeps the struct the size of one 8-byte unit.
struct MeterEntry {
    std::uint32_t isOutput;
    std::uint8_t kind;
    std::uint8_t index;
    std::int16_t level;
};
static_assert(sizeof(MeterEntry) == 8);
constexpr std::size_t kLevelOffset = 6;  // within an entry

}  // namespace

void BuildMeterRequestBlock(const DspChannelCounts& counts, std::vector<std::uint64_t>* block) {
    block->clear();
    // Unit 0 holds the header and each later unit holds one entry; resize zero-fills, so every
    // level starts at 0. Example: counts of 2 AppIn, 8 DevIn, 2 VirtIn and 4 DevOut, with the rest
    // 0, give 17 units.
    block->resize(1 + static_cast<std::size_t>(counts.Sum()), 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(block->data());
    const DspMixerRequest header{DSP_MIXER_MAGIC, DSP_MIXER_PROPERTY_METER_LEVELS};
    std::memcpy(bytes, &header, sizeof(header));
    // This group order must match the offsets MeterEntryLevel computes; it differs from the
    // property order ReadChannelCounts uses.
    struct Group {
        std::uint32_t isOutput;
        std::uint8_t kind;
        std::uint32_t count;
    } const groups[] = {
        {0, DSP_MIXER_KIND_APP, counts.appIn},  {0, DSP_MIXER_KIND_DEV, counts.devIn},
        {0, DSP_MIXER_KIND_VIRT, counts.virtIn}, {1, DSP_MIXER_KIND_DEV, counts.devOut},
        {1, DSP_MIXER_KIND_APP, counts.appOut}, {1, DSP_MIXER_KIND_VIRT, counts.virtOut},
    };
    std::size_t n = 0;
    for (const Group& g : groups) {
        for (std::uint32_t i = 0; i < g.count; ++i, ++n) {
            const MeterEntry entry{g.isOutput, g.kind, static_cast<std::uint8_t>(i), 0};
            // Entry n lands at byte 8 + 8n; with 2 AppIn entries, DevIn index 3 is n = 5 at byte
            // 48.
            std::memcpy(bytes + 8 + 8 * n, &entry, sizeof(entry));
        }
    }
}

std::int16_t MeterEntryLevel(const std::vector<std::uint64_t>& block, const DspChannelCounts& counts, bool input,
                             std::uint8_t kind, std::uint8_t index) {
    // Group starts are summed in 64 bits so that large u32 counts cannot wrap.
    std::uint64_t start = 0;
    std::uint32_t count = 0;
    if (input) {
        switch (kind) {
        case DSP_MIXER_KIND_APP: start = 0, count = counts.appIn; break;
        case DSP_MIXER_KIND_DEV: start = counts.appIn, count = counts.devIn; break;
        case DSP_MIXER_KIND_VIRT: start = std::uint64_t{counts.appIn} + counts.devIn, count = counts.virtIn; break;
        default: return DSP_MIXER_LEVEL_FLOOR;
        }
    } else {
        // Output groups follow all three input groups, with DevOut first.
        const std::uint64_t outputs = std::uint64_t{counts.appIn} + counts.devIn + counts.virtIn;
        switch (kind) {
        case DSP_MIXER_KIND_DEV: start = outputs, count = counts.devOut; break;
        case DSP_MIXER_KIND_APP: start = outputs + counts.devOut, count = counts.appOut; break;
        case DSP_MIXER_KIND_VIRT:
            start = outputs + counts.devOut + counts.appOut, count = counts.virtOut;
            break;
        default: return DSP_MIXER_LEVEL_FLOOR;
        }
    }
    if (index >= count) return DSP_MIXER_LEVEL_FLOOR;
    const std::uint64_t entry = start + index;
    // Unit entry + 1 must exist, which also covers an empty block, as before BuildMeterRequest.
    // Example: entry 5 reads its level at byte 8 x 6 + 6 = 54.
    if (entry + 1 >= block.size()) return DSP_MIXER_LEVEL_FLOOR;  // the header is unit 0
    std::int16_t level;
    std::memcpy(&level, reinterpret_cast<const std::uint8_t*>(block.data()) + 8 * (entry + 1) + kLevelOffset,
                sizeof(level));
    return level;
}

MixerCtrl::MixerCtrl(NembraApiDll& api) : api_(api) {}

MixerCtrl::~MixerCtrl() {
    // CloseDevice runs first so the thread is stopped before the event it waits on is closed.
    CloseDevice();
    if (api_.UnregisterPnpNotification != nullptr) api_.UnregisterPnpNotification();
    notifyEvent_.Close();
    meterBlock_.clear();
    meterBlock_.shrink_to_fit();
}

std::uint32_t MixerCtrl::Run() {
    for (;;) {
        const HANDLE handles[2] = {stopEvent_.Get(), notifyEvent_.Get()};
        // The stop event is at index 0, so when both events are signalled the wait reports the
        // stop and the thread ends.
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) return 0;
        if (result == WAIT_OBJECT_0 + 1) {
            PostMessageW(owner_, DeviceNotifyMessage, 0, 0);
            // The pause keeps posts to the owner at least 50 ms apart.
            Sleep(50);
            continue;
        }
        // Any other wait result, such as a failure, is retried after 100 ms instead of ending the
        // thread.
        Sleep(100);
    }
}

MixerCtrl::OpenResult MixerCtrl::FailOpen() {
    // Used only after handle_ is set, so CloseDevice has a handle to release.
    CloseDevice();
    return OpenResult::OpenFailed;
}

MixerCtrl::OpenResult MixerCtrl::OpenDevice() {
    if (api_.EnumerateDevices == nullptr || api_.EnumerateDevices() != 0) return OpenResult::EnumerateFailed;
    if (api_.GetDeviceCount == nullptr || api_.GetDeviceCount() == 0) return OpenResult::NoDevice;
    if (api_.OpenDeviceByIndex == nullptr) return OpenResult::OpenFailed;
    // The first device is always taken, even when several are counted.
    deviceIndex_ = 0;
    NEMBRA_HANDLE handle = 0;
    if (api_.OpenDeviceByIndex(deviceIndex_, &handle) != 0 || handle == 0) return OpenResult::OpenFailed;
    handle_ = handle;

    if (api_.GetDspProperty == nullptr) return FailOpen();
    // Words 2 and 3 go out as 0 and come back holding the version; both still 0 means the mixer
    // did not answer.
    std::uint32_t version[4] = {DSP_MIXER_MAGIC, DSP_MIXER_PROPERTY_VERSION, 0, 0};
    if (api_.GetDspProperty(handle_, version, sizeof(version)) != 0) return FailOpen();
    // These are kept even when the open is then undone, because CloseDevice does not clear them.
    dspVersion_[0] = version[2];
    dspVersion_[1] = version[3];
    if (version[2] == 0 && version[3] == 0) {
        // The block came back as it went: the mixer has no processor yet.
        CloseDevice();
        return OpenResult::DspMixerNotActive;
    }
    // Only word 2 is compared; word 3 is stored but not checked.
    if (version[2] != DSP_MIXER_PROTOCOL_VERSION) return FailOpen();

    // The counts must be read before BuildMeterRequest, which lays out the block from them.
    if (!ReadChannelCounts()) return FailOpen();

    // Zeroed first so that a failed read leaves no stale properties.
    std::memset(&properties_, 0, sizeof(properties_));
    if (api_.GetDeviceProperties == nullptr || api_.GetDeviceProperties(handle_, &properties_) != 0) {
        return FailOpen();
    }
    if (notifyEvent_.Create() != 0) return FailOpen();
    if (api_.RegisterDeviceNotification == nullptr ||
        api_.RegisterDeviceNotification(handle_, 0xFFFFFFFFu, notifyEvent_.Get(), 1) != 0) {
        return FailOpen();
    }
    // The notification thread starts last, after the event it waits on has been registered.
    if (Start(0, 0, 0) != 0) return FailOpen();
    return OpenResult::Opened;
}

bool MixerCtrl::ReadChannelCounts() {
    DspChannelCounts counts;
    // The fields are listed in property order, 100 to 105, which is not the meter block's group
    // order.
    std::uint32_t* const fields[] = {&counts.devOut, &counts.devIn,  &counts.appIn,
                                     &counts.appOut, &counts.virtIn, &counts.virtOut};
    std::uint32_t id = DSP_MIXER_PROPERTY_DEV_OUT_COUNT;
    for (std::uint32_t* field : fields) {
        if (GetDspValue(id++, field) != 0) return false;
    }
    // counts_ is replaced only after all six reads succeed. The meter block is not rebuilt here,
    // so BuildMeterRequest must run again after a change for MeterEntryLevel's offsets to fit.
    counts_ = counts;
    return true;
}

bool MixerCtrl::VendorOut(VendorControl control, std::uint16_t wValue, std::uint8_t value) {
    if (handle_ == 0 || api_.ClassVendorRequestOut == nullptr) return false;
    std::uint8_t data = value;
    return api_.ClassVendorRequestOut(handle_, 0, 0, kVendorRequestOut, static_cast<std::uint16_t>(control), wValue,
                                      1, &data, nullptr, kVendorRequestTimeoutMs) == 0;
}

bool MixerCtrl::VendorIn(VendorControl control, std::uint16_t wValue, std::uint8_t* value) {
    if (handle_ == 0 || api_.ClassVendorRequestIn == nullptr) return false;
    std::uint8_t data = 0;
    std::uint32_t transferred = 0;
    if (api_.ClassVendorRequestIn(handle_, 0, 0, kVendorRequestIn, static_cast<std::uint16_t>(control), wValue, 1,
                                  &data, &transferred, kVendorRequestTimeoutMs) != 0) {
        return false;
    }
    *value = data;
    return true;
}

bool MixerCtrl::SetChannelVolume(std::uint16_t direction, std::uint16_t channel, std::uint8_t level) {
    // The cache is written before the request, so it changes even when the request fails. Example:
    // level 127 caches 1.0 and 64 caches about 0.504; channels 10 and up are not cached.
    if (direction == 0 && channel < kVolumeCacheSize) volumeCache_[channel] = level / 127.0;
    return VendorOut(VendorControl::Volume, ChannelCode(direction, channel), VolumeByte(level));
}

bool MixerCtrl::SetChannelMute(std::uint16_t direction, std::uint16_t channel, std::uint8_t state) {
    if (!VendorOut(VendorControl::Mute, ChannelCode(direction, channel), state)) return false;
    // Only channels 0 to 11 are cached, and any nonzero state counts as muted.
    if (direction == 0 && channel < kMuteCacheSize) muteCache_[channel] = state != 0 ? 1 : 0;
    return true;
}

bool MixerCtrl::SetOutputBoost(std::uint8_t state) { return VendorOut(VendorControl::OutputBoost, 1, state); }

bool MixerCtrl::SetHiZ(std::uint8_t state) { return VendorOut(VendorControl::HiZ, 1, state); }

bool MixerCtrl::ReadSerialNumber(std::uint8_t out[4]) {
    // Zeroed before any check so that every failure leaves four zero bytes.
    std::memset(out, 0, 4);
    if (handle_ == 0 || api_.ClassVendorRequestIn == nullptr) return false;
    std::uint8_t data[4] = {};
    std::uint32_t transferred = 0;
    if (api_.ClassVendorRequestIn(handle_, 0, 0, kVendorRequestIn, static_cast<std::uint16_t>(VendorControl::SerialNumber),
                                  0, 4, data, &transferred, kVendorRequestTimeoutMs) != 0) {
        return false;
    }
    std::memcpy(out, data, 4);
    return true;
}

std::uint32_t MixerCtrl::GetDspValue(std::uint32_t id, std::uint32_t* value) {
    if (api_.GetDspProperty == nullptr) return kDspNotSupported;
    std::uint32_t block[3] = {DSP_MIXER_MAGIC, id, 0};
    const std::uint32_t status = api_.GetDspProperty(handle_, block, sizeof(block));
    // value is written only on status 0.
    if (status == 0) *value = block[2];
    return status;
}

std::uint32_t MixerCtrl::EnableMeters(bool on) {
    if (api_.SetDspProperty == nullptr) {
        metersOn_ = 0;
        return kDspNotSupported;
    }
    const std::uint32_t block[3] = {DSP_MIXER_MAGIC, DSP_MIXER_PROPERTY_METER_ENABLE, on ? 1u : 0u};
    const std::uint32_t status = api_.SetDspProperty(handle_, block, sizeof(block));
    // A failed enable leaves meters off, so RequestMeterLevels then sends nothing.
    metersOn_ = on && status == 0 ? 1 : 0;
    return status;
}

void MixerCtrl::RequestMeterLevels() {
    // The library writes its answer into the same block it was sent, whose size in bytes is units
    // x 8.
    if (meterBlock_.empty() || metersOn_ == 0 || api_.GetDspProperty == nullptr) return;
    (void)api_.GetDspProperty(handle_, meterBlock_.data(),
                              static_cast<std::uint32_t>(meterBlock_.size() * sizeof(std::uint64_t)));
}

void MixerCtrl::CloseDevice() {
    if (handle_ == 0) return;
    (void)EnableMeters(false);
    meterBlock_.clear();
    (void)Stop(INFINITE);
    if (api_.RegisterDeviceNotification != nullptr) (void)api_.RegisterDeviceNotification(handle_, 0, nullptr, 1);
    if (api_.CloseDevice != nullptr) (void)api_.CloseDevice(handle_);
    // The handle is cleared last because the steps above still use it; dspVersion_ and the volume
    // and mute caches keep their values.
    handle_ = 0;
    counts_ = DspChannelCounts{};
    std::memset(&properties_, 0, sizeof(properties_));
}

int PollDfuProgress(NembraApiDll& api) {
    // Runs the end-of-update cleanup and then passes result through, so every ending return both
    // cleans up and reports.
    auto end = [&api](int result) {
        if (api.EndDfuProc != nullptr) (void)api.EndDfuProc();
        if (api.UnloadFirmwareImage != nullptr) (void)api.UnloadFirmwareImage();
        return result;
    };
    if (api.GetDfuStatus == nullptr) return end(-1);
    std::uint32_t state = 0;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::uint32_t status = 0;
    if (api.GetDfuStatus(&state, &done, &total, &status) != 0) return end(-1);
    switch (state) {
    // States 0 to 4 return without cleanup, so the run stays open for the next poll.
    case 0: return 0;
    case 1: return 5;
    case 2: return 10;
    // Example: done 300 of total 600 gives 10 + 300 x 80 / 600 = 50; the 64-bit product keeps
    // large done values from wrapping.
    case 3: return total == 0 ? 10 : static_cast<int>(10 + std::uint64_t{done} * 80 / total);
    case 4: return 95;
    case 5: return end(100);
    default: return end(-1);
    }
}
