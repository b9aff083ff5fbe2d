// Channels, sample formats, sample rates, clocks, latencies and buffer sizes.
#include <xstatus.h>

#include <cmath>
#include <cstring>

#include "asio_driver.h"

namespace {

const WCHAR kNoDevice[] = u"No device is connected to the PC.";

// The ASIO type of a descriptor's sample type; 0 for one outside the table.
ASIOSampleType AsioType(std::uint32_t sampleType) {
    switch (sampleType) {
    case NEMBRA_ASIO_SAMPLE_INT32:
    case NEMBRA_ASIO_SAMPLE_INT24:
        return ASIOSTInt32LSB;
    case NEMBRA_ASIO_SAMPLE_FLOAT32:
        return ASIOSTFloat32LSB;
    case NEMBRA_ASIO_SAMPLE_DSD:
        return ASIOSTDSDInt8MSB1;
    default:
        return 0;
    }
}

// A rate the host gives as a whole number of Hz (truncated); false for a
// NaN, a negative rate or one too large for the driver's 32 bits.
bool RateAsHz(ASIOSampleRate rate, std::uint32_t* hz) {
    if (!(rate >= 0.0) || rate >= 4294967296.0) return false;
    *hz = static_cast<std::uint32_t>(rate);
    return true;
}

}  // namespace

std::uint32_t AsioDriver::UpdateChannelLists() {
    lists_.Clear();
    auto list = std::make_unique<AsioChannelList>();
    std::memset(list.get(), 0, sizeof *list);
    std::uint32_t status =
        device_.IoctlSync(IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, nullptr, 0, list.get(), sizeof *list);
    if (status != 0) {
        SetErrorText(kNoDevice);
        // Only the device goes: the events and the timing block stay for
        // the object's end.
        WnCriticalSectionLock lock(deviceLock_);
        device_.Close();
        return status;
    }
    auto add = [this](const AsioChannelRef* refs, std::uint32_t count) {
        if (count > 256) count = 256;
        for (std::uint32_t i = 0; i < count; ++i) {
            AsioChannelDescriptor descriptor{};
            if (device_.IoctlSync(IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, &refs[i], sizeof refs[i], &descriptor,
                                  sizeof descriptor) != 0)
                continue;
            descriptor.Name[41] = 0;
            lists_.Add(descriptor, false);
        }
    };
    add(list->Inputs, list->InputCount);
    add(list->Outputs, list->OutputCount);
    if (!lists_.outputs.empty()) return 0;
    if (lists_.inputs.empty()) return XSTATUS_NOT_AVAILABLE;

    // Inputs only: two placeholder outputs for hosts that need outputs, of
    // 32-bit integers in either mode (never registered at the driver).
    for (const char* side : {"L", "R"}) {
        AsioChannelDescriptor descriptor{};
        descriptor.Direction = 2;
        descriptor.SampleType = NEMBRA_ASIO_SAMPLE_INT24;
        WCHAR side16[2] = {static_cast<WCHAR>(side[0]), 0};
        WnFormatStringW(descriptor.Name, 42, u"Dummy OUT %s", side16);
        lists_.Add(descriptor, true);
    }
    return 0;
}

bool AsioDriver::HasChannels() const { return !lists_.inputs.empty() || !lists_.outputs.empty(); }

ASIOError AsioDriver::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
    if (state_.load() == 1) {
        if (UpdateDeviceState() != 0) return ASE_NoClock;
        UpdateChannelLists();
    }
    LONG inputs = static_cast<LONG>(lists_.inputs.size());
    LONG outputs = static_cast<LONG>(lists_.outputs.size());
    if (numInputChannels != nullptr) *numInputChannels = inputs;
    if (numOutputChannels != nullptr) *numOutputChannels = outputs;
    return inputs == 0 && outputs == 0 ? ASE_NotPresent : ASE_OK;
}

ASIOError AsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (info == nullptr) return ASE_InvalidParameter;
    std::shared_ptr<AsioChannel> channel =
        info->isInput != ASIOFalse ? lists_.FindInput(info->channel) : lists_.FindOutput(info->channel);
    if (channel == nullptr) return ASE_NotPresent;
    ASIOSampleType type = AsioType(channel->descriptor.SampleType);
    if (type == 0) return ASE_InvalidMode;
    info->channelGroup = 0;
    info->type = type;
    info->isActive = lists_.IsActive(channel.get()) ? ASIOTrue : ASIOFalse;
    WnStrCpyWToA(info->name, 32, channel->descriptor.Name);
    return ASE_OK;
}

bool AsioDriver::RateInList(std::uint32_t rate, bool dsdList) {
    WnCriticalSectionLock lock(stateLock_);
    const std::uint32_t* rates = dsdList ? deviceState_.DsdRates : deviceState_.PcmRates;
    std::uint32_t count = dsdList ? deviceState_.DsdRateCount : deviceState_.PcmRateCount;
    for (std::uint32_t i = 0; i < count; ++i)
        if (rates[i] == rate) return true;
    return false;
}

