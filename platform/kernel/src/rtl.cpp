// Run-time library: counted strings, safe string routines with Microsoft's
// formatting rules, integers and GUIDs. Windows text is UTF-16 (char16_t);
// no host wchar_t routine is used.
#include "kernel_private.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Character counts above this are refused as invalid by the counted routines below.
constexpr SIZE_T kMaxCch = 2147483647;  // the safe string routines' limit
// Pool tag for strings allocated here; RtlStringFromGUID is the only user.
constexpr ULONG kStringTag = POOL_TAG('R', 't', 'l', 'S');

// Appends one code point. Narrow output takes only ASCII: anything from 0x80 up becomes '?', so
// 0xE9 prints as '?'. Wide output takes the value cast to C.
template <class C>
void Put(std::basic_string<C>& out, char32_t c) {
    if constexpr (sizeof(C) == 1)
        out += static_cast<C>(c < 0x100 ? (c < 0x80 ? c : U'?') : U'?');
    else
        out += static_cast<C>(c);
}

// Narrow to narrow keeps bytes as they are, and narrow to wide widens each byte unchanged (0xE9
// becomes U+00E9). Wide to narrow goes through Put, so non-ASCII becomes '?'.
template <class C, class S>
void PutString(std::basic_string<C>& out, const S* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = sizeof(S) == 1 ? static_cast<unsigned char>(s[i]) : static_cast<char16_t>(s[i]);
        if (sizeof(S) == 1 && sizeof(C) == 1)
            out += static_cast<C>(s[i]);  // narrow to narrow: bytes unchanged
        else
            Put(out, c);
    }
}

template <class S>
std::size_t Length(const S* s, int precision) {
    std::size_t n = 0;
    while ((precision < 0 || n < static_cast<std::size_t>(precision)) && s[n]) ++n;
    return n;
}

template <class C>
void Pad(std::basic_string<C>& out, int count, C fill) {
    for (int i = 0; i < count; ++i) out += fill;
}

// Length modifiers as parsed: H for h, HH for hh, L for l, LL for ll and I64, W for w, and Z for
// z, j, t and a bare I. I32 maps to None.
enum class Size { None, H, HH, L, LL, W, Z };

