// Descriptor walkers, the minimum-length table and the trace names.
#include "af_descriptors.h"

using namespace afdesc;

namespace {

// Extension and processing units: bNrInPins at byte 6, then that many
// source IDs from byte 7.
bool CheckUnitWithInputPins(const UCHAR* d) { return d[0] >= 7u + d[6]; }

// Clock selector: bNrInPins at byte 4, the pins from byte 5, then bmControls
// and iClockSelector.
bool CheckClockSelector(const UCHAR* d) { return d[0] >= 7u + d[4]; }

// Class 1.0 format type descriptor: types I and III carry bSamFreqType at
// byte 7 and then either a continuous range (tLowerSamFreq and tUpperSamFreq,
// 3 bytes each) or bSamFreqType discrete rates of 3 bytes each.
bool CheckFormatType10(const UCHAR* d) {
    UCHAR formatType = d[3];
    if (formatType != 1 && formatType != 3) return true;  // other types are only identified
    if (d[0] < 8) return false;
    UCHAR rateCount = d[7];
    ULONG needed = (rateCount == 0) ? 14u : 8u + 3u * rateCount;
    return d[0] >= needed;
}

// Class 2.0 format type descriptor: types I and III carry bSubslotSize and
// bBitResolution at bytes 4 and 5.
bool CheckFormatType20(const UCHAR* d) {
    UCHAR formatType = d[3];
    if (formatType != 1 && formatType != 3) return true;
    return d[0] >= 6;
}

constexpr UCHAR kAnySubtype = 0xFF;
constexpr USHORT kBothVersions = 0;

// One row per class-specific length the model relies on; the standard
// descriptors' own minimum lengths (interface 9, endpoint 7, ...) come from
// the USB layer and apply first. The first matching row applies;
// version-specific rows come before the catch-all rows of their context.
const AfDescriptorLengthRule kRules[] = {
    // Endpoints of streaming interfaces: class 1.0 adds bRefresh (7) and
    // bSynchAddress (8) to the standard endpoint (class 2.0 endpoints are
    // standard ones); the class-specific iso endpoint carries bmAttributes
    // (3), class 1.0 bLockDelayUnits (4) and wLockDelay (5-6), class 2.0
    // bmControls (4), bLockDelayUnits (5) and wLockDelay (6-7).
    {AfDescriptorContext::StreamEndpoint, kAdc10, kEndpoint, kAnySubtype, 9, nullptr},
    {AfDescriptorContext::StreamEndpoint, kAdc10, kCsEndpoint, kEpGeneral, 7, nullptr},
    {AfDescriptorContext::StreamEndpoint, kAdc20, kCsEndpoint, kEpGeneral, 8, nullptr},
    // Audio control header: class 1.0 wTotalLength at 5-6 and bInCollection,
    // class 2.0 wTotalLength at 6-7 and bmControls at 8.
    {AfDescriptorContext::AudioControl, kAdc10, kCsInterface, kAcHeader, 8, nullptr},
    {AfDescriptorContext::AudioControl, kAdc20, kCsInterface, kAcHeader, 9, nullptr},
    // Terminals: class 1.0 input terminal up to iTerminal (11), output
    // terminal up to iTerminal (8); class 2.0 up to iTerminal at 16 and 11.
    {AfDescriptorContext::AudioControl, kAdc10, kCsInterface, kAcInputTerminal, 12, nullptr},
    {AfDescriptorContext::AudioControl, kAdc20, kCsInterface, kAcInputTerminal, 17, nullptr},
    {AfDescriptorContext::AudioControl, kAdc10, kCsInterface, kAcOutputTerminal, 9, nullptr},
    {AfDescriptorContext::AudioControl, kAdc20, kCsInterface, kAcOutputTerminal, 12, nullptr},
    // Feature units: bSourceID (4), class 1.0 bControlSize (5), iFeature last.
    {AfDescriptorContext::AudioControl, kAdc10, kCsInterface, kAcFeatureUnit, 7, nullptr},
    {AfDescriptorContext::AudioControl, kAdc20, kCsInterface, kAcFeatureUnit, 6, nullptr},
    // Extension and processing units taken as extension units.
    {AfDescriptorContext::AudioControl, kBothVersions, kCsInterface, kAc10ExtensionUnit, 7, CheckUnitWithInputPins},
    {AfDescriptorContext::AudioControl, kBothVersions, kCsInterface, kAc20ExtensionUnit, 7, CheckUnitWithInputPins},
    // Clock source: bmAttributes (4), bmControls (5), bAssocTerminal (6),
    // iClockSource (7). Clock selector: see CheckClockSelector.
    {AfDescriptorContext::AudioControl, kBothVersions, kCsInterface, kAc20ClockSource, 8, nullptr},
    {AfDescriptorContext::AudioControl, kBothVersions, kCsInterface, kAc20ClockSelector, 7, CheckClockSelector},
    // Every other unit: the common fields up to bUnitID (3).
    {AfDescriptorContext::AudioControl, kBothVersions, kCsInterface, kAnySubtype, 4, nullptr},
    // Streaming interface: AS_GENERAL up to wFormatTag (class 1.0) or
    // iChannelNames (class 2.0); format type descriptors by their type.
    {AfDescriptorContext::AudioStreaming, kAdc10, kCsInterface, kAsGeneral, 7, nullptr},
    {AfDescriptorContext::AudioStreaming, kAdc20, kCsInterface, kAsGeneral, 16, nullptr},
    {AfDescriptorContext::AudioStreaming, kAdc10, kCsInterface, kAsFormatType, 4, CheckFormatType10},
    {AfDescriptorContext::AudioStreaming, kAdc20, kCsInterface, kAsFormatType, 4, CheckFormatType20},
};

}  // namespace

