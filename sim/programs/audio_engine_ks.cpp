// The audio engine client's side of kernel streaming (see audio_engine_ks.h).

#include "audio_engine_ks.h"

#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace engine {
namespace {

// The scratch block of a handle: the request at 0, the data at 4 KiB.
constexpr DWORD kScratchBytes = 64 * 1024;
// Control refuses any request longer than this, because each request is copied to the start of the
// scratch block before the call.
constexpr DWORD kScratchInput = 4096;
// The rest of the block, 64 KiB less 4 KiB = 61440 bytes, is the most any answer (or a set's data)
// can take. A larger outputLength is refused with STATUS_INVALID_PARAMETER before anything is
// sent.
constexpr DWORD kScratchOutput = kScratchBytes - kScratchInput;

// Folds only ASCII a-z to upper case (u'b' - 32 gives u'B'). Every other code unit passes through
// unchanged, so comparisons built on it ignore case for ASCII letters only.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Compares code unit by code unit after Upper, so "Midi_1" and "MIDI_1" match, while strings of
// different length never do. It is used to match instance IDs and reference strings between
// interface classes.
bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
}

// "\\?\<instance>#{class}\<reference>": the reference string.
bool ReferenceOf(const std::u16string& path, std::u16string* reference) {
    // Takes the text after the first backslash that follows the "\\?\" prefix, and only when a '#'
    // sits between the prefix and that backslash. For "\\?\x#y#{c}\wave" the reference is "wave".
    // A path with no backslash after the prefix, such as "\\?\x#y#{c}", gives false and leaves
    // *reference untouched.
    const std::u16string prefix = u"\\\\?\\";
    if (path.rfind(prefix, 0) != 0) return false;
    const std::size_t slash = path.find(u'\\', prefix.size());
    if (slash == std::u16string::npos) return false;
    const std::size_t hash = path.rfind(u'#', slash);
    if (hash == std::u16string::npos || hash < prefix.size()) return false;
    *reference = path.substr(slash + 1);
    return true;
}

// The records of a KSMULTIPLE_ITEM answer: none when the answer is shorter
// than its head; a record cut short by the answer's length is left out.
template <typename Record>
std::vector<Record> MultipleItemRecords(const std::vector<std::uint8_t>& bytes) {
    // Records are copied out with memcpy rather than read in place, so the byte buffer needs no
    // alignment for Record. With Count 2 and records of 28 bytes, a 64-byte answer (8-byte head +
    // 2 × 28) yields both records, while a 60-byte answer yields only the first.
    std::vector<Record> records;
    if (bytes.size() < sizeof(KSMULTIPLE_ITEM)) return records;
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, bytes.data(), sizeof head);
    // The size test runs before each copy, so a Count larger than the answer holds stops at the
    // last whole record.
    for (ULONG j = 0; j < head.Count && sizeof head + (j + 1) * sizeof(Record) <= bytes.size(); ++j) {
        Record record;
        std::memcpy(&record, bytes.data() + sizeof head + j * sizeof record, sizeof record);
        records.push_back(record);
    }
    return records;
}

// Unlisted types get nullptr, and DecodeValue then stores the type as a plain number.
const char* TypeName(DWORD type) {
    switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
    }
}

// A value as {"type": "REG_...", "data": ...}: a DWORD or QWORD as a number,
// a string as text (up to its terminator), a multi-string as a list, other
// data as hex bytes.
Json::Value DecodeValue(DWORD type, const std::vector<std::uint8_t>& data) {
    Json::Value v(Json::objectValue);
    const char* name = TypeName(type);
    v["type"] = name != nullptr ? Json::Value(name) : Json::Value(static_cast<Json::UInt>(type));
    // A DWORD or QWORD whose data is not exactly 4 or 8 bytes skips these branches and, not being
    // a string type, ends up as hex bytes.
    if (type == REG_DWORD && data.size() == 4) {
        std::uint32_t n = 0;
        std::memcpy(&n, data.data(), 4);
        v["data"] = n;
        return v;
    }
    if (type == REG_QWORD && data.size() == 8) {
        std::uint64_t n = 0;
        std::memcpy(&n, data.data(), 8);
        v["data"] = static_cast<Json::UInt64>(n);
        return v;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        std::u16string text;
        // Strings are read as little-endian UTF-16, so bytes 41 00 42 00 00 00 give "AB" plus a
        // terminator. A trailing odd byte is dropped.
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
        }
        // REG_MULTI_SZ: the strings one after the other, as a list.
        if (type == REG_MULTI_SZ) {
            Json::Value list(Json::arrayValue);
            std::size_t at = 0;
            // Stops at the first empty string, where the double terminator sits: "A\0B\0\0" gives
            // ["A", "B"]. Text ending without a terminator still yields its last string through
            // the npos branch.
            while (at < text.size() && text[at] != 0) {
                const std::size_t end = text.find(u'\0', at);
                list.append(Utf8(text.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at)));
                if (end == std::u16string::npos) break;
                at = end + 1;
            }
            v["data"] = list;
            return v;
        }
        // Text after the first terminator is dropped. With no terminator the whole text is kept.
        v["data"] = Utf8(text.substr(0, text.find(u'\0')));
        return v;
    }
    std::string hex;
    char two[3];
    // Two lowercase hex digits per byte in data order, so bytes 0A FF give "0aff" and empty data
    // gives "".
    for (std::uint8_t b : data) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    v["data"] = hex;
    return v;
}

// Every value of a key, by enumeration, name -> DecodeValue. A buffer found
// short is grown to the size the registry gives and the value read again.
Json::Value ReadAllValues(HKEY key) {
    // Starts with 256-character and 1024-byte buffers. On ERROR_MORE_DATA the same index is tried
    // again with each buffer grown to at least the reported size, never shrunk.
    Json::Value out(Json::objectValue);
    std::vector<WCHAR> name(256);
    std::vector<std::uint8_t> data(1024);
    for (DWORD index = 0;;) {
        auto chars = static_cast<DWORD>(name.size());
        auto bytes = static_cast<DWORD>(data.size());
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, name.data(), &chars, nullptr, &type, data.data(), &bytes);
        if (status == ERROR_MORE_DATA) {
            const std::size_t nameRoom = std::max<std::size_t>(name.size(), chars);
            const std::size_t dataRoom = std::max<std::size_t>(data.size(), bytes);
            // If the reported sizes would enlarge neither buffer, a retry would repeat forever, so
            // the key's remaining values are left unread.
            if (nameRoom == name.size() && dataRoom == data.size()) break;  // no progress: give up on the key
            name.resize(nameRoom);
            data.resize(dataRoom);
            continue;
        }
        if (status != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS at the end
        out[Utf8(std::u16string(name.data(), chars))] =
            DecodeValue(type, std::vector<std::uint8_t>(data.begin(), data.begin() + bytes));
        ++index;
    }
    return out;
}