// Formats with Microsoft's rules. Returns false for a format this
// implementation refuses (%n, an unknown conversion, a format cut short).
template <class C>
bool Format(const C* fmt, va_list* ap, std::basic_string<C>& out) {
    // Decides the default for %c and %s: a wide format takes wide arguments, a narrow format
    // narrow ones.
    constexpr bool wideFormat = sizeof(C) == 2;
    for (const C* p = fmt; *p; ++p) {
        if (*p != C('%')) {
            out += *p;
            continue;
        }
        ++p;
        if (*p == C('%')) {
            out += C('%');
            continue;
        }
        bool left = false, plus = false, space = false, alt = false, zero = false;
        for (;; ++p) {
            if (*p == C('-')) left = true;
            else if (*p == C('+')) plus = true;
            else if (*p == C(' ')) space = true;
            else if (*p == C('#')) alt = true;
            else if (*p == C('0')) zero = true;
            else break;
        }
        // A '*' width is read from the arguments before the precision. A negative one turns on
        // left alignment and uses its magnitude, so -6 acts like "-6".
        int width = 0;
        if (*p == C('*')) {
            width = va_arg(*ap, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            ++p;
        } else {
            while (*p >= C('0') && *p <= C('9')) width = width * 10 + (*p++ - C('0'));
        }
        // -1 means no precision. A '*' precision that comes back negative also counts as none, and
        // a lone '.' means precision 0.
        int precision = -1;
        if (*p == C('.')) {
            ++p;
            precision = 0;
            if (*p == C('*')) {
                precision = va_arg(*ap, int);
                ++p;
            } else {
                while (*p >= C('0') && *p <= C('9')) precision = precision * 10 + (*p++ - C('0'));
            }
        }
        Size size = Size::None;
        if (*p == C('h')) {
            ++p;
            if (*p == C('h')) {
                size = Size::HH;
                ++p;
            } else {
                size = Size::H;
            }
        } else if (*p == C('l')) {
            ++p;
            if (*p == C('l')) {
                size = Size::LL;
                ++p;
            } else {
                size = Size::L;
            }
        } else if (*p == C('w')) {
            size = Size::W;
            ++p;
        } else if (*p == C('I')) {
            if (p[1] == C('6') && p[2] == C('4')) {
                size = Size::LL;
                p += 3;
            } else if (p[1] == C('3') && p[2] == C('2')) {
                p += 3;
            } else {
                size = Size::Z;
                ++p;
            }
        } else if (*p == C('z') || *p == C('j') || *p == C('t')) {
            size = Size::Z;
            ++p;
        }
        C conv = *p;
        // A format that ends right after '%' or its flags is refused rather than read past its
        // end.
        if (!conv) return false;
        std::basic_string<C> body;
        std::basic_string<C> prefix;
        bool numeric = false;
        switch (static_cast<char>(conv)) {
        case 'd':
        case 'i': {
            // Arguments are read as int unless ll, I64 or a z-class size asks for 64 bits. h and
            // hh then truncate, so %hhd of 200 prints -56.
            long long v;
            if (size == Size::LL || size == Size::Z) v = va_arg(*ap, long long);
            else v = va_arg(*ap, int);
            if (size == Size::H) v = static_cast<short>(v);
            if (size == Size::HH) v = static_cast<signed char>(v);
            // The magnitude comes from unsigned negation, so the most negative long long does not
            // overflow. The sign goes into prefix, with '-' before '+' before ' ', so zero padding
            // can sit after it.
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            if (v < 0) prefix += C('-');
            else if (plus) prefix += C('+');
            else if (space) prefix += C(' ');
            std::string digits = std::to_string(mag);
            // Precision is a minimum digit count: %.3d of 7 gives "007", and %.0d of 0 prints no
            // digits at all.
            if (precision == 0 && mag == 0) digits.clear();
            while (precision > 0 && digits.size() < static_cast<std::size_t>(precision)) digits.insert(digits.begin(), '0');
            PutString(body, digits.c_str(), digits.size());
            numeric = true;
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            if (size == Size::LL || size == Size::Z) v = va_arg(*ap, unsigned long long);
            else v = va_arg(*ap, unsigned int);
            if (size == Size::H) v = static_cast<unsigned short>(v);
            if (size == Size::HH) v = static_cast<unsigned char>(v);
            char buf[32];
            // Digits come from the host printf in the matching base and then follow the same
            // precision rules as %d.
            const char* f = conv == C('u') ? "%llu" : conv == C('x') ? "%llx" : conv == C('X') ? "%llX" : "%llo";
            std::snprintf(buf, sizeof buf, f, v);
            std::string digits = buf;
            if (precision == 0 && v == 0) digits.clear();
            while (precision > 0 && digits.size() < static_cast<std::size_t>(precision)) digits.insert(digits.begin(), '0');
            // The # prefix applies only to nonzero values. 0x or 0X goes into prefix, ahead of any
            // zero padding. Octal gets a leading 0 in its digits unless precision already put one
            // there.
            if (alt && v != 0) {
                if (conv == C('x')) PutString(prefix, "0x", 2);
                if (conv == C('X')) PutString(prefix, "0X", 2);
                if (conv == C('o') && digits[0] != '0') digits.insert(digits.begin(), '0');
            }
            PutString(body, digits.c_str(), digits.size());
            numeric = true;
            break;
        }
        case 'p': {
            void* v = va_arg(*ap, void*);
            char buf[32];
            // Pointers always print as 16 uppercase hex digits with no prefix: 0x1234 gives
            // 0000000000001234.
            std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v)));
            PutString(body, buf, std::strlen(buf));
            precision = -1;
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(*ap, int);
            // %c follows the format's own width unless h (narrow) or l/w (wide) overrides it, and
            // %C takes the opposite width. In a wide format, %C is narrow and %lC is wide. The
            // value is masked to 16 or 8 bits to match.
            bool wideArg = conv == C('c') ? (wideFormat ? size != Size::H : (size == Size::L || size == Size::W))
                                          : (wideFormat ? (size == Size::L || size == Size::W) : size != Size::H);
            Put(body, wideArg ? static_cast<char32_t>(v & 0xFFFF) : static_cast<char32_t>(v & 0xFF));
            precision = -1;
            break;
        }
        case 's':
        case 'S': {
            // Uses the same narrow/wide choice as %c. A null pointer prints "(null)", and
            // precision caps the characters taken.
            bool wideArg = conv == C('s') ? (wideFormat ? size != Size::H : (size == Size::L || size == Size::W))
                                          : (wideFormat ? (size == Size::L || size == Size::W) : size != Size::H);
            const void* v = va_arg(*ap, const void*);
            if (!v) {
                PutString(body, "(null)", 6);
            } else if (wideArg) {
                auto s = static_cast<const char16_t*>(v);
                PutString(body, s, Length(s, precision));
            } else {
                auto s = static_cast<const char*>(v);
                PutString(body, s, Length(s, precision));
            }
            precision = -1;
            break;
        }
        // %wZ takes a UNICODE_STRING, any other %Z an ANSI_STRING. Length is in bytes, so it is
        // halved for the wide form. No terminator is needed, a null Buffer prints nothing, and
        // precision caps the count.
        case 'Z': {
            const void* v = va_arg(*ap, const void*);
            if (!v) {
                PutString(body, "(null)", 6);
            } else if (size == Size::W) {
                auto u = static_cast<const UNICODE_STRING*>(v);
                std::size_t n = u->Buffer ? u->Length / 2 : 0;
                if (precision >= 0 && n > static_cast<std::size_t>(precision)) n = precision;
                if (n) PutString(body, u->Buffer, n);
            } else {
                auto a = static_cast<const ANSI_STRING*>(v);
                std::size_t n = a->Buffer ? a->Length : 0;
                if (precision >= 0 && n > static_cast<std::size_t>(precision)) n = precision;
                if (n) PutString(body, a->Buffer, n);
            }
            precision = -1;
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            // The host printf formats the value with the flags and precision but not the width.
            // The sign is moved into prefix so zero padding follows it: %08.2f of -1.5 gives
            // -0001.50.
            double v = va_arg(*ap, double);
            std::string printfFormat = "%";
            if (plus) printfFormat += '+';
            if (space) printfFormat += ' ';
            if (alt) printfFormat += '#';
            if (precision >= 0) {
                printfFormat += '.';
                printfFormat += std::to_string(precision);
            }
            printfFormat += static_cast<char>(conv);
            char buf[512];
            std::snprintf(buf, sizeof buf, printfFormat.c_str(), v);
            std::size_t start = 0;
            if (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ') {
                PutString(prefix, buf, 1);
                start = 1;
            }
            PutString(body, buf + start, std::strlen(buf + start));
            numeric = true;
            precision = -1;
            break;
        }
        default:
            return false;  // %n and unknown conversions
        }
        // Width is met by padding prefix plus body. Left alignment pads with spaces after. The 0
        // flag pads with zeros between the sign or 0x and the digits, but only for numbers, and
        // not for integers given a precision. Otherwise spaces go in front. Example: %05d of -42
        // gives -0042.
        int len = static_cast<int>(prefix.size() + body.size());
        int padding = width > len ? width - len : 0;
        if (left) {
            out += prefix;
            out += body;
            Pad(out, padding, C(' '));
        } else if (zero && numeric && precision < 0) {
            out += prefix;
            Pad(out, padding, C('0'));
            out += body;
        } else {
            Pad(out, padding, C(' '));
            out += prefix;
            out += body;
        }
    }
    return true;
}

