// "custom.ini": the configuration file next to a user-mode library of the
// package. It names the device interface class of the driver and describes
// the ASIO driver identities. Read once into memory; read-only afterwards.
//
// The text encoding is decided here, not by the INI parser: data beginning
// with the UTF-8 byte-order mark are UTF-8 (invalid sequences become
// U+FFFD), anything else is the ANSI code page 1252. The text is then parsed
// by SimpleIni (single keys, no multi-line values, section and key names
// compared without regard to ASCII case, ';' and '#' comment lines).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// XSTATUS codes of the reader.
inline constexpr std::uint32_t kXstatusInvalidParameter = 0xEE000041;
inline constexpr std::uint32_t kXstatusInvalidFormat = 0xEE000051;
inline constexpr std::uint32_t kXstatusObjectNotFound = 0xEE000081;
inline constexpr std::uint32_t kXstatusCannotOpenIniFile = 0xEE001006;

// One ASIO driver instance (strings UTF-16, capacities include the terminator).
struct AsioInstanceConfig {
    GUID clsid;
    std::uint32_t instanceNumber;     // 0 for section "ASIO", n for "ASIOn"
    WCHAR displayName[100];
    WCHAR controlPanel[260];
    WCHAR controlPanelArgs[260];
    bool hide;
    GUID floatClsid;                  // zero: none
    WCHAR floatDisplayName[100];

    // The float identity exists when both its CLSID and its name are set.
    bool HasFloatIdentity() const;
};

class CustomIniConfig {
public:
    static const WCHAR* GetFileName();  // "custom.ini"
    // The message box a library's registration shows when the file is
    // missing or unusable: "Invalid configuration settings. Check custom.ini !"
    static void ShowInvalidSettings(const WCHAR* caption);

    // Reads "custom.ini" from the folder of module (null: the program).
    // 0, an XSTATUS code, or the Win32 error of the module path.
    std::uint32_t Load(HMODULE module);
    // Steps after reading the file: decode, parse, read the values.
    std::uint32_t LoadFromBytes(const std::uint8_t* data, std::size_t size);

    // The first instance whose CLSID, or existing float CLSID, is clsid.
    const AsioInstanceConfig* FindByClsid(const GUID& clsid, bool* isFloat) const;

    bool IsLoaded() const { return loaded_; }
    const GUID& InterfaceGuid() const { return interfaceGuid_; }
    const std::vector<AsioInstanceConfig>& Instances() const { return instances_; }

private:
    GUID interfaceGuid_{};
    std::vector<AsioInstanceConfig> instances_;
    bool loaded_ = false;
};

// Decodes the bytes of "custom.ini" to UTF-16 by the rule above; the text
// ends at the first NUL.
std::vector<char16_t> DecodeCustomIniText(const std::uint8_t* data, std::size_t size);
