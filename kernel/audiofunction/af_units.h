// Objects of the audio control interface: terminals, feature units,
// extension units, clock sources and selectors, and the per-direction
// channel map that ties stream channels to feature unit channels.
//
// One object per class-specific descriptor, created by the controller while
// it builds the model. Objects are reference counted; the controller's unit
// list holds one reference to each. Every request goes through the owner's
// AudioControlRequestInterface with the owner's time-outs.
#pragma once

#include <xstatus.h>

#include "af_containers.h"
#include "af_descriptors.h"
#include "object_base.h"

class AudioFunctionController;
class AsTerminalStream;

// A reference-counted object of the model. Created with count 0; the creator
// takes the first reference at once. The last Release destroys it.
class AfRefObject : public KernelObjectBase {
public:
    void AddRef() { InterlockedIncrement(&refCount_); }
    void Release() {
        if (InterlockedDecrement(&refCount_) == 0) Destroy(kDestroyFree);
    }
    LONG RefCount() const { return refCount_; }

protected:
    AfRefObject() = default;

private:
    LONG volatile refCount_ = 0;
};

// Constructs a model object in zero-filled pool; null on failure.
template <class T, class... Args>
T* AfNewObject(Args&&... args) {
    return NewPoolObject<T>(kAfObjectTag, static_cast<Args&&>(args)...);
}

// Class request codes.
namespace afreq {
inline constexpr UCHAR kCur = 0x01;
inline constexpr UCHAR kRange = 0x02;
inline constexpr UCHAR kGetCur10 = 0x81;
inline constexpr UCHAR kGetMin10 = 0x82;
inline constexpr UCHAR kGetMax10 = 0x83;
inline constexpr UCHAR kGetRes10 = 0x84;

inline constexpr UCHAR kCsSamFreq = 0x01;
inline constexpr UCHAR kCsClockValid = 0x02;
inline constexpr UCHAR kCsClockSelector = 0x01;
inline constexpr UCHAR kCsMute = 0x01;
inline constexpr UCHAR kCsVolume = 0x02;
inline constexpr UCHAR kCsTeLatency = 0x07;
inline constexpr UCHAR kCsAsValAltSettings = 0x02;
inline constexpr UCHAR kCsEpSamplingFreq = 0x01;
}  // namespace afreq

// Volume range of one feature unit channel, in 1/256 dB (the layout of one
// class 2.0 RANGE sub-range with its count).
struct VolumeRange {
    USHORT subRangeCount;  // 0 = no volume control on this channel
    SHORT minimum;
    SHORT maximum;
    SHORT resolution;
};
static_assert(sizeof(VolumeRange) == 8);

inline constexpr SHORT kVolumeSilence = static_cast<SHORT>(0x8000);

// USB terminal types (host side of a stream).
inline bool IsUsbTerminalType(USHORT type) { return type == 0x0100 || type == 0x0101 || type == 0x01FF; }

class AcUnit : public AfRefObject {
public:
    explicit AcUnit(AudioFunctionController* owner) : owner_(owner) {}
    ~AcUnit() override = default;

    // Checks the descriptor and takes its common fields (bytes 0 to 3).
    virtual XSTATUS Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber);
    virtual void Dump() {}

    UCHAR Length() const { return bLength_; }
    UCHAR Subtype() const { return bDescriptorSubtype_; }
    UCHAR UnitId() const { return bUnitID_; }
    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR NameIndex() const { return nameIndex_; }
    const WCHAR* Name() const { return name_.Text(); }
    AudioFunctionController* Owner() const { return owner_; }

    bool IsTerminal() const {
        return bDescriptorSubtype_ == afdesc::kAcInputTerminal || bDescriptorSubtype_ == afdesc::kAcOutputTerminal;
    }

protected:
    // Reads the name string; a failed read leaves it empty.
    XSTATUS ReadName(UCHAR index);

    AudioFunctionController* owner_;
    UCHAR bLength_ = 0;
    UCHAR bDescriptorType_ = 0;
    UCHAR bDescriptorSubtype_ = 0;
    UCHAR bUnitID_ = 0;
    UCHAR interfaceNumber_ = 0;
    UCHAR nameIndex_ = 0;
    WideString name_;
};

