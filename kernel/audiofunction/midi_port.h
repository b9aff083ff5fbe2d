// MIDI ports and pipes: the data path between a device's bulk MIDI endpoints
// and the kernel-streaming MIDI streams.
//
// Each device has one MidiPortList. While the device runs it holds one
// MidiPipe per bulk MIDI endpoint (at most one IN, one OUT) and one MidiPort
// per embedded jack (cable) of that endpoint; every port becomes one
// kernel-streaming MIDI filter. The kernel-streaming driver opens
// KsMidiStreams on a port and lends them its stream buffers; a
// UsbMidiEventCoder per stream turns the MIDI bytes into USB-MIDI event
// packets and back.
//
//   OUT (render): KsMidiStream::ReadOutputPacket takes bytes from the lent
//   buffer into the coder; MidiPipe::SendPendingOutput packs a free request
//   with packets, one per port per pass, so ports that share a pipe take
//   turns, and submits it as one bulk transfer.
//   IN (capture): every IN request is kept submitted. A completed transfer is
//   split into packets; each packet's bytes go into the input ring of every
//   started stream of its cable's port, and each stream hands one collected
//   message per buffer to kernel streaming. With flow control on, a packet
//   that does not fit every stream's ring holds the request (not resubmitted)
//   until a kick or the next completion finds room, so IN data keeps its order
//   and waits in the device instead of being dropped. With flow control off
//   that packet is lost to every stream of the port, with the rest of its
//   transfer, and each stream's coder ends the message it cut into.
//
// Locking: the list's spin lock guards all data movement: the lists, the
// ports' stream lists, the pipes' held request and every coder. Completions
// are processed at up to DISPATCH_LEVEL (the pipe's DPC or completion
// routine) under it; KsCallbackInterface::GetBuffer and ReleaseBuffer are
// called with it held. Creation, start, stop and destruction run at
// PASSIVE_LEVEL under the driver-wide mutex; recovery takes the driver-wide
// mutex, then the list lock. Order: driver mutex, list lock, a pipe's lock.
//
// Nothing is allocated while data moves: requests exist from the pipe's
// start, rings from the stream's open.
#pragma once

#include <ks_host_interface.h>
#include <usb_configuration.h>
#include <usb_pipe.h>

#include "midi_packets.h"

class MidiPortList;
class MidiPort;
class MidiPipe;
struct DeviceStatistics;

inline constexpr ULONG kMidiPortNameChars = 128;  // including the terminator
inline constexpr ULONG kMidiCableCount = 16;

// A port before it is created; copied into the port.
struct MidiPortConfig {
    u32 portNumber;  // within its direction
    u8 cable;        // 0 to 15
    u8 sharingAllowed;
    WCHAR name[kMidiPortNameChars];
};

// The port list's settings (device registry values).
struct MidiPortSettings {
    u32 inRequestCount = 4;    // MidiInPipeBufferCount
    u32 outRequestCount = 8;   // MidiOutPipeBufferCount
    u32 parserInputSize = 2048;  // MidiParserInputBufferSize
    u32 parserOutputSize = 64;   // MidiParserOutputBufferSize
    u8 flowControl = 1;          // MidiUsbFlowControl
    u8 resetInPipe = 1;          // SendResetPipeForMidiInPipe
    u8 resetOutPipe = 1;         // SendResetPipeForMidiOutPipe
};

// A kernel-streaming host interface's membership in the port list: its
// callback object and the MIDI streams it opened. Embedded in the host.
struct MidiHostLink {
    IntrusiveListLink link;
    KsCallbackInterface* callback;
    IntrusiveList streams;  // KsMidiStream::hostLink
    u8 disconnected;

    MidiHostLink();
};

class KsMidiStream {
public:
    KsMidiStream(MidiPortList* owner, bool in, KsCallbackInterface* callback, KsPin* pin);
    ~KsMidiStream();
    KsMidiStream(const KsMidiStream&) = delete;
    KsMidiStream& operator=(const KsMidiStream&) = delete;

    // The coder's rings for `port` (MidiParserInputBufferSize and
    // MidiParserOutputBufferSize bytes); XSTATUS_FAILED without a device,
    // XSTATUS_NO_MEMORY. PASSIVE_LEVEL.
    XSTATUS AllocateBuffers(MidiPort* port);
    void FreeBuffers();

