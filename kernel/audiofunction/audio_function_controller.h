// The model of the USB audio function of one device.
//
// AudioFunctionController builds the model from the configuration
// descriptor of a USB Audio Class 1.0 or 2.0 function when the device starts
// (Create) and empties it when the device stops (Reset). It holds the units,
// the streaming interfaces, the per-direction channel maps, the clock source
// and sample rate and the current stream formats, and it is the only way the
// rest of the driver reaches the audio function.
//
// Every descriptor byte and every answer of the device is outside input: a
// malformed descriptor or answer is refused with an XSTATUS code, never
// asserted on, and nothing the device sends makes the model read or write
// out of bounds, divide by zero, loop without end or allocate without limit.
//
// All operations run at PASSIVE_LEVEL under the driver-wide mutex; requests
// are synchronous. Reference counts are atomic, so a caller holding a
// reference to a unit or format keeps it across a Reset.
#pragma once

#include "af_streams.h"

class AudioControlRequestInterface;

// One preset of Config\Units: a clock selector pin chosen at build time.
struct UnitPreset {
    ULONG unitId;   // compared by its low 8 bits
    LONG sourcePin; // 1-based input pin; -1 when not given
};
static_assert(sizeof(UnitPreset) == 8);

// The byte settings passed to Create, in this order.
struct AudioFunctionSettings {
    UCHAR audioInterfaceClass = 1;   // AudioInterfaceClassCode
    UCHAR featureUnitIdIn = 0;       // FeatureUnitIdIn
    UCHAR featureUnitIdOut = 0;      // FeatureUnitIdOut
    UCHAR ignoreFeatureUnitIn = 0;   // IgnoreFeatureUnitIn
    UCHAR ignoreFeatureUnitOut = 0;  // IgnoreFeatureUnitOut
    UCHAR preferFloatIn = 0;         // ProcessingFormatRecordingPath = 2
    UCHAR preferFloatOut = 0;        // ProcessingFormatPlaybackPath = 2
};
static_assert(sizeof(AudioFunctionSettings) == 7);

// Format selection modes.
inline constexpr ULONG kFormatSelectionManual = 1;
inline constexpr ULONG kFormatSelectionAutoChannels = 2;
inline constexpr ULONG kFormatSelectionAutoBits = 3;

class AudioFunctionController : public KernelObjectBase {
public:
    AudioFunctionController();
    ~AudioFunctionController() override;

    // ---- Building the model -------------------------------------------------
    XSTATUS Create(const UCHAR* deviceDescriptor, const UCHAR* configuration, ULONG length,
                   AudioControlRequestInterface* requests, bool highSpeed, bool superSpeed,
                   const AudioFunctionSettings& settings);
    void Reset();
    XSTATUS CreateUnitObj(const UCHAR* d, UCHAR interfaceNumber);
    XSTATUS CreateStreamingInterfaces(const UCHAR* configuration, const UCHAR* limit);
    XSTATUS SelectStreamingTerminals();
    void FindFeatureUnits(AcFeatureUnit** in, AcFeatureUnit** out);

    // ---- Lookups (plain pointers; the lists keep the objects alive) --------
    AcUnit* GetUnit(UCHAR unitId) const;
    AcClockSource* GetClockSource(UCHAR unitId) const;
    AcUnit* GetUnitBySubtype(UCHAR subtype, ULONG n) const;
    AcTerminal* GetTerminal(bool input, bool usbType) const;
    AcClockSource* FindCurrentClockSource();
    AsStreamFormat* FindStreamFormat(ULONG key) const;
    XSTATUS GetStreamTerminalName(bool in, WCHAR* buffer /* 64 characters */);

    // ---- Clock source and sample rate ----------------------------------------
    XSTATUS SetCurrentClockSource(UCHAR clockId, bool selectPin);
    XSTATUS ReadClockSourceRates(AcClockSource* clock);
    XSTATUS GetSupportedSampleRates(DynamicArray<ULONG>& out, bool dsd, bool currentOnly);
    bool IsSampleRateSupported(ULONG nominalRate);
    ULONG ToUsbSampleRate(ULONG nominalRate);
    // The nominal rate of a USB rate; 0 (no rate) when it does not fit in
    // 32 bits.
    ULONG FromUsbSampleRate(ULONG usbRate);
    XSTATUS SetSampleRate(ULONG nominalRate);
    ULONG GetCurrentSampleRate() { return FromUsbSampleRate(currentRate_); }
    XSTATUS ValidateSampleRate(ULONG* usbRate);
    XSTATUS UpdateCurrentSampleRate();
    ULONG GetStreamDsdFormat(bool in);
    ULONG GetDsdRateFactor();
    void ReadTerminalLatencies();