// The values of a subkey of `parent`; null when it is not there.
Json::Value ReadSubkeyValues(HKEY parent, const char16_t* subkey) {
    HKEY key = nullptr;
    // A null Json::Value, not an empty object, tells the caller the subkey could not be opened.
    // InterfaceValues relies on this to leave its entry out.
    if (RegOpenKeyExW(parent, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return Json::Value();
    Json::Value out = ReadAllValues(key);
    RegCloseKey(key);
    return out;
}

// Lists the names of the direct subkeys. An unopenable key gives an empty list, and the first
// enumeration failure ends the list; that failure is either the end or a name too long for the
// 256-character buffer.
std::vector<std::u16string> Subkeys(HKEY parent, const char16_t* subkey) {
    std::vector<std::u16string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, chars);
    }
    RegCloseKey(key);
    return out;
}

// Describes one present device interface: its SetupAPI path, its device instance ID (empty if
// unreadable) and, when asked for, its registry values. When not asked for, values stays null.
struct Interface {
    std::u16string path;
    std::u16string instanceId;
    Json::Value values;  // read with the interface's key (when asked)
};

// The values the engine reads of an interface's key: all of its own, the
// names of its EP subkeys and all values of EP\0 and FX\0 when present.
Json::Value InterfaceValues(HKEY key) {
    // Subkey contents are stored under keys spelled like their registry paths, "EP\\0" and
    // "FX\\0", each added only when that subkey opens. "EP" holds the subkey names only when at
    // least one exists.
    Json::Value values = ReadAllValues(key);
    const Json::Value ep0 = ReadSubkeyValues(key, u"EP\\0");
    if (!ep0.isNull()) values["EP\\0"] = ep0;
    Json::Value epKeys(Json::arrayValue);
    for (const std::u16string& k : Subkeys(key, u"EP")) epKeys.append(Utf8(k));
    if (!epKeys.empty()) values["EP"] = epKeys;
    const Json::Value fx0 = ReadSubkeyValues(key, u"FX\\0");
    if (!fx0.isNull()) values["FX\\0"] = fx0;
    return values;
}

// The present interfaces of a class, with their devices.
std::vector<Interface> Interfaces(const GUID& cls, bool withValues) {
    // Lists only present devices. Each interface's detail is read with the two-call pattern: the
    // first call, with no buffer, reports the needed size, and the second fills a buffer of that
    // size.
    std::vector<Interface> out;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return out;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data)) break;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        // An interface whose size query gave less than the fixed detail struct is skipped, as is
        // one whose second call fails.
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<std::uint8_t> detailBytes(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detailBytes.data());
        // cbSize is the size of the fixed struct, not of the whole buffer, as
        // SetupDiGetDeviceInterfaceDetailW requires.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &device)) continue;
        Interface entry;
        entry.path = detail->DevicePath;
        WCHAR id[512];
        if (SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr)) entry.instanceId = id;
        if (withValues) {
            const HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
            // SetupDiOpenDeviceInterfaceRegKey reports failure with INVALID_HANDLE_VALUE rather
            // than null. The interface is still listed, only without values.
            if (key != static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
                entry.values = InterfaceValues(key);
                RegCloseKey(key);
            }
        }
        out.push_back(entry);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Gives the status in hex, followed by the Win32 error only when it is non-zero: status 0x80000005
// with error 234 gives "0x80000005 (error 234)".
std::string StatusText(const IoResult& r) {
    std::string text = Hex(r.status);
    if (r.error != 0) text += " (error " + std::to_string(r.error) + ")";
    return text;
}

Json::Value ResultJson(const IoResult& r) {
    Json::Value v(Json::objectValue);
    v["status"] = Hex(r.status);
    v["error"] = static_cast<Json::UInt>(r.error);
    v["bytes"] = static_cast<Json::UInt>(r.bytes);
    return v;
}

// Builds a KSP_PIN request for a property of one pin, with Flags defaulting to GET. Callers change
// Property.Id to reuse one request for several properties of the same pin.
KSP_PIN PinRequest(const GUID& set, std::uint32_t id, std::uint32_t pin, std::uint32_t flags = KSPROPERTY_TYPE_GET) {
    KSP_PIN request{};
    request.Property.Set = set;
    request.Property.Id = id;
    request.Property.Flags = flags;
    request.PinId = pin;
    return request;
}

