// The model of a device's USB MIDI 1.0 function.
//
// MidiFunctionController reads the MIDI streaming interface (interface class
// 1, subclass 3) from the configuration descriptor at every device start:
// its MIDI IN and MIDI OUT jacks, embedded or external, and its bulk
// endpoints, each with the embedded jacks that travel over it. Every jack
// gets the cable number (0 to 15) of its USB-MIDI event packets; the MIDI
// ports are created per cable from this model, and the subdevice manager asks
// which interfaces belong to the function. Nothing here talks to the pipes.
//
// Every descriptor byte is outside input. Walks go through the USB layer's
// bounded descriptor iterator; before a field is read, the descriptor passes
// MidiDescriptorLengthOk (the fixed fields of jacks, endpoints and the
// class-specific endpoint). A jack or endpoint too short for its fields is
// skipped and the rest of the function stays; the lists a descriptor
// declares (input pins, associated jack IDs) are taken as far as it holds
// them, never read past.
//
// Objects other than the controller are reference counted (AfRefObject) and
// come from non-paged pool with tag "lbtb". Create runs at PASSIVE_LEVEL under
// the driver-wide mutex; afterwards the model is only read until the next
// Create or ClearInterfaces.
#pragma once

#include "af_streams.h"

class AudioControlRequestInterface;

namespace mididesc {
// Class-specific MIDI streaming subtypes.
inline constexpr UCHAR kMsHeader = 0x01;
inline constexpr UCHAR kMidiInJack = 0x02;
inline constexpr UCHAR kMidiOutJack = 0x03;
inline constexpr UCHAR kMsGeneral = 0x01;  // class-specific endpoint

// bJackType
inline constexpr UCHAR kJackEmbedded = 0x01;
inline constexpr UCHAR kJackExternal = 0x02;

// A USB-MIDI event packet carries a 4-bit cable number.
inline constexpr ULONG kMaxCables = 16;
inline constexpr UCHAR kNoCable = 0xFF;

// Jack and interface names are read with at most this many characters.
inline constexpr ULONG kNameCharacters = 127;
}  // namespace mididesc

// True when a descriptor of the MIDI streaming interface (already known to
// lie inside its block) is long enough for every field the model reads from
// it before its variable-length list: MIDI IN jack 6 bytes, MIDI OUT jack 6
// (up to bNrInputPins), endpoint 7, MS_GENERAL 4 (up to bNumEmbMIDIJack).
// Descriptors the model does not read need only their 2 header bytes.
bool MidiDescriptorLengthOk(const UCHAR* d);

// Reads string descriptors in the device's first language. Without a
// language ID (a device without strings) every name stays empty.
struct MidiStringSource {
    AudioControlRequestInterface* requests = nullptr;
    USHORT languageId = 0;
    bool hasLanguageId = false;

    // Replaces name with string index (at most 127 characters). An index of
    // 0 or a string that cannot be read leaves the name empty and succeeds;
    // only a failed allocation gives XSTATUS_NO_MEMORY.
    XSTATUS ReadInto(UCHAR index, WideString& name) const;
};

class MidiJack : public AfRefObject {
public:
    ~MidiJack() override = default;

    // Takes the fields of a jack descriptor d of the given interface;
    // XSTATUS_INVALID_DESCRIPTOR when d is too short for them (the jack is
    // then left out).
    virtual XSTATUS Create(const UCHAR* d, ULONG interfaceNumber, const MidiStringSource& strings) = 0;
    // Writes the jack to the trace; no other effect.
    void Dump() const;

    UCHAR Length() const { return bLength_; }
    UCHAR DescriptorType() const { return bDescriptorType_; }
    UCHAR Subtype() const { return bDescriptorSubtype_; }
    bool IsInJack() const { return bDescriptorSubtype_ == mididesc::kMidiInJack; }
    UCHAR JackId() const { return bJackID_; }
    UCHAR JackType() const { return bJackType_; }
    bool IsEmbedded() const { return bJackType_ == mididesc::kJackEmbedded; }
    bool IsExternal() const { return bJackType_ == mididesc::kJackExternal; }
    UCHAR StringIndex() const { return iJack_; }
    UCHAR Cable() const { return cable_; }
    bool HasCable() const { return cable_ < mididesc::kMaxCables; }
    ULONG InterfaceNumber() const { return interfaceNumber_; }
    const WCHAR* Name() const { return name_.Text(); }

protected:
    MidiJack() = default;
    XSTATUS CreateCommon(const UCHAR* d, ULONG interfaceNumber, UCHAR iJack, const MidiStringSource& strings);

private:
    friend class MidiStreamingInterface;

    UCHAR bLength_ = 0;
    UCHAR bDescriptorType_ = 0;
    UCHAR bDescriptorSubtype_ = 0;
    UCHAR bJackID_ = 0;
    UCHAR bJackType_ = 0;
    UCHAR iJack_ = 0;
    UCHAR cable_ = mididesc::kNoCable;
    ULONG interfaceNumber_ = 0;
    WideString name_;
};

class MidiInJack : public MidiJack {
public:
    MidiInJack() = default;
    ~MidiInJack() override = default;
    XSTATUS Create(const UCHAR* d, ULONG interfaceNumber, const MidiStringSource& strings) override;
};