std::uint32_t AsioDriver::CurrentRate() {
    WnCriticalSectionLock lock(stateLock_);
    return deviceState_.CurrentRate;
}

ASIOError AsioDriver::canSampleRate(ASIOSampleRate sampleRate) {
    if (!HasChannels()) return ASE_NotPresent;
    if (UpdateDeviceState() != 0) return ASE_NoClock;
    std::uint32_t rate = 0;
    if (!RateAsHz(sampleRate, &rate)) return ASE_NoClock;
    // Either list, whatever the mode: a host asks before it switches.
    return RateInList(rate, false) || RateInList(rate, true) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDriver::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!HasChannels()) return ASE_NotPresent;
    if (UpdateDeviceState() != 0) return ASE_NoClock;
    if (sampleRate != nullptr) *sampleRate = CurrentRate();
    return ASE_OK;
}

ASIOError AsioDriver::setSampleRate(ASIOSampleRate sampleRate) {
    std::int32_t state = state_.load();
    if (state == 0) return ASE_NotPresent;
    std::uint32_t rate = 0;
    if (!RateAsHz(sampleRate, &rate)) return ASE_NoClock;
    if (OnBufferSwitchThread()) return ASE_InvalidMode;
    bool wasRunning = state == 3;
    if (wasRunning) stop();

    ASIOError result = ASE_OK;
    if (UpdateDeviceState() != 0) {
        result = ASE_NoClock;
    } else if (!RateInList(rate, dsdMode_.load())) {
        result = ASE_NoClock;
    } else {
        // The driver answers a real change with a reset request, which a
        // Pro Tools host must not see for its own change. The driver signals
        // it inside the request, and the idle thread may pass it on before
        // the request returns: the flag is up before the request goes out.
        bool suppress = wasRunning && proTools_ && rate != CurrentRate();
        if (suppress) suppressNextReset_.store(true);
        std::uint32_t status = device_.IoctlSync(IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0);
        // A refused change raises no reset: the flag must not swallow the
        // next genuine one.
        if (status != 0 && suppress) suppressNextReset_.store(false);
        if (status == XSTATUS_SOUND_DEVICE_IN_USE) {
            result = ASE_InvalidMode;
        } else if (status != 0) {
            result = ASE_HWMalfunction;
        } else {
            if (UpdateDeviceState() != 0) {
                result = ASE_NoClock;
            } else if (state_.load() == 1) {
                UpdateChannelLists();
            }
        }
    }
    if (wasRunning) {
        ASIOError restart = StartStreaming();
        if (result == ASE_OK) result = restart;
    }
    return result;
}

ASIOError AsioDriver::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
    if (!HasChannels()) return ASE_NotPresent;
    if (clocks == nullptr || numSources == nullptr || *numSources <= 0) return ASE_InvalidParameter;
    std::memset(clocks, 0, sizeof *clocks);
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    WnStrCpy(clocks->name, 32, "Computer");
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDriver::setClockSource(LONG reference) {
    if (!HasChannels()) return ASE_NotPresent;
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

ASIOError AsioDriver::getLatencies(LONG* inputLatency, LONG* outputLatency) {
    AsioLatencies latencies{};
    if (device_.IoctlSync(IOCTL_NEMBRA_ASIO_GET_LATENCIES, nullptr, 0, &latencies, sizeof latencies) != 0)
        latencies = AsioLatencies{};
    if (inputLatency != nullptr) *inputLatency = static_cast<LONG>(latencies.Input);
    if (outputLatency != nullptr) *outputLatency = static_cast<LONG>(latencies.Output);
    return ASE_OK;
}

ASIOError AsioDriver::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) {
    if (UpdateDeviceState() != 0) return ASE_NoClock;
    WnCriticalSectionLock lock(stateLock_);
    if (minSize != nullptr) *minSize = static_cast<LONG>(deviceState_.MinimumBufferSize);
    if (maxSize != nullptr) *maxSize = static_cast<LONG>(deviceState_.MaximumBufferSize);
    if (preferredSize != nullptr) *preferredSize = static_cast<LONG>(deviceState_.PreferredBufferSize);
    if (granularity != nullptr) *granularity = deviceState_.Granularity;
    return ASE_OK;
}

HRESULT AsioDriver::GetChannelIdentification(std::uint32_t isInput, std::uint32_t index, char* buffer,
                                             std::uint32_t size) {
    if (buffer == nullptr) return E_POINTER;
    if (size == 0) return E_INVALIDARG;
    std::uint32_t status = device_.GetChannelIdString(isInput, index, buffer, size);
    if (status == XSTATUS_BUFFER_TOO_SMALL) return E_OUTOFMEMORY;
    if (status == XSTATUS_INVALID_INDEX) return E_INVALIDARG;
    return static_cast<HRESULT>(status);
}