Json::Value FormatJson(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) {
    Json::Value v(Json::objectValue);
    // The extensible format is copied out first and its fields read from the copy. The tag and
    // channel mask are shown in hex, and the subformat as a braced GUID string.
    const WAVEFORMATEXTENSIBLE w = f.WaveFormatExt;
    v["format_size"] = f.DataFormat.FormatSize;
    v["tag"] = Hex(w.Format.wFormatTag);
    v["channels"] = w.Format.nChannels;
    v["rate"] = w.Format.nSamplesPerSec;
    v["bits"] = w.Format.wBitsPerSample;
    v["valid_bits"] = w.Samples.wValidBitsPerSample;
    v["block_align"] = w.Format.nBlockAlign;
    v["bytes_per_second"] = w.Format.nAvgBytesPerSec;
    v["channel_mask"] = Hex(w.dwChannelMask);
    v["subformat"] = GuidString(w.SubFormat);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text

std::string Utf8(const std::u16string& text) {
    // The first WideCharToMultiByte call measures and the second converts into a string of exactly
    // that size. Empty input or a failed measurement gives an empty string.
    if (text.empty()) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                          nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

std::u16string Wide(const std::string& text) {
    // Command lines and paths of this program are ASCII.
    std::u16string out;
    // Each byte becomes one code unit of the same value, so byte 0xE9 becomes U+00E9. Multibyte
    // UTF-8 is not decoded.
    for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    // Eight uppercase digits after 0x: 5 gives "0x00000005", and the 11 bytes needed fit the
    // 16-byte buffer.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string GuidString(const GUID& guid) {
    // StringFromGUID2 writes the braced 38-character form plus a terminator, which fits in 40.
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return Utf8(text);
}

// ---------------------------------------------------------------------------
// Endpoints

std::vector<Endpoint> ListEndpoints(std::vector<std::string>* unpaired) {
    // A render or capture interface becomes an endpoint only when a KSCATEGORY_AUDIO interface of
    // the same device instance carries the same reference string, both compared ignoring ASCII
    // case. Every other interface is described in *unpaired, which must not be null, together with
    // its reason. Render endpoints come first, then capture ones.
    std::vector<Endpoint> out;
    // The audio interfaces are read once and without registry values, since they serve only for
    // the pairing test.
    const std::vector<Interface> audio = Interfaces(KSCATEGORY_AUDIO, false);
    for (const bool render : {true, false}) {
        for (const Interface& i : Interfaces(render ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE, true)) {
            Endpoint e;
            e.render = render;
            e.path = i.path;
            e.instanceId = i.instanceId;
            if (!ReferenceOf(i.path, &e.reference)) {
                unpaired->push_back(Utf8(i.path) + ": not an interface path");
                continue;
            }
            const bool paired = std::any_of(audio.begin(), audio.end(), [&](const Interface& a) {
                std::u16string reference;
                return SameText(a.instanceId, i.instanceId) && ReferenceOf(a.path, &reference) &&
                       SameText(reference, e.reference);
            });
            if (!paired) {
                unpaired->push_back(Utf8(i.path) + ": no KSCATEGORY_AUDIO interface with its reference string");
                continue;
            }
            // The prefix test is case-sensitive, unlike the pairing: "midi_1" is MIDI while
            // "MIDI_1" is PCM.
            e.midi = e.reference.rfind(u"midi_", 0) == 0;
            // An interface whose registry key could not be opened gets an empty object, so values
            // is always an object from here on.
            e.values = i.values.isNull() ? Json::Value(Json::objectValue) : i.values;
            const Json::Value& friendly = e.values["FriendlyName"];
            // FriendlyName is taken from the decoded {"type", "data"} form, and only when its data
            // is text.
            if (friendly.isObject() && friendly["data"].isString()) e.friendlyName = friendly["data"].asString();
            out.push_back(std::move(e));
        }
    }
    return out;
}

Json::Value EndpointJson(const Endpoint& e) {
    Json::Value v(Json::objectValue);
    v["direction"] = e.render ? "render" : "capture";
    v["kind"] = e.midi ? "midi" : "pcm";
    v["reference"] = Utf8(e.reference);
    v["friendly_name"] = e.friendlyName;
    v["device"] = Utf8(e.instanceId);
    v["path"] = Utf8(e.path);
    v["values"] = e.values;
    return v;
}

// ---------------------------------------------------------------------------
// Requests

Block::Block(std::size_t bytes) : size_(bytes) {
    // VirtualAlloc gives page-aligned, zero-filled committed memory. On failure data_ is null and
    // size_ is zero, and users of a block check data() before writing.
    data_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (data_ == nullptr) size_ = 0;
}

Block::~Block() {
    // MEM_RELEASE must be given size 0 and the base address VirtualAlloc returned.
    if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

// One scratch block per object is reused by every Control call. The manual-reset event serves as
// the OVERLAPPED event of each request.
KsObject::KsObject() : scratch_(kScratchBytes) { event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

KsObject::~KsObject() {
    Close();
    if (event_ != nullptr) CloseHandle(event_);
}

void KsObject::Close() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
}

IoResult KsObject::Control(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength) {
    IoResult r;
    // The call is refused without touching the device when no handle is adopted, the scratch
    // allocation failed, or a length exceeds its part of the scratch block.
    if (handle_ == nullptr || scratch_.data() == nullptr || inputLength > kScratchInput ||
        outputLength > kScratchOutput) {
        r.error = ERROR_INVALID_PARAMETER;
        r.status = 0xC000000Du;  // STATUS_INVALID_PARAMETER
        return r;
    }
    // Both buffers handed to the driver live in the scratch block, not in the caller's memory. The
    // caller's output is filled only by the copy at the end.
    std::uint8_t* in = scratch_.data();
    std::uint8_t* out = scratch_.data() + kScratchInput;
    if (inputLength != 0) std::memcpy(in, input, inputLength);
    if (outputLength != 0) std::memcpy(out, output, outputLength);  // a set sends its data in the output buffer
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(handle_, code, inputLength ? in : nullptr, inputLength, outputLength ? out : nullptr,
                              outputLength, &bytes, &overlapped);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
        // A pending request is waited on here, so every Control call is synchronous for its
        // caller.
        ok = GetOverlappedResult(handle_, &overlapped, &bytes, TRUE);
        error = ok ? 0 : GetLastError();
    }
    r.error = error;
    // Status and byte count come from the OVERLAPPED, so a warning answer such as
    // STATUS_BUFFER_OVERFLOW still reports its count. PropertyBytes reads that count as the size
    // to allocate.
    r.status = static_cast<std::uint32_t>(overlapped.Internal);
    r.bytes = static_cast<DWORD>(overlapped.InternalHigh);
    // At most outputLength bytes are copied back, and none beyond what the driver reported, so the
    // rest of the caller's buffer keeps its earlier contents.
    if (outputLength != 0) std::memcpy(output, out, std::min<DWORD>(outputLength, r.bytes));
    return r;
}

IoResult KsObject::PropertyBytes(const void* request, DWORD requestLength, std::vector<std::uint8_t>* data) {
    // Asks with no buffer first. A variable-size property answers STATUS_BUFFER_OVERFLOW with the
    // size it needs, say 64, and the second call then reads into 64 bytes.
    IoResult size = Property(request, requestLength, nullptr, 0);
    data->clear();
    // Any other first answer, including success or a zero size, is returned as is, with data left
    // empty.
    if (size.status != 0x80000005u /* STATUS_BUFFER_OVERFLOW */ || size.bytes == 0) return size;
    data->resize(size.bytes);
    IoResult r = Property(request, requestLength, data->data(), static_cast<DWORD>(data->size()));
    // data is trimmed to the bytes actually returned, and emptied when the second call fails, so
    // callers can rely on its size.
    data->resize(r.ok() ? std::min<std::size_t>(r.bytes, data->size()) : 0);
    return r;
}

// ---------------------------------------------------------------------------
// Filters

std::string FormFactor(const GUID& category) {
    if (IsEqualGUID(category, KSNODETYPE_SPEAKER)) return "speaker";
    if (IsEqualGUID(category, KSNODETYPE_LINE_CONNECTOR)) return "line connector";
    if (IsEqualGUID(category, KSNODETYPE_SPDIF_INTERFACE)) return "S/PDIF interface";
    if (IsEqualGUID(category, KSNODETYPE_DIGITAL_AUDIO_INTERFACE)) return "digital audio interface";
    return GuidString(category);
}

bool OpenFilter(const Endpoint& e, KsObject* filter, Json::Value* out) {
    // Share mode 0 asks for the filter exclusively. FILE_FLAG_OVERLAPPED is needed because every
    // request sent through KsObject carries an OVERLAPPED.
    HANDLE h = CreateFileW(e.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        (*out)["open_error"] = static_cast<Json::UInt>(GetLastError());
        return false;
    }
    // From here the KsObject owns the handle. On failure nothing is adopted and only the Win32
    // error is recorded.
    filter->Adopt(h);
    return true;
}

FilterInfo ReadFilter(KsObject& filter, Json::Value* out) {
    FilterInfo info;
    // The pin count is read first. If it cannot be read, the filter gets no pins, nodes or
    // connections, and the returned FilterInfo keeps its defaults.
    KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG count = 0;
    const IoResult r = filter.Property(&ctypes, sizeof ctypes, &count, sizeof count);
    if (!r.ok()) {
        (*out)["pin_types"] = ResultJson(r);
        return info;
    }
    Json::Value pins(Json::arrayValue);
    // At most 16 pins are examined, whatever count the filter reports.
    for (ULONG p = 0; p < count && p < 16; ++p) {
        PinInfo pin;
        pin.id = p;
        Json::Value v(Json::objectValue);
        v["id"] = p;
        // One request is reused for each property of the pin by changing only Property.Id. A
        // property that fails leaves its PinInfo field at its default.
        KSP_PIN request = PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, p);
        ULONG value = 0;
        if (filter.Property(&request, sizeof request, &value, sizeof value).ok()) pin.dataflow = value;
        request.Property.Id = KSPROPERTY_PIN_COMMUNICATION;
        value = 0;
        if (filter.Property(&request, sizeof request, &value, sizeof value).ok()) pin.communication = value;
        request.Property.Id = KSPROPERTY_PIN_CATEGORY;
        pin.hasCategory = filter.Property(&request, sizeof request, &pin.category, sizeof pin.category).ok();
        request.Property.Id = KSPROPERTY_PIN_NAME;
        std::vector<std::uint8_t> name;
        if (filter.PropertyBytes(&request, sizeof request, &name).ok() && name.size() >= 2) {
            std::u16string text;
            // The name answer is UTF-16, read little-endian, and anything after its first
            // terminator is dropped.
            for (std::size_t i = 0; i + 1 < name.size(); i += 2) text += static_cast<char16_t>(name[i] | name[i + 1] << 8);
            pin.name = Utf8(text.substr(0, text.find(u'\0')));
        }
        request.Property.Id = KSPROPERTY_PIN_DATARANGES;
        std::vector<std::uint8_t> ranges;
        if (filter.PropertyBytes(&request, sizeof request, &ranges).ok() && ranges.size() >= sizeof(KSMULTIPLE_ITEM)) {
            KSMULTIPLE_ITEM head;
            std::memcpy(&head, ranges.data(), sizeof head);
            pin.ranges = head.Count;
        }
        request.Property.Id = KSPROPERTY_PIN_CINSTANCES;
        KSPIN_CINSTANCES instances{};
        if (filter.Property(&request, sizeof request, &instances, sizeof instances).ok()) {
            pin.possibleInstances = instances.PossibleCount;
        }
        v["dataflow"] = pin.dataflow == KSPIN_DATAFLOW_IN ? "in" : pin.dataflow == KSPIN_DATAFLOW_OUT ? "out" : "?";
        v["communication"] = pin.communication == KSPIN_COMMUNICATION_NONE   ? "none"
                             : pin.communication == KSPIN_COMMUNICATION_SINK ? "sink"
                             : pin.communication == KSPIN_COMMUNICATION_BOTH ? "both"
                                                                             : std::to_string(pin.communication);
        if (pin.hasCategory) v["category"] = FormFactor(pin.category);
        v["name"] = pin.name;
        v["data_ranges"] = pin.ranges;
        v["instances_possible"] = pin.possibleInstances;
        // The first pin that is a sink or both becomes the streaming pin, and the first pin with
        // no communication becomes the bridge pin. Later matches do not replace them.
        if (info.streamingPin < 0 &&
            (pin.communication == KSPIN_COMMUNICATION_SINK || pin.communication == KSPIN_COMMUNICATION_BOTH)) {
            info.streamingPin = static_cast<int>(p);
        }
        if (info.bridgePin < 0 && pin.communication == KSPIN_COMMUNICATION_NONE) info.bridgePin = static_cast<int>(p);
        info.pins.push_back(pin);
        pins.append(v);
    }
    (*out)["pins"] = pins;

    KSPROPERTY nodes{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
    std::vector<std::uint8_t> bytes;
    Json::Value nodeList(Json::arrayValue);
    // The node list is a KSMULTIPLE_ITEM of GUIDs. A node's index in it is the node ID that
    // topology requests and connections use.
    if (filter.PropertyBytes(&nodes, sizeof nodes, &bytes).ok()) {
        info.nodes = MultipleItemRecords<GUID>(bytes);
        for (std::size_t i = 0; i < info.nodes.size(); ++i) {
            const GUID& type = info.nodes[i];
            std::string name = GuidString(type);
            if (IsEqualGUID(type, KSNODETYPE_DAC)) name = "DAC";
            if (IsEqualGUID(type, KSNODETYPE_ADC)) name = "ADC";
            if (IsEqualGUID(type, KSNODETYPE_SUM)) name = "sum";
            if (IsEqualGUID(type, KSNODETYPE_SPDIF_INTERFACE)) name = "S/PDIF";
            // Only the first mute node and the first volume node are remembered.
            if (IsEqualGUID(type, KSNODETYPE_MUTE)) {
                name = "mute";
                if (info.muteNode < 0) info.muteNode = static_cast<int>(i);
            }
            if (IsEqualGUID(type, KSNODETYPE_VOLUME)) {
                name = "volume";
                if (info.volumeNode < 0) info.volumeNode = static_cast<int>(i);
            }
            nodeList.append(name);
        }
    }
    (*out)["nodes"] = nodeList;
    KSPROPERTY connections{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET};
    Json::Value connectionList(Json::arrayValue);
    // bytes is reused from the node request, but PropertyBytes clears it first, so node data is
    // never read as connections.
    if (filter.PropertyBytes(&connections, sizeof connections, &bytes).ok()) {
        info.connections = MultipleItemRecords<KSTOPOLOGY_CONNECTION>(bytes);
        for (const KSTOPOLOGY_CONNECTION& c : info.connections) {
            // KSFILTER_NODE marks an end on the filter's own pin rather than on a node: {from
            // KSFILTER_NODE pin 0, to node 2 pin 1} reads "pin 0 -> node 2 pin 1".
            auto end = [](ULONG node, ULONG pin) {
                return (node == KSFILTER_NODE ? std::string("pin ") : "node " + std::to_string(node) + " pin ") +
                       std::to_string(pin);
            };
            connectionList.append(end(c.FromNode, c.FromNodePin) + " -> " + end(c.ToNode, c.ToNodePin));
        }
    }
    (*out)["connections"] = connectionList;
    if (info.volumeNode >= 0) (*out)["volume_node"] = info.volumeNode;
    if (info.muteNode >= 0) (*out)["mute_node"] = info.muteNode;
    return info;
}

// The records of a KSMULTIPLE_ITEM answer, each as `toJson` shows it.
template <typename Record, typename ToJson>
Json::Value RecordsJson(const std::vector<std::uint8_t>& bytes, ToJson toJson) {
    // Decodes with MultipleItemRecords, so a truncated answer yields only its whole records.
    Json::Value list(Json::arrayValue);
    for (const Record& record : MultipleItemRecords<Record>(bytes)) list.append(toJson(record));
    return list;
}

void ReadAudioProperties(KsObject& filter, const FilterInfo& info, Json::Value* out,
                         KSDATAFORMAT_WAVEFORMATEXTENSIBLE* proposed, bool* haveProposed) {
    *haveProposed = false;
    // Without a bridge or streaming pin the requests go to pin 0.
    const std::uint32_t bridge = info.bridgePin >= 0 ? static_cast<std::uint32_t>(info.bridgePin) : 0;
    const std::uint32_t streaming = info.streamingPin >= 0 ? static_cast<std::uint32_t>(info.streamingPin) : 0;

    // Jacks: size first (8 + 28 n), then the records.
    KSP_PIN jack = PinRequest(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, bridge);
    std::vector<std::uint8_t> bytes;
    IoResult r = filter.PropertyBytes(&jack, sizeof jack, &bytes);
    Json::Value jacks(Json::objectValue);
    // An answer too short for the KSMULTIPLE_ITEM head is reported like a failure, through its
    // status, error and byte count.
    if (r.ok() && bytes.size() >= sizeof(KSMULTIPLE_ITEM)) {
        jacks["descriptions"] = RecordsJson<KSJACK_DESCRIPTION>(bytes, [](const KSJACK_DESCRIPTION& d) {
            Json::Value v(Json::objectValue);
            v["channel_mapping"] = Hex(d.ChannelMapping);
            v["color"] = Hex(d.Color);
            v["connection_type"] = d.ConnectionType;
            v["geo_location"] = d.GeoLocation;
            v["gen_location"] = d.GenLocation;
            v["port_connection"] = d.PortConnection;
            v["connected"] = d.IsConnected != 0;
            return v;
        });
    } else {
        jacks["descriptions"] = ResultJson(r);
    }
    jack.Property.Id = KSPROPERTY_JACK_DESCRIPTION2;
    r = filter.PropertyBytes(&jack, sizeof jack, &bytes);
    if (r.ok() && bytes.size() >= sizeof(KSMULTIPLE_ITEM)) {
        jacks["descriptions2"] = RecordsJson<KSJACK_DESCRIPTION2>(bytes, [](const KSJACK_DESCRIPTION2& d) {
            Json::Value v(Json::objectValue);
            v["device_state"] = Hex(d.DeviceStateInfo);
            v["presence_detection"] = (d.JackCapabilities & JACKDESC2_PRESENCE_DETECT_CAPABILITY) != 0;
            return v;
        });
    } else {
        jacks["descriptions2"] = ResultJson(r);
    }
    (*out)["jacks"] = jacks;

    // Modes are asked of the streaming pin. The raw mode is shown as "raw" and any other as its
    // GUID.
    KSP_PIN modes = PinRequest(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, streaming);
    r = filter.PropertyBytes(&modes, sizeof modes, &bytes);
    if (r.ok() && bytes.size() >= sizeof(KSMULTIPLE_ITEM)) {
        (*out)["modes"] = RecordsJson<GUID>(bytes, [](const GUID& mode) {
            return IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW) ? std::string("raw") : GuidString(mode);
        });
    } else {
        (*out)["modes"] = ResultJson(r);
    }

    KSP_PIN proposal = PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, streaming);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    r = filter.Property(&proposal, sizeof proposal, &format, sizeof format);
    // A proposal counts only when the answer fills the whole extensible format. Only then are
    // *proposed and *haveProposed set, so *proposed is meaningful only when *haveProposed is true.
    if (r.ok() && r.bytes >= sizeof format) {
        (*out)["proposed_format"] = FormatJson(format);
        *proposed = format;
        *haveProposed = true;
    } else {
        (*out)["proposed_format"] = ResultJson(r);
    }
}