const AfDescriptorLengthRule* AfDescriptorLengthRules(ULONG* count) {
    *count = sizeof(kRules) / sizeof(kRules[0]);
    return kRules;
}

const AfDescriptorLengthRule* AfFindDescriptorRule(AfDescriptorContext context, USHORT bcdADC, UCHAR type,
                                                   UCHAR subtype) {
    for (const AfDescriptorLengthRule& rule : kRules) {
        if (rule.context != context || rule.type != type) continue;
        if (rule.bcdADC != kBothVersions && rule.bcdADC != bcdADC) continue;
        if (rule.subtype != kAnySubtype && rule.subtype != subtype) continue;
        return &rule;
    }
    return nullptr;
}

bool AfDescriptorLengthOk(AfDescriptorContext context, USHORT bcdADC, const UCHAR* d) {
    UCHAR length = d[0];
    if (length < 2) return false;
    UCHAR type = d[1];
    if (length < usbdesc::MinimumDescriptorLength(type)) return false;
    // The subtype byte exists only when the descriptor has a third byte.
    const AfDescriptorLengthRule* rule = AfFindDescriptorRule(context, bcdADC, type, length >= 3 ? d[2] : 0);
    if (rule == nullptr) return true;
    if (rule->subtype != kAnySubtype && length < 3) return false;
    if (length < rule->minimumLength) return false;
    return rule->checker == nullptr || rule->checker(d);
}

bool IsDescriptorValid(const UCHAR* p, const UCHAR* limit) {
    return usbdesc::DescriptorFits(p, limit, usbdesc::LengthRule::Header);
}

const UCHAR* AfNextDescriptor(const UCHAR* p, const UCHAR* limit) {
    usbdesc::DescriptorIterator walk(p, limit, usbdesc::LengthRule::Header);
    walk.Next();
    return walk.Current();
}

bool AfIsInterfaceDescriptor(const UCHAR* p, const UCHAR* limit) {
    return usbdesc::DescriptorFits(p, limit, usbdesc::LengthRule::StandardType) && p[1] == kInterface;
}

const UCHAR* FindInterfaceEnd(const UCHAR* d, const UCHAR* limit) {
    if (!AfIsInterfaceDescriptor(d, limit)) return limit;
    UCHAR number = d[2];
    for (const UCHAR* p = AfNextDescriptor(d, limit); p != nullptr; p = AfNextDescriptor(p, limit)) {
        if (p[1] != kInterface) continue;
        // An interface descriptor too short for its fields ends the walk.
        if (!AfIsInterfaceDescriptor(p, limit)) return limit;
        if (p[2] != number) return p;
    }
    return limit;
}

const UCHAR* FindAudioControlInterface(const UCHAR* start, const UCHAR* limit, UCHAR kind, UCHAR interfaceClass) {
    const UCHAR* p = IsDescriptorValid(start, limit) ? start : nullptr;
    while (p != nullptr) {
        if (p[1] != kInterface) {
            p = AfNextDescriptor(p, limit);
            continue;
        }
        if (!AfIsInterfaceDescriptor(p, limit)) return nullptr;
        if (p[5] != interfaceClass || p[6] != kSubclassAudioControl) {
            p = AfNextDescriptor(p, limit);
            continue;
        }
        const UCHAR* q = AfNextDescriptor(p, limit);
        if (q == nullptr || q[0] <= 4) return nullptr;
        if (q[1] == kCsInterface && q[2] == kAcHeader) {
            USHORT bcdADC = usbdesc::ReadLe16(q + 3);
            UCHAR protocol = p[7];
            if (kind == 0 && protocol == 0x20 && bcdADC == kAdc20) return p;
            if (protocol == 0 && bcdADC == kAdc10) {
                const UCHAR* r = FindInterfaceEnd(p, limit);
                if (r != limit && AfIsInterfaceDescriptor(r, limit) && r[5] == interfaceClass &&
                    r[6] == static_cast<UCHAR>(kind + 2)) {
                    return p;
                }
            }
        }
        p = q;
    }
    return nullptr;
}