    // The rest take the list lock held.
    // Starts the stream on its port: XSTATUS_REJECTED without a port or when
    // already started. The coder starts empty; its counters go on (only a
    // statistics reset clears them).
    XSTATUS Attach();
    // Off its port's stream list (not started any more).
    void Unlink();
    // Gives a lent buffer back unconsumed.
    void ReturnBuffer();
    // IN: hands every collected message to kernel streaming, one per buffer.
    void DeliverInput();
    // OUT: the next event packet from the stream's bytes; false when none.
    bool ReadOutputPacket(UCHAR packet[4]);

    u64 id;
    bool in;
    MidiPortList* owner;
    IntrusiveListLink hostLink;  // in its host's stream list
    IntrusiveListLink portLink;  // in its port's stream list while started
    MidiPort* port;              // null once its port is gone
    UsbMidiEventCoder coder;
    KsCallbackInterface* callback;
    KsPin* pin;
    KsStreamBuffer* buffer;  // lent by the pin, or null
    PUCHAR position;         // OUT: the next unread byte of the buffer
    PUCHAR end;
    u8 attached;   // started on its port
    u8 suspended;  // was started when the pipes stopped; started again with them

private:
    UCHAR* inputStorage_;
    UCHAR* messageStorage_;
};

class MidiPort {
public:
    MidiPort();

    // OUT, list lock held: one packet from the active stream, else from the
    // other streams in order (the first that gives one becomes active).
    bool ReadPacket(UCHAR packet[4]);
    // List lock held: takes the coder counters of the first stream into the
    // copy and appends the port's entry to its direction's list (`record`
    // may be null; a full list takes no entry); with `reset` the counters
    // of the port, of its streams and the copy restart from 0 afterwards.
    void FillStatistics(DeviceStatistics* record, bool reset);

    u64 id;
    bool in;
    MidiPortList* owner;
    IntrusiveListLink listLink;  // in the list's ports
    IntrusiveListLink pipeLink;  // in its pipe's ports
    IntrusiveList streams;       // started KsMidiStreams (portLink)
    u32 streamCount;
    KsMidiStream* activeStream;
    MidiPipe* pipe;
    MidiPortConfig config;
    KsFilter* filter;
    // Counters (list lock): buffers filled (IN) or used up (OUT), times a
    // message waited because the stream lent no buffer, MIDI bytes handed
    // to kernel streaming (IN) or taken from it (OUT), and event packets
    // taken from the pipe (IN) or made for it (OUT). The messages are the
    // coders' (UsbMidiEventCoder counters of each stream).
    u32 buffersPassed;
    u32 bufferWaits;
    u64 bytes;
    u64 packets;
    // The coder counters of the first stream when they were last reported,
    // two per word (the first in the low half); kept while no stream runs.
    u64 coderCopy[kMidiCounterCount / 2];
};

class MidiPipe final : public UsbBulkInterruptPipe {
public:
    MidiPipe(MidiPortList* owner, bool in, u8 endpointAddress, u32 maxPacketSize);
    ~MidiPipe() override;

    // Up to DISPATCH_LEVEL: takes the list lock and handles the completed
    // transfers.
    void ProcessCompletions() override;
    // Recovery work item, PASSIVE_LEVEL.
    void RecoverFromError() override;

    // List lock held.
    void ProcessCompletedTransfers();
    void SendPendingOutput();
    bool ParseInPacket(const UCHAR packet[4]);
    // The event packets of IN data from `offset` on: the offset of the first
    // packet flow control holds back, or `length` when every packet was
    // taken or lost.
    u32 ParseInData(const UCHAR* data, u32 length, u32 offset);
    // Started, and the pipe layer accepts transfers.
    bool IsRunning();