void ReadVolume(KsObject& filter, const FilterInfo& info, Json::Value* out) {
    Json::Value volume(Json::objectValue);
    if (info.volumeNode < 0) {
        (*out)["volume"] = "no volume node";
        return;
    }
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = KSPROPSETID_Audio;
    request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    // BASICSUPPORT combined with TOPOLOGY addresses the node given by NodeId instead of the pin.
    request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = static_cast<ULONG>(info.volumeNode);
    request.Channel = 0;
    std::vector<std::uint8_t> support(1080);
    // The basic-support answer is a KSPROPERTY_DESCRIPTION, then a KSPROPERTY_MEMBERSHEADER, then
    // MembersCount stepping ranges.
    IoResult r = filter.Property(&request, sizeof request, support.data(), static_cast<DWORD>(support.size()));
    std::uint32_t channels = 0;
    if (r.ok() && r.bytes >= sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER)) {
        KSPROPERTY_MEMBERSHEADER members;
        std::memcpy(&members, support.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof members);
        Json::Value ranges(Json::arrayValue);
        const std::size_t first = sizeof(KSPROPERTY_DESCRIPTION) + sizeof members;
        // A range is read only while it lies wholly inside the bytes returned, so a short answer
        // gives fewer ranges than MembersCount.
        for (ULONG m = 0; m < members.MembersCount && first + (m + 1) * sizeof(KSPROPERTY_STEPPING_LONG) <= r.bytes; ++m) {
            KSPROPERTY_STEPPING_LONG s;
            std::memcpy(&s, support.data() + first + m * sizeof s, sizeof s);
            Json::Value v(Json::objectValue);
            v["min"] = s.Bounds.SignedMinimum;
            v["max"] = s.Bounds.SignedMaximum;
            v["step"] = s.SteppingDelta;
            ranges.append(v);
        }
        // MembersCount is taken as the number of channels to read below, even when fewer ranges
        // fitted.
        channels = members.MembersCount;
        volume["basic_support_bytes"] = static_cast<Json::UInt>(r.bytes);
        volume["ranges"] = ranges;
    } else {
        volume["basic_support"] = ResultJson(r);
    }
    // Each channel read, set to the value it has (so nothing changes in what
    // is heard) and read back; a set through kernel streaming raises no
    // change event.
    Json::Value levels(Json::arrayValue);
    request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    // At least channel 0 is read, even when basic support failed or gave no members, and never
    // more than 64 channels.
    for (std::uint32_t c = 0; c < std::max<std::uint32_t>(channels, 1) && c < 64; ++c) {
        request.Channel = static_cast<LONG>(c);
        request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        LONG level = 0;
        r = filter.Property(&request, sizeof request, &level, sizeof level);
        Json::Value v(Json::objectValue);
        v["channel"] = c;
        if (!r.ok()) {
            v["get"] = ResultJson(r);
            levels.append(v);
            continue;
        }
        v["level"] = level;
        // The set writes back the level just read, and the read-back shows whether the node kept
        // it.
        request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
        r = filter.Property(&request, sizeof request, &level, sizeof level);
        v["set"] = Hex(r.status);
        request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        LONG again = 0;
        if (filter.Property(&request, sizeof request, &again, sizeof again).ok()) v["read_back"] = again;
        levels.append(v);
    }
    volume["levels"] = levels;
    // The master channel is no channel of a per-channel node.
    request.Channel = -1;
    LONG master = 0;
    r = filter.Property(&request, sizeof request, &master, sizeof master);
    volume["master_channel"] = r.ok() ? Json::Value(master) : Json::Value("refused " + StatusText(r));
    (*out)["volume"] = volume;
}

