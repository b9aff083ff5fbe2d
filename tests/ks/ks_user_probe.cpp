// A program that reaches nembraks's filters the way a user-mode audio engine
// does: SetupAPI for the KSCATEGORY_RENDER / _CAPTURE interfaces, CreateFileW
// on an interface path, IOCTL_KS_* requests with its own buffers, ksuser's
// KsCreatePin, overlapped frames in VirtualAlloc memory, and an event handle
// registered for the volume node's control-change event. It prints what it
// saw, one result a line (ks_user_path_test.cpp reads them).
#include "api_probe.h"

#include <ks.h>
#include <ksmedia.h>
#include <setupapi.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using apiprobe::Say;

std::string Utf8(const std::u16string& text) {
    std::string s;
    for (char16_t c : text) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

// Paths of the present interfaces of a class, in the order SetupAPI gives them.
std::vector<std::u16string> InterfacePaths(const GUID& category) {
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::u16string ReferenceOf(const std::u16string& path) { return path.substr(path.rfind(u'\\') + 1); }

// The first (by reference string) present interface of the class whose
// reference string starts with `prefix`.
std::u16string FirstPath(const GUID& category, const std::u16string& prefix) {
    std::u16string best;
    for (const std::u16string& p : InterfacePaths(category)) {
        const std::u16string r = ReferenceOf(p);
        if (r.rfind(prefix, 0) == 0 && (best.empty() || r < ReferenceOf(best))) best = p;
    }
    return best;
}

HANDLE Open(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// A waited IOCTL_KS_PROPERTY: the Win32 error (0 on success) and the bytes.
DWORD Property(HANDLE h, const void* request, DWORD requestBytes, void* data, DWORD dataBytes, DWORD* bytes) {
    *bytes = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestBytes, data, dataBytes,
                                    bytes, nullptr);
    return ok ? ERROR_SUCCESS : GetLastError();
}

DWORD SetState(HANDLE pin, KSSTATE state) {
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    DWORD bytes = 0;
    return Property(pin, &p, sizeof p, &state, sizeof state, &bytes);
}

// Proposed format of the filter's streaming pin (its channel count, rate
// and sample size), then the intersection of a range built from it:
// first the size alone, then the format.
bool Intersect(HANDLE filter, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format, bool tell) {
    KSP_PIN proposed{{KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET}, 0, 0};
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE wanted{};
    DWORD bytes = 0;
    DWORD error = Property(filter, &proposed, sizeof proposed, &wanted, sizeof wanted, &bytes);
    if (error != ERROR_SUCCESS) {
        Say("proposed format error=%u", static_cast<unsigned>(error));
        return false;
    }
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM list;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 0, 0};
    request.list = {sizeof request.list + sizeof request.range, 1};
    KSDATARANGE& r = request.range.DataRange;
    r.FormatSize = sizeof request.range;
    r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    request.range.MaximumChannels = wanted.WaveFormatExt.Format.nChannels;
    request.range.MinimumBitsPerSample = request.range.MaximumBitsPerSample = wanted.WaveFormatExt.Samples.wValidBitsPerSample;
    request.range.MinimumSampleFrequency = request.range.MaximumSampleFrequency =
        wanted.WaveFormatExt.Format.nSamplesPerSec;

    error = Property(filter, &request, sizeof request, nullptr, 0, &bytes);
    if (tell) Say("intersection size error=%u bytes=%u", static_cast<unsigned>(error), static_cast<unsigned>(bytes));
    std::memset(format, 0xA5, sizeof *format);
    error = Property(filter, &request, sizeof request, format, sizeof *format, &bytes);
    const WAVEFORMATEX& w = format->WaveFormatExt.Format;
    if (tell) {
        Say("intersection error=%u bytes=%u size=%u channels=%u bits=%u valid=%u", static_cast<unsigned>(error),
            static_cast<unsigned>(bytes), static_cast<unsigned>(format->DataFormat.FormatSize), w.nChannels,
            w.wBitsPerSample, format->WaveFormatExt.Samples.wValidBitsPerSample);
    }
    return error == ERROR_SUCCESS;
}

struct PinConnect {
    KSPIN_CONNECT connect;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
};

DWORD CreatePin(HANDLE filter, ULONG pinId, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, HANDLE* pin) {
    PinConnect c{};
    c.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    c.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    c.connect.PinId = pinId;
    c.connect.Priority = {0x200, 1};
    c.format = format;
    return KsCreatePin(filter, &c.connect, GENERIC_READ | GENERIC_WRITE, pin);
}

// The id of the filter's first node of the type, or -1.
LONG NodeOfType(HANDLE filter, const GUID& type) {
    KSPROPERTY nodes{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
    std::vector<BYTE> answer(sizeof(KSMULTIPLE_ITEM) + 16 * sizeof(GUID));
    DWORD bytes = 0;
    if (Property(filter, &nodes, sizeof nodes, answer.data(), static_cast<DWORD>(answer.size()), &bytes) != 0) return -1;
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, answer.data(), sizeof head);
    for (ULONG i = 0; i < head.Count && sizeof head + (i + 1) * sizeof(GUID) <= bytes; ++i) {
        GUID g;
        std::memcpy(&g, answer.data() + sizeof head + i * sizeof(GUID), sizeof g);
        if (IsEqualGUID(g, type)) return static_cast<LONG>(i);
    }
    return -1;
}

// One overlapped stream request of one frame.
struct Transfer {
    std::vector<KSSTREAM_HEADER> headers;  // the program's heap: carried to the machine and back
    OVERLAPPED overlapped{};
};

bool Submit(HANDLE pin, bool write, BYTE* data, ULONG bytes, Transfer* t) {
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.FrameExtent = bytes;
    h.DataUsed = write ? bytes : 0;
    h.Data = data;
    t->headers = {h};
    t->overlapped = {};
    t->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(pin, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
                                    t->headers.data(), sizeof(KSSTREAM_HEADER), &returned, &t->overlapped);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_IO_PENDING) {
        Say("%s submit error=%u", write ? "write" : "read", static_cast<unsigned>(error));
        return false;
    }
    return true;
}

