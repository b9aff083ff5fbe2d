// The driver object's channels and their double buffers.
#include <cstring>

#include "asio_driver.h"

// The old buffer is freed before anything else, so a zero size or a failed allocation leaves the
// channel with no buffer at all. Both halves lie back to back in one allocation.
bool AsioChannel::AllocateBuffers(std::uint32_t halfBytes) {
    FreeBuffers();
    if (halfBytes == 0) return false;
    void* memory = VirtualAlloc(nullptr, 2 * static_cast<SIZE_T>(halfBytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr) return false;
    buffer = static_cast<std::uint8_t*>(memory);
    bufferBytes = 2 * halfBytes;
    ClearBuffers();
    return true;
}

void AsioChannel::ClearBuffers() {
    // The fill byte comes from Silence(), so DSD and PCM channels are each cleared with their own
    // value.
    if (buffer != nullptr) std::memset(buffer, Silence(), bufferBytes);
}

void AsioChannel::FreeBuffers() {
    if (buffer != nullptr) VirtualFree(buffer, 0, MEM_RELEASE);
    buffer = nullptr;
    bufferBytes = 0;
}

// Direction 1 goes to inputs and any other value to outputs. A channel's host number is its
// position in that list, which FindInput and FindOutput index by.
void AsioChannelLists::Add(const AsioChannelDescriptor& descriptor, bool placeholder) {
    auto channel = std::make_shared<AsioChannel>();
    channel->descriptor = descriptor;
    channel->placeholder = placeholder;
    (descriptor.Direction == 1 ? inputs : outputs).push_back(std::move(channel));
}

namespace {

std::shared_ptr<AsioChannel> At(const std::vector<std::shared_ptr<AsioChannel>>& list, std::int32_t number) {
    // A negative number or one past the end gives null; with 4 entries, number 4 is rejected.
    if (number < 0 || static_cast<std::size_t>(number) >= list.size()) return nullptr;
    return list[static_cast<std::size_t>(number)];
}

}  // namespace

std::shared_ptr<AsioChannel> AsioChannelLists::FindInput(std::int32_t number) const { return At(inputs, number); }

std::shared_ptr<AsioChannel> AsioChannelLists::FindOutput(std::int32_t number) const { return At(outputs, number); }

bool AsioChannelLists::Activate(const std::shared_ptr<AsioChannel>& channel, std::uint32_t halfBytes) {
    // A channel is listed as active only once its buffer exists; on failure no list changes.
    if (!channel->AllocateBuffers(halfBytes)) return false;
    (channel->descriptor.Direction == 1 ? activeInputs : activeOutputs).push_back(channel);
    return true;
}

void AsioChannelLists::ReleaseAtDriver(NembraAsioInterface& device) {
    for (const auto* list : {&activeInputs, &activeOutputs}) {
        for (const auto& channel : *list) {
            // Placeholder channels get no release request. The results of the requests are
            // ignored.
            if (channel->placeholder) continue;
            AsioChannelRef ref{0, channel->descriptor.ChannelId};
            device.IoctlSync(IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, &ref, sizeof ref, nullptr, 0);
        }
    }
}

void AsioChannelLists::ClearActive() {
    // The channels stay in inputs and outputs, and the shared pointers there keep them and their
    // buffers alive.
    activeInputs.clear();
    activeOutputs.clear();
}

void AsioChannelLists::Clear() {
    ClearActive();
    inputs.clear();
    outputs.clear();
}

// Matches by raw pointer across both active lists.
bool AsioChannelLists::IsActive(const AsioChannel* channel) const {
    for (const auto* list : {&activeInputs, &activeOutputs})
        for (const auto& active : *list)
            if (active.get() == channel) return true;
    return false;
}