// A data-intersection request on a pin with one caller range.
template <typename Range>
struct IntersectionRequest {
    // The struct is laid out as the pin property, then the KSMULTIPLE_ITEM head, then the single
    // range, so it is sent as one buffer.
    KSP_PIN pin;
    KSMULTIPLE_ITEM list;
    Range range;
};

template <typename Range>
IntersectionRequest<Range> NewIntersectionRequest(std::uint32_t pin, const GUID& major, const GUID& sub,
                                                  const GUID& specifier) {
    IntersectionRequest<Range> request{};
    request.pin = PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, pin);
    // The list's Size covers its own head plus the range, while FormatSize covers the range alone.
    // Range fields not set here or by the caller are zero.
    request.list.Size = sizeof request.list + sizeof request.range;
    request.list.Count = 1;
    request.range.DataRange.FormatSize = sizeof request.range;
    request.range.DataRange.MajorFormat = major;
    request.range.DataRange.SubFormat = sub;
    request.range.DataRange.Specifier = specifier;
    return request;
}

// Asks the size of the proposal first (an overflow answer carrying the
// size), then the proposal itself when the size is the expected one.
template <typename Range>
IoResult Intersect(KsObject& filter, IntersectionRequest<Range>& request, void* format, std::uint32_t formatBytes,
                   IoResult* size) {
    *size = filter.Property(&request, sizeof request, nullptr, 0);
    // The proposal is read only when the size answer is an overflow asking for exactly the
    // caller's buffer size. Any other answer is returned as the result, so the returned IoResult
    // then equals *size.
    if (size->status == 0x80000005u && size->bytes == formatBytes) {
        return filter.Property(&request, sizeof request, format, formatBytes);
    }
    return *size;
}

