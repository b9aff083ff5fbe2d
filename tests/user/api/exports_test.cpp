// The library's exports as a program's loader sees them: nembraapi is
// loaded and the dynamic symbol table of the loaded image is read. Every
// export of the public header is there, and nothing else is: the library is
// built with hidden symbols, so a helper or a static library's symbol that
// leaks out shows up here.
//
// The firmware-update group is checked as a whole once its first function
// is exported: all of it or none of it.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Every export but the firmware update's.
const char* const kExports[] = {
    // Version, enumeration and device handles.
    "NEMBRA_GetApiVersion", "NEMBRA_CheckApiVersion", "NEMBRA_EnumerateDevices", "NEMBRA_GetDeviceCount",
    "NEMBRA_OpenDeviceByIndex", "NEMBRA_OpenDeviceByChannelIdString", "NEMBRA_CloseDevice",
    // Device functions.
    "NEMBRA_GetDeviceProperties", "NEMBRA_GetDeviceInstanceIdString", "NEMBRA_GetDeviceContainerIdString",
    "NEMBRA_GetDeviceUsbMode", "NEMBRA_GetControlPanelOptions", "NEMBRA_GetCustomString", "NEMBRA_GetClientInfo",
    "NEMBRA_GetDeviceStreamingMode", "NEMBRA_SetDeviceStreamingMode", "NEMBRA_GetSupportedSampleRates",
    "NEMBRA_GetCurrentSampleRate", "NEMBRA_SetSampleRate", "NEMBRA_GetSupportedClockSources",
    "NEMBRA_GetClockSourceStatus", "NEMBRA_GetCurrentClockSource", "NEMBRA_SetCurrentClockSource",
    "NEMBRA_GetSupportedStreamFormats", "NEMBRA_GetCurrentStreamFormat", "NEMBRA_SetCurrentStreamFormat",
    "NEMBRA_GetStreamFormatSelectionMode", "NEMBRA_SetSoundDeviceProfile", "NEMBRA_SetVirtualSoundDeviceProfile",
    "NEMBRA_SetHwChannelHiddenFlags", "NEMBRA_GetChannelInfo", "NEMBRA_GetChannelProperties",
    "NEMBRA_GetChannelIdString", "NEMBRA_GetChannelIndexForChannelIdString", "NEMBRA_GetVolume", "NEMBRA_SetVolume",
    "NEMBRA_GetMute", "NEMBRA_SetMute", "NEMBRA_GetVolumeMuteInfo", "NEMBRA_EnablePeakMeters",
    "NEMBRA_DisablePeakMeters", "NEMBRA_GetPeakMeters", "NEMBRA_GetStreamChannelCount", "NEMBRA_GetStreamChannelIds",
    "NEMBRA_GetDspProperty", "NEMBRA_SetDspProperty",
    // USB requests.
    "NEMBRA_AudioControlRequestGet", "NEMBRA_AudioControlRequestSet", "NEMBRA_ClassVendorRequestIn",
    "NEMBRA_ClassVendorRequestOut", "NEMBRA_GetUsbConfigDescriptor", "NEMBRA_GetUsbStringDescriptorString",
    // Notifications.
    "NEMBRA_RegisterPnpNotification", "NEMBRA_UnregisterPnpNotification", "NEMBRA_RegisterDeviceNotification",
    "NEMBRA_ReadDeviceNotification",
    // Statistics and driver information.
    "NEMBRA_GetDriverInfo", "NEMBRA_QueryDeviceStatistics", "NEMBRA_QueryDriverStatistics",
    "NEMBRA_ResetDriverStatistics", "NEMBRA_GetExtendedInfo",
    // ASIO instances.
    "NEMBRA_GetASIOInstanceCount", "NEMBRA_GetASIOInstanceDetails", "NEMBRA_GetASIOInstanceInfo",
    "NEMBRA_SetASIOBufferPreferredSize", "NEMBRA_ClearPreferredASIODevice", "NEMBRA_SetPreferredASIODevice",
    "NEMBRA_GetASIORelation", "NEMBRA_GetASIOInstanceAllowed",
    // Status names.
    "NEMBRA_StatusCodeStringA", "NEMBRA_StatusCodeStringW",
    // Library entry and self-registration.
    "DllMain", "DllRegisterServer", "DllUnregisterServer",
};

// The firmware update; the first one decides whether the group is there.
const char* const kFirmwareExports[] = {
    "NEMBRA_LoadFirmwareImageFromBuffer", "NEMBRA_LoadFirmwareImageFromFile", "NEMBRA_UnloadFirmwareImage",
    "NEMBRA_GetFirmwareImageSize",        "NEMBRA_GetFirmwareImage",          "NEMBRA_StartDfuDownload",
    "NEMBRA_StartDfuUpload",              "NEMBRA_StartDfuRevertToFactoryImage", "NEMBRA_GetDfuStatus",
    "NEMBRA_EndDfuProc",
};