// Waits (machine time) for the request; says its end and whether the
// header's DataUsed, as the program's memory now holds it, is the whole frame.
void Finish(const char* what, Transfer* t) {
    const DWORD wait = WaitForSingleObject(t->overlapped.hEvent, 2000);
    DWORD bytes = 0;
    const BOOL ok = wait == WAIT_OBJECT_0 && GetOverlappedResult(nullptr, &t->overlapped, &bytes, FALSE);
    const KSSTREAM_HEADER& h = t->headers[0];
    Say("%s wait=%u ok=%d full=%d", what, static_cast<unsigned>(wait), ok ? 1 : 0,
        h.DataUsed == h.FrameExtent && h.DataUsed != 0 ? 1 : 0);
    CloseHandle(t->overlapped.hEvent);
}

}  // namespace

// Render interfaces as SetupAPI lists them: "render <path>" each.
API_PROBE_SCENARIO("list") {
    for (const std::u16string& p : InterfacePaths(KSCATEGORY_RENDER)) Say("render %s", Utf8(p).c_str());
    return 0;
}

// The first render and capture filters opened by their paths (their
// streaming pin's data flow shows which filter answered), and a render path
// with a reference string no filter has.
API_PROBE_SCENARIO("open") {
    for (const auto& [category, prefix] : {std::pair{KSCATEGORY_RENDER, u"pcm_out_"},
                                           std::pair{KSCATEGORY_CAPTURE, u"pcm_in_"}}) {
        const std::u16string path = FirstPath(category, prefix);
        HANDLE h = Open(path);
        if (h == INVALID_HANDLE_VALUE) {
            Say("open %s error=%u", Utf8(ReferenceOf(path)).c_str(), static_cast<unsigned>(GetLastError()));
            continue;
        }
        KSP_PIN flow{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET}, 0, 0};
        KSPIN_DATAFLOW dataflow{};
        DWORD bytes = 0;
        const DWORD error = Property(h, &flow, sizeof flow, &dataflow, sizeof dataflow, &bytes);
        Say("open %s flow error=%u bytes=%u value=%d", Utf8(ReferenceOf(path)).substr(0, 7).c_str(),
            static_cast<unsigned>(error), static_cast<unsigned>(bytes), static_cast<int>(dataflow));
        CloseHandle(h);
    }
    std::u16string wrong = FirstPath(KSCATEGORY_RENDER, u"pcm_out_");
    wrong = wrong.substr(0, wrong.rfind(u'\\') + 1) + u"pcm_out_nosuch";
    HANDLE h = Open(wrong);
    Say("open wrong reference %s error=%u", h == INVALID_HANDLE_VALUE ? "failed" : "opened",
        static_cast<unsigned>(GetLastError()));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return 0;
}

