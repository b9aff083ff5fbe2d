// The pin object's common part: what the device's power walk and the
// callback object need of every streaming pin.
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

#include "ks_host_interface.h"
#include "ks_object.h"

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
    virtual NTSTATUS Process() = 0;
    virtual void Reset() = 0;
    virtual NTSTATUS SetDeviceState(KSSTATE to, KSSTATE from) = 0;
    virtual KsStreamBuffer* GetBuffer() = 0;
    virtual void ReleaseBuffer(KsStreamBuffer* buffer) = 0;
    // Device power walk: Acquire and Run report success, Stop and Close
    // never fail.
    virtual bool Acquire() = 0;
    virtual bool Run() = 0;
    virtual void Stop() = 0;
    virtual void Close() = 0;

    // The kernel-streaming state the pin last stored.
    KSSTATE LastState() const { return m_lastState; }

    struct Link {
        KsPin* next;
        KsPin* previous;
        KsPinList* list;  // null while not linked
    };

protected:
    // Links the pin at the tail of the filter instance's list.
    KsPin(PKSPIN ksPin, KsFilterContext* filterContext);
    ~KsPin() override;
    // Takes the pin out of its filter instance's list once no power walk
    // runs; a second call does nothing.
    void UnlinkFromFilter();

    Link m_link;
    PKSPIN m_ksPin;
    KSSTATE m_lastState;

private:
    friend class KsFilterContext;
    friend class KsDeviceContext;
    PKSDEVICE m_ksDevice;
};
