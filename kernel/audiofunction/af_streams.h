// Audio streaming interfaces and their formats.
//
// AsTerminalStream stands for one audio streaming interface (all its
// alternate settings and the terminal it links to), AsStreamFormat for one
// alternate setting with its encoding, rates and isochronous endpoints.
// The controller builds them once per model build; the format list of a
// stream and the stream list of the controller hold the references.
#pragma once

#include "af_format_codes.h"
#include "af_units.h"


// A reference-counted copy of a USB endpoint descriptor with its optional
// SuperSpeed endpoint companion.
class UsbEndpointDescriptor : public AfRefObject {
public:
    UsbEndpointDescriptor() = default;
    ~UsbEndpointDescriptor() override = default;

    // Copies the 7 standard fields of d; with a limit, a 6-byte descriptor of
    // type 0x30 right after d (inside limit) is taken as the companion.
    void Init(const UCHAR* d, const UCHAR* limit);
    // Bytes per service interval.
    ULONG GetBytesPerInterval(bool fast) const;
    // Of an isochronous endpoint, from bInterval: at high speed or faster
    // (bInterval taken into 1..16, usbdesc::HighSpeedIsoInterval) one packet
    // every 2^(bInterval - 1) microframes, at full speed every 2^(bInterval -
    // 1) frames with bInterval as it stands. Packets per second, 0 when fewer
    // than one; the interval in 125-microsecond units, computed in 32 bits,
    // 0 at full speed for bInterval 0 and 30 to 32.
    ULONG PacketsPerSecond(bool fast) const;
    ULONG IntervalUnits(bool fast) const;

    USHORT MaxPacketSize() const { return wMaxPacketSize_; }
    UCHAR Address() const { return bEndpointAddress_; }
    UCHAR Attributes() const { return bmAttributes_; }
    UCHAR Interval() const { return bInterval_; }
    bool IsIn() const { return (bEndpointAddress_ & 0x80) != 0; }
    UCHAR TransferType() const { return bmAttributes_ & 0x3; }
    UCHAR SyncType() const { return (bmAttributes_ >> 2) & 0x3; }
    bool HasCompanion() const { return companionPresent_ != 0; }
    UCHAR MaxBurst() const { return bMaxBurst_; }
    UCHAR CompanionAttributes() const { return companionAttributes_; }
    USHORT BytesPerIntervalField() const { return wBytesPerInterval_; }

private:
    USHORT wMaxPacketSize_ = 0;
    UCHAR bEndpointAddress_ = 0;
    UCHAR bmAttributes_ = 0;
    UCHAR bInterval_ = 0;
    UCHAR companionPresent_ = 0;
    UCHAR bMaxBurst_ = 0;
    UCHAR companionAttributes_ = 0;
    USHORT wBytesPerInterval_ = 0;
};

class AsDataEndpoint : public UsbEndpointDescriptor {
public:
    explicit AsDataEndpoint(AudioFunctionController* owner) : owner_(owner) {}

    AudioFunctionController* Owner() const { return owner_; }
    UCHAR SynchAddress() const { return synchAddress_; }
    UCHAR CsAttributes() const { return csAttributes_; }
    UCHAR CsControls() const { return csControls_; }
    UCHAR LockDelayUnits() const { return lockDelayUnits_; }
    USHORT LockDelay() const { return lockDelay_; }

private:
    friend class AsStreamFormat;
    AudioFunctionController* owner_;
    UCHAR synchAddress_ = 0;
    UCHAR csAttributes_ = 0;
    UCHAR csControls_ = 0;
    UCHAR lockDelayUnits_ = 0;
    USHORT lockDelay_ = 0;
};

class AsFeedbackEndpoint : public UsbEndpointDescriptor {
public:
    UCHAR Refresh() const { return refresh_; }
    UCHAR SynchAddress() const { return synchAddress_; }

private:
    friend class AsStreamFormat;
    UCHAR refresh_ = 0;
    UCHAR synchAddress_ = 0;
};

class AsStreamFormat : public AfRefObject {
public:
    explicit AsStreamFormat(AudioFunctionController* owner) : owner_(owner) {}
    ~AsStreamFormat() override = default;

    // Parses one alternate setting: d is its interface descriptor, end the
    // start of the next one.
    XSTATUS Parse(const UCHAR* d, const UCHAR* end, AsTerminalStream* stream);
    XSTATUS ResolveSampleFormat();
    const WCHAR* GetChannelName(ULONG index) const;
    XSTATUS SetEndpointSampleRate(ULONG rate);
    bool IsRateSupportedByEndpoint(ULONG rate, bool fast) const;

