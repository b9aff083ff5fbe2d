// The function device object of one USB audio device.
//
// ZivIduroDevice is created by the driver's AddDevice for every PDO of a
// device the driver is installed on. It is a bus function device (the
// parent of its child devices) and, through its second base, the request
// interface the audio function model uses to reach the device. It embeds,
// for its whole life, its USB access, the selected configuration, the audio
// function model and the interrupt pipe, holds the settings read from the
// registry, registers its device interfaces, serves create, cleanup and
// close, and runs the device's start, stop, removal and power hooks.
//
// Every PnP and power hook runs under the one driver-wide mutex (Lock and
// Unlock take it), so the hooks of all devices never overlap with each other
// or with the device I/O control requests. Lock order: driver mutex, then
// the device mutex; the driver spin lock is taken inside the driver mutex and
// never held while waiting for the device mutex.
#pragma once

#include <audio_control_request.h>
#include <asio_client.h>
#include <asio_instance.h>
#include <audio_function_controller.h>
#include <bus_fdo.h>
#include <device_settings.h>
#include <dsp_plugin.h>
#include <midi_function.h>
#include <midi_port.h>
#include <nembra_ioctl.h>
#include <pool_buffers.h>
#include <sound_device_config.h>
#include <streaming_engine.h>
#include <usb_configuration.h>

#include "handle_context.h"
#include "notify_pipe.h"
#include "plugin_host.h"

// The symbolic link of one registered device interface.
struct DeviceInterfaceLink {
    UNICODE_STRING name{};  // owned; a null buffer means not registered
    bool enabled = false;

    bool Registered() const { return name.Buffer != nullptr; }
    void Free() {
        if (name.Buffer != nullptr) RtlFreeUnicodeString(&name);
        name = UNICODE_STRING{};
        enabled = false;
    }
};

enum DeviceRunMode : u32 {
    kRunModeNone = 0,
    kRunModeAudio = 1,           // the device runs its audio function
    kRunModeDfu = 2,             // DFU mode
    kRunModeDfuApplication = 3,  // DFU application mode
};

// The DFU functional descriptor as the device keeps it (7 bytes for DFU 1.0,
// 9 from DFU 1.1 on).
#pragma pack(push, 1)
struct DfuFunctionalDescriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bmAttributes;
    u16 wDetachTimeOut;
    u16 wTransferSize;
    u16 bcdDFUVersion;
};
#pragma pack(pop)
static_assert(sizeof(DfuFunctionalDescriptor) == 9);

// The class of the identity interface: registered for every device, never
// enabled; its link name is the device's persistent identity string.
// {3A5B7C1E-9D24-4F6A-B8E3-51C0D2A47F96}
inline constexpr GUID GUID_DEVICE_IDENTITY_INTERFACE = {
    0x3A5B7C1E, 0x9D24, 0x4F6A, {0xB8, 0xE3, 0x51, 0xC0, 0xD2, 0xA4, 0x7F, 0x96}};

inline constexpr u32 kInterruptPipeRequestCount = 4;
inline constexpr u32 kMaxIdentityChars = 512;
// The peak meter decay factor every new device starts with (bit pattern
// 0x3F7FFFD6).
inline constexpr float kDefaultPeakMeterDecay = 0.9999975f;
static_assert(__builtin_bit_cast(u32, kDefaultPeakMeterDecay) == 0x3F7FFFD6u);

