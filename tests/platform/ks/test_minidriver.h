// A tiny kernel-streaming minidriver for the class's tests, linked into the
// test program and installed as an in-process driver. Its device makes one
// filter factory ("wave") at start: a render pin (0, sink, audio ranges with
// an attribute list, its own intersect handler), a capture pin (1, the class
// starts its processing) and a bridge pin (2, never instantiated); a DAC
// node and a volume node with a property and a change event; filter
// properties (jack description, proposed format) and a jack event. Every
// callback the class makes is logged in order.
#pragma once

#include "ks.h"
#include "ksmedia.h"

#include <string>
#include <vector>

namespace ksmini {

inline constexpr ULONG kRenderPin = 0;
inline constexpr ULONG kCapturePin = 1;
inline constexpr ULONG kBridgePin = 2;
inline constexpr ULONG kDacNode = 0;
inline constexpr ULONG kVolumeNode = 1;
inline constexpr ULONG kMaxChannels = 2;
inline constexpr ULONG kMinRate = 44100;
inline constexpr ULONG kMaxRate = 48000;
inline constexpr const char16_t* kReference = u"wave";
// A method set of the filter: kDoubleMethod doubles the ULONG it is given.
inline constexpr GUID kTestMethodSet = {0x4B53AA01u, 0x1111u, 0x2222u, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr ULONG kDoubleMethod = 1;

struct Behaviour {
    int failStateTo = -1;              // SetDeviceState to this state fails (STATUS_DEVICE_BUSY)
    bool failPinCreate = false;        // the pin's Create fails
    bool createFactoryAtStart = true;
    bool deleteFactoryAtStop = false;  // Stop frees the factory's create items
};

Behaviour& Config();
std::vector<std::string>& Log();  // "Add", "Start", "Pin0:State 1<-0", "free filter context", ...
void Reset();

DRIVER_INITIALIZE DriverEntry;

PKSDEVICE Device();            // the started device (null before Add, after Remove)
PKSFILTERFACTORY Factory();    // the factory made at start
const KSFILTER_DESCRIPTOR& FilterDescriptor();
LONG VolumeLevel();            // last value set through the volume node

// A render or capture format the pins take: KSDATAFORMAT_WAVEFORMATEX.
KSDATAFORMAT_WAVEFORMATEX PcmFormat(USHORT channels, ULONG rate, USHORT bits = 16);

}  // namespace ksmini
