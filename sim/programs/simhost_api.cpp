// simhost's `api` section: nembraapi as a user program sees it. A program
// of the simulated machine that loads the library from drive C:
// (LoadLibraryW, exports by GetProcAddress), registers it, checks the
// interface version, enumerates and opens each device by index, and prints
// one JSON object on stdout: the registration key the library wrote, the
// versions, and per device its identity, sample rate, clock source, rates,
// stream formats, channel ids and the driver information.
//
//   simhost_api {InterfaceGUID}
//
// The argument names the class key DllRegisterServer is expected to write
// (the interface class of the installed "custom.ini"). Exit code 0 when the
// library loaded and every device could be enumerated, 1 for a missing
// export or a library that does not load, 2 for a bad command line.

#include <windows.h>

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "nembra_ioctl.h"
#include "nembraapi.h"
#include "xstatus.h"

namespace {

// Loaded once in main before any export is looked up; every API(...) call resolves its name
// through this handle.
HMODULE g_library = nullptr;
// The one JSON object the program prints. Every way out (bad usage, a library that does not load,
// a missing export, the normal end) goes through Finish, so what was gathered so far is still
// printed, with an "error" member when something stopped the run.
Json::Value g_out(Json::objectValue);

// Eight upper-case hex digits after 0x; for example 5 gives "0x00000005" and 0xC0000001 gives
// "0xC0000001". Ten characters and the terminator fit in the 16-byte buffer.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Converts at most `chars` UTF-16 units and stops early at the first NUL, so a fixed array without
// a terminator is never read past its end. An empty text or a failed conversion gives "". The
// first call only measures the UTF-8 size; the second fills a string of exactly that size.
std::string Narrow(const WCHAR* text, std::size_t chars) {
    std::size_t length = 0;
    while (length < chars && text[length] != 0) ++length;
    if (length == 0) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
    return out;
}

// Writes the object as one compact line (no indentation) followed by a newline, flushes and exits
// with `code`. Callers never continue past it.
[[noreturn]] void Finish(int code) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    const std::string text = Json::writeString(b, g_out) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(code);
}

// A missing export records its name and ends the program with code 1. Any API(name) call can
// therefore end the run partway, and the JSON then holds only what was gathered before it.
FARPROC Export(const char* name) {
    FARPROC address = GetProcAddress(g_library, name);
    if (address == nullptr) {
        g_out["error"] = std::string("missing export ") + name;
        Finish(1);
    }
    return address;
}

// The export `name` with its declared type.
#define API(name) (reinterpret_cast<decltype(&name)>(Export(#name)))

// A refused query: its status and the status's name.
Json::Value Refused(std::uint32_t status) {
    // Looking up the status's name is itself an export call, so a library without
    // NEMBRA_StatusCodeStringA ends the run at the first refused query.
    Json::Value v(Json::objectValue);
    v["status"] = Hex(status);
    v["status_name"] = API(NEMBRA_StatusCodeStringA)(status);
    return v;
}

// FormatId is split in two: for example 0x00020001 gives interface 2 and alternate setting 1. The
// name is read as at most 128 characters.
Json::Value Format(const StreamFormatEntry& f) {
    Json::Value v(Json::objectValue);
    v["format_id"] = Hex(f.FormatId);
    v["interface"] = f.FormatId >> 16;
    v["alternate_setting"] = f.FormatId & 0xFFFF;
    v["name"] = Narrow(f.Name, 128);
    v["bit_resolution"] = f.BitResolution;
    v["channels"] = f.ChannelCount;
    v["sample_type"] = f.SampleType == NEMBRA_SAMPLE_TYPE_PCM     ? "pcm"
                       : f.SampleType == NEMBRA_SAMPLE_TYPE_FLOAT ? "float"
                                                                  : "other";
    return v;
}

