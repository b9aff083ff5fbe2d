// The engine's side of the filters' change notifications: which sound
// devices a volume, mute or jack change of the device concerns, and through
// which kernel-streaming children they are told (sound_device_notify.cpp).
#include "streaming_engine.h"

void StreamingEngine::NotifyKsControlChange(u32 kind, LONG channel, bool input) {
    FW_PASSIVE_CODE();
    PDEVICE_OBJECT workDevice = device->StreamingWorkDevice();
    for (SoundDevice* sd = soundDevices.First(); sd != nullptr; sd = soundDevices.NextOf(sd)) {
        if (sd->IsInput() != input || sd->filterHandle == nullptr) continue;
        // A channel of -1 reaches every sound device of the direction; any other negative value
        // reaches none, and a non-negative one only the devices that hold that stream channel.
        if (channel != -1 && (channel < 0 || !sd->HoldsStreamChannel(static_cast<u32>(channel)))) continue;
        // Each host with a callback gets its own scheduled notification, so a sound device is told
        // once per bound host.
        for (KsHostService* host = ksHosts.First(); host != nullptr; host = ksHosts.NextOf(host)) {
            KsCallbackInterface* callback = host->Callback();
            if (callback == nullptr) continue;
            // Any kind other than kKsVolumeChange schedules a mute notification.
            if (kind == kKsVolumeChange) {
                sd->ScheduleVolumeNotification(workDevice, callback);
            } else {
                sd->ScheduleMuteNotification(workDevice, callback);
            }
        }
    }
}

void StreamingEngine::NotifyKsJackChange(const KsJackChange* changes, u32 count) {
    FW_PASSIVE_CODE();
    PDEVICE_OBJECT workDevice = device->StreamingWorkDevice();
    for (SoundDevice* sd = soundDevices.First(); sd != nullptr; sd = soundDevices.NextOf(sd)) {
        if (sd->filterHandle == nullptr) continue;
        bool concerned = false;
        // The scan stops at the first change of the device's direction whose channel it holds; a
        // count of 0 concerns no device.
        for (u32 i = 0; i < count && !concerned; ++i) {
            concerned = (changes[i].input != 0) == sd->IsInput() && sd->HoldsStreamChannel(changes[i].channelIndex);
        }
        if (!concerned) continue;
        // One notification per host, however many of the listed channels the device holds.
        for (KsHostService* host = ksHosts.First(); host != nullptr; host = ksHosts.NextOf(host)) {
            if (KsCallbackInterface* callback = host->Callback()) sd->ScheduleJackNotification(workDevice, callback);
        }
    }
}