const ULONG StandardSampleRateTable[24] = {
    8000,   14700,  16000,  22050,  24000,   29400,   32000,   44100,   48000,   88200,   96000,   176400,
    192000, 352800, 384000, 705600, 768000, 1411200, 1536000, 2822400, 3072000, 5644800, 6144000, 0,
};

const char* AcSubtypeName(UCHAR subtype) {
    static const char* const kNames[] = {
        "XUSB_CLS_AUDIO_AC_HEADER_DESCRIPTOR",       "XUSB_CLS_AUDIO_AC_INPUT_TERMINAL",
        "XUSB_CLS_AUDIO_AC_OUTPUT_TERMINAL",         "XUSB_CLS_AUDIO_AC_MIXER_UNIT",
        "XUSB_CLS_AUDIO_AC_SELECTOR_UNIT",           "XUSB_CLS_AUDIO_AC_FEATURE_UNIT",
        "XUSB_CLS_AUDIO10_AC_PROCESSING_UNIT",       "XUSB_CLS_AUDIO10_AC_EXTENSION_UNIT",
        "XUSB_CLS_AUDIO20_AC_EXTENSION_UNIT",        "XUSB_CLS_AUDIO20_AC_CLOCK_SOURCE",
        "XUSB_CLS_AUDIO20_AC_CLOCK_SELECTOR",        "XUSB_CLS_AUDIO20_AC_CLOCK_MULTIPLIER",
        "XUSB_CLS_AUDIO20_AC_SAMPLE_RATE_CONVERTER",
    };
    if (subtype >= 1 && subtype <= 13) return kNames[subtype - 1];
    return "unknown";
}

