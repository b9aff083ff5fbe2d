// The control panel's settings files as outside input: any bytes loaded as
// "hwsetting.hwj4", as a ".cfj4" mixer configuration and as "cn.chn". Only
// the exact sizes are read; the input stretched to each exact size goes
// through the apply plans, whose requests must stay within what the
// controls allow (no wrapped level, gain, crosspoint or switch byte).
#include "settings_apply.h"
#include "settings_files.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace faderdeck;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<std::uint8_t> Stretched(const std::vector<std::uint8_t>& bytes, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    if (!bytes.empty())
        for (std::size_t i = 0; i < size; ++i) out[i] = bytes[i % bytes.size()];
    return out;
}

void CheckSteps(const std::vector<DeviceStep>& steps) {
    for (const DeviceStep& s : steps) {
        if (s.kind == DeviceStep::Kind::SampleRate) {
            Check(IsSettingsSampleRate(s.value));
            continue;
        }
        VendorOut o;
        if (!ToVendorOut(s, &o)) continue;
        switch (o.wIndex) {
        case 0:
            if (o.wValue < 0x100)
                Check(s.value <= 127 && o.data >= 128);
            else
                Check(s.value <= 24 && o.data >= 231);
            break;
        case 1:
        case 2:
        case 4:
        case 107: Check(o.data <= 1); break;
        case 30: Check(s.value <= 100 && o.data >= 128 && o.wValue < 144); break;
        default: Check(false);
        }
    }
}

void CheckValues(const PanelValues& v, const KnobRange& do1) {
    for (int i = 0; i < kGridCellCount; ++i) Check(v.mixer1[i] >= 0 && v.mixer1[i] <= 100);
    for (int i = 0; i < kGridCellCount; ++i) Check(v.mixer2[i] >= 0 && v.mixer2[i] <= 100);
    Check(v.knobDO1 >= do1.min && v.knobDO1 <= do1.max);
    Check(v.knobDO2 >= 0 && v.knobDO2 <= 100);
    Check(v.knobMI1 >= 0 && v.knobMI1 <= 24 && v.knobMI2 >= 0 && v.knobMI2 <= 24);
}

void CheckNames(const ChannelNameTable& names) {
    for (const std::u16string& name : names) {
        Check(name.size() <= kChannelNameUnits);
        for (char16_t c : name) Check(c != 0);
        const std::u16string back = DecodeChannelName(EncodeChannelName(name));
        Check(back == name.substr(0, kChannelNameMaxSaved));
    }
}

// One file per process, by its host path and by the path the package takes.
const std::string& ScratchHost() {
    static const std::string host = "/tmp/fuzz_settings_files_" + std::to_string(getpid()) + ".bin";
    return host;
}
std::u16string ScratchFile() { return std::u16string(ScratchHost().begin(), ScratchHost().end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const BoundGrids grids{{4, 12, 4, 12, 8}, {8, 12, 8, 12, 0}};

    // As they are: only the exact size is accepted.
    HardwareSettingsBlock hw;
    Check(ParseHardwareSettings(bytes, &hw) == (size == sizeof(HardwareSettingsBlock)));
    MixerSettingsBlock mixer;
    ChannelNameTable names;
    Check(ParseMixerConfig(bytes, &mixer, &names) == (size == sizeof(MixerConfigFile)));
    ChannelNameTable table;
    Check(ParseChannelNames(bytes, &table) == (size == sizeof(ChannelNameFile)));

    // Stretched to each size: read, applied, written back the same.
    const std::vector<std::uint8_t> hwBytes = Stretched(bytes, sizeof(HardwareSettingsBlock));
    Check(ParseHardwareSettings(hwBytes, &hw));
    Check(HardwareSettingsBytes(hw) == hwBytes);
    for (const BoundGrids* g : {static_cast<const BoundGrids*>(nullptr), &grids}) {
        const HardwareSettingsPlan plan = PlanHardwareSettings(&hw, g, 1080);
        CheckSteps(plan.steps);
        CheckValues(plan.values, plan.knobDO1Range);
    }

    const std::vector<std::uint8_t> cfgBytes = Stretched(bytes, sizeof(MixerConfigFile));
    Check(ParseMixerConfig(cfgBytes, &mixer, &names));
    CheckNames(names);
    const MixerConfigPlan plan = PlanMixerConfig(mixer, grids);
    CheckSteps(plan.steps);
    CheckValues(plan.values, plan.knobDO1Range);

    Check(ParseChannelNames(Stretched(bytes, sizeof(ChannelNameFile)), &table));
    CheckNames(table);

    // Through a file as the load command reads it, at the sizes around the
    // one it takes (the file system is slow next to the rest).
    if (size + 1 < sizeof(MixerConfigFile) || size > sizeof(MixerConfigFile) + 1) return 0;
    std::FILE* f = std::fopen(ScratchHost().c_str(), "wb");
    if (f != nullptr) {
        if (size != 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
        names[0] = u"kept";
        const bool read = ReadConfigFile(ScratchFile(), &mixer, &names);
        Check(read == (size == sizeof(MixerConfigFile)));
        if (!read) Check(names[0] == u"kept");
        unlink(ScratchHost().c_str());
    }
    return 0;
}
