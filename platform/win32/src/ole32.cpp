// GUID text of the stand-in (ole32): CLSIDFromString and StringFromGUID2.
#include "win32_private.h"

#include <cstdio>

using namespace win32impl;

namespace {

// A hex digit's value in either case, or -1 for any other character; the terminator also gives -1,
// so a string that ends early fails at its end.
int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[*at].
bool Hex(LPCOLESTR text, std::size_t* at, int digits, std::uint64_t* out) {
    std::uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexValue(text[*at]);
        if (d < 0) return false;
        // Each digit shifts in four bits, the first the highest: "1A" gives 0x1 and then 0x1A,
        // which is 26.
        v = v << 4 | static_cast<unsigned>(d);
        ++*at;
    }
    *out = v;
    return true;
}

}  // namespace

extern "C" {

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid) return E_FAIL;
    *clsid = GUID{};
    if (!text) return CO_E_CLASSSTRING;
    std::size_t at = 0;
    std::uint64_t v;
    GUID g{};
    // The form read is {8-4-4-4-12} hex digits: braces, dashes and digit counts all fixed, with
    // either case allowed.
    if (text[at++] != u'{') return CO_E_CLASSSTRING;
    if (!Hex(text, &at, 8, &v) || text[at++] != u'-') return CO_E_CLASSSTRING;
    g.Data1 = static_cast<DWORD>(v);
    if (!Hex(text, &at, 4, &v) || text[at++] != u'-') return CO_E_CLASSSTRING;
    g.Data2 = static_cast<WORD>(v);
    if (!Hex(text, &at, 4, &v) || text[at++] != u'-') return CO_E_CLASSSTRING;
    g.Data3 = static_cast<WORD>(v);
    for (int i = 0; i < 8; ++i) {
        if (!Hex(text, &at, 2, &v)) return CO_E_CLASSSTRING;
        g.Data4[i] = static_cast<BYTE>(v);
        // The fourth dash comes after Data4's first two bytes; the other six bytes run on to the
        // closing brace.
        if (i == 1 && text[at++] != u'-') return CO_E_CLASSSTRING;
    }
    // Anything after the closing brace fails the whole string.
    if (text[at++] != u'}' || text[at] != 0) return CO_E_CLASSSTRING;
    *clsid = g;
    return S_OK;
}

int StringFromGUID2(const GUID& guid, LPOLESTR buffer, int size) {
    // 39 is the 38 characters of "{8-4-4-4-12}" plus the terminator; a smaller buffer gets nothing
    // and 0.
    if (!buffer || size < 39) return 0;
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    // Widens the ASCII text one character at a time, with text[38] as the terminator, and the
    // count returned includes it.
    for (int i = 0; i < 39; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    return 39;
}

}  // extern "C"