// The registration key of the interface class as the registry has it now.
Json::Value Registration(const std::u16string& guid) {
    // DllRegisterServer runs first, so the key read below shows what that call left in the
    // registry. Its HRESULT is recorded even when the call fails.
    Json::Value v(Json::objectValue);
    const HRESULT result = API(DllRegisterServer)();
    v["result"] = Hex(static_cast<std::uint32_t>(result));
    const std::u16string key = u"CLSID\\" + guid + u"\\InprocServer32";
    v["key"] = "HKEY_CLASSES_ROOT\\" + Narrow(key.c_str(), key.size());
    HKEY server = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &server);
    if (status != ERROR_SUCCESS) {
        v["open_error"] = static_cast<Json::UInt>(status);
        return v;
    }
    WCHAR path[MAX_PATH + 1] = {};
    DWORD type = 0;
    // The size passed is one WCHAR short of the buffer, so the zeroed last element stays as a
    // terminator even when the value fills the rest.
    DWORD bytes = sizeof(path) - sizeof(WCHAR);
    status = RegQueryValueExW(server, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path), &bytes);
    RegCloseKey(server);
    // Only a REG_SZ value is accepted. A value of another type is reported with status 0, since
    // the read itself succeeded.
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        v["read_error"] = static_cast<Json::UInt>(status);
        return v;
    }
    // The returned byte count becomes a character count; Narrow stops at the stored NUL inside it.
    v["inproc_server"] = Narrow(path, bytes / sizeof(WCHAR));
    return v;
}