bool IntersectAudio(KsObject& filter, std::uint32_t pin, std::uint32_t channels, std::uint32_t bits,
                    std::uint32_t rate, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format, Json::Value* out) {
    auto request = NewIntersectionRequest<KSDATARANGE_AUDIO>(pin, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                                             KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    // Up to the given channel count is allowed, but bits and rate are fixed to single values, so
    // the filter is asked about exactly one sample format, recorded as e.g. "2 ch, 16 bit, 48000
    // Hz".
    request.range.MaximumChannels = channels;
    request.range.MinimumBitsPerSample = request.range.MaximumBitsPerSample = bits;
    request.range.MinimumSampleFrequency = request.range.MaximumSampleFrequency = rate;
    Json::Value v(Json::objectValue);
    char asked[64];
    std::snprintf(asked, sizeof asked, "%u ch, %u bit, %u Hz", channels, bits, rate);
    v["asked"] = asked;
    IoResult size;
    const IoResult r = Intersect(filter, request, format, sizeof *format, &size);
    v["size_status"] = Hex(size.status);
    v["size"] = static_cast<Json::UInt>(size.bytes);
    v["status"] = Hex(r.status);
    // The format counts only when the answer has exactly the size of the extensible format.
    const bool ok = r.ok() && r.bytes == sizeof *format;
    if (ok) v["format"] = FormatJson(*format);
    (*out)["intersection"] = v;
    return ok;
}

bool IntersectMusic(KsObject& filter, std::uint32_t pin, KSDATAFORMAT* format, Json::Value* out) {
    auto request = NewIntersectionRequest<KSDATARANGE_MUSIC>(pin, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                                                             KSDATAFORMAT_SPECIFIER_NONE);
    // Asks for a port technology with every channel bit set. The answer must be exactly one
    // KSDATAFORMAT.
    request.range.Technology = KSMUSIC_TECHNOLOGY_PORT;
    request.range.ChannelMask = 0xFFFFFFFFu;
    IoResult size;
    const IoResult r = Intersect(filter, request, format, sizeof *format, &size);
    Json::Value v(Json::objectValue);
    v["size"] = static_cast<Json::UInt>(size.bytes);
    v["status"] = Hex(r.status);
    (*out)["intersection"] = v;
    return r.ok() && r.bytes == sizeof *format;
}

// ---------------------------------------------------------------------------
// Events

EventWatch::EventWatch(std::string name) : name_(std::move(name)), data_(sizeof(KSEVENTDATA)) {
    // The event is auto-reset, so each signal is taken by one successful Poll. Signals that come
    // between two polls count as one.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

EventWatch::~EventWatch() {
    Disable();
    if (event_ != nullptr) CloseHandle(event_);
}

IoResult EventWatch::Enable(KsObject& object, const GUID& set, std::uint32_t id, int node) {
    KSE_NODE request{};
    request.Event.Set = set;
    request.Event.Id = id;
    // A node event adds the TOPOLOGY flag and sends the larger KSE_NODE. Otherwise only the
    // KSEVENT part is sent and NodeId is unused.
    request.Event.Flags = KSEVENT_TYPE_ENABLE | (node >= 0 ? KSEVENT_TYPE_TOPOLOGY : 0);
    request.NodeId = node >= 0 ? static_cast<ULONG>(node) : 0;
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event_;
    // The registration data goes into data_, which lives as long as the watch, because Disable
    // sends the same bytes to name the registration.
    std::memcpy(data_.data(), &data, sizeof data);
    // The KSEVENTDATA is the output buffer and names the registration: it
    // goes straight from its block, where it stays until disabled.
    OVERLAPPED overlapped{};
    // A separate manual-reset event waits for this request, which keeps event_ for the
    // notifications alone.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Block input(sizeof request);
    std::memcpy(input.data(), &request, sizeof request);
    const DWORD inputLength = node >= 0 ? sizeof(KSE_NODE) : sizeof(KSEVENT);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(object.handle(), IOCTL_KS_ENABLE_EVENT, input.data(), inputLength, data_.data(),
                              sizeof(KSEVENTDATA), &bytes, &overlapped);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(object.handle(), &overlapped, &bytes, TRUE);
        error = ok ? 0 : GetLastError();
    }
    CloseHandle(overlapped.hEvent);
    enabled_.error = error;
    enabled_.status = static_cast<std::uint32_t>(overlapped.Internal);
    enabled_.bytes = bytes;
    // The object is remembered only on success, so Disable and Poll do nothing for a watch that
    // was never enabled.
    if (error == 0) object_ = &object;
    return enabled_;
}

void EventWatch::Disable() {
    // Disabling needs the object the event was enabled on. If its handle is already closed, no
    // request is sent and the watch is simply forgotten.
    if (object_ == nullptr) return;
    if (object_->open()) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        if (!DeviceIoControl(object_->handle(), IOCTL_KS_DISABLE_EVENT, data_.data(), sizeof(KSEVENTDATA), nullptr, 0,
                             &bytes, &overlapped) &&
            GetLastError() == ERROR_IO_PENDING) {
            GetOverlappedResult(object_->handle(), &overlapped, &bytes, TRUE);
        }
        CloseHandle(overlapped.hEvent);
    }
    object_ = nullptr;
}

