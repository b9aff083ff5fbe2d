// nembra's side of the kernel-streaming host contract: the KsHostInterface
// object that the kernel-streaming child device hands to nembraks in its
// answer to IRP_MN_QUERY_INTERFACE, and the audio stream clients it opens.
//
// One KsHostService is embedded in each kernel-streaming child. It keeps the
// callback object of the bound kernel-streaming driver, the open audio
// streams of its pins, and reaches the USB audio device only through
// KsHostDevice. Every operation but GetVersion, Connect and KickMidiOutput
// runs under the driver-wide mutex; the lists the pump walks (a sound
// device's running clients) and the host's stream list change only under
// the driver-wide spin lock as well.
#pragma once

#include <intrusive_list.h>
#include <ks_host_interface.h>
#include <midi_port.h>

#include "ks_stream_client.h"
#include "sound_device.h"

// What the host interface needs of the USB audio device, its streaming
// engine and its driver.
class KsHostDevice {
public:
    // The driver-wide mutex and spin lock.
    virtual void LockDriver() = 0;
    virtual void UnlockDriver() = 0;
    virtual PKSPIN_LOCK DriverSpinLock() = 0;
    // The engine's sound devices.
    virtual SoundDeviceList& KsSoundDevices() = 0;
    // DSD mode of the audio function.
    virtual bool KsDsdMode() = 0;
    // The current sample rate of the audio function.
    virtual u32 KsSampleRate() = 0;
    // 0 when the device may run at `rate` now; changes nothing.
    virtual XSTATUS CheckSampleRateChange(u32 rate) = 0;
    // Switches the device to `rate` for a kernel-streaming stream.
    virtual XSTATUS SetSampleRateFromKs(u32 rate) = 0;
    // One kernel-streaming user more or less of the engine; adding one
    // starts streaming when the engine is activated.
    virtual void AddKsUser() = 0;
    virtual void RemoveKsUser() = 0;
    // Waits at most 3 s for the engine to run; XSTATUS_TIMEOUT otherwise.
    virtual XSTATUS WaitUntilRunning() = 0;
    // Volume (1/65536 dB) and mute of a logical channel of a direction (-1:
    // the master). SetChannelMute also tells the open handles.
    virtual XSTATUS GetCorrectedChannelVolume(bool input, LONG channel, LONG* volume) = 0;
    virtual XSTATUS SetCorrectedChannelVolume(bool input, LONG channel, LONG volume) = 0;
    virtual XSTATUS GetChannelMute(bool input, LONG channel, bool* mute) = 0;
    virtual XSTATUS SetChannelMute(bool input, LONG channel, UCHAR mute) = 0;
    // Queues the creation of every filter (replacing a creation still
    // queued); KsHostService::CreateKsFilters does the work at PASSIVE_LEVEL.
    virtual void QueueKsFilterCreation() = 0;
    // Hands the driver's kernel-streaming diagnostic level to every bound
    // kernel-streaming driver.
    virtual void PropagateDiagnosticLevel() = 0;
    // EnableKsSkipInterval and NoKsBufferSkipInterval, in ms.
    virtual u32 KsStartSkipInterval() = 0;
    virtual u32 KsNoBufferSkipInterval() = 0;
    // The device's MIDI port list; null for a device without one.
    virtual MidiPortList* KsMidiPorts() { return nullptr; }
    // The driver's count of handles that asked for timing statistics, which
    // switches the measuring of GetBuffer and ReleaseBuffer on; null: never.
    virtual const volatile LONG* KsTimingStatisticsUsers() { return nullptr; }

protected:
    ~KsHostDevice() = default;
};

class KsHostService final : public KsHostInterface {
public:
    explicit KsHostService(KsHostDevice* owner);
    KsHostService(const KsHostService&) = delete;
    KsHostService& operator=(const KsHostService&) = delete;
    // Closes every stream still open.
    ~KsHostService();

    // Answers IRP_MN_QUERY_INTERFACE for the kernel-streaming child and
    // completes the request:
    //   - no interface type or interface: STATUS_INVALID_PARAMETER;
    //   - another interface, or a request or record whose size is not 48 or
    //     whose version is not 0x060B, or no callback object: completed with
    //     the status the request arrived with, nothing kept;
    //   - otherwise the callback object is kept, this object is written into
    //     the record, the diagnostic level goes to the bound drivers, and
    //     the request succeeds.
    // Returns the completion status. PASSIVE_LEVEL.
    NTSTATUS AnswerQueryInterface(PIRP irp);

