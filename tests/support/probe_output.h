// What the probe programs share: a line of output that reaches the test at
// once, and the plain ASCII conversions of their arguments and answers.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace probe {

// One line on standard output, flushed, so the test reads it while the
// program still runs.
inline void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

inline std::u16string Wide(const char* s) {
    std::u16string out;
    while (*s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

// Anything outside ASCII becomes '?'.
inline std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace probe