// Formats into a temporary string, then copies at most cch-1 units and terminates. dest is
// untouched when it is null or cch is 0 or over the limit, and a null or refused format leaves it
// empty. Truncation keeps the cut text and returns STATUS_BUFFER_OVERFLOW: cch 4 with "hello"
// gives "hel".
template <class C>
NTSTATUS PrintfCch(C* dest, SIZE_T cch, const C* format, va_list* ap) {
    if (!dest || cch == 0 || cch > kMaxCch) return STATUS_INVALID_PARAMETER;
    if (!format) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    std::basic_string<C> out;
    if (!Format(format, ap, out)) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T n = out.size() < cch - 1 ? out.size() : cch - 1;
    std::memcpy(dest, out.data(), n * sizeof(C));
    dest[n] = 0;
    return out.size() > cch - 1 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Value of one hex digit in either case, or -1 for anything else.
int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads exactly digits hex characters, with no sign or prefix. Any other character fails without
// writing to out.
bool ParseHex(const char16_t* s, int digits, std::uint64_t* out) {
    std::uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = HexValue(s[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<unsigned>(h);
    }
    *out = v;
    return true;
}

// Callers compare the result with their base, so 'A' is rejected there as a decimal digit.
int DigitValue(char16_t c) {
    int h = HexValue(c);
    return h;
}

}  // namespace

namespace simk::detail {
// Uses the same rules as the Rtl printf routines, on a copy of args so the caller's list stays
// usable. A refused format yields "(bad format) " followed by the format text; a null format
// yields an empty string.
std::string FormatNarrow(const char* format, va_list args) {
    std::string out;
    va_list copy;
    va_copy(copy, args);
    if (!format || !Format(format, &copy, out)) out = format ? std::string("(bad format) ") + format : std::string();
    va_end(copy);
    return out;
}
}  // namespace simk::detail

using namespace simk::detail;

// Counts UTF-16 units before the terminator; s is dereferenced, so it must not be null.
size_t wcslen_w(PCWSTR s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Points DestinationString at the caller's text without copying, so the text must outlive it. The
// byte length is capped at 0xFFFC so that MaximumLength, two bytes more for the terminator, still
// fits a USHORT.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = wcslen_w(SourceString) * sizeof(WCHAR);
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Frees through FreeTracked and clears every field, so a second call sees a null Buffer and frees
// nothing.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer) FreeTracked(UnicodeString->Buffer, 0, false, "RtlFreeUnicodeString");
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// Accepts exactly 38 characters: braces at both ends, hyphens at fixed places and hex digits in
// either case. Guid is written only on success.
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (!GuidString || !GuidString->Buffer || GuidString->Length != 38 * sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    const char16_t* s = GuidString->Buffer;
    if (s[0] != u'{' || s[9] != u'-' || s[14] != u'-' || s[19] != u'-' || s[24] != u'-' || s[37] != u'}')
        return STATUS_INVALID_PARAMETER;
    std::uint64_t d1, d2, d3, b;
    if (!ParseHex(s + 1, 8, &d1) || !ParseHex(s + 10, 4, &d2) || !ParseHex(s + 15, 4, &d3))
        return STATUS_INVALID_PARAMETER;
    GUID g;
    g.Data1 = static_cast<ULONG>(d1);
    g.Data2 = static_cast<USHORT>(d2);
    g.Data3 = static_cast<USHORT>(d3);
    // Data4's eight bytes are read two hex digits at a time: two from the group starting at 20 and
    // six from the group starting at 25.
    static const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ParseHex(s + offsets[i], 2, &b)) return STATUS_INVALID_PARAMETER;
        g.Data4[i] = static_cast<UCHAR>(b);
    }
    *Guid = g;
    return STATUS_SUCCESS;
}

