// The audio engine client's side of kernel streaming: what the Windows audio
// engine does with the filters of a kernel-streaming driver, through the
// Win32 stand-in only (SetupAPI, the registry, CreateFileW, overlapped
// DeviceIoControl, events and KsCreatePin).
//
// Every buffer a request hands to the kernel (requests, property data, stream
// headers and frame data) lives in VirtualAlloc memory, which the machine
// sees at the same address.
#pragma once

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// ---------------------------------------------------------------------------
// Text

std::string Utf8(const std::u16string& text);
std::u16string Wide(const std::string& text);
std::string Hex(std::uint32_t value);
std::string GuidString(const GUID& guid);

// ---------------------------------------------------------------------------
// Endpoints

struct Endpoint {
    bool render = false;
    bool midi = false;              // a "midi_*" filter (else a sound device's "pcm_*")
    std::u16string path;            // the RENDER or CAPTURE interface, as CreateFileW opens it
    std::u16string reference;       // the reference string
    std::u16string instanceId;      // the device the filter belongs to
    std::string friendlyName;
    // The interface key (SetupDiOpenDeviceInterfaceRegKey) as the engine reads
    // it: every value as name -> {"type", "data"}, "EP\0" and "FX\0" with
    // every value of those subkeys, "EP" the names of the EP subkeys.
    Json::Value values;
};

// Present KSCATEGORY_RENDER and KSCATEGORY_CAPTURE interfaces whose device
// also has a present KSCATEGORY_AUDIO interface with the same reference
// string, in the order SetupAPI gives them (render first). Interfaces without
// that twin are listed in *unpaired.
std::vector<Endpoint> ListEndpoints(std::vector<std::string>* unpaired);

Json::Value EndpointJson(const Endpoint& e);

// ---------------------------------------------------------------------------
// Requests

// VirtualAlloc memory, released with the object.
class Block {
public:
    explicit Block(std::size_t bytes);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The end of a request: Win32 error (0 on success), the NTSTATUS the driver
// gave and the bytes it reported.
struct IoResult {
    DWORD error = 0;
    std::uint32_t status = 0;
    DWORD bytes = 0;
    bool ok() const { return error == 0; }
};

// A handle of a filter or pin opened for overlapped I/O, with a scratch
// block through which its synchronous-looking requests travel.
class KsObject {
public:
    KsObject();
    ~KsObject();
    KsObject(const KsObject&) = delete;
    KsObject& operator=(const KsObject&) = delete;

    HANDLE handle() const { return handle_; }
    bool open() const { return handle_ != nullptr; }
    void Adopt(HANDLE handle) { handle_ = handle; }
    void Close();

    // One request, waited for: the input copied into the scratch block, the
    // output read back from it (up to outputLength bytes, at most 60 KiB).
    IoResult Control(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength);
    IoResult Property(const void* request, DWORD requestLength, void* data, DWORD dataLength) {
        return Control(IOCTL_KS_PROPERTY, request, requestLength, data, dataLength);
    }
    // A variable-size answer: asked with no room first (the driver answers
    // STATUS_BUFFER_OVERFLOW with its size), then read whole.
    IoResult PropertyBytes(const void* request, DWORD requestLength, std::vector<std::uint8_t>* data);

private:
    HANDLE handle_ = nullptr;
    HANDLE event_ = nullptr;
    Block scratch_;
};

// ---------------------------------------------------------------------------
// Filters

struct PinInfo {
    std::uint32_t id = 0;
    std::uint32_t dataflow = 0;
    std::uint32_t communication = 0;
    GUID category{};
    bool hasCategory = false;
    std::string name;
    std::uint32_t ranges = 0;
    std::uint32_t possibleInstances = 0;
};

// What the engine reads of a filter before streaming.
struct FilterInfo {
    std::vector<PinInfo> pins;
    std::vector<GUID> nodes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
    int streamingPin = -1;  // communication SINK (render) or BOTH (capture)
    int bridgePin = -1;     // communication NONE
    int volumeNode = -1;
    int muteNode = -1;
};

// The name of a bridge pin's category (its form factor).
std::string FormFactor(const GUID& category);

bool OpenFilter(const Endpoint& e, KsObject* filter, Json::Value* out);
FilterInfo ReadFilter(KsObject& filter, Json::Value* out);
// Jack descriptions (both kinds), signal-processing modes and the proposed
// format of the streaming pin; the proposed format (when the driver gave
// one) into *proposed.
void ReadAudioProperties(KsObject& filter, const FilterInfo& info, Json::Value* out,
                         KSDATAFORMAT_WAVEFORMATEXTENSIBLE* proposed, bool* haveProposed);
// Volume basic support, get and set (the value read back) per channel.
void ReadVolume(KsObject& filter, const FilterInfo& info, Json::Value* out);

// Intersects an audio range of exactly this shape with the streaming pin's.
bool IntersectAudio(KsObject& filter, std::uint32_t pin, std::uint32_t channels, std::uint32_t bits,
                    std::uint32_t rate, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format, Json::Value* out);
bool IntersectMusic(KsObject& filter, std::uint32_t pin, KSDATAFORMAT* format, Json::Value* out);

// ---------------------------------------------------------------------------
// Events

// One registration (KSEVENTDATA with an auto-reset event) and what it saw.
class EventWatch {
public:
    EventWatch(std::string name);
    ~EventWatch();
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    // KSE_NODE when node >= 0, else a filter event.
    IoResult Enable(KsObject& object, const GUID& set, std::uint32_t id, int node);
    void Disable();
    // Takes a signal, noting its simulated time; true when there was one.
    bool Poll();
    Json::Value Json() const;

private:
    std::string name_;
    HANDLE event_ = nullptr;
    Block data_;  // the KSEVENTDATA, where it stays until disabled
    KsObject* object_ = nullptr;
    IoResult enabled_{};
    std::vector<std::uint32_t> seenAtMs_;
};

// ---------------------------------------------------------------------------
// Streaming pins

// A pin, its state walk and its queue of frames (one write or read request
// per frame, each with its own event).
class StreamPin {
public:
    StreamPin(bool render, std::uint32_t frameBytes, std::uint32_t frames);
    ~StreamPin();
    StreamPin(const StreamPin&) = delete;
    StreamPin& operator=(const StreamPin&) = delete;