// Pin types, intersection, a pin and a refused second one, the state walk
// with frames written before RUN and seen completing, the position, a frame
// outside the machine's memory, the volume node's change event raised by a
// volume change through the API library, and the filter closed before its
// pin.
API_PROBE_SCENARIO("render") {
    HANDLE filter = Open(FirstPath(KSCATEGORY_RENDER, u"pcm_out_"));
    if (filter == INVALID_HANDLE_VALUE) {
        Say("open error=%u", static_cast<unsigned>(GetLastError()));
        return 1;
    }
    KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG count = 0;
    DWORD bytes = 0;
    DWORD error = Property(filter, &ctypes, sizeof ctypes, &count, sizeof count, &bytes);
    Say("ctypes error=%u bytes=%u count=%u", static_cast<unsigned>(error), static_cast<unsigned>(bytes),
        static_cast<unsigned>(count));

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    if (!Intersect(filter, &format, true)) return 1;
    HANDLE pin = nullptr;
    Say("pin error=%u", static_cast<unsigned>(CreatePin(filter, 0, format, &pin)));
    HANDLE second = nullptr;
    Say("second pin error=%u handle=%d", static_cast<unsigned>(CreatePin(filter, 0, format, &second)),
        second != nullptr ? 1 : 0);

    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE})
        Say("state %d error=%u", static_cast<int>(s), static_cast<unsigned>(SetState(pin, s)));

    // 3 frames of 10 ms, queued in PAUSE; the data in the machine's memory.
    const WAVEFORMATEX& w = format.WaveFormatExt.Format;
    const ULONG frameBytes = w.nSamplesPerSec / 100 * w.nBlockAlign;
    auto* data = static_cast<BYTE*>(VirtualAlloc(nullptr, 3 * frameBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    for (ULONG i = 0; i < 3 * frameBytes; ++i) data[i] = static_cast<BYTE>(i * 7 + 1);
    Transfer frames[3];
    for (int i = 0; i < 3; ++i)
        if (!Submit(pin, true, data + i * frameBytes, frameBytes, &frames[i])) return 1;
    Say("queued pending=%d", HasOverlappedIoCompleted(&frames[0].overlapped) ? 0 : 1);
    Say("state 3 error=%u", static_cast<unsigned>(SetState(pin, KSSTATE_RUN)));
    for (int i = 0; i < 3; ++i) Finish("write", &frames[i]);

    KSPROPERTY position{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION at{};
    error = Property(pin, &position, sizeof position, &at, sizeof at, &bytes);
    Say("position error=%u frames=%llu rest=%llu", static_cast<unsigned>(error),
        static_cast<unsigned long long>(at.PlayOffset / frameBytes),
        static_cast<unsigned long long>(at.PlayOffset % frameBytes));

    // Frame data outside the machine's memory is refused.
    std::vector<BYTE> heap(frameBytes);
    KSSTREAM_HEADER outside{};
    outside.Size = sizeof outside;
    outside.FrameExtent = outside.DataUsed = frameBytes;
    outside.Data = heap.data();
    const BOOL sent = DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &outside, sizeof outside, &bytes, nullptr);
    Say("outside ok=%d error=%u", sent ? 1 : 0, static_cast<unsigned>(sent ? 0 : GetLastError()));

    // The volume node's change event, on a handle of this program.
    const LONG volumeNode = NodeOfType(filter, KSNODETYPE_VOLUME);
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto* eventData = static_cast<KSEVENTDATA*>(VirtualAlloc(nullptr, sizeof(KSEVENTDATA), MEM_COMMIT, PAGE_READWRITE));
    eventData->NotificationType = KSEVENTF_EVENT_HANDLE;
    eventData->EventHandle.Event = changed;
    KSE_NODE controlChange{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                            KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                           static_cast<ULONG>(volumeNode), 0};
    const BOOL enabled = DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &controlChange, sizeof controlChange,
                                         eventData, sizeof(KSEVENTDATA), &bytes, nullptr);
    Say("enable node=%d ok=%d", static_cast<int>(volumeNode), enabled ? 1 : 0);
    const DWORD before = WaitForSingleObject(changed, 200);
    NEMBRA_HANDLE device = apiprobe::OpenFirst();
    const NEMBRA_STATUS set = NEMBRA_CALL(NEMBRA_SetVolume)(device, 0, 0, -12 * 256);
    const DWORD after = WaitForSingleObject(changed, 1000);
    Say("volume set=%s before=%u after=%u", Hex(set), static_cast<unsigned>(before), static_cast<unsigned>(after));
    NEMBRA_CALL(NEMBRA_CloseDevice)(device);
    const BOOL disabled =
        DeviceIoControl(filter, IOCTL_KS_DISABLE_EVENT, eventData, sizeof(KSEVENTDATA), nullptr, 0, &bytes, nullptr);
    Say("disable ok=%d", disabled ? 1 : 0);

    // The filter's handle goes first; the pin still answers.
    Say("close filter ok=%d", CloseHandle(filter) ? 1 : 0);
    KSPROPERTY state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    KSSTATE now = KSSTATE_STOP;
    error = Property(pin, &state, sizeof state, &now, sizeof now, &bytes);
    Say("pin state error=%u state=%d", static_cast<unsigned>(error), static_cast<int>(now));
    Say("stop error=%u", static_cast<unsigned>(SetState(pin, KSSTATE_STOP)));
    Say("close pin ok=%d", CloseHandle(pin) ? 1 : 0);
    CloseHandle(changed);
    VirtualFree(eventData, 0, MEM_RELEASE);
    VirtualFree(data, 0, MEM_RELEASE);
    return 0;
}

