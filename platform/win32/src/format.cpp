// The C runtime's formatting and path functions with Microsoft's rules, on
// UTF-16 text: our own printf engine (not vswprintf), so that %s in a wide
// format takes a wide string, and no locale is consulted.
//
// Between the two widths strings convert as UTF-8 <-> UTF-16 (narrow text
// of this system is UTF-8).
#include "win32_private.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace win32impl;

namespace {

// The length modifier of one conversion. Long stays 32 bits for integers, and Size stands for a
// 64-bit argument (z, j, t or a bare I).
enum class Width { Default, Short, Long, LongLong, Wide, Size };

// Accumulates the whole formatted text. Bounded copies it to the caller's buffer only after
// formatting has succeeded.
template <typename Char>
struct Out {
    std::basic_string<Char> text;
    void Put(Char c) { text.push_back(c); }
    void Pad(std::size_t n, Char c) { text.append(n, c); }
};

// Right-justifies with pad by default and left-justifies with spaces; a width of zero or less adds
// nothing. Callers here leave pad as a space, so integer zero fill is done through the digit count
// instead.
template <typename Char>
void PutField(Out<Char>& out, const std::basic_string<Char>& body, int width, bool left, Char pad = Char(' ')) {
    std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
    if (!left && body.size() < w) out.Pad(w - body.size(), pad);
    out.text += body;
    if (left && body.size() < w) out.Pad(w - body.size(), Char(' '));
}

// UTF-8 text becomes UTF-16 for a wide format and stays unchanged for a narrow one, so pieces
// built as char can join either output.
template <typename Char>
std::basic_string<Char> Widen(const std::string& s) {
    if constexpr (sizeof(Char) == 1) {
        return s;
    } else {
        return Utf8ToUtf16(s);
    }
}

// Formats into out; false for an invalid format or argument (EINVAL).
template <typename Char>
bool Format(Out<Char>& out, const Char* f, va_list args) {
    constexpr bool wideFormat = sizeof(Char) == 2;
    while (*f) {
        if (*f != Char('%')) {
            out.Put(*f++);
            continue;
        }
        ++f;
        // %% emits one percent sign and takes no argument.
        if (*f == Char('%')) {
            out.Put(*f++);
            continue;
        }
        bool left = false, plus = false, space = false, alt = false, zero = false;
        for (;; ++f) {
            if (*f == Char('-')) left = true;
            else if (*f == Char('+')) plus = true;
            else if (*f == Char(' ')) space = true;
            else if (*f == Char('#')) alt = true;
            else if (*f == Char('0')) zero = true;
            else break;
        }
        int width = -1, precision = -1;
        // A * width comes from the arguments. A negative one means left justification of its
        // absolute value.
        if (*f == Char('*')) {
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            ++f;
        } else {
            while (*f >= Char('0') && *f <= Char('9')) {
                width = (width < 0 ? 0 : width) * 10 + (*f++ - Char('0'));
                // Widths and precisions above 100000 make the format invalid rather than building
                // a huge string.
                if (width > 100000) return false;
            }
        }
        if (*f == Char('.')) {
            ++f;
            precision = 0;
            if (*f == Char('*')) {
                // A negative * precision stays negative, so every check below treats it as no
                // precision.
                precision = va_arg(args, int);
                ++f;
            } else {
                while (*f >= Char('0') && *f <= Char('9')) {
                    precision = precision * 10 + (*f++ - Char('0'));
                    if (precision > 100000) return false;
                }
            }
        }
        Width size = Width::Default;
        if (*f == Char('h')) {
            size = Width::Short;
            ++f;
            // hh is treated like h: the argument is narrowed to short, not char.
            if (*f == Char('h')) ++f;
        } else if (*f == Char('l')) {
            size = Width::Long;
            ++f;
            if (*f == Char('l')) {
                size = Width::LongLong;
                ++f;
            }
        } else if (*f == Char('w')) {
            size = Width::Wide;
            ++f;
        } else if (*f == Char('I')) {
            if (f[1] == Char('6') && f[2] == Char('4')) {
                size = Width::LongLong;
                f += 3;
            } else if (f[1] == Char('3') && f[2] == Char('2')) {
                size = Width::Default;
                f += 3;
            } else {
                size = Width::Size;
                ++f;
            }
        } else if (*f == Char('z') || *f == Char('j') || *f == Char('t')) {
            size = Width::Size;
            ++f;
        } else if (*f == Char('L')) {
            ++f;
        }
        Char conv = *f;
        // A format that ends inside a conversion is invalid.
        if (conv == 0) return false;
        ++f;
        switch (conv) {
        case Char('d'):
        case Char('i'):
        case Char('u'):
        case Char('o'):
        case Char('x'):
        case Char('X'): {
            bool isSigned = conv == Char('d') || conv == Char('i');
            std::uint64_t magnitude;
            bool negative = false;
            if (isSigned) {
                std::int64_t v;
                if (size == Width::LongLong || size == Width::Size) v = va_arg(args, long long);
                else v = va_arg(args, int);  // Microsoft's long is 32 bits
                // h narrows after the read, because short arguments arrive promoted to int.
                if (size == Width::Short) v = static_cast<short>(v);
                negative = v < 0;
                // Negating in unsigned arithmetic keeps the most negative 64-bit value exact,
                // since its magnitude 2^63 fits in uint64.
                magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            } else {
                if (size == Width::LongLong || size == Width::Size) magnitude = va_arg(args, unsigned long long);
                else magnitude = va_arg(args, unsigned);
                if (size == Width::Short) magnitude = static_cast<unsigned short>(magnitude);
            }
            unsigned base = conv == Char('o') ? 8 : (conv == Char('x') || conv == Char('X')) ? 16 : 10;
            const char* digits = conv == Char('X') ? "0123456789ABCDEF" : "0123456789abcdef";
            // Digits are built backwards into a fixed buffer.
            char reversed[160];
            std::size_t n = 0;
            // A zero value produces no digits here. The minimum below restores one digit, or none
            // at precision 0.
            while (magnitude) {
                reversed[n++] = digits[magnitude % base];
                magnitude /= base;
            }
            std::size_t minimum = precision >= 0 ? static_cast<std::size_t>(precision) : 1;
            bool alt16 = alt && base == 16 && n > 0;
            // Octal # adds a leading zero only when the top digit is not already 0. For 8,
            // reversed is "01" and n is 2, so digitCount grows to 3 and prints "010". A value of 0
            // at precision 0 prints "0".
            bool alt8 = alt && base == 8 && (n == 0 || reversed[n - 1] != '0');
            std::size_t digitCount = n > minimum ? n : minimum;
            if (alt8 && digitCount == n) ++digitCount;
            const char* sign = negative ? "-" : plus && isSigned ? "+" : space && isSigned ? " " : "";
            std::size_t prefixLength = std::strlen(sign) + (alt16 ? 2 : 0);
            // Zero fill applies only without - and without a precision, and it goes after the sign
            // and 0x. For %05d of -42, n is 2 and the prefix is 1, so digitCount becomes 4 and the
            // field is "-0042".
            if (zero && !left && precision < 0 && width > 0 && digitCount + prefixLength < static_cast<std::size_t>(width))
                digitCount = static_cast<std::size_t>(width) - prefixLength;
            std::basic_string<Char> field;
            for (const char* c = sign; *c; ++c) field.push_back(static_cast<Char>(*c));
            if (alt16) {
                field.push_back(Char('0'));
                field.push_back(conv == Char('X') ? Char('X') : Char('x'));
            }
            for (std::size_t i = n; i < digitCount; ++i) field.push_back(Char('0'));
            for (std::size_t i = n; i > 0; --i) field.push_back(static_cast<Char>(reversed[i - 1]));
            PutField(out, field, width, left);
            break;
        }
        case Char('p'): {
            char buf[32];
            // Pointers print as 16 upper-case hex digits without 0x, padded only by width.
            std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(args, void*))));
            PutField(out, Widen<Char>(buf), width, left);
            break;
        }
        case Char('c'):
        case Char('C'): {
            int v = va_arg(args, int);
            // With no size, c in a wide format and C in a narrow one take a wide character, and
            // the other pair take a narrow one. l and w always mean wide. A narrow character in a
            // wide format is zero-extended from its byte.
            bool wideArg = size == Width::Long || size == Width::Wide ||
                           (size == Width::Default && ((conv == Char('c')) == wideFormat));
            std::basic_string<Char> body;
            if (wideArg) body = Widen<Char>(Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(v))));
            else if constexpr (sizeof(Char) == 1) body = std::string(1, static_cast<char>(v));
            else body = std::u16string(1, static_cast<char16_t>(static_cast<unsigned char>(v)));
            PutField(out, body, width, left);
            break;
        }
        case Char('s'):
        case Char('S'): {
            // The same width rule as for characters applies. A null pointer prints "(null)", and
            // precision counts units of the source string before any conversion.
            bool wideArg = size == Width::Long || size == Width::Wide ||
                           (size == Width::Default && ((conv == Char('s')) == wideFormat));
            const void* p = va_arg(args, const void*);
            std::basic_string<Char> body;
            if (!p) {
                body = Widen<Char>("(null)");
            } else if (wideArg) {
                const auto* w = static_cast<const char16_t*>(p);
                std::u16string s;
                for (; *w && (precision < 0 || s.size() < static_cast<std::size_t>(precision)); ++w) s.push_back(*w);
                if constexpr (sizeof(Char) == 2) body = s;
                else body = Utf16ToUtf8(s);
            } else {
                const auto* n = static_cast<const char*>(p);
                std::string s;
                for (; *n && (precision < 0 || s.size() < static_cast<std::size_t>(precision)); ++n) s.push_back(*n);
                body = Widen<Char>(s);
            }
            PutField(out, body, width, left);
            break;
        }
        case Char('e'):
        case Char('E'):
        case Char('f'):
        case Char('F'):
        case Char('g'):
        case Char('G'):
        case Char('a'):
        case Char('A'): {
            double v = va_arg(args, double);
            char conversion[48];
            // The host's snprintf gets a spec rebuilt from the parsed flags. %.0d prints nothing
            // for 0, so an absent width or precision vanishes: - with width 8 and precision 3 on f
            // gives "%-8.3f", and precision 0 gives "%.f".
            std::snprintf(conversion, sizeof conversion, "%%%s%s%s%s%s%.0d%s%.0d%c", left ? "-" : "", plus ? "+" : "",
                          space ? " " : "", alt ? "#" : "", zero ? "0" : "", width > 0 ? width : 0,
                          precision >= 0 ? "." : "", precision > 0 ? precision : 0, static_cast<char>(conv));
            // A first call with no buffer measures the length. The second writes the text with
            // room for snprintf's terminator, which resize then drops.
            int n = std::snprintf(nullptr, 0, conversion, v);
            if (n < 0) return false;
            std::string body(static_cast<std::size_t>(n) + 1, '\0');
            std::snprintf(body.data(), body.size(), conversion, v);
            body.resize(static_cast<std::size_t>(n));
            // snprintf already applied the width, so the text is appended without PutField.
            out.text += Widen<Char>(body);
            break;
        }
        default:
            return false;  // %n and unknown conversions are refused
        }
    }
    return true;
}

