// USB-MIDI 1.0 event packets and the MIDI message coder between them and
// MIDI byte streams.
//
// An event packet is 4 bytes: byte 0 = cable number << 4 | code index number
// (CIN), bytes 1 to 3 the MIDI bytes of one message or of a piece of a system
// exclusive message, unused bytes 0.
//
// UsbMidiEventCoder turns a raw MIDI byte stream into complete messages
// (running status expanded, real-time bytes passed on alone, system
// exclusive in pieces) and complete messages into event packets. The same
// collector serves both directions: playback bytes from the kernel-streaming
// side become packets for the bulk OUT pipe; the bytes of IN packets become
// one message per kernel-streaming buffer. The coder owns no memory: its two
// rings live in storage its owner lends it for its whole life, so nothing is
// allocated while data moves. It takes no lock; its owner serialises it.
//
// A status byte that breaks into an incomplete message is kept as the start
// of the next message, and any status byte but a real-time one ends a
// running system exclusive message (MIDI 1.0), so a truncated message never
// swallows the messages after it. A SysEx cut short that way, or by lost IN
// input, is given the end byte (0xF7) it lacked, so the receiver sees it
// end.
#pragma once

#include <ntdef.h>

namespace midipkt {
// Code index numbers.
inline constexpr UCHAR kCinMisc = 0x0;           // reserved
inline constexpr UCHAR kCinCableEvent = 0x1;     // reserved
inline constexpr UCHAR kCinCommon2 = 0x2;        // two-byte system common message
inline constexpr UCHAR kCinCommon3 = 0x3;        // three-byte system common message
inline constexpr UCHAR kCinSysExStart = 0x4;     // SysEx starts or continues
inline constexpr UCHAR kCinSysExEnd1 = 0x5;      // one-byte system common, or SysEx ends with 1 byte
inline constexpr UCHAR kCinSysExEnd2 = 0x6;      // SysEx ends with 2 bytes
inline constexpr UCHAR kCinSysExEnd3 = 0x7;      // SysEx ends with 3 bytes
inline constexpr UCHAR kCinSingleByte = 0xF;     // a single byte (real-time)
}  // namespace midipkt

// MIDI bytes a packet of this code index number carries; 0 for the reserved
// numbers 0 and 1.
UCHAR UsbMidiCinByteCount(UCHAR cin);

// The MIDI bytes of one event packet into bytes[0..2]; returns their number,
// 0 for an invalid packet (reserved CIN). *cable gets byte 0 >> 4.
UCHAR UsbMidiDecodePacket(const UCHAR packet[4], UCHAR* cable, UCHAR bytes[3]);

// A byte ring over storage lent by its owner.
class MidiByteRing {
public:
    void Attach(UCHAR* storage, ULONG capacity) {
        storage_ = storage;
        capacity_ = storage == nullptr ? 0 : capacity;
        Empty();
    }
    void Empty() { read_ = write_ = count_ = 0; }

    ULONG Capacity() const { return capacity_; }
    ULONG Count() const { return count_; }
    ULONG Free() const { return capacity_ - count_; }
    bool IsEmpty() const { return count_ == 0; }
    bool IsFull() const { return count_ == capacity_; }

    bool Put(UCHAR byte);
    bool Take(UCHAR* byte);
    // Copies up to n bytes in; returns how many fit.
    ULONG Write(const UCHAR* bytes, ULONG n);
    // Moves up to n bytes out; returns how many.
    ULONG Read(UCHAR* bytes, ULONG n);
    // Keeps only the oldest `keep` bytes (at most the count).
    void Truncate(ULONG keep);

private:
    UCHAR* storage_ = nullptr;
    ULONG capacity_ = 0;
    ULONG read_ = 0;
    ULONG write_ = 0;
    ULONG count_ = 0;
};

