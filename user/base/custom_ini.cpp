// "custom.ini" (see custom_ini.h).
#include "custom_ini.h"

#include "wnbase.h"

// SimpleIni is compiled here from its header (Debian ships the template
// bodies under SI_IMPLEMENTATION), so sanitizers and fuzzing see its parser;
// no converter: the text reaches it as the UTF-8 this reader made.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Windows code page 1252 for 0x80..0x9F; the five unassigned bytes map to
// the C1 control of the same value, as Windows' converter does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendCodePoint(std::vector<char16_t>* out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(cp));
    }
}

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF); each
// maximal subpart of an invalid sequence becomes one U+FFFD, as Unicode
// recommends (so an encoded surrogate ED A0 80 gives three).
void DecodeUtf8(const std::uint8_t* p, std::size_t n, std::vector<char16_t>* out) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = p[i];
        if (c < 0x80) {
            out->push_back(c);
            ++i;
            continue;
        }
        int length = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out->push_back(0xFFFD);
            ++i;
            continue;
        }
        std::uint32_t cp = c & (0x7F >> length);
        int k = 1;
        for (; k < length && i + k < n; ++k) {
            std::uint8_t b = p[i + k];
            std::uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) break;
            cp = cp << 6 | (b & 0x3F);
        }
        if (k < length) {
            out->push_back(0xFFFD);
            i += k;
            continue;
        }
        AppendCodePoint(out, cp);
        i += length;
    }
}

std::string ToUtf8(const std::vector<char16_t>& text) {
    if (text.empty() || text.size() > 0x7FFFFFFFu) return std::string();
    const int count = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), count, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), count, out.data(), needed, nullptr, nullptr);
    return out;
}

// SimpleIni's values are the UTF-8 this reader made: always valid.
std::u16string FromUtf8(const char* text) {
    std::vector<char16_t> out;
    DecodeUtf8(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text), &out);
    return std::u16string(out.begin(), out.end());
}

using Ini = CSimpleIniA;

// The value of section/key, or null when the section, the key or the value is missing.
const char* Value(const Ini& ini, const char* section, const char* key) {
    if (!section || !key) return nullptr;
    return ini.GetValue(section, key, nullptr);
}

// Copies at most capacity - 1 UTF-16 units; a surrogate pair is never cut
// in two (its high half is left out instead).
void CopyBounded(WCHAR* buffer, std::size_t capacity, const std::u16string& value) {
    std::size_t n = value.size() < capacity - 1 ? value.size() : capacity - 1;
    if (n > 0 && n < value.size() && value[n - 1] >= 0xD800 && value[n - 1] < 0xDC00) --n;
    std::memcpy(buffer, value.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
}

std::uint32_t ReadGuidValue(GUID* out, const Ini& ini, const char* section, const char* key) {
    *out = GUID{};
    const char* v = Value(ini, section, key);
    if (!v) return kXstatusObjectNotFound;
    WCHAR text[100];
    CopyBounded(text, 100, FromUtf8(v));
    WnStrStripEnclosing(text, u'"');
    if (CLSIDFromString(text, out) != S_OK) {
        *out = GUID{};
        return kXstatusInvalidFormat;
    }
    return 0;
}

std::uint32_t ReadStringValue(WCHAR* buffer, std::size_t capacity, const Ini& ini, const char* section,
                              const char* key) {
    buffer[0] = 0;
    const char* v = Value(ini, section, key);
    if (!v) return kXstatusObjectNotFound;
    if (*v == 0) return kXstatusInvalidParameter;
    // Cut first, then unquoted: a quoted value longer than the field keeps
    // its opening quote, as the configuration has always been read.
    CopyBounded(buffer, capacity, FromUtf8(v));
    WnStrStripEnclosing(buffer, u'"');
    // A value that is only a pair of quotes is as empty as no value: a
    // required name must not come out blank.
    if (buffer[0] == 0) return kXstatusInvalidParameter;
    return 0;
}

bool IsZero(const GUID& g) {
    static const GUID zero{};
    return IsEqualGUID(g, zero);
}

std::uint32_t ReadAsioSection(const Ini& ini, std::uint32_t n, AsioInstanceConfig* out) {
    char section[40];
    if (n == 0)
        std::snprintf(section, sizeof section, "ASIO");
    else
        std::snprintf(section, sizeof section, "ASIO%u", n);
    std::uint32_t status = ReadGuidValue(&out->clsid, ini, section, "AsioDriverGUID");
    if (status != 0) return status;
    status = ReadStringValue(out->displayName, 100, ini, section, "AsioDisplayName");
    if (status != 0) return status;
    out->instanceNumber = n;
    // Optional: left empty when missing or empty.
    ReadStringValue(out->controlPanel, 260, ini, section, "AsioControlPanel");
    ReadStringValue(out->controlPanelArgs, 260, ini, section, "AsioControlPanelArgs");
    out->hide = ini.GetBoolValue(section, "AsioHide", false);
    GUID floatClsid;
    if (ReadGuidValue(&floatClsid, ini, section, "AsioDriverGUIDFloat") == 0) out->floatClsid = floatClsid;
    ReadStringValue(out->floatDisplayName, 100, ini, section, "AsioDisplayNameFloat");
    return 0;
}

}  // namespace

