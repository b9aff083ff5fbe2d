// ksuser: the user-mode side of the kernel-streaming class that programs
// call. KsCreatePin opens a pin on an open filter: a create relative to the
// filter's handle whose file name is the pin-create name the class parses,
// "\" + the braced text of KSNAME_Pin, then the KSPIN_CONNECT and the data
// format that follows it, as bytes.
#include <ks.h>

#include "win32sim/relative_open.h"

#include <cstring>
#include <vector>

namespace {

// The class refuses names past a UNICODE_STRING's length.
constexpr std::size_t kMaxNameBytes = 0xFFFE;
constexpr std::size_t kGuidChars = 38;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"

}  // namespace

// DesiredAccess is not checked: the stand-in opens every device file for
// reading and writing.
KSDDKAPI DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK /*DesiredAccess*/,
                           PHANDLE ConnectionHandle) {
    if (ConnectionHandle == nullptr) return ERROR_INVALID_PARAMETER;
    *ConnectionHandle = nullptr;
    if (Connect == nullptr) return ERROR_INVALID_PARAMETER;

    WCHAR guid[kGuidChars + 1];
    if (StringFromGUID2(KSNAME_Pin, guid, static_cast<int>(kGuidChars + 1)) != static_cast<int>(kGuidChars + 1)) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::size_t prefixBytes = (1 + kGuidChars) * sizeof(WCHAR);
    // The format's size is its first field; the format may sit unaligned
    // right after the connect record.
    const auto* format = reinterpret_cast<const BYTE*>(Connect + 1);
    ULONG formatSize = 0;
    std::memcpy(&formatSize, format, sizeof formatSize);
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > kMaxNameBytes - prefixBytes - sizeof(KSPIN_CONNECT)) {
        return ERROR_INVALID_PARAMETER;
    }

    std::vector<BYTE> name(prefixBytes + sizeof(KSPIN_CONNECT) + formatSize);
    const WCHAR slash = u'\\';
    std::memcpy(name.data(), &slash, sizeof slash);
    std::memcpy(name.data() + sizeof slash, guid, kGuidChars * sizeof(WCHAR));
    std::memcpy(name.data() + prefixBytes, Connect, sizeof(KSPIN_CONNECT));
    std::memcpy(name.data() + prefixBytes + sizeof(KSPIN_CONNECT), format, formatSize);

    void* pin = nullptr;
    const std::uint32_t error =
        Win32SimOpenRelative(FilterHandle, name.data(), static_cast<std::uint32_t>(name.size()), &pin);
    if (error == ERROR_SUCCESS) *ConnectionHandle = pin;
    return error;
}
