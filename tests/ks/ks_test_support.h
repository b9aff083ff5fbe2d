// Test bench of nembraks inside the test process: the driver installed for
// a kernel-streaming child of the machine's test bus, whose PDO answers the
// host-interface query with a recording stand-in of nembra's host side, and
// helpers for filter descriptions and for what a client of the filters
// reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <simkernel.h>
#include <simks.h>
#include <simregistry.h>

#include "ks_device.h"
#include "ks_filter.h"
#include "ks_host_interface.h"
#include "machine.h"

namespace kstest {

inline constexpr const char16_t* kChildId = u"NEMBRA_ENUM\\VID_7A11&PID_0A26&KS";
inline constexpr const char16_t* kUsbDeviceId = u"SIMBUS\\USB_AUDIO";

// nembra's host side as this driver sees it: records every call by name
// ("GetVersion", "Connect", "Release", ...) in order.
class FakeKsHost final : public KsHostInterface {
public:
    ULONG version = KS_HOST_INTERFACE_VERSION;
    NTSTATUS connectStatus = STATUS_SUCCESS;
    // Answers of the stream and control operations (0 unless a test says).
    NTSTATUS sampleRateStatus = STATUS_SUCCESS;
    ULONG sampleRate = 48000;
    NTSTATUS setStreamFormatStatus = STATUS_SUCCESS;
    ULONG refusedRate = 0;  // SetStreamFormat refuses this rate (0: none)
    NTSTATUS openAudioStatus = STATUS_SUCCESS;
    NTSTATUS startAudioStatus = STATUS_SUCCESS;
    NTSTATUS openMidiStatus = STATUS_SUCCESS;
    NTSTATUS startMidiStatus = STATUS_SUCCESS;
    NTSTATUS controlStatus = STATUS_SUCCESS;  // volume, mute
    NTSTATUS jackStatus = STATUS_SUCCESS;
    ULONG jacksConnected = 0;  // bit j: jack j plugged
    LONG volume = 0;
    UCHAR mute = 0;

    // What the last calls carried.
    struct StreamFormat {
        ULONG rate, sampleType, formatCode;
    };
    StreamFormat lastFormat{};     // SetStreamFormat
    StreamFormat lastOpenFormat{};  // OpenAudioStream
    KsChannelMap lastMap{};         // StartAudioStream
    ULONG64 lastOwner = 0;
    LONG lastChannel = 0;
    LONG lastValue = 0;  // SetVolume / SetMute
    KsPin* pin = nullptr;  // the pin handle of the last open

    // A call made slow, as nembra working on another processor: the call
    // notes its name, signals `entered` and waits for `release` before it
    // notes "<name> returns". Kernel events; a kick leaves DISPATCH_LEVEL
    // for the wait and goes back to it. Unused while `release` is null.
    struct Hold {
        PKEVENT entered = nullptr;
        PKEVENT release = nullptr;
    };
    Hold kickHold;       // KickMidiOutput
    Hold closeMidiHold;  // CloseMidiStream

    // As nembra does, a buffer the stream holds goes back (0 bytes used)
    // when the stream stops or closes.
    KsCallbackInterface* callback = nullptr;
    KsStreamBuffer* held = nullptr;

    std::vector<std::string> Calls() const;
    int Count(const std::string& name) const;
    void Clear();

    ULONG GetVersion() override;
    void Release() override;
    NTSTATUS Connect() override;
    NTSTATUS GetSampleRate(ULONG64, ULONG* rate) override;
    NTSTATUS SetStreamFormat(ULONG64, ULONG, ULONG, ULONG) override;
    NTSTATUS OpenAudioStream(KsStreamClient** stream, ULONG64, KsPin*, ULONG, ULONG, ULONG) override;
    void CloseAudioStream(KsStreamClient*) override;
    NTSTATUS StartAudioStream(KsStreamClient*, const KsChannelMap*) override;
    void StopAudioStream(KsStreamClient*) override;
    NTSTATUS GetVolume(ULONG64, LONG, LONG*) override;
    NTSTATUS SetVolume(ULONG64, LONG, LONG) override;
    NTSTATUS GetMute(ULONG64, LONG, UCHAR*) override;
    NTSTATUS SetMute(ULONG64, LONG, ULONG) override;
    NTSTATUS GetJackState(ULONG64, ULONG, UCHAR*) override;
    NTSTATUS OpenMidiStream(KsMidiStream** stream, ULONG64, KsPin*) override;
    void CloseMidiStream(KsMidiStream*) override;
    NTSTATUS StartMidiStream(KsMidiStream*) override;
    void StopMidiStream(KsMidiStream*) override;
    void KickMidiOutput(KsMidiStream*) override;

private:
    void Note(const char* name);
    void HoldIfAsked(const Hold& hold, const char* name);
    void ReturnHeld();
    int stream_ = 0;  // the streams' handles point here
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// How the child's PDO answers the query.
enum class Answer { Host, Nobody, SuccessWithoutHost };

// prefix, the number, suffix: distinct reference strings per table row.
std::u16string Numbered(const char16_t* prefix, int n, const char16_t* suffix = u"");

// A filter description with the fields most tests set.
KsFilterBlob MakeBlob(ULONG kind, ULONG direction, const std::u16string& reference, ULONG channels = 2,
                      ULONG flags = 0, const std::u16string& name = u"Speakers");

class KsDriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the child (nembraks starts on it and binds); returns its PDO.
    PDEVICE_OBJECT PlugChild();
    // A device without a driver standing for the USB audio device, whose
    // hardware key holds the sound devices' templates.
    PDEVICE_OBJECT PlugUsbDevice();
    std::u16string UsbDeviceKey() const;  // its hardware key (Device Parameters)

    // The driver's device context, through the callback object the query
    // carried (null before a start).
    KsDeviceContext* Context() const;
    KsCallbackInterface* Callback() const { return callback_; }

    // CreateFilter through the callback object; expects success.
    KsFilter* Create(const KsFilterBlob& blob, ULONG64 owner = 0x1000);

    simks::Object Open(const std::u16string& reference);
    // The interfaces registered on the child: class GUID text, reference, enabled.
    struct Interface {
        std::u16string classGuid;
        std::u16string reference;
        std::u16string link;
        bool enabled;
    };
    std::vector<Interface> ChildInterfaces() const;
    // The registry key of one of them (its device parameters).
    static std::u16string InterfaceKey(const std::u16string& link, const std::u16string& classGuid);

    std::unique_ptr<sim::Machine> machine_;
    FakeKsHost host_;
    Answer answer_ = Answer::Host;
    PDEVICE_OBJECT child_ = nullptr;
    PDEVICE_OBJECT usbDevice_ = nullptr;
    KsCallbackInterface* callback_ = nullptr;
    // Bytes of the record as the query brought it (before the answer).
    std::vector<UCHAR> queriedRecord_;
    USHORT queriedSize_ = 0;
    USHORT queriedVersion_ = 0;
    bool queriedSpecificData_ = false;
};

}  // namespace kstest