const char* TerminalTypeName(USHORT terminalType) {
    struct Entry {
        USHORT type;
        const char* name;
    };
    static const Entry kNames[] = {
        {0x0100, "XUSB_CLS_AUDIO_TT_USB_UNDEFINED"},
        {0x0101, "XUSB_CLS_AUDIO_TT_USB_STREAMING"},
        {0x01FF, "XUSB_CLS_AUDIO_TT_USB_VENDOR_SPECIFIC"},
        {0x0200, "XUSB_CLS_AUDIO_TT_INPUT_UNDEFINED"},
        {0x0201, "XUSB_CLS_AUDIO_TT_MICROPHONE"},
        {0x0202, "XUSB_CLS_AUDIO_TT_DESKTOP_MICROPHONE"},
        {0x0203, "XUSB_CLS_AUDIO_TT_PERSONAL_MICROPHONE"},
        {0x0204, "XUSB_CLS_AUDIO_TT_OMNI_DIRECTIONAL_MICROPHONE"},
        {0x0205, "XUSB_CLS_AUDIO_TT_MICROPHONE_ARRAY"},
        {0x0206, "XUSB_CLS_AUDIO_TT_PROCESSING_MICROPHONE_ARRAY"},
        {0x0300, "XUSB_CLS_AUDIO_TT_OUTPUT_UNDEFINED"},
        {0x0301, "XUSB_CLS_AUDIO_TT_SPEAKER"},
        {0x0302, "XUSB_CLS_AUDIO_TT_HEADPHONES"},
        {0x0303, "XUSB_CLS_AUDIO_TT_HEAD_MOUNTED_DISPLAY_AUDIO"},
        {0x0304, "XUSB_CLS_AUDIO_TT_DESKTOP_SPEAKER"},
        {0x0305, "XUSB_CLS_AUDIO_TT_ROOM_SPEAKER"},
        {0x0306, "XUSB_CLS_AUDIO_TT_COMMUNICATION_SPEAKER"},
        {0x0307, "XUSB_CLS_AUDIO_TT_LOW_FREQUENCY_EFFECTS_SPEAKER"},
        {0x0400, "XUSB_CLS_AUDIO_TT_BI_DIRECTIONAL_UNDEFINED"},
        {0x0401, "XUSB_CLS_AUDIO_TT_HANDSET"},
        {0x0402, "XUSB_CLS_AUDIO_TT_HEADSET"},
        {0x0403, "XUSB_CLS_AUDIO_TT_SPEAKERPHONE_NO_ECHO_REDUCTION"},
        {0x0404, "XUSB_CLS_AUDIO_TT_ECHO_SUPPRESSING_SPEAKERPHONE"},
        {0x0405, "XUSB_CLS_AUDIO_TT_ECHO_CANCELING_SPEAKERPHONE"},
        {0x0500, "XUSB_CLS_AUDIO_TT_TELEPHONY_UNDEFINED"},
        {0x0501, "XUSB_CLS_AUDIO_TT_PHONE_LINE"},
        {0x0502, "XUSB_CLS_AUDIO_TT_TELEPHONE"},
        {0x0503, "XUSB_CLS_AUDIO_TT_DOWN_LINE_PHONE"},
        {0x0600, "XUSB_CLS_AUDIO_TT_EXTERNAL_UNDEFINED"},
        {0x0601, "XUSB_CLS_AUDIO_TT_ANALOG_CONNECTOR"},
        {0x0602, "XUSB_CLS_AUDIO_TT_DIGITAL_AUDIO_INTERFACE"},
        {0x0603, "XUSB_CLS_AUDIO_TT_LINE_CONNECTOR"},
        {0x0604, "XUSB_CLS_AUDIO_TT_LEGACY_AUDIO_CONNECTOR"},
        {0x0605, "XUSB_CLS_AUDIO_TT_SPDIF_INTERFACE"},
        {0x0606, "XUSB_CLS_AUDIO_TT_1394_DA_STREAM"},
        {0x0607, "XUSB_CLS_AUDIO_TT_1394_DV_STREAM_SOUNDTRACK"},
        {0x0700, "XUSB_CLS_AUDIO_TT_EMBEDDED_UNDEFINED"},
        {0x0701, "XUSB_CLS_AUDIO_TT_LEVEL_CALIBRATION_NOISE_SOURCE"},
        {0x0702, "XUSB_CLS_AUDIO_TT_EQUALIZATION_NOISE"},
        {0x0703, "XUSB_CLS_AUDIO_TT_CD_PLAYER"},
        {0x0704, "XUSB_CLS_AUDIO_TT_DAT"},
        {0x0705, "XUSB_CLS_AUDIO_TT_DCC"},
        {0x0706, "XUSB_CLS_AUDIO_TT_MINIDISK"},
        {0x0707, "XUSB_CLS_AUDIO_TT_ANALOG_TAPE"},
        {0x0708, "XUSB_CLS_AUDIO_TT_PHONOGRAPH"},
        {0x0709, "XUSB_CLS_AUDIO_TT_VCR_AUDIO"},
        {0x070A, "XUSB_CLS_AUDIO_TT_VIDEO_DISC_AUDIO"},
        {0x070B, "XUSB_CLS_AUDIO_TT_DVD_AUDIO"},
        {0x070C, "XUSB_CLS_AUDIO_TT_TV_TUNER_AUDIO"},
        {0x070D, "XUSB_CLS_AUDIO_TT_SATELLITE_RECEIVER_AUDIO"},
        {0x070E, "XUSB_CLS_AUDIO_TT_CABLE_TUNER_AUDIO"},
        {0x070F, "XUSB_CLS_AUDIO_TT_DSS_AUDIO"},
        {0x0710, "XUSB_CLS_AUDIO_TT_RADIO_RECEIVER"},
        {0x0711, "XUSB_CLS_AUDIO_TT_RADIO_TRANSMITTER"},
        {0x0712, "XUSB_CLS_AUDIO_TT_MULTITRACK_RECORDER"},
        {0x0713, "XUSB_CLS_AUDIO_TT_SYNTHESIZER"},
    };
    for (const Entry& e : kNames) {
        if (e.type == terminalType) return e.name;
    }
    return "unknown";
}

const char* FormatBitsName(ULONG formats) {
    // One driver-wide buffer, overwritten by the next call (trace use only).
    static char buffer[256];
    struct Bit {
        ULONG mask;
        const char* name;
    };
    static const Bit kBits[] = {
        {0x01, "XUSB_CLS_AUDIO20_FT1_PCM "},        {0x02, "XUSB_CLS_AUDIO20_FT1_PCM8 "},
        {0x04, "XUSB_CLS_AUDIO20_FT1_IEEE_FLOAT "}, {0x08, "XUSB_CLS_AUDIO20_FT1_ALAW "},
        {0x10, "XUSB_CLS_AUDIO20_FT1_MULAW "},      {0x80000000u, "XUSB_CLS_AUDIO20_FT1_RAW_DATA "},
    };
    ULONG used = 0;
    for (const Bit& bit : kBits) {
        if ((formats & bit.mask) == 0) continue;
        for (const char* c = bit.name; *c != 0 && used < sizeof(buffer) - 1; ++c) buffer[used++] = *c;
    }
    buffer[used] = 0;
    return buffer;
}