    // The body of the filter-creation work item: one filter per sound device
    // of the engine that has none. PASSIVE_LEVEL; takes the driver mutex.
    void CreateKsFilters();
    // Destroys the filter of every sound device of the engine (their running
    // clients give their buffers back first), before a change that the
    // filter descriptions follow, such as a sample rate they carry.
    // PASSIVE_LEVEL; takes the driver mutex.
    void DestroyKsFilters();

    // Closes every open stream (audio and MIDI) and forgets the bound driver
    // and the device: the child is leaving its device, and later calls of the
    // driver find nothing (they fail or do nothing). PASSIVE_LEVEL; driver
    // mutex held.
    void LeaveDevice();
    // Streaming stops: every open client leaves its sound device's running
    // list, gives a held buffer back unconsumed and lets the sound device go
    // (its channels lose the client's claim); it stays open, a start is
    // refused and a close frees it. Driver-wide spin lock held.
    void DetachStreamClients();

    KsCallbackInterface* Callback() const { return callback_; }
    bool IsConnected() const { return callback_ != nullptr; }

    // KsHostInterface
    ULONG GetVersion() override;
    void Release() override;
    NTSTATUS Connect() override;
    NTSTATUS GetSampleRate(ULONG64 ownerId, ULONG* rate) override;
    NTSTATUS SetStreamFormat(ULONG64 ownerId, ULONG rate, ULONG sampleType, ULONG formatCode) override;
    NTSTATUS OpenAudioStream(KsStreamClient** stream, ULONG64 ownerId, KsPin* pin, ULONG rate, ULONG sampleType,
                             ULONG formatCode) override;
    void CloseAudioStream(KsStreamClient* stream) override;
    NTSTATUS StartAudioStream(KsStreamClient* stream, const KsChannelMap* map) override;
    void StopAudioStream(KsStreamClient* stream) override;
    NTSTATUS GetVolume(ULONG64 ownerId, LONG channel, LONG* volume) override;
    NTSTATUS SetVolume(ULONG64 ownerId, LONG channel, LONG volume) override;
    NTSTATUS GetMute(ULONG64 ownerId, LONG channel, UCHAR* mute) override;
    NTSTATUS SetMute(ULONG64 ownerId, LONG channel, ULONG mute) override;
    NTSTATUS GetJackState(ULONG64 ownerId, ULONG jackIndex, UCHAR* connected) override;
    NTSTATUS OpenMidiStream(KsMidiStream** stream, ULONG64 ownerId, KsPin* pin) override;
    void CloseMidiStream(KsMidiStream* stream) override;
    NTSTATUS StartMidiStream(KsMidiStream* stream) override;
    void StopMidiStream(KsMidiStream* stream) override;
    void KickMidiOutput(KsMidiStream* stream) override;

    IntrusiveListLink engineLink;  // in the device's list of kernel-streaming children

private:
    SoundDevice* FindSoundDevice(ULONG64 ownerId);
    // Leaves the running list and gives a held buffer back unconsumed;
    // driver-wide spin lock held.
    static void StopLocked(KsStreamClient* client);
    // The logical channel of a volume or mute slot.
    static NTSTATUS MapControlChannel(const SoundDevice* sd, LONG channel, LONG* logical, u32* record);
    // Under the driver lock: finds the sound device and maps the control
    // channel, then runs fn(sd, logical channel, control record index).
    template <class Fn>
    NTSTATUS WithControlChannel(ULONG64 ownerId, LONG channel, Fn&& fn);
    void FreeClient(KsStreamClient* client);
    static void FreeMidiStream(KsMidiStream* stream);

    KsHostDevice* device_;
    KsCallbackInterface* callback_;
    IntrusiveList audioStreams_;  // KsStreamClient::hostLink
    // In the device's MIDI port list while a driver is bound: the callback
    // object and the open MIDI streams.
    MidiHostLink midi_;
};

// The kernel-streaming children of one device.
struct KsHostList : IntrusiveList {
    KsHostList() { Init(INTRUSIVE_LINK_OFFSET(KsHostService, engineLink)); }
    KsHostService* First() const { return static_cast<KsHostService*>(first); }
    KsHostService* NextOf(KsHostService* host) const { return static_cast<KsHostService*>(Next(host)); }
};
