// The change notifications a sound device delivers to its filter: volume
// (coalesced by a 50 ms timer), mute and jacks (one work item each).
//
// The notifiers run at PASSIVE_LEVEL and take no lock of the driver: the
// kernel-streaming driver's notification only raises its filter's event.
// A sound device cancels them (and waits for a running one) before its
// filter goes and when it is deleted.
#include "sound_device.h"

namespace {

constexpr u32 kVolumeNotificationDelayMs = 50;

void NotifyVolume(PDEVICE_OBJECT, void* context, void* argument) {
    FW_PASSIVE_CODE();
    auto* sd = static_cast<SoundDevice*>(context);
    auto* callback = static_cast<KsCallbackInterface*>(argument);
    if (sd->filterHandle != nullptr && callback != nullptr) callback->NotifyVolumeChange(sd->filterHandle);
}

void NotifyMute(PDEVICE_OBJECT, void* context, void* argument) {
    FW_PASSIVE_CODE();
    auto* sd = static_cast<SoundDevice*>(context);
    auto* callback = static_cast<KsCallbackInterface*>(argument);
    if (sd->filterHandle != nullptr && callback != nullptr) callback->NotifyMuteChange(sd->filterHandle);
}

void NotifyJack(PDEVICE_OBJECT, void* context, void* argument) {
    FW_PASSIVE_CODE();
    auto* sd = static_cast<SoundDevice*>(context);
    auto* callback = static_cast<KsCallbackInterface*>(argument);
    if (sd->filterHandle != nullptr && callback != nullptr) callback->NotifyJackChange(sd->filterHandle);
}

}  // namespace

SoundDevice::~SoundDevice() {
    if (notifiers == nullptr) return;
    CancelNotifications();
    notifiers->~Notifiers();
    ExFreePoolWithTag(notifiers, pooltag::kGeneral);
    notifiers = nullptr;
}

// The notifiers, allocated on first use; null when that fails (the
// notification is dropped).
static SoundDevice::Notifiers* NotifiersOf(SoundDevice* sd) {
    if (sd->notifiers == nullptr) sd->notifiers = NewPoolObject<SoundDevice::Notifiers>(pooltag::kGeneral);
    return sd->notifiers;
}

void SoundDevice::ScheduleVolumeNotification(PDEVICE_OBJECT workDevice, KsCallbackInterface* callback) {
    if (Notifiers* n = NotifiersOf(this)) n->volume.Arm(kVolumeNotificationDelayMs, workDevice, &NotifyVolume, this, callback);
}

void SoundDevice::ScheduleMuteNotification(PDEVICE_OBJECT workDevice, KsCallbackInterface* callback) {
    // Without a work item the notification is dropped.
    if (Notifiers* n = NotifiersOf(this)) n->mute.Queue(workDevice, &NotifyMute, this, callback, DelayedWorkQueue);
}

void SoundDevice::ScheduleJackNotification(PDEVICE_OBJECT workDevice, KsCallbackInterface* callback) {
    if ((filterBlob.Flags & KS_FILTER_FLAG_JACK_DETECTION) == 0) return;
    if (Notifiers* n = NotifiersOf(this)) n->jack.Queue(workDevice, &NotifyJack, this, callback, DelayedWorkQueue);
}

void SoundDevice::CancelNotifications() {
    FW_PASSIVE_CODE();
    if (notifiers == nullptr) return;
    notifiers->volume.Cancel();
    notifiers->mute.WaitIdle();
    notifiers->jack.WaitIdle();
}

bool SoundDevice::HoldsStreamChannel(u32 index) const {
    const u32 count = config.channelCount < kSoundDeviceMaxChannels ? config.channelCount : kSoundDeviceMaxChannels;
    for (u32 i = 0; i < count; ++i) {
        if (config.slots[i].isVirtual == 0 && config.slots[i].channelIndex == index) return true;
    }
    return false;
}