static_assert(std::size(kExports) == 71 + 3, "71 functions of the API and the three of the library's entry");
static_assert(std::size(kFirmwareExports) == 10, "the firmware update's functions");

struct Search {
    std::string path;   // the library's real path
    bool found = false;
    ElfW(Addr) base = 0;
    const ElfW(Dyn)* dynamic = nullptr;
};

// The loaded image of the library and its dynamic section.
int FindImage(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0) return 0;
    char real[PATH_MAX];
    if (realpath(info->dlpi_name, real) == nullptr || search->path != real) return 0;
    search->found = true;
    search->base = info->dlpi_addr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            search->dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
    }
    return 1;
}

// The number of entries of the dynamic symbol table, from the GNU hash
// table (the highest symbol a chain reaches) or the SysV one (its chain
// count).
std::size_t SymbolCount(const std::uint32_t* gnuHash, const std::uint32_t* sysvHash) {
    if (sysvHash != nullptr) return sysvHash[1];
    if (gnuHash == nullptr) return 0;
    const std::uint32_t buckets = gnuHash[0];
    const std::uint32_t firstHashed = gnuHash[1];
    const std::uint32_t bloomWords = gnuHash[2];
    const auto* bucket = gnuHash + 4 + bloomWords * (sizeof(ElfW(Addr)) / 4);
    const std::uint32_t* chain = bucket + buckets;
    std::uint32_t last = 0;
    for (std::uint32_t b = 0; b < buckets; ++b) last = std::max(last, bucket[b]);
    if (last < firstHashed) return firstHashed;
    while ((chain[last - firstHashed] & 1) == 0) ++last;
    return last + 1;
}

// The names the loaded image exports: defined global and weak symbols of
// its dynamic symbol table.
std::set<std::string> ExportedNames(const Search& image) {
    // The loader may or may not have relocated the table addresses in place.
    auto address = [&](ElfW(Addr) value) { return value < image.base ? image.base + value : value; };
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const std::uint32_t* gnuHash = nullptr;
    const std::uint32_t* sysvHash = nullptr;
    for (const ElfW(Dyn)* d = image.dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
        case DT_STRTAB: strings = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
        case DT_GNU_HASH: gnuHash = reinterpret_cast<const std::uint32_t*>(address(d->d_un.d_ptr)); break;
        case DT_HASH: sysvHash = reinterpret_cast<const std::uint32_t*>(address(d->d_un.d_ptr)); break;
        default: break;
        }
    }
    std::set<std::string> names;
    if (symbols == nullptr || strings == nullptr) {
        ADD_FAILURE() << "the image has no dynamic symbol table";
        return names;
    }
    const std::size_t count = SymbolCount(gnuHash, sysvHash);
    EXPECT_GT(count, 0u) << "the image has no symbol hash table";
    for (std::size_t i = 1; i < count; ++i) {
        const ElfW(Sym)& s = symbols[i];
        const unsigned binding = ELF64_ST_BIND(s.st_info);
        if (s.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
            continue;
        const unsigned visibility = ELF64_ST_VISIBILITY(s.st_other);
        if (visibility == STV_HIDDEN || visibility == STV_INTERNAL) continue;
        names.insert(strings + s.st_name);
    }
    return names;
}

TEST(NembraApiExports, TheLibraryExportsItsDeclaredFunctionsAndNothingElse) {
    void* library = dlopen(NEMBRAAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    char real[PATH_MAX];
    ASSERT_NE(realpath(NEMBRAAPI_LIBRARY, real), nullptr);
    Search image;
    image.path = real;
    dl_iterate_phdr(FindImage, &image);
    ASSERT_TRUE(image.found) << "the loaded library is not among the process's images";
    ASSERT_NE(image.dynamic, nullptr);
    const std::set<std::string> exported = ExportedNames(image);

    std::set<std::string> expected(std::begin(kExports), std::end(kExports));
    ASSERT_EQ(expected.size(), std::size(kExports)) << "a name is listed twice";
    const bool firmware = exported.count(kFirmwareExports[0]) != 0;
    if (firmware) expected.insert(std::begin(kFirmwareExports), std::end(kFirmwareExports));
    SCOPED_TRACE(firmware ? "with the firmware update" : "without the firmware update");

    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), exported.begin(), exported.end(), std::back_inserter(missing));
    std::set_difference(exported.begin(), exported.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "not exported: " << testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "exported but not an export of the library: " << testing::PrintToString(extra);

    // Each resolves by its exact name to code of the library itself.
    for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        void* address = dlsym(library, name.c_str());
        ASSERT_NE(address, nullptr);
        Dl_info where{};
        ASSERT_NE(dladdr(address, &where), 0);
        char owner[PATH_MAX];
        ASSERT_NE(realpath(where.dli_fname, owner), nullptr);
        EXPECT_EQ(std::string(owner), image.path);
    }
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