// The shared body of the four _sn*printf_s entries. count is the most characters to write, size is
// the buffer capacity including the terminator, and _TRUNCATE means as many as fit.
template <typename Char>
int Bounded(Char* buffer, std::size_t size, std::size_t count, const Char* format, va_list args) {
    // A null buffer or zero size writes nothing. A null format with a usable buffer leaves that
    // buffer empty.
    if (!buffer || size == 0 || !format) {
        if (buffer && size) buffer[0] = 0;
        errno = EINVAL;
        return -1;
    }
    Out<Char> out;
    va_list copy;
    // Formatting from a copy leaves the caller's va_list unconsumed.
    va_copy(copy, args);
    bool ok = Format(out, format, copy);
    va_end(copy);
    if (!ok) {
        buffer[0] = 0;
        errno = EINVAL;
        return -1;
    }
    std::size_t len = out.text.size();
    std::size_t limit = count == _TRUNCATE ? size - 1 : count;
    // When an explicit count is not smaller than size, text that cannot fit with its terminator is
    // an error, not a truncation. Size 8, count 20 and 11 characters give ERANGE and an empty
    // buffer.
    if (count != _TRUNCATE && count >= size && len >= size) {
        buffer[0] = 0;
        errno = ERANGE;
        return -1;
    }
    // On both paths that reach here the terminator stays inside the buffer, because either len <
    // size or limit < size.
    if (len <= limit) {
        std::memcpy(buffer, out.text.data(), len * sizeof(Char));
        buffer[len] = 0;
        return static_cast<int>(len);
    }
    // Truncation stores limit characters and still returns -1. _TRUNCATE with size 8 and "hello
    // world" stores "hello w" and sets STRUNCATE.
    std::memcpy(buffer, out.text.data(), limit * sizeof(Char));
    buffer[limit] = 0;
    errno = STRUNCATE;
    return -1;
}

}  // namespace

