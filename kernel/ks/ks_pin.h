// The streaming pins: one pin object per KSPIN of a filter's streaming pin
// (audio: KsAudioPin, MIDI: KsMidiPin). A pin turns the kernel-streaming
// state machine into nembra's stream operations and lends the frames of its
// queue to nembra one at a time through its embedded KsStreamBuffer; it never
// copies audio itself.
//
// A pin object belongs to its KSPIN's object bag and sits in the pin list of
// its filter instance (KsFilterContext). The list is changed and walked only
// under the kernel-streaming device mutex. The power walk calls pin
// operations after letting that mutex go (they call into nembra, which takes
// its own driver-wide mutex), so a pin leaves its list only when no walk is
// running: UnlinkFromFilter waits for the device's walks to end. A derived
// pin's destructor unlinks first and only then stops and closes its stream,
// so a walk never meets a pin that is being torn down.
#pragma once

#include "ks_formats.h"
#include "ks_host_interface.h"
#include "ks_object.h"

class KsDeviceContext;
class KsFilter;
class KsFilterContext;
class KsPin;

// The intrusive list of the pins of one filter instance.
struct KsPinList {
    KsPin* first;
    KsPin* last;
    u32 linkOffset;  // where KsPin::m_link sits inside a pin object
};

class KsPin : public KsObject {
public:
    // The pin operations, in their slot order after the destructor.
    virtual NTSTATUS SetDataFormat(PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes, const KSDATARANGE* range,
                                   const KSATTRIBUTE_LIST* attributes) = 0;
    virtual NTSTATUS Process();
    virtual void Reset();
    // One step of the state machine. The new state is stored only when the
    // step succeeds: rising to ACQUIRE or RUN fails with STATUS_DEVICE_BUSY
    // when nembra refuses; falling steps always succeed.
    virtual NTSTATUS SetDeviceState(KSSTATE to, KSSTATE from);
    // nembra's streaming path, up to DISPATCH_LEVEL: at most one buffer is
    // out at a time.
    virtual KsStreamBuffer* GetBuffer() = 0;
    virtual void ReleaseBuffer(KsStreamBuffer* buffer) = 0;
    // Stream operations (state machine and device power walk): Acquire and
    // Run report success, Stop and Close never fail.
    virtual bool Acquire() = 0;
    virtual bool Run() = 0;
    virtual void Stop() = 0;
    virtual void Close() = 0;

    // The kernel-streaming state the pin last stored.
    KSSTATE LastState() const { return m_lastState; }
    PKSPIN KsPinObject() const { return m_ksPin; }
    // Bytes released since the last STOP or reset.
    ULONG64 Position() const { return __atomic_load_n(&m_position, __ATOMIC_ACQUIRE); }
    // The position and the bytes still queued on the pin (render: data,
    // capture: room), read as one: no release falls between the two reads.
    NTSTATUS ReadPosition(ULONG64* position, ULONG64* queued);
    bool Lent() const { return __atomic_load_n(&m_lent, __ATOMIC_ACQUIRE) != 0; }

    struct Link {
        KsPin* next;
        KsPin* previous;
        KsPinList* list;  // null while not linked
    };

protected:
    // Links the pin at the tail of the filter instance's list; the owner id
    // is the instance's.
    KsPin(PKSPIN ksPin, KsFilterContext* filterContext);
    ~KsPin() override;
    // Takes the pin out of its filter instance's list once no power walk
    // runs; a second call does nothing.
    void UnlinkFromFilter();

    // The bound host, or null once the device let it go.
    KsHostInterface* Host() const;
    bool IsRender() const;
    // Milliseconds of the performance counter, in 32 bits.
    static ULONG NowMs();
    // Position changes bracket the queue update they belong with, so a
    // reader sees both or neither.
    void BeginPositionUpdate();
    void EndPositionUpdate();
    void ResetPosition();

    // Serialises the stream operations of the state machine and of the
    // device's power walk (recursive for its holder).
    class StreamLock {
    public:
        explicit StreamLock(KsPin* pin);
        ~StreamLock();
        StreamLock(const StreamLock&) = delete;
        StreamLock& operator=(const StreamLock&) = delete;

    private:
        KsPin* m_pin;
    };

    Link m_link;
    PKSPIN m_ksPin;
    KSSTATE m_lastState;
    KsStreamBuffer m_buffer;  // the only record the pin lends
    UCHAR m_lent;             // m_buffer is out with nembra
    ULONG64 m_ownerId;
    ULONG64 m_position;
    ULONG m_positionSequence;  // odd while the position and queue change
    PVOID m_stream;            // nembra's stream, null while none is open
    UCHAR m_started;
    ULONG m_startMs;  // at the last change to RUN
    KsDeviceContext* m_device;

private:
    friend class KsFilterContext;
    friend class KsDeviceContext;
    PKSDEVICE m_ksDevice;
    KMUTEX m_streamLock;
};

class KsAudioPin final : public KsPin {
public:
    KsAudioPin(PKSPIN ksPin, KsFilterContext* filterContext, KsFilter* filter);
    ~KsAudioPin() override;

    NTSTATUS SetDataFormat(PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes, const KSDATARANGE* range,
                           const KSATTRIBUTE_LIST* attributes) override;
    KsStreamBuffer* GetBuffer() override;
    void ReleaseBuffer(KsStreamBuffer* buffer) override;
    bool Acquire() override;
    bool Run() override;
    void Stop() override;
    void Close() override;

    const KsAudioPinFormat& Format() const { return m_format; }

private:
    KsStreamClient* Stream() const { return static_cast<KsStreamClient*>(m_stream); }
    // The format past STOP: nembra checks it, and a stream that was open
    // runs again with it. Stream lock held.
    bool ApplyFormat(bool streaming);

    KsFilter* m_filter;
    KsAudioPinFormat m_format;
};

class KsMidiPin final : public KsPin {
public:
    KsMidiPin(PKSPIN ksPin, KsFilterContext* filterContext, KsFilter* filter);
    ~KsMidiPin() override;

    NTSTATUS SetDataFormat(PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes, const KSDATARANGE* range,
                           const KSATTRIBUTE_LIST* attributes) override;
    NTSTATUS Process() override;
    KsStreamBuffer* GetBuffer() override;
    void ReleaseBuffer(KsStreamBuffer* buffer) override;
    bool Acquire() override;
    bool Run() override;
    void Stop() override;
    void Close() override;

private:
    KsMidiStream* Stream() const { return static_cast<KsMidiStream*>(m_stream); }
    // Process kicks the stream from DISPATCH_LEVEL without the stream lock,
    // so it enters through a gate: the top bit says kicks are allowed (the
    // stream is started), the low bits count the kicks under way. Stop
    // shuts the gate; Close also waits until the last kick has left, so
    // nembra never sees a kick on a stream it has already freed.
    void OpenKickGate();
    void ShutKickGate();
    void WaitForKicks();

    static constexpr LONG kKickGateOpen = static_cast<LONG>(0x80000000u);
    LONG m_kickGate;
    KEVENT m_kicksDone;  // signalled when the gate is shut and no kick runs
};

// The dispatch tables of the streaming pins' descriptors.
extern const KSPIN_DISPATCH kKsAudioPinDispatch;
extern const KSPIN_DISPATCH kKsMidiPinDispatch;
