// Bounded wide-string formatting with the kernel's formatter (Microsoft
// rules: %s in a wide format takes a wide string).
#pragma once

#include <wdm.h>

namespace dspmixer {

// Formats into `destination` without writing more than `capacity` wide
// characters and always leaves it terminated: capacity 0 writes nothing; a
// result that would fill or exceed capacity - 1 characters is cut to
// capacity - 1 characters. Returns the characters written, or -1 when the
// text was cut or nothing could be written.
template <typename... Args>
int FormatBounded(WCHAR* destination, SIZE_T capacity, const WCHAR* format, Args... args) {
    if (capacity == 0 || destination == nullptr) return -1;
    const NTSTATUS status = RtlStringCchPrintfW(destination, capacity, format, args...);
    destination[capacity - 1] = 0;
    if (!NT_SUCCESS(status)) return -1;
    return static_cast<int>(wcslen_w(destination));
}

}  // namespace dspmixer