    // ---- Stream formats, volume and mute ------------------------------------
    void AutoSelectCurrentStreamFormat(bool in, UCHAR* changed);
    XSTATUS SetStreamFormatSelection(bool in, LONG key);
    XSTATUS ActivateStreamFormats();
    XSTATUS GetUnitInfoForStreamChannel(bool in, LONG channel, ChannelUnitsInfo** out);
    XSTATUS FindChannelUnitsInfo(UCHAR unitId, UCHAR unitChannel, ChannelUnitsInfo** out);
    XSTATUS SetChannelVolume(bool in, LONG channel, SHORT value);
    XSTATUS GetChannelVolume(bool in, LONG channel, SHORT* value);
    XSTATUS SetChannelMute(bool in, LONG channel, UCHAR mute);
    XSTATUS GetChannelMute(bool in, LONG channel, bool* mute);

    // ---- Requests of the model's objects (through the request interface) ---
    // Class request to an entity of an interface; GET uses the GET time-out,
    // SET the SET time-out. bytes may be null for SET.
    XSTATUS ClassGet(UCHAR bRequest, UCHAR selector, UCHAR channel, UCHAR entity, UCHAR interfaceNumber,
                     void* buffer, ULONG length, ULONG* bytes);
    XSTATUS ClassSet(UCHAR bRequest, UCHAR selector, UCHAR channel, UCHAR entity, UCHAR interfaceNumber,
                     void* buffer, ULONG length);
    XSTATUS EndpointSet(UCHAR bRequest, UCHAR selector, UCHAR endpointAddress, void* buffer, ULONG length,
                        ULONG timeoutMs);
    XSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting);
    // Reads a string descriptor in the device's language into a name; an
    // unreadable string (or a device without language ids) leaves it empty.
    XSTATUS ReadStringInto(UCHAR index, WideString& name);
    // Reads a string for a channel name; false when it cannot be read.
    bool ReadString(UCHAR index, WCHAR* buffer, ULONG capacity);

    // ---- Fields ---------------------------------------------------------------
    USHORT LanguageId() const { return languageId_; }
    USHORT TotalLength() const { return totalLength_; }
    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR InterfaceProtocol() const { return interfaceProtocol_; }
    USHORT BcdUsb() const { return bcdUSB_; }
    USHORT BcdAdc() const { return bcdADC_; }
    bool IsUac2() const { return bcdADC_ == afdesc::kAdc20; }
    bool IsUac1() const { return bcdADC_ == afdesc::kAdc10; }
    UCHAR HeaderControls() const { return headerControls_; }
    bool HighSpeed() const { return highSpeed_ != 0; }
    bool SuperSpeed() const { return superSpeed_ != 0; }
    const WCHAR* Name() const { return name_.Text(); }
    const RefObjectArray<AcUnit>& Units() const { return units_; }
    const RefObjectArray<AsTerminalStream>& TerminalStreams() const { return terminalStreams_; }
    AfcChannelUnitsMap& InMap() { return inMap_; }
    AfcChannelUnitsMap& OutMap() { return outMap_; }
    UsbEndpointDescriptor* InterruptEndpoint() const { return interruptEndpoint_.Get(); }
    bool Created() const { return created_ != 0; }
    const AudioFunctionSettings& Settings() const { return settings_; }

    AcOutputTerminal* InStreamingTerminal() const { return inStreamingTerminal_; }
    AsTerminalStream* InTerminalStream() const { return inTerminalStream_; }
    AcInputTerminal* OutStreamingTerminal() const { return outStreamingTerminal_; }
    AsTerminalStream* OutTerminalStream() const { return outTerminalStream_; }
    AsStreamFormat* CurrentFormat(bool in) const { return in ? currentInFormat_ : currentOutFormat_; }
    void SetCurrentFormat(bool in, AsStreamFormat* format) { (in ? currentInFormat_ : currentOutFormat_) = format; }

    ULONG FormatSelectionMode() const { return formatSelectionMode_; }
    void SetFormatSelectionMode(ULONG mode) { formatSelectionMode_ = mode; }
    bool DsdMode() const { return dsdMode_ != 0; }
    void SetDsdMode(bool on) { dsdMode_ = on ? 1 : 0; }
    bool Iec61937Mode(bool in) const { return (in ? iecModeIn_ : iecModeOut_) != 0; }
    void SetIec61937Mode(bool in, bool on) { (in ? iecModeIn_ : iecModeOut_) = on ? 1 : 0; }

    const DynamicArray<ULONG>& RateList() const { return rateList_; }
    ULONG CurrentRate() const { return currentRate_; }
    ULONG LastPcmRate() const { return lastPcmRate_; }
    ULONG LastDsdRate() const { return lastDsdRate_; }
    AcClockSource* CurrentClockSource() const { return currentClockSource_; }
    ULONG TerminalLatency(bool in) const { return in ? inTerminalLatency_ : outTerminalLatency_; }

    // Registry-fed settings (read when the device object is added).
    ULONG GetTimeoutMs() const { return getTimeoutMs_; }
    ULONG SetTimeoutMs() const { return setTimeoutMs_; }
    void SetRequestTimeouts(ULONG getMs, ULONG setMs) {
        getTimeoutMs_ = getMs;
        setTimeoutMs_ = setMs;
    }
    bool Uac1SendSetRate(bool in) const { return (in ? uac1SetRateIn_ : uac1SetRateOut_) != 0; }
    void SetUac1SendSetRate(bool in, bool on) { (in ? uac1SetRateIn_ : uac1SetRateOut_) = on ? 1 : 0; }
    ULONG Uac1DefaultRate() const { return uac1DefaultRate_; }
    void SetUac1DefaultRate(ULONG hz) { uac1DefaultRate_ = hz; }
    ULONG AltSettingsMask(bool in) const { return in ? altMaskIn_ : altMaskOut_; }
    void SetAltSettingsMask(bool in, ULONG mask) { (in ? altMaskIn_ : altMaskOut_) = mask; }
    DynamicArray<UnitPreset>& UnitPresets() { return unitPresets_; }
    const UnitPreset* FindUnitPreset(UCHAR unitId) const;