class MidiOutJack : public MidiJack {
public:
    MidiOutJack() = default;
    ~MidiOutJack() override = default;
    XSTATUS Create(const UCHAR* d, ULONG interfaceNumber, const MidiStringSource& strings) override;

    UCHAR InputPinCount() const { return bNrInputPins_; }
    const DynamicArray<UCHAR>& SourceIds() const { return sourceIds_; }
    const DynamicArray<UCHAR>& SourcePins() const { return sourcePins_; }

private:
    UCHAR bNrInputPins_ = 0;
    DynamicArray<UCHAR> sourceIds_;
    DynamicArray<UCHAR> sourcePins_;
};

// A bulk endpoint of the MIDI streaming interface with the embedded jacks
// that its class-specific MS_GENERAL descriptor lists.
class MidiEndpoint : public UsbEndpointDescriptor {
public:
    MidiEndpoint() = default;
    ~MidiEndpoint() override = default;

    bool MsGeneralPresent() const { return msGeneralPresent_ != 0; }
    // baAssocJackID in order, at most 16; position j travels as cable j.
    const DynamicArray<UCHAR>& AssociatedJackIds() const { return associatedJackIds_; }
    // The number of bNumEmbMIDIJack not kept: beyond the 16 cables a packet
    // can address, or beyond the end of the descriptor.
    UCHAR DroppedJackIdCount() const { return droppedJackIds_; }

private:
    friend class MidiStreamingInterface;

    UCHAR msGeneralPresent_ = 0;
    UCHAR droppedJackIds_ = 0;
    DynamicArray<UCHAR> associatedJackIds_;
};

class MidiStreamingInterface : public AfRefObject {
public:
    MidiStreamingInterface() = default;
    ~MidiStreamingInterface() override = default;

    // d: the interface descriptor (9 bytes inside the block); limit: the end
    // of the configuration descriptor.
    XSTATUS Parse(const UCHAR* d, const UCHAR* limit, const MidiStringSource& strings);

    // The first endpoint of that direction (bit 7 of bEndpointAddress set =
    // IN), or null.
    MidiEndpoint* GetEndpoint(bool in) const;
    // The first jack of that subtype (true = MIDI IN jack) and jack type
    // (true = external) carrying the cable, or null.
    MidiJack* FindJack(bool inJack, bool external, UCHAR cable) const;
    // The first MIDI IN or MIDI OUT jack with that bJackID, or null.
    MidiJack* FindJackById(UCHAR jackId) const;
    // Gives every jack its cable number (or none).
    void AssignCables();

    UCHAR InterfaceNumber() const { return bInterfaceNumber_; }
    UCHAR AlternateSetting() const { return bAlternateSetting_; }
    UCHAR StringIndex() const { return iInterface_; }
    const WCHAR* Name() const { return name_.Text(); }
    const RefObjectArray<MidiJack>& Jacks() const { return jacks_; }
    const RefObjectArray<MidiEndpoint>& Endpoints() const { return endpoints_; }

private:
    XSTATUS AddJack(const UCHAR* d, const MidiStringSource& strings);
    // Creates the endpoint of descriptor d; at is a walk standing on d.
    // *stop is set when the walk of the interface ends here.
    XSTATUS AddEndpoint(const usbdesc::DescriptorIterator& at, const UCHAR* interfaceEnd, bool* stop);

    UCHAR bInterfaceNumber_ = 0;
    UCHAR bAlternateSetting_ = 0;
    UCHAR iInterface_ = 0;
    WideString name_;
    RefObjectArray<MidiJack> jacks_;
    RefObjectArray<MidiEndpoint> endpoints_;
};

class MidiFunctionController : public KernelObjectBase {
public:
    MidiFunctionController() = default;
    ~MidiFunctionController() override;

    // Builds the model from a configuration descriptor block of length
    // bytes. acInterfaceRequired: AcIfcForMidiRequired. On failure the
    // controller is empty and the status says why.
    XSTATUS Create(const UCHAR* configuration, ULONG length, AudioControlRequestInterface* requests,
                   bool acInterfaceRequired);
    // Releases every interface; the list keeps its storage.
    void ClearInterfaces();

    // The endpoint of that direction of the first interface, or null.
    MidiEndpoint* GetMidiEndpoint(bool in) const;
    // Embedded jacks (cables) of that endpoint; 0 without one.
    ULONG GetEmbeddedJackCount(bool in) const;

    bool Present() const { return present_ != 0; }
    USHORT LanguageId() const { return languageId_; }
    // The audio control interface the MIDI interface belongs to; 255 = none.
    UCHAR AcInterfaceNumber() const { return acInterfaceNumber_; }
    AudioControlRequestInterface* Requests() const { return requests_; }
    const RefObjectArray<MidiStreamingInterface>& Interfaces() const { return interfaces_; }
    MidiStreamingInterface* FirstInterface() const { return interfaces_.At(0); }

private:
    void Empty();

    UCHAR present_ = 0;
    UCHAR acInterfaceNumber_ = 0xFF;
    USHORT languageId_ = 0;
    AudioControlRequestInterface* requests_ = nullptr;
    RefObjectArray<MidiStreamingInterface> interfaces_;
};