// A device that does not open gives only its index, the open status and that status's name, and no
// close is attempted. Once the device is open, each query is independent: a refused one is
// replaced by a Refused object and the later queries still run.
Json::Value Device(std::uint32_t index) {
    Json::Value d(Json::objectValue);
    d["index"] = index;
    NEMBRA_HANDLE handle = 0;
    const std::uint32_t opened = API(NEMBRA_OpenDeviceByIndex)(index, &handle);
    d["open"] = Hex(opened);
    if (opened != 0) {
        d["open_status_name"] = API(NEMBRA_StatusCodeStringA)(opened);
        return d;
    }

    WCHAR text[256] = {};
    std::uint32_t status = API(NEMBRA_GetDeviceInstanceIdString)(handle, text, 256);
    d["instance_id"] = status == 0 ? Json::Value(Narrow(text, 256)) : Refused(status);
    status = API(NEMBRA_GetDeviceContainerIdString)(handle, text, 256);
    d["container_id"] = status == 0 ? Json::Value(Narrow(text, 256)) : Refused(status);

    std::uint32_t dfu = 0;
    status = API(NEMBRA_GetDeviceUsbMode)(handle, &dfu);
    d["usb_mode"] = status == 0 ? Json::Value(dfu != 0 ? "firmware update" : "run") : Refused(status);

    std::uint32_t rate = 0;
    status = API(NEMBRA_GetCurrentSampleRate)(handle, &rate);
    d["sample_rate"] = status == 0 ? Json::Value(rate) : Refused(status);

    ClockSourceInfo clock{};
    status = API(NEMBRA_GetCurrentClockSource)(handle, &clock);
    if (status == 0) {
        Json::Value c(Json::objectValue);
        c["unit_id"] = clock.UnitId;
        c["name"] = Narrow(clock.Name, 128);
        c["valid"] = clock.Valid != 0;
        c["frequency"] = clock.Frequency;
        d["clock_source"] = c;
    } else {
        d["clock_source"] = Refused(status);
    }

    // At most 32 rates are read; the loop also caps a larger count the driver may report.
    std::uint32_t rates[32] = {};
    std::uint32_t count = 0;
    status = API(NEMBRA_GetSupportedSampleRates)(handle, 32, rates, &count);
    if (status == 0) {
        Json::Value list(Json::arrayValue);
        for (std::uint32_t i = 0; i < count && i < 32; ++i) list.append(rates[i]);
        d["supported_rates"] = list;
    } else {
        d["supported_rates"] = Refused(status);
    }

    Json::Value formats(Json::objectValue);
    Json::Value channels(Json::objectValue);
    // Input is queried first (1), then output (0), with the same handle.
    for (std::uint32_t input : {1u, 0u}) {
        const char* direction = input ? "input" : "output";
        // One static array serves both directions and every device; each query overwrites it
        // before it is read.
        static StreamFormatEntry entries[32];
        count = 0;
        status = API(NEMBRA_GetSupportedStreamFormats)(handle, input, 32, entries, &count);
        if (status == 0) {
            StreamFormatEntry current{};
            const std::uint32_t currentStatus = API(NEMBRA_GetCurrentStreamFormat)(handle, input, &current);
            Json::Value list(Json::arrayValue);
            for (std::uint32_t i = 0; i < count && i < 32; ++i) {
                Json::Value f = Format(entries[i]);
                // A format is marked current only when the current-format query succeeded and the
                // ids match.
                f["current"] = currentStatus == 0 && current.FormatId == entries[i].FormatId;
                list.append(f);
            }
            formats[direction] = list;
        } else {
            formats[direction] = Refused(status);
        }
        // The driver names its channels from index 0 up and refuses the
        // first index past the end.
        Json::Value ids(Json::arrayValue);
        // At most 256 channels are read; the loop stops at the first nonzero status.
        for (std::uint32_t channel = 0; channel < 256; ++channel) {
            char id[512] = {};
            status = API(NEMBRA_GetChannelIdString)(handle, input, channel, id, sizeof id);
            if (status != 0) break;
            ids.append(id);
        }
        // Stopping at XSTATUS_INVALID_INDEX, or running through all 256, gives a plain array. Any
        // other status wraps the ids gathered so far together with the status that stopped them.
        if (status != 0 && status != XSTATUS_INVALID_INDEX) {
            Json::Value refused(Json::objectValue);
            refused["ids"] = ids;
            refused["stopped_by"] = Refused(status);
            channels[direction] = refused;
        } else {
            channels[direction] = ids;
        }
    }
    d["stream_formats"] = formats;
    d["channel_ids"] = channels;

    // The query takes no handle, yet it is repeated and recorded inside each device.
    DriverInfo info{};
    status = API(NEMBRA_GetDriverInfo)(&info);
    if (status == 0) {
        Json::Value v(Json::objectValue);
        v["api_version"] = std::to_string(info.ApiVersionMajor) + "." + std::to_string(info.ApiVersionMinor);
        v["driver_version"] = std::to_string(info.DriverVersionMajor) + "." + std::to_string(info.DriverVersionMinor);
        d["driver_info"] = v;
    } else {
        d["driver_info"] = Refused(status);
    }

    d["close"] = Hex(API(NEMBRA_CloseDevice)(handle));
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is accepted; anything else prints the usage error and exits with code
    // 2.
    if (argc != 2) {
        g_out["error"] = "usage: simhost_api {InterfaceGUID}";
        Finish(2);
    }
    std::u16string guid;
    // Each byte of the argument becomes one UTF-16 unit, so only an ASCII GUID keeps its meaning.
    for (const char* c = argv[1]; *c != 0; ++c) guid += static_cast<char16_t>(static_cast<unsigned char>(*c));

    const WCHAR kLibrary[] = u"C:\\nembraapi.dll";
    g_out["library"] = "C:\\nembraapi.dll";
    g_library = LoadLibraryW(kLibrary);
    if (g_library == nullptr) {
        g_out["error"] = "LoadLibraryW failed with " + std::to_string(GetLastError());
        Finish(1);
    }
    // Registration is done before the version checks and the enumeration.
    g_out["registration"] = Registration(guid);

    const std::uint32_t version = API(NEMBRA_GetApiVersion)();
    g_out["api_version"] = Hex(version);
    // True when the library accepts the major and minor version this program was built against.
    g_out["api_version_accepted"] =
        API(NEMBRA_CheckApiVersion)(NEMBRA_API_VERSION_MAJOR, NEMBRA_API_VERSION_MINOR) != 0;

    const std::uint32_t enumerated = API(NEMBRA_EnumerateDevices)();
    g_out["enumerate"] = Hex(enumerated);
    // The count is read and every device is queried even when enumeration returned an error.
    const std::uint32_t count = API(NEMBRA_GetDeviceCount)();
    g_out["device_count"] = count;
    Json::Value devices(Json::arrayValue);
    for (std::uint32_t i = 0; i < count; ++i) devices.append(Device(i));
    g_out["devices"] = devices;

    FreeLibrary(g_library);
    // The exit code depends only on the enumeration status. Refused device queries show only in
    // the JSON.
    Finish(enumerated == 0 ? 0 : 1);
}