extern "C" {

// s must not be null. The count is in UTF-16 units.
std::size_t wcslen16(const char16_t* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

int _vsnprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, va_list args) {
    return Bounded(buffer, size, count, format, args);
}

int _snprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = Bounded(buffer, size, count, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf_s(char16_t* buffer, std::size_t size, std::size_t count, const char16_t* format, va_list args) {
    return Bounded(buffer, size, count, format, args);
}

int _snwprintf_s(char16_t* buffer, std::size_t size, std::size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = Bounded(buffer, size, count, format, args);
    va_end(args);
    return n;
}

// Each part is optional, but its buffer and size must be both given or both absent. A null path or
// a mismatched pair clears every given part and returns EINVAL.
int _wsplitpath_s(const char16_t* path, char16_t* drive, std::size_t driveSize, char16_t* dir, std::size_t dirSize,
                  char16_t* fname, std::size_t nameSize, char16_t* ext, std::size_t extSize) {
    struct Part {
        char16_t* buffer;
        std::size_t size;
    } parts[4] = {{drive, driveSize}, {dir, dirSize}, {fname, nameSize}, {ext, extSize}};
    auto clear = [&] {
        for (auto& p : parts)
            if (p.buffer && p.size) p.buffer[0] = 0;
    };
    bool bad = !path;
    for (auto& p : parts) bad = bad || ((p.buffer == nullptr) != (p.size == 0));
    if (bad) {
        clear();
        errno = EINVAL;
        return EINVAL;
    }
    std::u16string s(path);
    std::u16string values[4];
    std::size_t at = 0;
    // A drive is only a colon in the second unit, so "C:\dir\file.txt" splits into "C:", "\dir\",
    // "file" and ".txt".
    if (s.size() >= 2 && s[1] == u':') {
        values[0] = s.substr(0, 2);
        at = 2;
    }
    std::size_t lastSlash = s.find_last_of(u"\\/");
    std::size_t nameStart = at;
    if (lastSlash != std::u16string::npos && lastSlash >= at) {
        values[1] = s.substr(at, lastSlash + 1 - at);
        nameStart = lastSlash + 1;
    }
    // Only a dot after the last separator starts the extension. In "a.b\c" the dot lies in the
    // folder, so the name is "c" and the extension is empty.
    std::size_t dot = s.rfind(u'.');
    if (dot != std::u16string::npos && dot >= nameStart) {
        values[2] = s.substr(nameStart, dot - nameStart);
        values[3] = s.substr(dot);
    } else {
        values[2] = s.substr(nameStart);
    }
    // All sizes are checked before any copy, and each part needs room for its terminator, so on
    // ERANGE no part keeps a partial result.
    for (int i = 0; i < 4; ++i) {
        if (!parts[i].buffer) continue;
        if (values[i].size() + 1 > parts[i].size) {
            clear();
            errno = ERANGE;
            return ERANGE;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (!parts[i].buffer) continue;
        std::memcpy(parts[i].buffer, values[i].data(), values[i].size() * 2);
        parts[i].buffer[values[i].size()] = 0;
    }
    return 0;
}

}  // extern "C"