// A capture pin: frames read overlapped, each completing with its DataUsed
// written into the program's header.
API_PROBE_SCENARIO("capture") {
    HANDLE filter = Open(FirstPath(KSCATEGORY_CAPTURE, u"pcm_in_"));
    if (filter == INVALID_HANDLE_VALUE) {
        Say("open error=%u", static_cast<unsigned>(GetLastError()));
        return 1;
    }
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    if (!Intersect(filter, &format, false)) return 1;
    HANDLE pin = nullptr;
    Say("pin error=%u", static_cast<unsigned>(CreatePin(filter, 0, format, &pin)));
    Say("pause error=%u", static_cast<unsigned>(SetState(pin, KSSTATE_PAUSE)));
    const WAVEFORMATEX& w = format.WaveFormatExt.Format;
    const ULONG frameBytes = w.nSamplesPerSec / 100 * w.nBlockAlign;
    auto* data = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * frameBytes, MEM_COMMIT, PAGE_READWRITE));
    Transfer frames[2];
    for (int i = 0; i < 2; ++i)
        if (!Submit(pin, false, data + i * frameBytes, frameBytes, &frames[i])) return 1;
    Say("run error=%u", static_cast<unsigned>(SetState(pin, KSSTATE_RUN)));
    for (int i = 0; i < 2; ++i) Finish("read", &frames[i]);
    Say("stop error=%u", static_cast<unsigned>(SetState(pin, KSSTATE_STOP)));
    CloseHandle(pin);
    CloseHandle(filter);
    VirtualFree(data, 0, MEM_RELEASE);
    return 0;
}

// A running pin and its filter left open: the process's end closes them.
API_PROBE_SCENARIO("abandon") {
    HANDLE filter = Open(FirstPath(KSCATEGORY_RENDER, u"pcm_out_"));
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    if (filter == INVALID_HANDLE_VALUE || !Intersect(filter, &format, false)) return 1;
    HANDLE pin = nullptr;
    Say("pin error=%u", static_cast<unsigned>(CreatePin(filter, 0, format, &pin)));
    Say("run error=%u", static_cast<unsigned>(SetState(pin, KSSTATE_RUN)));
    return 0;
}