bool AsioInstanceConfig::HasFloatIdentity() const { return !IsZero(floatClsid) && floatDisplayName[0] != 0; }

std::vector<char16_t> DecodeCustomIniText(const std::uint8_t* data, std::size_t size) {
    std::vector<char16_t> text;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        DecodeUtf8(data + 3, size - 3, &text);
    } else {
        text.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            std::uint8_t b = data[i];
            text.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
        }
    }
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == 0) {
            text.resize(i);
            break;
        }
    return text;
}

const WCHAR* CustomIniConfig::GetFileName() { return u"custom.ini"; }

void CustomIniConfig::ShowInvalidSettings(const WCHAR* caption) {
    WCHAR text[512];
    WnFormatStringW(text, 512, u"Invalid configuration settings. Check %s !", GetFileName());
    MessageBoxW(nullptr, text, caption, MB_OK);
}

std::uint32_t CustomIniConfig::LoadFromBytes(const std::uint8_t* data, std::size_t size) {
    loaded_ = false;
    instances_.clear();
    interfaceGuid_ = GUID{};
    std::string utf8 = ToUtf8(DecodeCustomIniText(data, size));
    Ini ini(true, false, false);  // UTF-8, single keys, no multi-line values
    if (ini.LoadData(utf8.data(), utf8.size()) < 0) return kXstatusCannotOpenIniFile;
    std::uint32_t status = ReadGuidValue(&interfaceGuid_, ini, "DriverInterface", "InterfaceGUID");
    if (status != 0) return status;
    loaded_ = true;
    for (std::uint32_t n = 0;; ++n) {
        AsioInstanceConfig record;
        std::memset(&record, 0, sizeof record);
        if (ReadAsioSection(ini, n, &record) != 0) break;  // the first gap ends the list
        instances_.push_back(record);
    }
    return 0;
}

std::uint32_t CustomIniConfig::Load(HMODULE module) {
    loaded_ = false;
    WnModulePath modulePath;
    std::uint32_t status = modulePath.Init(module);
    if (status != 0) return status;
    WCHAR path[MAX_PATH] = {};
    WnStrCatW(path, MAX_PATH, modulePath.drive);
    WnStrCatW(path, MAX_PATH, modulePath.dir);
    WnStrCatW(path, MAX_PATH, GetFileName());
    std::FILE* f = _wfsopen(path, u"rb", _SH_DENYWR);
    if (!f) return kXstatusCannotOpenIniFile;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
    if (fseeko(f, 0, SEEK_END) != 0) return kXstatusCannotOpenIniFile;
    off_t size = ftello(f);
    // A configuration file of a gigabyte or more is not one.
    if (size < 0 || size >= (off_t(1) << 30) || fseeko(f, 0, SEEK_SET) != 0) return kXstatusCannotOpenIniFile;
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size) + 1]);
    if (!bytes) return kXstatusCannotOpenIniFile;
    if (std::fread(bytes.get(), 1, static_cast<std::size_t>(size), f) != static_cast<std::size_t>(size))
        return kXstatusCannotOpenIniFile;
    file.reset();
    return LoadFromBytes(bytes.get(), static_cast<std::size_t>(size));
}

const AsioInstanceConfig* CustomIniConfig::FindByClsid(const GUID& clsid, bool* isFloat) const {
    for (const AsioInstanceConfig& c : instances_) {
        if (IsEqualGUID(c.clsid, clsid)) {
            if (isFloat) *isFloat = false;
            return &c;
        }
        if (c.HasFloatIdentity() && IsEqualGUID(c.floatClsid, clsid)) {
            if (isFloat) *isFloat = true;
            return &c;
        }
    }
    return nullptr;
}