// The coder's counters, in the order of the statistics record.
enum class MidiCounter : ULONG {
    State,
    InputBufferSize,
    MessageRingSize,
    MessagesCompleted,
    BytesTaken,
    HighestInputFill,
    SysExDataBytes,
    NoteOff,
    NoteOn,
    PolyPressure,
    ControlChange,
    ProgramChange,
    ChannelPressure,
    PitchBend,
    SysExStart,
    TimeCodeQuarterFrame,
    SongPosition,
    SongSelect,
    TuneRequest,
    SysExEnd,
    TimingClock,
    Start,
    Continue,
    Stop,
    ActiveSensing,
    SystemReset,
    InputOverflows,
    InvalidBytes,
    UnexpectedStatus,
    DataWithoutStatus,
    Count,
};
inline constexpr ULONG kMidiCounterCount = static_cast<ULONG>(MidiCounter::Count);
static_assert(kMidiCounterCount == 30);

class UsbMidiEventCoder {
public:
    enum State : ULONG {
        kIdle = 0,
        kCollecting = 1,     // a channel or common message waits for data bytes
        kComplete = 2,       // a whole message is in the ring
        kInSysEx = 3,        // inside a system exclusive message
        kSysExEnded = 4,     // the rest of a system exclusive message is in the ring
    };

    // Lends the coder its two rings and sets its cable (low 4 bits); empties
    // everything. Without storage a ring has capacity 0 and takes nothing.
    void Init(UCHAR cable, UCHAR* input, ULONG inputCapacity, UCHAR* message, ULONG messageCapacity);
    // Empties the coder: idle, no running status, no held or pending byte,
    // both rings empty. Counters stay.
    void Reset();

    // Appends raw MIDI bytes to the input ring; returns how many fit.
    ULONG WriteInput(const UCHAR* bytes, ULONG n);
    // The bytes of one IN event packet into the input ring: all of them or,
    // when they do not fit, none (counted as an overflow). False for a packet
    // that does not fit; a reserved CIN is consumed without bytes.
    bool WritePacket(const UCHAR packet[4]);
    // An IN packet meant for this coder was dropped (counted as an
    // overflow). The bytes before it stay; where they end, a message that
    // lost bytes ends: a SysEx as if cut short by a status byte, an
    // incomplete message is dropped, and running status ends, so that no
    // later byte joins what came before the loss. A second loss before the
    // coder has read up to the first also drops what came between them.
    void DropPacket();

    // Takes input until a message, a real-time byte or a full ring is ready.
    bool CollectMessage();
    bool HasMessage() const;

    // The next OUT event packet; false when none is ready yet.
    bool EncodePacket(UCHAR packet[4]);

    // The pending real-time byte (0 = none), taken.
    UCHAR TakeRealTime();
    // Moves up to size bytes of the collected message out; a message whose
    // last byte left ends (the coder returns to idle, except inside SysEx).
    ULONG ReadMessageBytes(UCHAR* destination, ULONG size);

    State CurrentState() const { return state_; }
    UCHAR RunningStatus() const { return runningStatus_; }
    UCHAR Cable() const { return cable_; }
    const MidiByteRing& Input() const { return input_; }
    const MidiByteRing& Message() const { return message_; }
    ULONG Counter(MidiCounter c) const { return counters_[static_cast<ULONG>(c)]; }
    // Notes state and ring sizes in the first three counters and copies all.
    void SnapshotCounters(ULONG out[kMidiCounterCount]);
    void ClearCounters();

private:
    void Count(MidiCounter c) { ++counters_[static_cast<ULONG>(c)]; }
    bool NextByte(UCHAR* byte);
    void Hold(UCHAR byte) {
        held_ = byte;
        holding_ = true;
    }
    void Complete(State state);
    // One byte through the state machine; true when *store goes into the
    // ring (the running status in place of a data byte that follows it).
    bool Process(UCHAR byte, UCHAR* store);
    bool StartMessage(UCHAR status);
    void EndMessageIfDrained();
    // At the place of lost input: ends the message that lost bytes.
    void EndAtLoss();

    State state_ = kIdle;
    ULONG bytesExpected_ = 0;
    UCHAR runningStatus_ = 0;
    UCHAR held_ = 0;
    bool holding_ = false;
    UCHAR pendingRealTime_ = 0;
    // Input was lost after the next lossAt_ bytes of the input ring.
    bool loss_ = false;
    ULONG lossAt_ = 0;
    UCHAR cable_ = 0;
    MidiByteRing input_;
    MidiByteRing message_;
    ULONG counters_[kMidiCounterCount] = {};
};