    ULONG Key() const { return (static_cast<ULONG>(interfaceNumber_) << 16) | alternateSetting_; }
    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    UCHAR AlternateSetting() const { return alternateSetting_; }
    const WCHAR* Name() const { return name_.Text(); }
    UCHAR TerminalLink() const { return terminalLink_; }
    UCHAR Delay() const { return delay_; }
    USHORT FormatTag() const { return formatTag_; }
    UCHAR AsControls() const { return asControls_; }
    UCHAR AsFormatType() const { return asFormatType_; }
    ULONG FormatBitmap() const { return formatBitmap_; }
    UCHAR FormatType() const { return formatType_; }
    UCHAR SubslotSize() const { return subslotSize_; }
    UCHAR BitResolution() const { return bitResolution_; }
    UCHAR FormatChannelCount() const { return formatChannelCount_; }
    UCHAR RateCount() const { return rateCount_; }
    ULONG SampleFormatCode() const { return sampleFormatCode_; }
    UCHAR ChannelCount() const { return channelCount_; }
    ULONG ChannelConfig() const { return channelConfig_; }
    const RefObjectArray<RefWideString>& ChannelNames() const { return channelNames_; }
    AsDataEndpoint* DataEndpoint() const { return dataEndpoint_.Get(); }
    AsFeedbackEndpoint* FeedbackEndpoint() const { return feedbackEndpoint_.Get(); }
    AsTerminalStream* TerminalStream() const { return terminalStream_; }
    AsStreamFormat* DsdTwin() const { return dsdTwin_; }
    AsStreamFormat* IecTwin() const { return iecTwin_; }
    const DynamicArray<ULONG>& Rates() const { return rates_; }

    // Type I and neither DSD code (754 counts as PCM).
    bool IsPcm() const {
        return asFormatType_ == 1 && formatType_ == 1 && sampleFormatCode_ != afcode::kDsd32 &&
               sampleFormatCode_ != afcode::kDsd64;
    }

private:
    friend class AsTerminalStream;

    XSTATUS ParseUac2General(const UCHAR* general);
    XSTATUS ParseUac1General(const UCHAR* general);
    XSTATUS ReadChannelNames(UCHAR index, UCHAR count);
    XSTATUS ParseEndpoints(const UCHAR* d, const UCHAR* end);
    XSTATUS AppendContinuousRates(ULONG lower, ULONG upper);

    AudioFunctionController* owner_;
    UCHAR interfaceNumber_ = 0;
    UCHAR alternateSetting_ = 0;
    UCHAR nameIndex_ = 0;
    WideString name_;
    UCHAR terminalLink_ = 0;
    UCHAR delay_ = 0;
    USHORT formatTag_ = 0;
    UCHAR asControls_ = 0;
    UCHAR asFormatType_ = 0;
    ULONG formatBitmap_ = 0;
    UCHAR formatType_ = 0;
    UCHAR subslotSize_ = 0;
    UCHAR bitResolution_ = 0;
    UCHAR formatChannelCount_ = 0;
    UCHAR rateCount_ = 0;
    ULONG sampleFormatCode_ = 0;
    UCHAR channelCount_ = 0;
    ULONG channelConfig_ = 0;
    UCHAR channelNamesIndex_ = 0;
    RefObjectArray<RefWideString> channelNames_;
    RefHolder<AsDataEndpoint> dataEndpoint_;
    RefHolder<AsFeedbackEndpoint> feedbackEndpoint_;
    AsTerminalStream* terminalStream_ = nullptr;
    AsStreamFormat* dsdTwin_ = nullptr;
    AsStreamFormat* iecTwin_ = nullptr;
    DynamicArray<ULONG> rates_;
};

class AsTerminalStream : public AfRefObject {
public:
    explicit AsTerminalStream(AudioFunctionController* owner) : owner_(owner) {}
    ~AsTerminalStream() override;

    // d: the first interface descriptor of the interface; end: the end of
    // all its alternate settings.
    XSTATUS Create(const UCHAR* d, const UCHAR* end);
    XSTATUS GetStreamFormat(ULONG key, AsStreamFormat** format) const;
    bool GetPcmFormats(RefObjectArray<AsStreamFormat>& list, bool validOnly);
    XSTATUS SelectInitialFormat(AsStreamFormat** out, bool preferFloat) const;
    XSTATUS SelectAltSetting(UCHAR alternateSetting);
    AsStreamFormat* FindDsdTwin(const AsStreamFormat* format) const;
    bool GetAllRates(DynamicArray<ULONG>& list) const;
    UCHAR GetMaxChannelCount() const;
    XSTATUS GetValidAltSettings(ULONG* bitmap);

    UCHAR InterfaceNumber() const { return interfaceNumber_; }
    bool ValidAltSettingsSupported() const { return validAltSettingsSupported_ != 0; }
    UCHAR CurrentAltSetting() const { return currentAltSetting_; }
    // The streaming engine returns the interface to setting 0 itself and
    // records it here.
    void SetCurrentAltSetting(UCHAR setting) { currentAltSetting_ = setting; }
    UCHAR TerminalLink() const { return terminalLink_; }
    AcTerminal* Terminal() const { return terminal_; }
    void ClearTerminal() { terminal_ = nullptr; }
    const RefObjectArray<AsStreamFormat>& Formats() const { return formats_; }
    AudioFunctionController* Owner() const { return owner_; }

private:
    XSTATUS LinkTerminal(UCHAR terminalLink);

    AudioFunctionController* owner_;
    UCHAR interfaceNumber_ = 0;
    UCHAR validAltSettingsSupported_ = 0;
    UCHAR currentAltSetting_ = 0;
    UCHAR terminalLink_ = 0;
    AcTerminal* terminal_ = nullptr;
    RefObjectArray<AsStreamFormat> formats_;
};