class ZivIduroDevice : public BusFdoDevice,
                       public AudioControlRequestInterface,
                       public StreamingDeviceLink,
                       public KsHostDevice,
                       public SoundDeviceHost,
                       public SoundDeviceConfigSink {
public:
    ZivIduroDevice();
    ~ZivIduroDevice() override;

    // The AddDevice body: creates and attaches the device object, reads the
    // settings and registers the device interfaces. On failure the device
    // object is detached and deleted and the caller destroys this object.
    NTSTATUS InitDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo);

    // ---- Framework hooks -------------------------------------------------------
    NTSTATUS OnCreate(PIRP irp) override;
    NTSTATUS OnCleanup(PIRP irp) override;
    NTSTATUS OnClose(PIRP irp) override;
    void Lock() override;
    void Unlock() override;
    void OnQueryCapabilitiesComplete(DEVICE_CAPABILITIES* capabilities) override;
    NTSTATUS OnStartDevice(PIRP irp) override;
    void OnStopDevice() override { StopDevice(); }
    void OnSurpriseRemoval() override { StopDevice(); }
    void OnRemoveDevice() override;
    void OnDevicePowerDown(DEVICE_POWER_STATE state) override;
    NTSTATUS OnDevicePowerUp(DEVICE_POWER_STATE state, PIRP irp) override;

    // ---- Start and stop ---------------------------------------------------------
    void StopDevice();
    XSTATUS CheckDfuFunctionalDescriptor();
    NTSTATUS StartNotifyPipe();
    void StopNotifyPipe();
    NTSTATUS EnableDeviceInterface(DeviceInterfaceLink& link);
    // The DSP plug-in's binding step of the start, and its release at
    // removal.
    void BindPlugin();
    void ReleasePlugin();
    bool IsDspPluginEnabled() { return ::IsDspPluginEnabled(Pdo()); }

    // ---- Identity and configuration -------------------------------------------
    NTSTATUS ReadDeviceIdentity();
    NTSTATUS QueryHardwareIds();
    NTSTATUS SelectConfiguration();
    NTSTATUS UpdateFriendlyName();
    NTSTATUS IssueRestartDeviceRequest();

    // ---- Small operations other code calls ---------------------------------
    bool IsAsioInstanceAllowed(u32 instanceIndex);
    bool IsRecordingStream(const AsTerminalStream* stream) const;
    // Changes the sample rate and, when RestoreSampleRateAtStart is set and
    // the change succeeded, writes it to Settings\LastSampleRate.
    XSTATUS SetSampleRateAndPersist(u32 rate);
    // Writes Settings\LastClockSourceUnitId when RestoreClockSourceAtStart is
    // set (after a successful clock source change).
    void PersistClockSource(u8 unitId);
    // At streaming initialisation: the clock source, then the sample rate, as
    // the last run left them.
    void RestoreClockAndRate();
    NTSTATUS SaveStreamSettings();
    // Whether an interface of the device must not become a USB subdevice.
    bool IsInterfaceBlocked(const UCHAR* interfaceDescriptor) { return ::IsInterfaceBlocked(Pdo(), interfaceDescriptor); }
    // Microseconds of device latency for a stream format at a rate; 0 unless
    // the registry gives it. It is read at every latency query: a value out
    // of range is written to the event log the first time only.
    NTSTATUS ReadDeviceLatency(bool in, u8 alternateSetting, u32 sampleRate, u32* latencyUs) {
        const NTSTATUS status = ::ReadDeviceLatency(Pdo(), in, alternateSetting, sampleRate, latencyUs,
                                                    m_deviceLatencyLogged != 0 ? nullptr : m_deviceObject);
        if (status == STATUS_INVALID_PARAMETER) m_deviceLatencyLogged = 1;
        return status;
    }

    // ---- Audio control interrupt messages (device_interrupts.cpp) ----------
    // Called by the interrupt pipe under the driver mutex at PASSIVE_LEVEL,
    // one message at a time in the order the device sent them.
    virtual void OnUac1StatusInterrupt(const u8* message);
    virtual void OnUac2InterruptMessage(const u8* message);
    void OnEntityChange(const u8* message, u8 entity);
    void OnTerminalChange(u8 terminal, u8 controlSelector);
    void OnStreamingInterfaceChange(u8 interfaceNumber, u8 controlSelector);
    // The device stopped a stream or invalidated its clock: streaming stops
    // and is activated again at the current rate (the kernel-streaming
    // filters are rebuilt when they had users).
    void RestartStreaming();

    // ---- Properties (device_properties*.cpp) ---------------------------------
    // Queries of user mode; each fills its record zero-filled first and
    // leaves it zero-filled on failure. PASSIVE_LEVEL, driver mutex.
    XSTATUS GetDeviceProperties(DeviceProperties* properties);
    XSTATUS GetSupportedSampleRates(SampleRateList* list, bool dsd);
    XSTATUS GetClockSources(ClockSourceList* list);
    XSTATUS GetClockSourceInfo(u32 unitId, ClockSourceInfo* info);
    XSTATUS GetStreamFormats(bool input, StreamFormatList* list);
    XSTATUS GetChannelProperties(u32 direction, u32 channel, ChannelProperties* properties);
    XSTATUS GetVolumeMuteInfo(bool input, u32 channelNumber, VolumeMuteInfo* info);
    // The text of a CustomStrings value into buffer (length bytes, even and
    // nonzero); *answered is its size with the terminator.
    XSTATUS GetCustomString(const CustomStringRequest& request, u8* buffer, u32 length, u32* answered);
    // Extended information n (0 to 13) in the shared system buffer.
    XSTATUS GetExtendedInfo(i32 n, u8* buffer, u32 inputLength, u32 outputLength, u32* answered);
    bool HasMidiFunction() const;
    // Posts {4, event, control payload} for a channel of a direction (-1:
    // the master) to every handle, skipping the calling process; nothing
    // when the channel has no feature unit.
    void NotifyControlChange(u32 event, bool input, LONG channel, SHORT value);
    // The readable volume range of a channel (see ReadChannelVolumeRange).
    XSTATUS CheckChannelVolumeRange(bool input, LONG channel, VolumeRange* range);
    // The channel's volume cache entries while EnableVolumeCache is on.
    bool VolumeCacheEntry(bool input, LONG channel, LONG** requested, SHORT** held);

    PDEVICE_OBJECT Pdo() const { return m_usbDevice.physicalDeviceObject; }
    USHORT VendorId() const { return usbdesc::ReadLe16(m_deviceDescriptor + 8); }
    USHORT ProductId() const { return usbdesc::ReadLe16(m_deviceDescriptor + 10); }

    // ---- Identity -----------------------------------------------------------
    // Who the device is; read at start (ReadDeviceIdentity).
    u64 m_objectId = NewObjectId();
    PoolWideString m_deviceId;
    PoolWideString m_instanceId;
    PoolWideString m_location;
    PoolWideString m_identityString;  // link name of the identity interface
    PoolWideString m_hardwareIds;     // multi-string, enumerator prefixes removed
    u8 m_deviceDescriptor[18] = {};
    PoolWideString m_manufacturer;
    PoolWideString m_product;
    PoolWideString m_serialNumber;
    PoolWideString m_friendlyName;
    bool m_highSpeedCapable = false;
    bool m_highSpeed = false;
    bool m_superSpeed = false;

    // ---- USB ----------------------------------------------------------------
    // The lower stack with its bus interface, the selected configuration,
    // the host controller, and the configuration descriptor the run mode and
    // the audio function are found in.
    UsbDevice m_usbDevice;
    UsbConfiguration m_configuration;
    u8 m_busInterfaceVersion = 0;  // of the held bus interface; 0 while none is held
    PoolWideString m_busDriverName;
    bool m_controllerInfoValid = false;
    u32 m_controllerOptionFlags = 0;
    u16 m_pciVendorId = 0;
    u16 m_pciDeviceId = 0;
    u8 m_pciClass = 0;
    u8 m_pciSubClass = 0;
    u8 m_pciRevisionId = 0;
    u8 m_pciProgrammingInterface = 0;
    ByteBuffer m_configDescriptor{nullptr, 0};
    bool m_descriptorDamaged = false;

    // ---- Run mode and DFU ---------------------------------------------------
    u32 m_runMode = kRunModeNone;  // DeviceRunMode
    bool m_dfuInterfacePresent = false;
    const u8* m_dfuInterface = nullptr;  // inside m_configDescriptor
    DfuFunctionalDescriptor m_dfuFunctional{};
    bool m_dfuDetachNeedsReset = false;
    HandleContext* m_dfuOwner = nullptr;  // the handle that claimed the DFU interface
    u32 m_dfuDetachTimeoutMs = 5000;
    u32 m_dfuRequestTimeoutMs = 5000;

    // ---- Audio function -----------------------------------------------------
    bool m_audioFunctionRecognised = false;
    bool m_audioControlInterfacePresent = false;
    const u8* m_audioControlInterface = nullptr;  // inside m_configDescriptor
    AudioFunctionController m_audioFunction;
    // Device latencies when the audio function reports no terminal latency.
    u8 m_deviceLatencyLogged = 0;  // a DeviceLatency out of range was logged
    u32 m_defaultInLatencyUs = 500;
    u32 m_defaultOutLatencyUs = 500;
    float m_peakMeterDecay = kDefaultPeakMeterDecay;

    // ---- Interrupt pipe -----------------------------------------------------
    NotifyPipe m_notifyPipe;
    u32 m_interruptPipeRequestCount = kInterruptPipeRequestCount;

    // ---- Settings -----------------------------------------------------------
    DeviceSettings m_settings;

    // ---- Device interfaces --------------------------------------------------
    DeviceInterfaceLink m_identityLink;
    DeviceInterfaceLink m_audioLink;
    DeviceInterfaceLink m_dfuLink;
    DeviceInterfaceLink m_optionalLink;

    // ---- Handles and the DSP plug-in ----------------------------------------
    IntrusiveList m_handleList{};  // every open handle's HandleContext, in open order
    KMUTEX m_deviceMutex{};        // a handle's teardown against the per-buffer ASIO signal
    // The device's DSP plug-in binding: bound at the first start that finds
    // the plug-in driver (with EnablePlugin set), kept across stops and
    // starts, released at removal. Its BoundInstance() is the instance the
    // handles call; null while none is bound (Active() is then the built-in
    // null plug-in).
    DspPluginBinding m_pluginBinding;

    // ---- The driver's device list -------------------------------------------
    IntrusiveListLink m_deviceListLink{};  // on the driver's device list while started

    // ---- Streaming ----------------------------------------------------------
    // Device start: stream settings, clock and rate, the streaming objects
    // and the activation at the current rate.
    XSTATUS InitializeStreaming();
    void ApplyPreferredStreamFormats();
    // The isochronous streams, their channels and the virtual channels of
    // the current stream formats.
    XSTATUS CreateAudioStreams();
    XSTATUS CreateStreamAndChannels(AsStreamFormat* streamFormat, AsStreamFormat* channelFormat);
    // The streams and channels, when asked for the sound devices, and the
    // channel directory of the current formats.
    XSTATUS CreateStreamingObjects(bool withSoundDevices = true);
    // Fills the channel directory from the ASIO channel profiles of the
    // current formats; always 0.
    XSTATUS ReadAsioChannelProfiles();
    void TeardownStreaming();
    // Stops streaming, builds the streams, channels and sound devices of the
    // current formats again, activates them at the current rate and creates
    // the filters of every bound kernel-streaming driver. The creation's own
    // status is not the rebuild's: what could be built streams. 0 also
    // without a current rate; else the activation's failure (no filters
    // then).
    XSTATUS RebuildStreamingAtCurrentRate();
    // Power-up: stop, re-read the rate, rebuild and activate at the current
    // rate.
    XSTATUS RefreshStreaming();

    // StreamingDeviceLink
    PDEVICE_OBJECT StreamingWorkDevice() override { return m_deviceObject; }
    UsbDevice* StreamingUsbDevice() override { return &m_usbDevice; }
    UsbConfiguration* StreamingConfiguration() override { return &m_configuration; }
    bool StreamingHighSpeed() override { return m_highSpeed; }
    bool StreamingClass20() override { return m_audioFunction.BcdAdc() == 0x0200; }
    bool HasEffectiveStreamFormat() override;
    bool StreamingDsdMode() override { return m_audioFunction.DsdMode(); }
    // The bound ASIO instance's depth for its buffer size at the current
    // rate, else BufferDepthMillisecs.
    u32 StreamingBufferDepth() override;
    AsioInstance* StreamingAsioInstance() override;
    // The activated channels of every ASIO client on this engine are
    // released (the channel directory is about to go).
    void ReleaseAsioClients() override;
    // Streaming stops: every ASIO client that streams through this engine.
    void StopAsioClients() override { StopAsioClientsOfEngine(&m_streaming); }
    XSTATUS ActivateStreamFormats() override { return m_audioFunction.ActivateStreamFormats(); }
    void DeactivateStreamFormats() override;
    void NotifyHandles(u32 category, u32 event, bool fromCallingProcess) override;
    void LockDriver() override { Lock(); }
    void UnlockDriver() override { Unlock(); }
    bool TryLockDriver(u32 timeoutMs) override;
    PKSPIN_LOCK DriverSpinLock() override;

    // The streaming engine; its registry values are handed over from the
    // settings when the device object is added.
    StreamingEngine m_streaming{this};
    // Per direction: channel count + 1 volumes as the kernel-streaming
    // driver last asked for them (i32, entry 0 the master) and the device's
    // volumes right after that request (i16), replaced at every stream
    // creation.
    ByteBuffer m_volumeCacheIn[2]{{nullptr, 0}, {nullptr, 0}};
    ByteBuffer m_volumeCacheOut[2]{{nullptr, 0}, {nullptr, 0}};
    void FreeVolumeCaches() {
        for (ByteBuffer* b : {&m_volumeCacheIn[0], &m_volumeCacheIn[1], &m_volumeCacheOut[0], &m_volumeCacheOut[1]}) {
            b->Free();
        }
    }
    // BufferDepthMillisecs of the driver (no ASIO instance bound).
    u32 m_bufferDepthMs = 10;

    // ---- Statistics (device_statistics.cpp) ------------------------------------
    // Fills the device's statistics record (zero-filled by the caller; null:
    // nothing is filled) and, with `reset`, restarts the counters after
    // reporting them. Driver mutex held.
    void GetStatistics(DeviceStatistics* record, bool reset);
    void FillFeatureUnitStatistics(DeviceStatistics* record, bool input);

    // ---- MIDI (device_midi.cpp) ----------------------------------------------
    // The MIDI function model, rebuilt at every start, and the ports and
    // pipes made from it.
    MidiFunctionController m_midiFunction;
    MidiPortList m_midiPorts;
    // Start step (unless IgnoreMidi): the model, the ports of both
    // directions and the pipes; any failure leaves the device without MIDI.
    void StartMidi();
    // Stop and removal: the pipes stop and the ports go.
    void StopMidi();
    // One pipe and one port per embedded jack of a direction's endpoint.
    XSTATUS CreateMidiPorts(bool in);
    // DisplayName and AllowMidiPortSharing of Config\MidiIn_%02u or
    // Config\MidiOut_%02u; the config is left alone when the key is absent.
    NTSTATUS ReadMidiPortConfig(MidiPortConfig& config, bool in);
    void NameMidiPort(MidiPortConfig& config, bool in, u32 jackCount);
    MidiPortList* KsMidiPorts() override { return &m_midiPorts; }

    // ---- ASIO ---------------------------------------------------------------
    u32 m_openAsioClients = 0;  // ASIO clients open on the device
    // The device side of its ASIO instance binding (device_asio.cpp).
    class AsioSide final : public AsioDeviceBinding, public AsioClientDevice {
    public:
        explicit AsioSide(ZivIduroDevice* owner) : device(owner) {}
        bool HasAsioStreaming() override;
        bool AllowsAsioInstance(u32 index) override;
        const WCHAR* AsioIdentity() override;
        u32 AsioDsdFactor() override;
        XSTATUS RestartForAsio() override;
        // AsioClientDevice (device_control_asio.cpp)
        StreamingEngine* ClientEngine() override { return &device->m_streaming; }
        u32 ClientClockRate() override { return device->m_audioFunction.CurrentRate(); }
        bool ClientDsdMode() override { return device->m_audioFunction.DsdMode(); }
        u32 ClientDsdFactor() override;
        void ClientOpened() override { device->m_openAsioClients++; }
        void ClientClosed() override {
            if (device->m_openAsioClients > 0) device->m_openAsioClients--;
        }
        XSTATUS ClientSetDsdMode(bool dsd) override { return device->SetDsdMode(dsd, IoGetCurrentProcess()); }
        ZivIduroDevice* const device;
        // Set while the device's own start binds it: its streaming is
        // activated afterwards, once, with the instance bound.
        bool starting = false;
    };
    AsioSide m_asio{this};
    // Binds the driver's ASIO instances to its started devices (device start
    // and stop). Driver mutex held.
    static void AssignAsioInstances();
    // For the instance-level control codes: the preferred device of an
    // instance (set to this device, or cleared) and the instance's buffer
    // size at a rate (options: bit 16 = safe mode, or null). Their
    // notifications skip the calling process unless it asked for its own.
    XSTATUS SetPreferredAsioDevice(u32 instanceIndex);
    static XSTATUS ClearPreferredAsioDevice(u32 instanceIndex);
    // `caller`: the client that asked (not asked to reset), or null.
    static XSTATUS SetAsioBufferSize(u32 instanceIndex, u32 rate, u32 size, const u32* options,
                                     StreamingClient* caller = nullptr);
    // The ASIO clients of the driver that use `engine` (null: every client):
    // stopped, or with their activated channels released. Driver mutex held.
    static void StopAsioClientsOfEngine(StreamingEngine* engine);
    static void ReleaseAsioClientsOfEngine(StreamingEngine* engine);
    // Clients opened on this device lose it (the device stops). Driver mutex.
    void DetachAsioClients();

    // ---- Device operations (device_operations*.cpp) --------------------------
    // Each runs under the driver mutex at PASSIVE_LEVEL, stops streaming
    // before it changes anything and rebuilds it afterwards; the handles
    // learn of the change through {2, 2} (stream format) and {1, 1} (rate
    // and streaming set-up), posted to every handle but those of
    // `skipProcess` (null: none skipped).
    void NotifyStreamFormatChange(PEPROCESS skipProcess);
    void NotifySampleRateChange(PEPROCESS skipProcess);
    // A rate as user mode sees it (the DSD bit rate in DSD mode).
    // `restartKsFilters`: the kernel-streaming filters go before and come
    // back after the change (kernel-streaming users exist). `accepted` (may
    // be null) tells whether the rate was one the device offers.
    XSTATUS SetSampleRate(u32 rate, bool restartKsFilters, bool* accepted);
    // Makes a clock source unit the current clock (`select`: also switch
    // the clock selector to it).
    XSTATUS SetCurrentClockSource(u32 unitId, bool select);
    // Manual format selection: the format id (interface << 16 | alternate
    // setting) of a direction. A failed change brings the previous format
    // back and streams with it again.
    XSTATUS SetCurrentStreamFormat(bool input, u32 formatId);
    // Between PCM and DSD. A failed switch brings the previous mode, rate
    // and formats back and streams with them again.
    XSTATUS SetDsdMode(bool dsd, PEPROCESS skipProcess);
    // A class or vendor request of user mode, its data stage in the IRP's
    // MDL; `direction` 0 OUT, 1 IN. `answered`: the bytes the device moved.
    XSTATUS SendControlRequest(const ControlRequestRecord& record, PIRP irp, u32 direction, u32* answered);
    // After a SET CUR of the pass-through to an audio-control entity: a
    // volume or mute of a channel tells the kernel-streaming filters.
    void NotifyKsOfControlSet(UCHAR entity, USHORT wValue);
    // A copy of a descriptor of the device into `buffer`; `answered`: the
    // bytes written.
    XSTATUS GetUsbDescriptor(const UsbDescriptorRequest& request, u8* buffer, u32 length, u32* answered);
    // Into DFU mode (NEMBRA_DFU_MODE_ENTER) or back (NEMBRA_DFU_MODE_LEAVE).
    XSTATUS SetDfuMode(u32 request);
    // Sets the reset event of every client of the ASIO instance bound to
    // the device, so that the ASIO hosts build their buffers again.
    void SignalAsioClients();

    // ---- Child devices (child_ks.cpp, child_usb.cpp, child_devices.cpp) -----
    // Start: the USB subdevices, then the kernel-streaming child. Stop: every
    // child leaves with the next bus-relations answer (a held-back one that
    // was never reported is deleted at once).
    void StartChildDevices();
    void DropChildDevices(bool kernelStreamingOnly = false);
    NTSTATUS CreateKsChild();
    XSTATUS CreateUsbSubdevices(u32* count);
    XSTATUS CreateUsbSubdevice(const u8* configuration, u8 interfaceNumber, u8 interfaceClass, u8 subClass,
                               u8 protocol);
    bool IsInterfaceUsedByDriver(u8 interfaceNumber);

    // ---- Device I/O control interface (device_control*.cpp) ---------------
    NTSTATUS OnDeviceControl(PIRP irp) override;
    // Queues a notification on every open handle of the device; handles of
    // skipProcess that registered without their own events get nothing.
    void PostNotification(const DeviceNotification& notification, PEPROCESS skipProcess);
    // The channels named by PeakMeterChannel records, in request order,
    // appended to `list` (linked through AudioChannel::selectionLink). A
    // record whose list type or channel does not exist empties the list and
    // answers XSTATUS_OBJECT_NOT_FOUND; a channel named twice empties it and
    // answers XSTATUS_INVALID_PARAMETER. Driver mutex held; the caller
    // empties the list (EndChannelSelection) before it returns.
    XSTATUS SelectPeakMeterChannels(const u8* records, u32 count, IntrusiveList* list);
    static void EndChannelSelection(IntrusiveList* list);
    // Arms (creating where needed) the meters of the named channels with the
    // device's decay and the current rate.
    XSTATUS EnablePeakMeters(const u8* records, u32 count, bool enable);
    XSTATUS DispatchControlCode(struct DeviceControlRequest* request);
    XSTATUS ExtendedInfoOrUnknown(struct DeviceControlRequest* request);

    // ---- Kernel streaming (device_ks.cpp) -------------------------------------
    // The sound devices of both directions: the current profile of each
    // direction's stream format, else the engine's defaults. Driver mutex.
    XSTATUS CreateSoundDevices();
    // Destroys the filters every bound kernel-streaming driver holds, then
    // unbinds and deletes every sound device. Driver mutex, streaming stopped.
    void DeleteSoundDevices();
    // Destroys / creates the filters of every sound device through every
    // bound kernel-streaming child. Driver mutex.
    void DestroyKsFilters();
    void CreateKsFilters();
    static WorkCallback CreateKsFiltersWorkItem;

    // KsHostDevice (LockDriver, UnlockDriver and DriverSpinLock are shared
    // with StreamingDeviceLink)
    SoundDeviceList& KsSoundDevices() override { return m_streaming.soundDevices; }
    bool KsDsdMode() override { return m_audioFunction.DsdMode(); }
    u32 KsSampleRate() override { return m_audioFunction.GetCurrentSampleRate(); }
    XSTATUS CheckSampleRateChange(u32 rate) override;
    XSTATUS SetSampleRateFromKs(u32 rate) override;
    void AddKsUser() override { m_streaming.AddKsUser(); }
    void RemoveKsUser() override { m_streaming.RemoveKsUser(); }
    XSTATUS WaitUntilRunning() override { return m_streaming.WaitUntilRunning(); }
    XSTATUS GetCorrectedChannelVolume(bool input, LONG channel, LONG* volume) override;
    XSTATUS SetCorrectedChannelVolume(bool input, LONG channel, LONG volume) override;
    XSTATUS GetChannelMute(bool input, LONG channel, bool* mute) override;
    XSTATUS SetChannelMute(bool input, LONG channel, UCHAR mute) override;
    void QueueKsFilterCreation() override;
    void PropagateDiagnosticLevel() override;
    u32 KsStartSkipInterval() override { return m_settings.enableKsSkipInterval; }
    u32 KsNoBufferSkipInterval() override { return m_settings.noKsBufferSkipInterval; }
    const volatile LONG* KsTimingStatisticsUsers() override;

    // SoundDeviceHost
    const KsFilterDeviceValues& FilterDeviceValues() override;
    AudioFunctionController* SoundDeviceAudioFunction() override { return &m_audioFunction; }
    PDEVICE_OBJECT SoundDevicePdo() override { return Pdo(); }
    AudioChannel* FindSoundDeviceChannel(bool input, bool isVirtual, u32 index) override {
        return m_streaming.FindChannel(input, isVirtual, index);
    }
    PKSPIN_LOCK SoundDeviceSpinLock() override { return DriverSpinLock(); }
    bool KsStreamingRefused() override;
    bool HasCompressedFormat(bool input) override;
    XSTATUS SwitchCompressedFormat(bool input, bool on) override;

    // SoundDeviceConfigSink
    u32 VirtualChannelCount(bool input) override;
    XSTATUS CreateDefaultSoundDevices(bool input) override;
    XSTATUS AddSoundDevice(const SoundDeviceConfig& config) override;
    XSTATUS CreateDefaultSoundDevice(ChannelGroup& group, bool input);

    // The filter-creation work item that KsHostInterface::Connect queues; a
    // second Connect while one is queued replaces it. Waited for before the
    // device goes.
    struct KsConnectWork : WorkItemHelper {
        ~KsConnectWork() { WaitIdle(); }
    };
    KsConnectWork m_ksConnect;
    KsFilterDeviceValues m_ksFilterValues{};