bool EventWatch::Poll() {
    // Never blocks: a zero timeout checks the event once, and a watch that is not enabled reports
    // false.
    if (object_ == nullptr || WaitForSingleObject(event_, 0) != WAIT_OBJECT_0) return false;
    seenAtMs_.push_back(GetTickCount());
    return true;
}

Json::Value EventWatch::Json() const {
    Json::Value v(Json::objectValue);
    v["event"] = name_;
    v["enable"] = Hex(enabled_.status);
    if (enabled_.error != 0) v["enable_error"] = static_cast<Json::UInt>(enabled_.error);
    // signalled is the number of successful polls, and at_tick_ms holds their GetTickCount times
    // in order.
    v["signalled"] = static_cast<Json::UInt>(seenAtMs_.size());
    Json::Value at(Json::arrayValue);
    for (std::uint32_t ms : seenAtMs_) at.append(ms);
    v["at_tick_ms"] = at;
    return v;
}

// ---------------------------------------------------------------------------
// Streaming pins

StreamPin::StreamPin(bool render, std::uint32_t frameBytes, std::uint32_t frames)
    : render_(render),
      frameBytes_(frameBytes),
      memory_(static_cast<std::size_t>(frames) * (sizeof(KSSTREAM_HEADER) + frameBytes + 64)),
      slots_(frames) {
    // Each slot's header starts at a 64-byte boundary and its data follows at the next one;
    // rounding turns a 1000-byte frame into a 1024-byte step. If the block could not be allocated,
    // the loop stops at once, no events are made, and Fill skips slots without a header.
    std::uint8_t* at = memory_.data();
    for (Slot& s : slots_) {
        if (at == nullptr) break;
        s.header = reinterpret_cast<KSSTREAM_HEADER*>(at);
        at += (sizeof(KSSTREAM_HEADER) + 63) / 64 * 64;
        s.data = at;
        at += (frameBytes + 63) / 64 * 64;
        s.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
}

StreamPin::~StreamPin() {
    // Requests still queued end (cancelled) before their OVERLAPPED and
    // memory go; then the class walks the pin down as the handle closes.
    if (pin_.open() && Busy()) CancelIo(pin_.handle());
    for (Slot& s : slots_) {
        // Each busy slot gets up to 1000 ms to end before its OVERLAPPED and memory are freed.
        if (s.busy) WaitForSingleObject(s.event, 1000);
    }
    pin_.Close();
    for (Slot& s : slots_) {
        if (s.event != nullptr) CloseHandle(s.event);
    }
}

DWORD StreamPin::Create(KsObject& filter, std::uint32_t pinId, const void* format, std::uint32_t formatBytes) {
    // Fails early when the frame memory is missing, so no pin is created that could not stream.
    if (memory_.data() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // KSPIN_CONNECT is followed directly by the data format in one zero-filled buffer, so connect
    // fields not set here stay zero.
    Block connect(sizeof(KSPIN_CONNECT) + formatBytes);
    auto* c = reinterpret_cast<KSPIN_CONNECT*>(connect.data());
    c->Interface.Set = KSINTERFACESETID_Standard;
    c->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    c->Medium.Set = KSMEDIUMSETID_Standard;
    c->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    c->PinId = pinId;
    c->Priority.PriorityClass = 1;  // KSPRIORITY_NORMAL
    c->Priority.PrioritySubClass = 1;
    std::memcpy(connect.data() + sizeof(KSPIN_CONNECT), format, formatBytes);
    HANDLE handle = nullptr;
    // The result is a Win32 error code. Only on ERROR_SUCCESS does pin_ own the new handle.
    const DWORD error = KsCreatePin(filter.handle(), c, GENERIC_READ | GENERIC_WRITE, &handle);
    if (error == ERROR_SUCCESS) pin_.Adopt(handle);
    return error;
}

IoResult StreamPin::SetState(KSSTATE state) {
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    // Every attempt is logged, refused ones too, with the target, status, tick time and, when
    // readable, the play offset. state_ moves only when the pin accepts.
    ULONG value = state;
    const IoResult r = pin_.Property(&request, sizeof request, &value, sizeof value);
    // KSSTATE runs STOP 0, ACQUIRE 1, PAUSE 2, RUN 3, so state & 3 picks the name.
    static const char* const kNames[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
    Json::Value step(Json::objectValue);
    step["to"] = kNames[state & 3];
    step["status"] = Hex(r.status);
    step["tick_ms"] = static_cast<Json::UInt>(GetTickCount());
    if (r.ok()) state_ = state;
    KSAUDIO_POSITION position{};
    if (Position(&position)) step["play_offset"] = static_cast<Json::UInt64>(position.PlayOffset);
    log_.append(step);
    return r;
}

IoResult StreamPin::WalkTo(KSSTATE state) {
    // Steps one state at a time: STOP to RUN sets ACQUIRE, PAUSE, RUN, and RUN to STOP sets PAUSE,
    // ACQUIRE, STOP. The first refusal ends the walk with state_ at the last accepted state. If
    // the pin is already in the target state, a default IoResult is returned.
    IoResult r;
    while (state_ != state) {
        const auto next = static_cast<KSSTATE>(state_ < state ? state_ + 1 : state_ - 1);
        r = SetState(next);
        if (!r.ok()) break;
    }
    return r;
}

bool StreamPin::Position(KSAUDIO_POSITION* position) {
    KSPROPERTY request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    const IoResult r = pin_.Property(&request, sizeof request, position, sizeof *position);
    return r.ok() && r.bytes == sizeof *position;
}

bool StreamPin::Submit(Slot& slot) {
    // Render copies the next chunk of the source, at most frameBytes_: 2500 source bytes with
    // 1000-byte frames give 1000, 1000 and 500. Once the source is used up it returns false and
    // leaves the slot idle. Capture always offers frameBytes_ of room.
    std::uint32_t bytes = frameBytes_;
    if (render_) {
        bytes = static_cast<std::uint32_t>(std::min<std::size_t>(frameBytes_, sourceBytes_ - sourceNext_));
        if (bytes == 0) return false;
        std::memcpy(slot.data, source_ + sourceNext_, bytes);
        sourceNext_ += bytes;
    }
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.Data = slot.data;
    // Render: the bytes to play; capture: the room, DataUsed set by the pin.
    h.FrameExtent = bytes;
    h.DataUsed = render_ ? bytes : 0;
    std::memcpy(slot.header, &h, sizeof h);
    slot.overlapped = OVERLAPPED{};
    slot.overlapped.hEvent = slot.event;
    // Sequence numbers record the order of submission, which Reap follows.
    slot.sequence = nextSequence_++;
    slot.busy = true;
    // Counts bytes sent for render and room offered for capture. Fill subtracts completedBytes_ to
    // get what is still in flight.
    submittedBytes_ += bytes;
    DWORD done = 0;
    const BOOL ok = DeviceIoControl(pin_.handle(), render_ ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
                                    slot.header, sizeof(KSSTREAM_HEADER), &done, &slot.overlapped);
    if (ok || GetLastError() != ERROR_IO_PENDING) {
        // Ended at once (refused, or done): its status is in the OVERLAPPED;
        // it is taken like any other.
        SetEvent(slot.event);
    }
    return true;
}

bool StreamPin::Fill() {
    bool any = false;
    for (Slot& s : slots_) {
        if (s.busy || s.header == nullptr) continue;
        // Render stops once the whole source is submitted. Capture stops once received plus
        // in-flight room reaches wanted_: with wanted_ 10000, 4000 received and 6000 in flight,
        // nothing more is submitted.
        if (render_ ? sourceNext_ >= sourceBytes_ : received_.size() + (submittedBytes_ - completedBytes_) >= wanted_) {
            break;
        }
        any = Submit(s) || any;
    }
    return any;
}

void StreamPin::Complete(Slot& slot) {
    DWORD bytes = 0;
    // Waits if the request has not ended. Reap calls this only after the slot's event is
    // signalled.
    const BOOL ok = GetOverlappedResult(pin_.handle(), &slot.overlapped, &bytes, TRUE);
    slot.busy = false;
    ++reapSequence_;
    KSSTREAM_HEADER h;
    std::memcpy(&h, slot.header, sizeof h);
    const auto status = static_cast<std::uint32_t>(slot.overlapped.Internal);
    if (!ok || status != 0) {
        // Every failure is counted, but only the first failure's status is kept, or its Win32
        // error when the status is zero. Its bytes still count as completed, so Fill's in-flight
        // figure drops.
        if (failures_++ == 0) firstFailure_ = status != 0 ? status : GetLastError();
        completedBytes_ += render_ ? h.DataUsed : h.FrameExtent;
        return;
    }
    if (render_) {
        completedBytes_ += h.DataUsed;
    } else {
        // All the room offered counts as completed, but only the filled bytes are kept, never past
        // wanted_: with wanted_ 10000, 9500 received and 1000 used, 500 are kept.
        completedBytes_ += h.FrameExtent;
        const std::uint32_t used = std::min(h.DataUsed, h.FrameExtent);
        const std::size_t keep = std::min<std::size_t>(used, wanted_ > received_.size() ? wanted_ - received_.size() : 0);
        received_.insert(received_.end(), slot.data, slot.data + keep);
    }
}

// Takes completions strictly in submission order, stopping at the oldest busy slot whose event is
// not yet signalled even if later slots have ended. It never blocks and returns the count taken.
int StreamPin::Reap() {
    int reaped = 0;
    for (;;) {
        Slot* oldest = nullptr;
        for (Slot& s : slots_) {
            if (s.busy && s.sequence == reapSequence_) oldest = &s;
        }
        if (oldest == nullptr || WaitForSingleObject(oldest->event, 0) != WAIT_OBJECT_0) break;
        Complete(*oldest);
        ++reaped;
    }
    return reaped;
}

// Returns the event of the slot Reap would take next, for a caller to wait on, or null when no
// busy slot holds the next sequence number.
HANDLE StreamPin::OldestEvent() const {
    for (const Slot& s : slots_) {
        if (s.busy && s.sequence == reapSequence_) return s.event;
    }
    return nullptr;
}

bool StreamPin::Busy() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
}

bool StreamPin::Finished() const {
    // Render is finished when the whole source is submitted and every request has ended. Capture
    // is finished as soon as wanted_ bytes are received, even with requests still queued.
    if (render_) return sourceNext_ >= sourceBytes_ && !Busy();
    return received_.size() >= wanted_;
}

}  // namespace engine