class AcTerminal : public AcUnit {
public:
    using AcUnit::AcUnit;
    ~AcTerminal() override;
    void Dump() override {}

    bool IsInput() const { return bDescriptorSubtype_ == afdesc::kAcInputTerminal; }
    USHORT TerminalType() const { return wTerminalType_; }
    bool IsUsbType() const { return IsUsbTerminalType(wTerminalType_); }
    UCHAR AssocTerminal() const { return bAssocTerminal_; }
    UCHAR ClockSourceId() const { return bCSourceID_; }
    USHORT Controls() const { return bmControls_; }
    AsTerminalStream* TerminalStream() const { return terminalStream_; }
    void SetTerminalStream(AsTerminalStream* stream) { terminalStream_ = stream; }

protected:
    USHORT wTerminalType_ = 0;
    UCHAR bAssocTerminal_ = 0;
    UCHAR bCSourceID_ = 0;
    USHORT bmControls_ = 0;
    AsTerminalStream* terminalStream_ = nullptr;
};

class AcInputTerminal : public AcTerminal {
public:
    using AcTerminal::AcTerminal;
    ~AcInputTerminal() override = default;
    XSTATUS Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) override;

    ULONG ChannelConfig() const { return bmChannelConfig_; }
    UCHAR NrChannels() const { return bNrChannels_; }
    UCHAR ChannelNamesIndex() const { return iChannelNames_; }
    const RefObjectArray<RefWideString>& ChannelNames() const { return channelNames_; }

private:
    XSTATUS ReadChannelNames();

    ULONG bmChannelConfig_ = 0;
    UCHAR bNrChannels_ = 0;
    UCHAR iChannelNames_ = 0;
    RefObjectArray<RefWideString> channelNames_;
};

class AcOutputTerminal : public AcTerminal {
public:
    using AcTerminal::AcTerminal;
    ~AcOutputTerminal() override = default;
    XSTATUS Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) override;
    UCHAR SourceId() const { return bSourceID_; }

private:
    UCHAR bSourceID_ = 0;
};

class AcFeatureUnit : public AcUnit {
public:
    using AcUnit::AcUnit;
    ~AcFeatureUnit() override = default;
    XSTATUS Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) override;
    void Dump() override {}

    UCHAR SourceId() const { return bSourceID_; }
    // Number of control words minus one (word 0 is the master channel); 0
    // for a unit without any word.
    UCHAR ChannelCount() const { return channelCount_; }
    UCHAR ControlSize() const { return bControlSize_; }
    const DynamicArray<ULONG>& Controls() const { return controls_; }
    const DynamicArray<VolumeRange>& VolumeRanges() const { return volumeRanges_; }
    XSTATUS VolumeRangeStatus() const { return volumeRangeStatus_; }

    bool HasVolumeControl(ULONG channel) const;
    bool HasMuteControl(ULONG channel) const;

    XSTATUS SetVolume(ULONG channel, SHORT value);
    XSTATUS GetVolume(ULONG channel, SHORT* value);
    XSTATUS SetMute(ULONG channel, UCHAR mute);
    XSTATUS GetMute(ULONG channel, bool* mute);

    // The control masks of the function's class version.
    ULONG MuteMask() const;
    ULONG VolumeMask() const;
    bool WordHas(ULONG channel, ULONG mask) const;

private:
    XSTATUS ReadVolumeRanges();
    XSTATUS ReadVolumeRange(ULONG channel, VolumeRange* range);

    UCHAR bSourceID_ = 0;
    UCHAR channelCount_ = 0;
    UCHAR bControlSize_ = 0;
    DynamicArray<ULONG> controls_;
    DynamicArray<VolumeRange> volumeRanges_;
    XSTATUS volumeRangeStatus_ = XSTATUS_FAILED;
};

