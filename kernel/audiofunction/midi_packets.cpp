// USB-MIDI event packets and the message coder.
#include "midi_packets.h"

using namespace midipkt;

UCHAR UsbMidiCinByteCount(UCHAR cin) {
    // USB MIDI 1.0, table 4-1: bytes of MIDI data per code index number.
    static const UCHAR kBytes[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    return kBytes[cin & 0xF];
}

UCHAR UsbMidiDecodePacket(const UCHAR packet[4], UCHAR* cable, UCHAR bytes[3]) {
    *cable = static_cast<UCHAR>(packet[0] >> 4);
    UCHAR n = UsbMidiCinByteCount(packet[0] & 0xF);
    for (UCHAR i = 0; i < 3; ++i) bytes[i] = i < n ? packet[1 + i] : 0;
    return n;
}

// ---------------------------------------------------------------------------
// Ring

bool MidiByteRing::Put(UCHAR byte) {
    if (count_ >= capacity_) return false;
    storage_[write_] = byte;
    write_ = (write_ + 1 == capacity_) ? 0 : write_ + 1;
    ++count_;
    return true;
}

bool MidiByteRing::Take(UCHAR* byte) {
    if (count_ == 0) return false;
    *byte = storage_[read_];
    read_ = (read_ + 1 == capacity_) ? 0 : read_ + 1;
    --count_;
    return true;
}

ULONG MidiByteRing::Write(const UCHAR* bytes, ULONG n) {
    ULONG written = 0;
    while (written < n && Put(bytes[written])) ++written;
    return written;
}

ULONG MidiByteRing::Read(UCHAR* bytes, ULONG n) {
    ULONG read = 0;
    while (read < n && Take(&bytes[read])) ++read;
    return read;
}

void MidiByteRing::Truncate(ULONG keep) {
    if (keep >= count_) return;
    write_ = (read_ + keep) % capacity_;
    count_ = keep;
}

// ---------------------------------------------------------------------------
// Coder

void UsbMidiEventCoder::Init(UCHAR cable, UCHAR* input, ULONG inputCapacity, UCHAR* message, ULONG messageCapacity) {
    cable_ = cable & 0xF;
    input_.Attach(input, inputCapacity);
    message_.Attach(message, messageCapacity);
    Reset();
}

void UsbMidiEventCoder::Reset() {
    state_ = kIdle;
    bytesExpected_ = 0;
    runningStatus_ = 0;
    held_ = 0;
    holding_ = false;
    pendingRealTime_ = 0;
    loss_ = false;
    lossAt_ = 0;
    input_.Empty();
    message_.Empty();
}

ULONG UsbMidiEventCoder::WriteInput(const UCHAR* bytes, ULONG n) {
    ULONG written = input_.Write(bytes, n);
    ULONG& highest = counters_[static_cast<ULONG>(MidiCounter::HighestInputFill)];
    if (input_.Count() > highest) highest = input_.Count();
    return written;
}

bool UsbMidiEventCoder::WritePacket(const UCHAR packet[4]) {
    UCHAR cable = 0;
    UCHAR bytes[3];
    UCHAR n = UsbMidiDecodePacket(packet, &cable, bytes);
    // All bytes of a packet or none, so that a message is never cut.
    if (n > input_.Free()) {
        Count(MidiCounter::InputOverflows);
        return false;
    }
    WriteInput(bytes, n);
    return true;
}

void UsbMidiEventCoder::DropPacket() {
    Count(MidiCounter::InputOverflows);
    if (loss_) {
        // What came after the first loss has a hole behind it as well.
        input_.Truncate(lossAt_);
        return;
    }
    loss_ = true;
    lossAt_ = input_.Count();
}

void UsbMidiEventCoder::EndAtLoss() {
    loss_ = false;
    runningStatus_ = 0;
    switch (state_) {
        case kInSysEx:
            // Collection stops at a full ring, so the end byte has room.
            (void)message_.Put(0xF7);
            Complete(kSysExEnded);
            break;
        case kCollecting:
            message_.Empty();
            bytesExpected_ = 0;
            state_ = kIdle;
            break;
        default:
            break;
    }
}

bool UsbMidiEventCoder::HasMessage() const {
    return pendingRealTime_ != 0 || state_ == kComplete || state_ == kSysExEnded ||
           (message_.Capacity() > 0 && message_.IsFull());
}

bool UsbMidiEventCoder::NextByte(UCHAR* byte) {
    if (holding_) {
        holding_ = false;
        *byte = held_;
        return true;
    }
    if (!input_.Take(byte)) return false;
    if (loss_) --lossAt_;
    Count(MidiCounter::BytesTaken);
    return true;
}

void UsbMidiEventCoder::Complete(State state) {
    state_ = state;
    Count(MidiCounter::MessagesCompleted);
}

bool UsbMidiEventCoder::StartMessage(UCHAR status) {
    if (status < 0xF0) {
        static const MidiCounter kKinds[7] = {MidiCounter::NoteOff,       MidiCounter::NoteOn,
                                              MidiCounter::PolyPressure,  MidiCounter::ControlChange,
                                              MidiCounter::ProgramChange, MidiCounter::ChannelPressure,
                                              MidiCounter::PitchBend};
        UCHAR kind = static_cast<UCHAR>((status >> 4) - 8);
        Count(kKinds[kind]);
        runningStatus_ = status;
        bytesExpected_ = (kind == 4 || kind == 5) ? 1 : 2;
        state_ = kCollecting;
        return true;
    }
    // System messages end running status.
    runningStatus_ = 0;
    switch (status) {
        case 0xF0:
            Count(MidiCounter::SysExStart);
            state_ = kInSysEx;
            return true;
        case 0xF1:
            Count(MidiCounter::TimeCodeQuarterFrame);
            bytesExpected_ = 1;
            state_ = kCollecting;
            return true;
        case 0xF2:
            Count(MidiCounter::SongPosition);
            bytesExpected_ = 2;
            state_ = kCollecting;
            return true;
        case 0xF3:
            Count(MidiCounter::SongSelect);
            bytesExpected_ = 1;
            state_ = kCollecting;
            return true;
        case 0xF6:
            Count(MidiCounter::TuneRequest);
            Complete(kComplete);
            return true;
        default:
            // 0xF4 and 0xF5 are undefined; 0xF7 without a SysEx ends nothing.
            Count(MidiCounter::InvalidBytes);
            return false;
    }
}

bool UsbMidiEventCoder::Process(UCHAR byte, UCHAR* store) {
    *store = byte;
    if (byte >= 0xF8) {
        switch (byte) {
            case 0xF8: Count(MidiCounter::TimingClock); break;
            case 0xFA: Count(MidiCounter::Start); break;
            case 0xFB: Count(MidiCounter::Continue); break;
            case 0xFC: Count(MidiCounter::Stop); break;
            case 0xFE: Count(MidiCounter::ActiveSensing); break;
            case 0xFF: Count(MidiCounter::SystemReset); break;
            default:
                // 0xF9 and 0xFD are undefined.
                Count(MidiCounter::InvalidBytes);
                return false;
        }
        // Passed on alone; the message around it goes on.
        pendingRealTime_ = byte;
        return false;
    }
    bool status = (byte & 0x80) != 0;
    switch (state_) {
        case kCollecting:
            if (!status) {
                if (--bytesExpected_ == 0) Complete(kComplete);
                return true;
            }
            // The incomplete message is dropped; the status byte starts the
            // next one.
            Count(MidiCounter::UnexpectedStatus);
            message_.Empty();
            bytesExpected_ = 0;
            runningStatus_ = 0;
            state_ = kIdle;
            return StartMessage(byte);
        case kInSysEx:
            if (byte == 0xF7) {
                Count(MidiCounter::SysExEnd);
                Complete(kSysExEnded);
                return true;
            }
            if (!status) {
                Count(MidiCounter::SysExDataBytes);
                return true;
            }
            // Any other status byte ends the SysEx unterminated: it gets the
            // end byte it lacks, so the receiver sees it end even when every
            // byte before went out already, then the byte starts its own
            // message. (Collection stops at a full ring, so the end byte has
            // room.)
            Count(MidiCounter::UnexpectedStatus);
            Complete(kSysExEnded);
            Hold(byte);
            *store = 0xF7;
            return true;
        case kIdle:
            if (status) return StartMessage(byte);
            if (runningStatus_ != 0) {
                // Every collected message carries its status byte: the
                // running status goes in first, the data byte after it.
                Hold(byte);
                *store = runningStatus_;
                return StartMessage(runningStatus_);
            }
            Count(MidiCounter::DataWithoutStatus);
            return false;
        default:
            // A complete message is taken out before more input is read.
            return false;
    }
}

bool UsbMidiEventCoder::CollectMessage() {
    while (!HasMessage()) {
        if (loss_ && lossAt_ == 0 && !holding_) {
            EndAtLoss();
            continue;
        }
        UCHAR byte = 0;
        if (!NextByte(&byte)) return false;
        // The ring holds at least a whole channel or common message, and a
        // full ring stops collection, so nothing is dropped here.
        UCHAR store = 0;
        if (Process(byte, &store)) (void)message_.Put(store);
    }
    return true;
}

UCHAR UsbMidiEventCoder::TakeRealTime() {
    UCHAR byte = pendingRealTime_;
    pendingRealTime_ = 0;
    return byte;
}

void UsbMidiEventCoder::EndMessageIfDrained() {
    // A ring smaller than a message hands a message on in chunks, as it
    // does a SysEx: only a whole message ends with its last chunk.
    if (message_.IsEmpty() && (state_ == kComplete || state_ == kSysExEnded)) state_ = kIdle;
}

ULONG UsbMidiEventCoder::ReadMessageBytes(UCHAR* destination, ULONG size) {
    ULONG n = message_.Read(destination, size);
    EndMessageIfDrained();
    return n;
}

bool UsbMidiEventCoder::EncodePacket(UCHAR packet[4]) {
    packet[0] = packet[1] = packet[2] = packet[3] = 0;
    for (;;) {
        if (!CollectMessage()) return false;
        if (pendingRealTime_ != 0) {
            packet[0] = static_cast<UCHAR>(cable_ << 4 | kCinSingleByte);
            packet[1] = TakeRealTime();
            return true;
        }
        // Inside SysEx only whole 3-byte pieces go out.
        if (state_ == kInSysEx && message_.Count() < 3) return false;
        UCHAR bytes[3] = {0, 0, 0};
        ULONG n = message_.Read(bytes, 3);
        UCHAR cin = 0;
        switch (state_) {
            case kComplete:
                if (n == 0 || (bytes[0] & 0x80) == 0) {
                    Reset();
                    return false;
                }
                if (bytes[0] >= 0xF0) {
                    cin = (n == 1) ? kCinSysExEnd1 : (n == 2) ? kCinCommon2 : kCinCommon3;
                } else {
                    cin = static_cast<UCHAR>(bytes[0] >> 4);
                }
                break;
            case kSysExEnded:
                if (n == 0) {
                    // Only a ring without storage ends a SysEx with nothing.
                    state_ = kIdle;
                    continue;
                }
                cin = message_.IsEmpty() ? static_cast<UCHAR>(kCinSysExStart + n) : kCinSysExStart;
                break;
            case kInSysEx:
                cin = kCinSysExStart;
                break;
            default:
                Reset();
                return false;
        }
        packet[0] = static_cast<UCHAR>(cable_ << 4 | cin);
        packet[1] = bytes[0];
        packet[2] = bytes[1];
        packet[3] = bytes[2];
        EndMessageIfDrained();
        return true;
    }
}

void UsbMidiEventCoder::SnapshotCounters(ULONG out[kMidiCounterCount]) {
    counters_[static_cast<ULONG>(MidiCounter::State)] = state_;
    counters_[static_cast<ULONG>(MidiCounter::InputBufferSize)] = input_.Capacity();
    counters_[static_cast<ULONG>(MidiCounter::MessageRingSize)] = message_.Capacity();
    for (ULONG i = 0; i < kMidiCounterCount; ++i) out[i] = counters_[i];
}

void UsbMidiEventCoder::ClearCounters() {
    for (ULONG& c : counters_) c = 0;
}
