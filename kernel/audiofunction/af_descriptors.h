// Bounded walkers over a configuration descriptor block and the minimum
// lengths of the class-specific descriptors the audio function model reads.
//
// Every descriptor the device sends is outside input. The walks go through
// the USB layer's descriptor iterator (usb_descriptor_walk.h) with its
// header rule: a walk advances by bLength and stops at the first descriptor
// that is shorter than 2 bytes or runs past the limit (IsDescriptorValid).
// Before any parser reads a field, the descriptor passes
// AfDescriptorLengthOk: the minimum length of its standard type, then the
// model's own table of class-specific minimum lengths keyed by context,
// class version, descriptor type and subtype; a descriptor shorter than the
// fields read from it is invalid.
#pragma once

#include <ntdef.h>
#include <usb_descriptor_walk.h>

// Descriptor types and class-specific subtypes used by the model.
namespace afdesc {
using usbdesc::kEndpoint;
using usbdesc::kInterface;
inline constexpr UCHAR kCsInterface = 0x24;
inline constexpr UCHAR kCsEndpoint = 0x25;

inline constexpr UCHAR kSubclassAudioControl = 1;
inline constexpr UCHAR kSubclassAudioStreaming = 2;
inline constexpr UCHAR kSubclassMidiStreaming = 3;

// Audio control interface subtypes.
inline constexpr UCHAR kAcHeader = 0x01;
inline constexpr UCHAR kAcInputTerminal = 0x02;
inline constexpr UCHAR kAcOutputTerminal = 0x03;
inline constexpr UCHAR kAcMixerUnit = 0x04;
inline constexpr UCHAR kAcSelectorUnit = 0x05;
inline constexpr UCHAR kAcFeatureUnit = 0x06;
inline constexpr UCHAR kAc10ProcessingUnit = 0x07;
inline constexpr UCHAR kAc10ExtensionUnit = 0x08;
inline constexpr UCHAR kAc20EffectUnit = 0x07;
inline constexpr UCHAR kAc20ProcessingUnit = 0x08;
inline constexpr UCHAR kAc20ExtensionUnit = 0x09;
inline constexpr UCHAR kAc20ClockSource = 0x0A;
inline constexpr UCHAR kAc20ClockSelector = 0x0B;
inline constexpr UCHAR kAc20ClockMultiplier = 0x0C;
inline constexpr UCHAR kAc20SampleRateConverter = 0x0D;

// Audio streaming interface subtypes.
inline constexpr UCHAR kAsGeneral = 0x01;
inline constexpr UCHAR kAsFormatType = 0x02;

// Class-specific endpoint subtype.
inline constexpr UCHAR kEpGeneral = 0x01;

inline constexpr USHORT kAdc10 = 0x0100;
inline constexpr USHORT kAdc20 = 0x0200;
}  // namespace afdesc

// Where a class-specific descriptor sits; the same subtype number means
// different descriptors in the audio control and streaming interfaces.
enum class AfDescriptorContext : UCHAR {
    Standard,        // standard descriptors: only the minimum of their type
    AudioControl,    // class-specific descriptors of the audio control interface
    AudioStreaming,  // class-specific descriptors of an audio streaming interface
    StreamEndpoint,  // endpoint descriptors of an audio streaming interface
};

// One row of the minimum-length table. checker, when set, adds the
// variable-length fields counted by the fixed ones.
struct AfDescriptorLengthRule {
    AfDescriptorContext context;
    USHORT bcdADC;  // 0 = both versions
    UCHAR type;
    UCHAR subtype;  // 0xFF = any subtype
    UCHAR minimumLength;
    bool (*checker)(const UCHAR* d);
};

// The table itself (for its own test: no shadowed rows, every row reachable).
const AfDescriptorLengthRule* AfDescriptorLengthRules(ULONG* count);

// The rule that applies to a descriptor, or null when none does.
const AfDescriptorLengthRule* AfFindDescriptorRule(AfDescriptorContext context, USHORT bcdADC, UCHAR type,
                                                   UCHAR subtype);

// True when the descriptor (already known to lie inside its block, see
// IsDescriptorValid) is long enough for every field the model reads from it:
// the minimum length of its standard type (usbdesc::MinimumDescriptorLength)
// and the table's rule, when one applies. Class-specific descriptors without
// a rule need only their 2 header bytes.
bool AfDescriptorLengthOk(AfDescriptorContext context, USHORT bcdADC, const UCHAR* d);

// True when p and limit are non-null, p != limit, the 2 header bytes fit,
// bLength >= 2 and the whole descriptor fits before limit.
bool IsDescriptorValid(const UCHAR* p, const UCHAR* limit);

// The descriptor after p (p + bLength), or null when p is invalid or the
// next one is not (the end of the block included): one step of the USB
// layer's descriptor iterator with its header rule.
const UCHAR* AfNextDescriptor(const UCHAR* p, const UCHAR* limit);

// An interface descriptor with all 9 bytes of its fields.
bool AfIsInterfaceDescriptor(const UCHAR* p, const UCHAR* limit);

// The first interface descriptor after d with another bInterfaceNumber, or
// limit.
const UCHAR* FindInterfaceEnd(const UCHAR* d, const UCHAR* limit);

// The audio control interface of the requested streaming kind (0 audio,
// 1 MIDI) and interface class, or null.
const UCHAR* FindAudioControlInterface(const UCHAR* start, const UCHAR* limit, UCHAR kind, UCHAR interfaceClass);

// Names used only by trace output.
const char* AcSubtypeName(UCHAR subtype);
const char* TerminalTypeName(USHORT terminalType);
const char* FormatBitsName(ULONG formats);

// The 23 standard sample rates, in table order.
extern const ULONG StandardSampleRateTable[24];
inline constexpr ULONG kStandardSampleRateCount = 23;