// Allocates 39 WCHARs from paged pool through AllocTracked, writes the GUID in uppercase braced
// form, and widens each ASCII character. Length covers the 38 visible characters (76 bytes);
// MaximumLength adds the terminator (78 bytes).
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
    auto* buf = static_cast<PWSTR>(AllocTracked(39 * sizeof(WCHAR), kStringTag, PagedPool, __builtin_return_address(0), true));
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
                  Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                  Guid.Data4[6], Guid.Data4[7]);
    for (int i = 0; i < 38; ++i) buf[i] = static_cast<WCHAR>(text[i]);
    buf[38] = 0;
    GuidString->Buffer = buf;
    GuidString->Length = 38 * sizeof(WCHAR);
    GuidString->MaximumLength = 39 * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

// Upper-cases ASCII a-z, and 0xE0 to 0xFE except 0xF7, by subtracting 0x20; 0xFF maps to 0x178.
// Every other character comes back unchanged.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
}

// Compares unit by unit over the shorter length, upper-casing both sides when CaseInSensitive. The
// first difference decides; otherwise the difference in length does. Example: "ab" against "abc"
// gives -1, and "b" against "a" gives 1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / 2, n2 = String2->Length / 2;
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

// Unequal byte lengths answer FALSE before any character is compared.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

// Copies as much as the destination holds, rounded down to whole characters. A terminator is
// written only when room remains: a 10-byte source into a MaximumLength of 10 fills it with no
// terminator. A null source or source buffer just empties the destination.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                       : DestinationString->MaximumLength;
    n &= static_cast<USHORT>(~1u);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / 2] = 0;
}