class AcExtensionUnit : public AcUnit {
public:
    using AcUnit::AcUnit;
    ~AcExtensionUnit() override = default;
    XSTATUS Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) override;

    UCHAR NrInPins() const { return bNrInPins_; }
    const DynamicArray<UCHAR>& SourceIds() const { return sourceIds_; }
    bool HasInputPin(UCHAR id) const { return sourceIds_.Contains(id); }

private:
    UCHAR bNrInPins_ = 0;
    DynamicArray<UCHAR> sourceIds_;
};

class AcClockSource : public AcUnit {
public:
    using AcUnit::AcUnit;
    XSTATUS Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) override;
    void Dump() override {}

    UCHAR Attributes() const { return bmAttributes_; }
    UCHAR Controls() const { return bmControls_; }
    UCHAR AssocTerminal() const { return bAssocTerminal_; }
    ULONG CurrentFrequency() const { return currentFrequency_; }
    bool HasFrequencyControl() const { return (bmControls_ & 0x1) != 0; }
    bool IsFrequencyProgrammable() const { return (bmControls_ & 0x3) == 0x3; }
    bool HasValidityControl() const { return (bmControls_ & 0x4) != 0; }

    XSTATUS GetClock(ULONG* hz);
    XSTATUS SetSampleRate(ULONG hz);
    XSTATUS IsClockValid(UCHAR* valid);
    XSTATUS GetSampleRateRange(DynamicArray<ULONG>& rates);

private:
    UCHAR bmAttributes_ = 0;
    UCHAR bmControls_ = 0;
    UCHAR bAssocTerminal_ = 0;
    ULONG currentFrequency_ = 0;
};

class AcClockSelector : public AcUnit {
public:
    using AcUnit::AcUnit;
    ~AcClockSelector() override = default;
    XSTATUS Create(const UCHAR* d, const UCHAR* limit, UCHAR interfaceNumber) override;
    void Dump() override {}

    UCHAR NrInPins() const { return bNrInPins_; }
    UCHAR Controls() const { return bmControls_; }
    const DynamicArray<UCHAR>& InputPins() const { return inputPins_; }

    XSTATUS GetSelectedClockSource(UCHAR* clockId);
    XSTATUS SelectInputPin(ULONG pin);

private:
    UCHAR bNrInPins_ = 0;
    UCHAR bmControls_ = 0;
    DynamicArray<UCHAR> inputPins_;
};

// One logical stream channel of a direction and what controls it.
struct ChannelUnitsInfo {
    ULONG channelIndex;  // 0xFFFFFFFF in the master entry
    UCHAR direction;     // 1 IN, 0 OUT
    UCHAR volumeSupported;
    UCHAR muteSupported;
    AcFeatureUnit* featureUnit;  // no reference
    UCHAR featureUnitChannel;    // channel index + 1; 0 = master
    UCHAR connectorControl;
    AcTerminal* terminal;  // no reference
    ULONG locationBit;
};

inline constexpr ULONG kMasterChannelIndex = 0xFFFFFFFFu;

class AfcChannelUnitsMap {
public:
    explicit AfcChannelUnitsMap(UCHAR direction) : direction_(direction) { ClearMaster(); }

    XSTATUS Build(ULONG channelCount, AcFeatureUnit* featureUnit, AcTerminal* terminal);
    XSTATUS InsertChannelUnitsInfo(ULONG channel, AcFeatureUnit* featureUnit, AcTerminal* terminal);
    void UpdateMasterFeatureUnitInfo();
    // Count 0 and a clear master entry.
    void Empty() {
        entries_.Clear();
        ClearMaster();
    }
    void Free() {
        entries_.Free();
        ClearMaster();
    }

    UCHAR Direction() const { return direction_; }
    DynamicArray<ChannelUnitsInfo>& Entries() { return entries_; }
    const DynamicArray<ChannelUnitsInfo>& Entries() const { return entries_; }
    ChannelUnitsInfo& Master() { return master_; }
    const ChannelUnitsInfo& Master() const { return master_; }

private:
    void ClearMaster();

    DynamicArray<ChannelUnitsInfo> entries_;
    UCHAR direction_;
    ChannelUnitsInfo master_;
};