private:
    // ---- The steps of reading the identity (device_identity.cpp) -------------
    NTSTATUS ReadDeviceDescriptorAndSpeed();
    void ReadDeviceStrings(WCHAR* work);
    NTSTATUS ReadLocationAndIds(WCHAR* work);

    // ---- The steps of the start (device_start.cpp) ---------------------------
    NTSTATUS QueryDeviceCapabilities();
    NTSTATUS AcquireBusInterface();
    void ReadHostControllerType();
    void ReadBusDriverName();
    NTSTATUS ReadConfigurationDescriptor();
    NTSTATUS FindFunctionInterfaces();
    NTSTATUS DecideRunMode();
    bool BuildAudioFunction();
    void StartInterruptPipe();
    void PublishFriendlyName();
    void JoinDeviceList();
    void EnableStartedInterfaces();
    NTSTATUS FailStart();

    bool FindInterfaceInConfiguration(u8 interfaceClass, u8 interfaceSubClass, const u8** found);
    void UndoStart();
    void ReleaseBusInterface();
    void DisableDeviceInterfaces();
    NTSTATUS RegisterInterface(const GUID& guid, DeviceInterfaceLink& link);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline constexpr i32 kDeviceListLinkOffset = (i32)offsetof(ZivIduroDevice, m_deviceListLink);
#pragma GCC diagnostic pop