// An empty or null source succeeds without touching Destination. When the sum exceeds
// MaximumLength, nothing changes and STATUS_BUFFER_TOO_SMALL is returned. The terminator is added
// only when it fits.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!Source || Source->Length == 0) return STATUS_SUCCESS;
    size_t total = size_t(Destination->Length) + Source->Length;
    if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(total);
    if (total + sizeof(WCHAR) <= Destination->MaximumLength) Destination->Buffer[total / 2] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source) return STATUS_SUCCESS;
    size_t bytes = wcslen_w(Source) * sizeof(WCHAR);
    // The text is wrapped in a counted string with USHORT lengths, so longer text is refused
    // before the append.
    if (bytes > 0xFFFC) return STATUS_BUFFER_TOO_SMALL;
    UNICODE_STRING s{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), const_cast<PWSTR>(Source)};
    return RtlAppendUnicodeStringToString(Destination, &s);
}

// Parses an unsigned number with an optional sign and, for base 0, a
// 0x/0o/0b prefix. Text that is not a number, or one that does not fit in 32
// bits, is refused with STATUS_INVALID_PARAMETER (the value comes from
// configuration and must not silently wrap).
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    size_t n = String->Buffer ? String->Length / 2 : 0;
    const char16_t* s = String->Buffer;
    size_t i = 0;
    while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
    bool negative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    ULONG base = Base;
    // Base 0 looks for a prefix only when at least two characters remain, and "0x" with no digits
    // after it is then refused. An explicit base never skips a prefix: "0x1F" in base 16 parses
    // the 0, stops at x and yields 0.
    if (base == 0) {
        base = 10;
        if (i + 1 < n && s[i] == u'0') {
            char16_t p = s[i + 1];
            if (p == u'x' || p == u'X') base = 16, i += 2;
            else if (p == u'o' || p == u'O') base = 8, i += 2;
            else if (p == u'b' || p == u'B') base = 2, i += 2;
        }
    }
    std::uint64_t v = 0;
    size_t digits = 0;
    for (; i < n; ++i) {
        int d = DigitValue(s[i]);
        // Parsing stops at the first character that is not a digit of the base, so "12ab" in base
        // 10 gives 12. At least one digit is required.
        if (d < 0 || static_cast<ULONG>(d) >= base) break;
        v = v * base + static_cast<ULONG>(d);
        // v is at most 0xFFFFFFFF before each multiply and the base is at most 16, so the 64-bit
        // value cannot wrap before this check.
        if (v > 0xFFFFFFFFULL) return STATUS_INVALID_PARAMETER;
        ++digits;
    }
    if (digits == 0) return STATUS_INVALID_PARAMETER;
    *Value = negative ? static_cast<ULONG>(0u - static_cast<ULONG>(v)) : static_cast<ULONG>(v);
    return STATUS_SUCCESS;
}