private:
    XSTATUS BuildModel(const UCHAR* deviceDescriptor, const UCHAR* configuration, ULONG length,
                       AudioControlRequestInterface* requests, bool highSpeed, bool superSpeed,
                       const AudioFunctionSettings& settings);
    bool FeatureUnitFeedsFrom(const AcFeatureUnit* unit, UCHAR terminalId) const;
    bool IsExtensionUnit(const AcUnit* unit) const;
    XSTATUS AddEndpointCapableRates(AsStreamFormat* format, DynamicArray<ULONG>& list);
    XSTATUS ActivateDirection(bool in);
    AfcChannelUnitsMap& Map(bool in) { return in ? inMap_ : outMap_; }

    USHORT languageId_ = 0;
    UCHAR hasLanguageId_ = 0;
    USHORT totalLength_ = 0;
    UCHAR interfaceNumber_ = 0xFF;
    UCHAR interfaceProtocol_ = 0;
    USHORT bcdUSB_ = 0;
    USHORT bcdADC_ = 0;
    UCHAR headerControls_ = 0;
    UCHAR highSpeed_ = 0;
    UCHAR superSpeed_ = 0;
    WideString name_;
    RefObjectArray<AcUnit> units_;
    RefObjectArray<AsTerminalStream> terminalStreams_;
    AfcChannelUnitsMap inMap_{1};
    AfcChannelUnitsMap outMap_{0};
    RefHolder<UsbEndpointDescriptor> interruptEndpoint_;
    UCHAR created_ = 0;
    AudioFunctionSettings settings_;
    ULONG getTimeoutMs_ = 1000;
    ULONG setTimeoutMs_ = 2000;
    AudioControlRequestInterface* requests_ = nullptr;
    AcOutputTerminal* inStreamingTerminal_ = nullptr;
    AsTerminalStream* inTerminalStream_ = nullptr;
    AcInputTerminal* outStreamingTerminal_ = nullptr;
    AsTerminalStream* outTerminalStream_ = nullptr;
    AsStreamFormat* currentInFormat_ = nullptr;
    AsStreamFormat* currentOutFormat_ = nullptr;
    ULONG formatSelectionMode_ = kFormatSelectionManual;
    UCHAR dsdMode_ = 0;
    UCHAR iecModeIn_ = 0;
    UCHAR iecModeOut_ = 0;
    DynamicArray<ULONG> rateList_;
    ULONG currentRate_ = 0;
    ULONG lastPcmRate_ = 0;
    ULONG lastDsdRate_ = 0;
    AcClockSource* currentClockSource_ = nullptr;
    ULONG inTerminalLatency_ = 0;
    ULONG outTerminalLatency_ = 0;
    UCHAR uac1SetRateIn_ = 1;
    UCHAR uac1SetRateOut_ = 1;
    ULONG uac1DefaultRate_ = 0;
    ULONG altMaskIn_ = 0;
    ULONG altMaskOut_ = 0;
    DynamicArray<UnitPreset> unitPresets_;
};