    // KsCreatePin with the format; the Win32 error.
    DWORD Create(KsObject& filter, std::uint32_t pinId, const void* format, std::uint32_t formatBytes);
    KsObject& object() { return pin_; }
    bool render() const { return render_; }

    // One step of the state walk; each step is noted.
    IoResult SetState(KSSTATE state);
    // From the present state one step at a time to `state`.
    IoResult WalkTo(KSSTATE state);
    KSSTATE state() const { return state_; }
    bool Position(KSAUDIO_POSITION* position);

    // Render: the bytes to play (whole frames of the format), queued as
    // frames of frameBytes as room frees. Capture: bytes to keep.
    void SetSource(const std::uint8_t* data, std::size_t bytes) {
        source_ = data;
        sourceBytes_ = bytes;
    }
    void SetWanted(std::size_t bytes) { wanted_ = bytes; }
    // Queues frames while there is room (and, for render, data).
    bool Fill();
    // Takes the completed frames in order; how many.
    int Reap();
    // The oldest frame in flight (its event), or null.
    HANDLE OldestEvent() const;
    bool Busy() const;
    // Render: everything queued has been played; capture: wanted bytes received.
    bool Finished() const;

    const std::vector<std::uint8_t>& Received() const { return received_; }
    std::uint64_t Submitted() const { return submittedBytes_; }
    std::uint64_t Completed() const { return completedBytes_; }
    std::uint32_t Failures() const { return failures_; }
    std::uint32_t FirstFailure() const { return firstFailure_; }
    Json::Value& Log() { return log_; }

private:
    struct Slot {
        KSSTREAM_HEADER* header = nullptr;
        std::uint8_t* data = nullptr;
        OVERLAPPED overlapped{};
        HANDLE event = nullptr;
        bool busy = false;
        std::uint64_t sequence = 0;
    };
    bool Submit(Slot& slot);
    void Complete(Slot& slot);

    bool render_;
    std::uint32_t frameBytes_;
    KsObject pin_;
    KSSTATE state_ = KSSTATE_STOP;
    Block memory_;
    std::vector<Slot> slots_;
    std::uint64_t nextSequence_ = 0;
    std::uint64_t reapSequence_ = 0;
    const std::uint8_t* source_ = nullptr;
    std::size_t sourceBytes_ = 0;
    std::size_t sourceNext_ = 0;
    std::size_t wanted_ = 0;
    std::vector<std::uint8_t> received_;
    std::uint64_t submittedBytes_ = 0;
    std::uint64_t completedBytes_ = 0;
    std::uint32_t failures_ = 0;
    std::uint32_t firstFailure_ = 0;
    Json::Value log_ = Json::Value(Json::arrayValue);
};

}  // namespace engine