// Base 0 means 10. Digits are produced least significant first and reversed into the buffer,
// uppercase in base 16: 255 gives "FF". If they do not fit in MaximumLength, nothing is written
// and STATUS_BUFFER_OVERFLOW is returned. A terminator is added only when room remains.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    char16_t digits[40];
    int n = 0;
    do {
        ULONG d = Value % Base;
        digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value);
    size_t bytes = size_t(n) * sizeof(WCHAR);
    if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
    String->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Safe string routines

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    // ap is passed by address, so Format consumes arguments from this list.
    NTSTATUS st = PrintfCch<char16_t>(Dest, cchDest, Format, &ap);
    va_end(ap);
    return st;
}

NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    // Bytes become characters and an odd byte is dropped: 9 bytes allow 4 characters, 3 of text
    // plus the terminator.
    NTSTATUS st = PrintfCch<char16_t>(Dest, cbDest / sizeof(WCHAR), Format, &ap);
    va_end(ap);
    return st;
}

NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    NTSTATUS st = PrintfCch<char>(Dest, cchDest, Format, &ap);
    va_end(ap);
    return st;
}

NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    // A narrow character is one byte, so the byte count is passed as the character count.
    NTSTATUS st = PrintfCch<char>(Dest, cbDest, Format, &ap);
    va_end(ap);
    return st;
}

// Succeeds only if a terminator lies within the first cchMax characters, reporting the length
// without it. Failure reports 0. Example: with cchMax 3, "abc" fails and "ab" gives 2.
NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength) {
    if (!psz || cchMax > kMaxCch) {
        if (pcchLength) *pcchLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T n = 0;
    while (n < cchMax && psz[n]) ++n;
    if (n == cchMax) {
        if (pcchLength) *pcchLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (pcchLength) *pcchLength = n;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, SIZE_T cbMax, SIZE_T* pcbLength) {
    SIZE_T cch = 0;
    // cbMax is halved to characters, and a successful count is doubled back to bytes.
    NTSTATUS st = RtlStringCchLengthW(psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength) *pcbLength = NT_SUCCESS(st) ? cch * sizeof(WCHAR) : 0;
    return st;
}

// Copies until Src's terminator or until cchDest-1 characters, and always terminates a usable
// Dest. STATUS_BUFFER_OVERFLOW means Src was cut: cch 3 with "abc" leaves "ab".
NTSTATUS RtlStringCchCopyW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src) {
    if (!Dest || cchDest == 0 || cchDest > kMaxCch) return STATUS_INVALID_PARAMETER;
    if (!Src) {
        Dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T i = 0;
    while (i < cchDest - 1 && Src[i]) {
        Dest[i] = Src[i];
        ++i;
    }
    Dest[i] = 0;
    return Src[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyW(PWSTR Dest, SIZE_T cbDest, PCWSTR Src) {
    return RtlStringCchCopyW(Dest, cbDest / sizeof(WCHAR), Src);
}

// Finds Dest's terminator within cchDest, then copies Src into the rest with the copy routine's
// truncation rules. An unterminated Dest or a null Src fails without changing Dest.
NTSTATUS RtlStringCchCatW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src) {
    if (!Dest || cchDest == 0 || cchDest > kMaxCch) return STATUS_INVALID_PARAMETER;
    SIZE_T len = 0;
    while (len < cchDest && Dest[len]) ++len;
    if (len == cchDest) return STATUS_INVALID_PARAMETER;  // destination not terminated
    if (!Src) return STATUS_INVALID_PARAMETER;
    return RtlStringCchCopyW(Dest + len, cchDest - len, Src);
}

NTSTATUS RtlStringCbCatW(PWSTR Dest, SIZE_T cbDest, PCWSTR Src) {
    // Bytes become characters as in the other Cb forms, dropping an odd byte.
    return RtlStringCchCatW(Dest, cbDest / sizeof(WCHAR), Src);
}
