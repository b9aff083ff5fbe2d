// The control panel's three settings files, byte for byte: the hardware
// settings "hwsetting.hwj4", the mixer configurations "*.cfj4" and the
// channel names "cn.chn". All are little-endian and accepted only at their
// exact size; anything else counts as a missing file.
//
// What a file says is outside input: the values are clamped to what their
// controls allow where they are applied (settings_apply.h), never here.
#pragma once

#include <windows.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace faderdeck {

static_assert(std::endian::native == std::endian::little, "the files are the host's integers as they are");

constexpr int kGridCellCount = 400;
using GridCells = std::array<std::int32_t, kGridCellCount>;

// "hwsetting.hwj4".
struct HardwareSettingsBlock {
    GridCells mixer1{};
    GridCells mixer2{};
    std::int32_t knobDO1 = 0;
    std::int32_t knobDO2 = 0;
    std::int32_t knobMI1 = 0;
    std::int32_t knobMI2 = 0;
    std::int32_t reserved1[16]{};
    std::int32_t doMute12 = 0;
    std::int32_t doMute34 = 0;
    std::int32_t diMute1 = 0;
    std::int32_t diMute2 = 0;
    std::int32_t reserved2[16]{};
    std::int32_t di48V1 = 0;
    std::int32_t reserved3 = 0;
    std::int32_t doAdd4dBu12 = 0;
    std::uint32_t sampleRate = 0;
    std::int32_t uiSize = 0;
    std::int32_t diHiZ1 = 0;
    std::int32_t volumeMode = 0;
    std::int32_t stereo[6]{};  // stereo1_0, stereo1_1, stereo2_0 .. stereo2_3
    std::int32_t reserved4[4]{};
};
static_assert(sizeof(HardwareSettingsBlock) == 3428);
static_assert(offsetof(HardwareSettingsBlock, mixer1) == 0);
static_assert(offsetof(HardwareSettingsBlock, mixer2) == 1600);
static_assert(offsetof(HardwareSettingsBlock, knobDO1) == 3200);
static_assert(offsetof(HardwareSettingsBlock, knobDO2) == 3204);
static_assert(offsetof(HardwareSettingsBlock, knobMI1) == 3208);
static_assert(offsetof(HardwareSettingsBlock, knobMI2) == 3212);
static_assert(offsetof(HardwareSettingsBlock, reserved1) == 3216);
static_assert(offsetof(HardwareSettingsBlock, doMute12) == 3280);
static_assert(offsetof(HardwareSettingsBlock, doMute34) == 3284);
static_assert(offsetof(HardwareSettingsBlock, diMute1) == 3288);
static_assert(offsetof(HardwareSettingsBlock, diMute2) == 3292);
static_assert(offsetof(HardwareSettingsBlock, reserved2) == 3296);
static_assert(offsetof(HardwareSettingsBlock, di48V1) == 3360);
static_assert(offsetof(HardwareSettingsBlock, reserved3) == 3364);
static_assert(offsetof(HardwareSettingsBlock, doAdd4dBu12) == 3368);
static_assert(offsetof(HardwareSettingsBlock, sampleRate) == 3372);
static_assert(offsetof(HardwareSettingsBlock, uiSize) == 3376);
static_assert(offsetof(HardwareSettingsBlock, diHiZ1) == 3380);
static_assert(offsetof(HardwareSettingsBlock, volumeMode) == 3384);
static_assert(offsetof(HardwareSettingsBlock, stereo) == 3388);
static_assert(offsetof(HardwareSettingsBlock, reserved4) == 3412);

// The settings part of a ".cfj4" file: the hardware layout up to 3363
// (the knobs are the volume bindings' values in creation order), then its own.
struct MixerSettingsBlock {
    GridCells mixer1{};
    GridCells mixer2{};
    std::int32_t bindingValue[4]{};  // volumeCtrlDO1, volumeCtrlDO2, volumeCtrlMI1, volumeCtrlMI2
    std::int32_t reserved1[16]{};
    std::int32_t doMute12 = 0;
    std::int32_t doMute34 = 0;
    std::int32_t diMute1 = 0;
    std::int32_t diMute2 = 0;
    std::int32_t reserved2[16]{};
    std::int32_t di48V1 = 0;
    std::int32_t reserved3[3]{};
    std::int32_t always1 = 0;
    std::int32_t doAdd4dBu12 = 0;
    std::int32_t diHiZ1 = 0;
    std::int32_t volumeMode = 0;
    std::int32_t stereo[6]{};
    std::int32_t reserved4[4]{};
};
static_assert(sizeof(MixerSettingsBlock) == 3432);
static_assert(offsetof(MixerSettingsBlock, mixer1) == 0);
static_assert(offsetof(MixerSettingsBlock, mixer2) == 1600);
static_assert(offsetof(MixerSettingsBlock, bindingValue) == 3200);
static_assert(offsetof(MixerSettingsBlock, reserved1) == 3216);
static_assert(offsetof(MixerSettingsBlock, doMute12) == 3280);
static_assert(offsetof(MixerSettingsBlock, doMute34) == 3284);
static_assert(offsetof(MixerSettingsBlock, diMute1) == 3288);
static_assert(offsetof(MixerSettingsBlock, diMute2) == 3292);
static_assert(offsetof(MixerSettingsBlock, reserved2) == 3296);
static_assert(offsetof(MixerSettingsBlock, di48V1) == 3360);
static_assert(offsetof(MixerSettingsBlock, reserved3) == 3364);
static_assert(offsetof(MixerSettingsBlock, always1) == 3376);
static_assert(offsetof(MixerSettingsBlock, doAdd4dBu12) == 3380);
static_assert(offsetof(MixerSettingsBlock, diHiZ1) == 3384);
static_assert(offsetof(MixerSettingsBlock, volumeMode) == 3388);
static_assert(offsetof(MixerSettingsBlock, stereo) == 3392);
static_assert(offsetof(MixerSettingsBlock, reserved4) == 3416);