    u64 id;
    MidiPortList* owner;
    u8 endpointAddress;
    u32 maxPacketSize;  // wMaxPacketSize & 0x7FF; the buffer of each request
    bool in;
    IntrusiveListLink listLink;  // in the list's pipes
    IntrusiveList ports;         // MidiPort::pipeLink
    MidiPort* slots[kMidiCableCount];
    UsbRequest* held;  // IN: a request with packets not yet delivered
    u32 heldOffset;
    // Counters (list lock).
    u32 shortTransfers;
    u32 invalidPackets;
    u32 packetsWithoutPort;
    u32 failedTransfers;
    NTSTATUS lastFailureStatus;
    USBD_STATUS lastUsbStatus;
    u64 packets;        // event packets submitted (OUT) or handed to a port (IN)
    u64 transferBytes;  // bytes of the successful transfers

private:
    // Handles one successful transfer from `offset`; false when it is held.
    bool ConsumeTransfer(UsbRequest* request, u32 offset);
    bool SubmitOut(UsbRequest* request, u32 length);
};

class MidiPortList {
public:
    MidiPortList();
    ~MidiPortList();
    MidiPortList(const MidiPortList&) = delete;
    MidiPortList& operator=(const MidiPortList&) = delete;

    // The device's USB access, the work item device, the driver-wide mutex
    // (taken by recovery) and the settings. PASSIVE_LEVEL, not started.
    void Bind(UsbDevice* usbDevice, UsbConfiguration* configuration, PDEVICE_OBJECT workDevice, PRKMUTEX driverMutex,
              const MidiPortSettings& settings);

    // Creation (driver mutex, not started): XSTATUS_REJECTED while started,
    // XSTATUS_NO_MEMORY, XSTATUS_OBJECT_NOT_FOUND for a pipe id not listed.
    XSTATUS CreatePipe(u64* pipeId, bool in, u8 endpointAddress, u32 maxPacketSize);
    XSTATUS CreatePort(const MidiPortConfig& config, u64 pipeId, u64* portId);
    // Destroys every port and pipe (their filters through the connected
    // hosts first); streams on them lose their port. Pipes stopped.
    void DestroyAll();
    // Opens and starts every pipe; XSTATUS_INTERNAL_ERROR when started.
    // Streams the last stop suspended are started again.
    XSTATUS StartPipes();
    // Detaches the streams (suspended), stops every pipe and takes back all
    // its requests. Driver mutex.
    void StopPipes();
    // One filter per port through every connected host. Driver mutex.
    void CreateKsFilters();
    // Appends the pipes' and ports' entries to the MIDI lists of `record`
    // (null: only the reset) and, with `reset`, restarts their counters
    // after reporting. Takes the list lock.
    void FillStatistics(DeviceStatistics* record, bool reset);

    // Hosts (driver mutex): AttachHost links a host with its callback object;
    // ForgetHost clears every port's filter handle and the callback (the
    // kernel-streaming driver is gone with its filters); DetachHost unlinks.
    void AttachHost(MidiHostLink* host, KsCallbackInterface* callback);
    void ForgetHost(MidiHostLink* host);
    void DetachHost(MidiHostLink* host);

    MidiPort* FindPort(u64 id) const;
    MidiPipe* FindPipe(u64 id) const;
    bool IsStarted() const { return started != 0; }
    bool IsBound() const { return usbDevice_ != nullptr; }
    const MidiPortSettings& Settings() const { return settings_; }
    PRKMUTEX DriverMutex() const { return driverMutex_; }

    KSPIN_LOCK lock;
    u32 started;
    IntrusiveList pipes;  // MidiPipe::listLink
    IntrusiveList ports;  // MidiPort::listLink
    IntrusiveList hosts;  // MidiHostLink::link

private:
    friend class MidiPipe;
    NTSTATUS OpenPipe(MidiPipe* pipe);
    NTSTATUS StartPipe(MidiPipe* pipe);
    void StopPipe(MidiPipe* pipe);
    void DetachStreams();

    UsbDevice* usbDevice_;
    UsbConfiguration* configuration_;
    PDEVICE_OBJECT workDevice_;
    PRKMUTEX driverMutex_;
    MidiPortSettings settings_;
};

// The name of a port that neither the registry nor a jack names:
// "<product> MIDI IN|OUT", or "MIDI IN|OUT" without a product string, with
// " <cable>" added when the endpoint carries more than one cable (numbered);
// cut to the 127 characters of the name field.
void FormatMidiPortName(WCHAR (&name)[kMidiPortNameChars], const WCHAR* product, bool in, bool numbered, u32 cable);
