// The streaming engine's part of the device statistics record.
#include "audio_channel.h"
#include "sound_device.h"
#include "streaming_engine.h"

// A null record only resets (a device the driver statistics have no slot
// for still restarts its counters when asked).
void StreamingEngine::FillStatistics(DeviceStatistics* record, bool reset) {
    KIRQL irql;
    TakeDriverLock(&irql);
    StreamStatisticsList* streamList = record != nullptr ? &record->streams : nullptr;
    ChannelStatisticsLists* channelLists = record != nullptr ? &record->channels : nullptr;
    if (record != nullptr) FillEngineFigures(record);
    for (AudioIsoStream* s = FirstStream(); s != nullptr; s = NextStream(s)) {
        s->FillStatistics(streamList, channelLists, reset);
    }
    if (channelLists != nullptr) {
        for (AudioChannel* c = virtualInput.First(); c != nullptr; c = virtualInput.Next(c)) c->GetStatistics(channelLists);
        for (AudioChannel* c = virtualOutput.First(); c != nullptr; c = virtualOutput.Next(c)) c->GetStatistics(channelLists);
    }
    for (SoundDevice* sd = soundDevices.First(); sd != nullptr; sd = soundDevices.NextOf(sd)) {
        sd->FillStatistics(record, reset);
    }
    if (reset) {
        ResetFeedbackFigures();
        for (TimingRecord& t : timing) t = TimingRecord{};
        silenceInsertions = 0;
    }
    DropDriverLock(irql);
}

// State, plug-in, timing and feedback figures. Driver-wide spin lock held.
void StreamingEngine::FillEngineFigures(DeviceStatistics* record) const {
    record->engineState = state;
    record->monitorState = monitor.state;
    record->pluginBound = plugin != nullptr && plugin->Bound() ? 1 : 0;
    record->captureFloat = plugin != nullptr && plugin->captureFloat ? 1 : 0;
    record->playbackFloat = plugin != nullptr && plugin->playbackFloat ? 1 : 0;
    record->asioSilenceInsertions = silenceInsertions;
    for (u32 i = 0; i < kTimingCount; ++i) record->engineTiming[i] = timing[i].Report();

    record->feedbackOutOfBounds = feedbackOutOfBounds;
    record->lastRawFeedback = lastFeedback;
    record->lowestRawFeedback = lowestFeedback;
    record->highestRawFeedback = highestFeedback;
    record->lowestAcceptedFeedback = lowestAccepted < 0 ? -1 : lowestAccepted / 16;
    record->highestAcceptedFeedback = highestAccepted < 0 ? -1 : highestAccepted / 16;
    record->samplesPerPacket = samplesPerPacket >> 4;
}