// A channel name as stored: 50 UTF-16 units, the name then zero units.
constexpr int kChannelNameUnits = 50;
constexpr int kChannelNameMaxSaved = kChannelNameUnits - 1;
constexpr int kChannelNameCount = 20;
struct ChannelNameRecord {
    char16_t units[kChannelNameUnits]{};
};
static_assert(sizeof(ChannelNameRecord) == 100);

// "cn.chn": the 20 records in table order.
struct ChannelNameFile {
    ChannelNameRecord names[kChannelNameCount];
};
static_assert(sizeof(ChannelNameFile) == 2000);

// A whole ".cfj4" file.
struct MixerConfigFile {
    MixerSettingsBlock settings;
    ChannelNameRecord names[kChannelNameCount];
};
static_assert(sizeof(MixerConfigFile) == 5432);
static_assert(offsetof(MixerConfigFile, names) == 3432);

// The program's 20 channel names; "</>" stands for a name the user cleared.
using ChannelNameTable = std::array<std::u16string, kChannelNameCount>;
inline constexpr char16_t kClearedChannelName[] = u"</>";

// The name in a record: the units before the first zero, all 50 without one.
std::u16string DecodeChannelName(const ChannelNameRecord& record);
// A name as stored: at most 49 units, zero-padded.
ChannelNameRecord EncodeChannelName(const std::u16string& name);
// What the table keeps after the user edited a name: "</>" when cleared.
std::u16string ChannelNameAfterEdit(const std::u16string& text);
// The tooltip of a shown name: none for the cleared mark or an empty entry.
std::u16string ChannelNameTooltip(const std::u16string& name);

// --- the files' bytes --------------------------------------------------------
// Each parser accepts exactly its size and nothing else.
bool ParseHardwareSettings(const std::vector<std::uint8_t>& bytes, HardwareSettingsBlock* block);
bool ParseMixerConfig(const std::vector<std::uint8_t>& bytes, MixerSettingsBlock* block, ChannelNameTable* names);
bool ParseChannelNames(const std::vector<std::uint8_t>& bytes, ChannelNameTable* names);

std::vector<std::uint8_t> HardwareSettingsBytes(const HardwareSettingsBlock& block);
std::vector<std::uint8_t> MixerConfigBytes(const MixerSettingsBlock& block, const ChannelNameTable& names);
std::vector<std::uint8_t> ChannelNameBytes(const ChannelNameTable& names);

// --- files on disk -----------------------------------------------------------
inline constexpr char16_t kHardwareSettingsFileName[] = u"hwsetting.hwj4";
inline constexpr char16_t kChannelNamesFileName[] = u"cn.chn";

// The per-user data folder: the local application data folder + "\Vastel",
// created with every missing parent each time it is asked for. Empty when
// the shell has no such folder or it cannot be created: then there is no
// file to read and none is written.
std::u16string GetUserDataFolder();
// `folder` + "\" + `name`; empty when the folder is empty.
std::u16string PathIn(const std::u16string& folder, const char16_t* name);
// True when the file opens for reading; false for an empty path.
bool FileExists(const std::u16string& path);

// The whole file when it has exactly `size` bytes; false for a missing
// file, a folder, another size or a read error.
bool ReadFileOfSize(const std::u16string& path, std::size_t size, std::vector<std::uint8_t>* bytes);

enum class WriteResult {
    Written,
    Unchanged,  // the file already held these bytes: not touched
    Failed,     // the old file, if any, is as it was
};
// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`, so a failed or cut-off write never leaves a damaged file. Nothing
// is written when the file already holds exactly these bytes.
WriteResult ReplaceFileContents(const std::u16string& path, const std::vector<std::uint8_t>& bytes);
// Creates `path` anew and writes all of `bytes`; false when the file cannot
// be created or is not written whole (what was written stays).
bool WriteNewFile(const std::u16string& path, const std::vector<std::uint8_t>& bytes);

// `ReadConfigFile`: zeroes the block; true when the file has exactly 5432
// bytes, with the block filled and the 20 names stored in `names`.
bool ReadConfigFile(const std::u16string& path, MixerSettingsBlock* block, ChannelNameTable* names);
// The save of a mixer configuration; false gives "Save Failed.".
bool SaveMixerConfigFile(const std::u16string& path, const MixerSettingsBlock& block, const ChannelNameTable& names);
// `cn.chn` at layout initialisation: only a file of exactly 2000 bytes is
// read; otherwise the table is left as it was and false is returned.
bool LoadChannelNames(const std::u16string& folder, ChannelNameTable* names);
// `SaveChannelNames`: errors are not reported (the result is for tests).
WriteResult SaveChannelNames(const std::u16string& folder, const ChannelNameTable& names);
// `hwsetting.hwj4`: read only at its exact size.
bool LoadHardwareSettingsFile(const std::u16string& folder, HardwareSettingsBlock* block);
WriteResult SaveHardwareSettingsFile(const std::u16string& folder, const HardwareSettingsBlock& block);

}  // namespace faderdeck
