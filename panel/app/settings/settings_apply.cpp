// The values the settings files carry and the requests of applying them.
#include "settings_apply.h"

#include <algorithm>

#include "vendor_control.h"

namespace faderdeck {

namespace {

// These are the channel numbers of inputs 1 and 2 in Volume and Mute steps; outputs use channels 1
// to 4.
constexpr std::uint16_t kInput1 = 0x101;
constexpr std::uint16_t kInput2 = 0x102;

std::int32_t Switch(bool on) { return on ? 1 : 0; }
// The value is limited to kSwitchRange before the test, so only its limited value decides on or
// off.
bool SwitchOf(std::int32_t v) { return kSwitchRange.Limit(v) != 0; }

// 0 means Decibel and any other limited value means Percent. HardwareBlockOf and MixerBlockOf
// store the enum's own number.
VolumeDisplayMode ModeOf(std::int32_t v) {
    return kSwitchRange.Limit(v) != 0 ? VolumeDisplayMode::Percent : VolumeDisplayMode::Decibel;
}

// Each of the kGridCellCount cells is limited to kCellRange. Cells are copied one to one, with no
// reordering.
void ClampCells(const GridCells& from, GridCells* to) {
    for (int i = 0; i < kGridCellCount; ++i) (*to)[i] = kCellRange.Limit(from[i]);
}

DeviceStep Step(DeviceStep::Kind kind, std::uint16_t channel, std::uint32_t value) { return {kind, channel, value}; }
DeviceStep Volume(std::uint16_t channel, std::uint32_t level) { return Step(DeviceStep::Kind::Volume, channel, level); }
DeviceStep Mute(std::uint16_t channel, bool on) { return Step(DeviceStep::Kind::Mute, channel, on ? 1u : 0u); }
// The crosspoint's wValue travels in the channel field and its percent in the value field.
DeviceStep Crosspoint(int wValue, std::int32_t percent) {
    return Step(DeviceStep::Kind::Crosspoint, static_cast<std::uint16_t>(wValue), static_cast<std::uint32_t>(percent));
}
// A cell of a bound grid, sent by that grid's bindings.
DeviceStep BoundCrosspoint(int grid, const GridShape& shape, int column, int row, std::int32_t percent) {
    // wValue is row × 12 + deviceColumnBase + column. For base 8, column 1 and row 2 that is 24 +
    // 9 = 33. Grid, column and row are kept so the step can be matched to its cell.
    DeviceStep step = Crosspoint(row * 12 + shape.deviceColumnBase + column, percent);
    step.grid = static_cast<std::uint8_t>(grid);
    step.column = static_cast<std::uint8_t>(column);
    step.row = static_cast<std::uint8_t>(row);
    return step;
}

// The output level of a percent knob (clamped first).
std::uint32_t LevelOfPercent(std::int32_t percent, bool fullScale) {
    // The knob is limited to kPercentKnobRange first, so an out-of-range file value cannot reach
    // PercentToLevel.
    return PercentToLevel(kPercentKnobRange.Limit(percent), fullScale);
}

// Every cell of a bound grid through its bindings, column-major, zeros too.
void SendThroughBindings(int grid, const GridShape& shape, const GridCells& cells, std::vector<DeviceStep>* steps) {
    // The shape is clamped to 0 to kGridCellCount. Cells are stored row after row (index c + r ×
    // columns) but sent column by column. With 4 columns, column 1 and row 2 is index 9. Cells
    // outside the bindings or past the array are skipped.
    const int columns = std::clamp(shape.columns, 0, kGridCellCount);
    const int rows = std::clamp(shape.rows, 0, kGridCellCount);
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) {
            if (c >= shape.bindingColumns || r >= shape.bindingRows) continue;
            const int index = c + r * columns;
            if (index >= kGridCellCount) continue;
            steps->push_back(BoundCrosspoint(grid, shape, c, r, cells[index]));
        }
}

// The first run: no grid yet, the cells straight to the device's mixer
// (mixer2: 8 playback columns; mixer1: 4 input columns after them).
void SendDirect(const GridCells& mixer1, const GridCells& mixer2, std::vector<DeviceStep>* steps) {
    // Only non-zero cells are sent. A mixer2 cell (c, r) at index c + 8r goes to wValue r × 12 +
    // c. A mixer1 cell at c + 4r goes to r × 12 + c + 8, so mixer1 column 0, row 1 is index 4 and
    // wValue 20.
    for (int c = 0; c < 8; ++c)
        for (int r = 0; r < 12; ++r)
            if (mixer2[c + 8 * r] != 0) steps->push_back(Crosspoint(r * 12 + c, mixer2[c + 8 * r]));
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 12; ++r)
            if (mixer1[c + 4 * r] != 0) steps->push_back(Crosspoint(r * 12 + c + 8, mixer1[c + 4 * r]));
}

// Outputs 1 and 2 share one switch, as do outputs 3 and 4.
void OutputMutes(const PanelValues& v, std::vector<DeviceStep>* steps) {
    steps->push_back(Mute(1, v.doMute12));
    steps->push_back(Mute(2, v.doMute12));
    steps->push_back(Mute(3, v.doMute34));
    steps->push_back(Mute(4, v.doMute34));
}

void InputMutes(const PanelValues& v, std::vector<DeviceStep>* steps) {
    steps->push_back(Mute(kInput1, v.diMute1));
    steps->push_back(Mute(kInput2, v.diMute2));
}

// Both switches use channel 1, as ToVendorOutRequest always sends wValue 1 for them.
void HiZAndPhantom(const PanelValues& v, std::vector<DeviceStep>* steps) {
    steps->push_back(Step(DeviceStep::Kind::HiZ, 1, v.diHiZ1 ? 1u : 0u));
    steps->push_back(Step(DeviceStep::Kind::PhantomPower, 1, v.di48V1 ? 1u : 0u));
}

}  // namespace

// Percent mode ignores boost. In decibel mode boost raises the top from -10 to 0, with -127 as the
// bottom either way.
KnobRange OutputKnobRange(VolumeDisplayMode mode, bool boost) {
    if (mode == VolumeDisplayMode::Percent) return kPercentKnobRange;
    return boost ? KnobRange{-127, 0} : KnobRange{-127, -10};
}

// Only these six rates are taken from a file. Any other rate leaves the plan without a sample-rate
// step.
bool IsSettingsSampleRate(std::uint32_t rate) {
    switch (rate) {
    case 44100:
    case 48000:
    case 88200:
    case 96000:
    case 176400:
    case 192000: return true;
    default: return false;
    }
}

// Knob values are copied without clamping. The switches are stored as 0 or 1.
HardwareSettingsBlock HardwareBlockOf(const PanelValues& v) {
    HardwareSettingsBlock b;
    b.mixer1 = v.mixer1;
    b.mixer2 = v.mixer2;
    b.knobDO1 = v.knobDO1;
    b.knobDO2 = v.knobDO2;
    b.knobMI1 = v.knobMI1;
    b.knobMI2 = v.knobMI2;
    b.doMute12 = Switch(v.doMute12);
    b.doMute34 = Switch(v.doMute34);
    b.diMute1 = Switch(v.diMute1);
    b.diMute2 = Switch(v.diMute2);
    b.di48V1 = Switch(v.di48V1);
    b.doAdd4dBu12 = Switch(v.doAdd4dBu12);
    b.sampleRate = v.sampleRate;
    b.uiSize = v.uiSize;
    b.diHiZ1 = Switch(v.diHiZ1);
    b.volumeMode = static_cast<std::int32_t>(v.mode);
    for (int i = 0; i < kStereoOptionCount; ++i) b.stereo[i] = Switch(v.stereo[i]);
    return b;
}

// The knobs fill bindingValue in the order DO1, DO2, MI1, MI2, the order PlanMixerConfig reads
// them back. always1 is fixed at 1. The sample rate and window size are not part of this block.
MixerSettingsBlock MixerBlockOf(const PanelValues& v) {
    MixerSettingsBlock b;
    b.mixer1 = v.mixer1;
    b.mixer2 = v.mixer2;
    b.bindingValue[0] = v.knobDO1;
    b.bindingValue[1] = v.knobDO2;
    b.bindingValue[2] = v.knobMI1;
    b.bindingValue[3] = v.knobMI2;
    b.doMute12 = Switch(v.doMute12);
    b.doMute34 = Switch(v.doMute34);
    b.diMute1 = Switch(v.diMute1);
    b.diMute2 = Switch(v.diMute2);
    b.di48V1 = Switch(v.di48V1);
    b.always1 = 1;
    b.doAdd4dBu12 = Switch(v.doAdd4dBu12);
    b.diHiZ1 = Switch(v.diHiZ1);
    b.volumeMode = static_cast<std::int32_t>(v.mode);
    for (int i = 0; i < kStereoOptionCount; ++i) b.stereo[i] = Switch(v.stereo[i]);
    return b;
}

bool ToVendorOutRequest(const DeviceStep& step, VendorOutRequest* out) {
    // byte clamps to 255, so a value of 300 is sent as 255.
    const auto byte = [](std::uint32_t v) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255)); };
    const auto request = [&](VendorControl control, std::uint16_t wValue, std::uint8_t data) {
        *out = {static_cast<std::uint16_t>(control), wValue, data};
        return true;
    };
    switch (step.kind) {
    // Outputs: level 0..127, any level above sends the quietest byte;
    // inputs: the gain step (0..24) the same way.
    case DeviceStep::Kind::Volume: return request(VendorControl::Volume, step.channel, VolumeByte(step.value));
    case DeviceStep::Kind::Mute: return request(VendorControl::Mute, step.channel, byte(step.value));
    case DeviceStep::Kind::PhantomPower: return request(VendorControl::PhantomPower, 1, byte(step.value));
    case DeviceStep::Kind::OutputBoost: return request(VendorControl::OutputBoost, 1, byte(step.value));
    case DeviceStep::Kind::HiZ: return request(VendorControl::HiZ, 1, byte(step.value));
    case DeviceStep::Kind::Crosspoint: return request(VendorControl::Crosspoint, step.channel, CrosspointByte(step.value));
    // These two kinds have no vendor request here. ToVendorOutRequest returns false, so
    // VendorOutRequests leaves them out.
    case DeviceStep::Kind::SampleRate:
    case DeviceStep::Kind::ResetRecordingRouting: return false;
    }
    return false;
}

// The order of the steps is kept, minus the steps that have no request.
std::vector<VendorOutRequest> VendorOutRequests(const std::vector<DeviceStep>& steps) {
    std::vector<VendorOutRequest> out;
    for (const DeviceStep& s : steps) {
        VendorOutRequest v;
        if (ToVendorOutRequest(s, &v)) out.push_back(v);
    }
    return out;
}

HardwareSettingsPlan PlanHardwareSettings(const HardwareSettingsBlock* file, const BoundGrids* grids,
                                          int screenHeight) {
    HardwareSettingsPlan plan;
    std::vector<DeviceStep>& steps = plan.steps;
    // For a fresh start, wValue 0 is row 0, column 0 and 13 is row 1, column 1 (1 × 12 + 1). With
    // grids, the same two cells also go through the mixer2 bindings. A cell write is recorded only
    // when the cell lies inside the grid's shape.
    if (file == nullptr) {
        // A fresh installation: inputs at step 4, no +4 dBu, playback 1 and
        // 2 to mixer rows 0 and 1 at full level.
        steps.push_back(Volume(kInput1, 4));
        steps.push_back(Volume(kInput2, 4));
        steps.push_back(Step(DeviceStep::Kind::OutputBoost, 1, 0));
        steps.push_back(Crosspoint(0, 100));
        steps.push_back(Crosspoint(13, 100));
        if (grids != nullptr) {
            const GridShape& g = grids->mixer2;
            for (int i = 0; i < 2; ++i) {
                if (i >= g.bindingColumns || i >= g.bindingRows) continue;
                steps.push_back(BoundCrosspoint(2, g, i, i, 100));
                if (i < g.columns && i < g.rows) plan.cellWrites.push_back({2, i, i, 100});
            }
        }
        // A screen taller than 1440 pixels starts with window size 1; otherwise it starts with 0.
        plan.uiSize = screenHeight > 1440 ? 1 : 0;
        plan.knobDO1Range = OutputKnobRange(VolumeDisplayMode::Decibel, false);
        return plan;
    }

    // The boost switch is read and sent before any knob, because the output 1 and 2 knob range
    // depends on it.
    plan.fromFile = true;
    PanelValues& v = plan.values;
    v.mode = ModeOf(file->volumeMode);
    v.doAdd4dBu12 = SwitchOf(file->doAdd4dBu12);
    steps.push_back(Step(DeviceStep::Kind::OutputBoost, 1, v.doAdd4dBu12 ? 1u : 0u));

    plan.knobDO1Range = OutputKnobRange(v.mode, v.doAdd4dBu12);
    v.knobDO1 = plan.knobDO1Range.Limit(file->knobDO1);
    // In decibel mode the level is knob + 127, so -10 gives 117 and -127 gives 0.
    const std::uint32_t level12 = v.mode == VolumeDisplayMode::Decibel
                                      ? static_cast<std::uint32_t>(v.knobDO1 + 127)
                                      : LevelOfPercent(v.knobDO1, v.doAdd4dBu12);
    steps.push_back(Volume(1, level12));
    steps.push_back(Volume(2, level12));

    v.knobDO2 = kPercentKnobRange.Limit(file->knobDO2);
    // The outputs 3 and 4 knob is read as a percent plus 27, so a knob of 50 gives level 77.
    const auto level34 = static_cast<std::uint32_t>(v.knobDO2 + 27);
    steps.push_back(Volume(3, level34));
    steps.push_back(Volume(4, level34));

    // Input gain steps are limited to kGainStepRange and sent as the volume level itself.
    v.knobMI1 = kGainStepRange.Limit(file->knobMI1);
    v.knobMI2 = kGainStepRange.Limit(file->knobMI2);
    steps.push_back(Volume(kInput1, static_cast<std::uint32_t>(v.knobMI1)));
    steps.push_back(Volume(kInput2, static_cast<std::uint32_t>(v.knobMI2)));

    v.doMute12 = SwitchOf(file->doMute12);
    v.doMute34 = SwitchOf(file->doMute34);
    OutputMutes(v, &steps);

    v.diHiZ1 = SwitchOf(file->diHiZ1);
    v.di48V1 = SwitchOf(file->di48V1);
    HiZAndPhantom(v, &steps);

    // An unrecognized rate leaves both plan.sampleRate and the values' rate at their defaults.
    if (IsSettingsSampleRate(file->sampleRate)) {
        plan.sampleRate = file->sampleRate;
        v.sampleRate = file->sampleRate;
        steps.push_back(Step(DeviceStep::Kind::SampleRate, 0, file->sampleRate));
    }

    // Only a stored 1 keeps size 1; any other value becomes 0.
    plan.uiSize = file->uiSize == 1 ? 1 : 0;
    v.uiSize = plan.uiSize;

    v.diMute1 = SwitchOf(file->diMute1);
    v.diMute2 = SwitchOf(file->diMute2);
    InputMutes(v, &steps);

    // The stereo options go into the values only; no device step is made for them.
    for (int i = 0; i < kStereoOptionCount; ++i) v.stereo[i] = SwitchOf(file->stereo[i]);

    ClampCells(file->mixer1, &v.mixer1);
    ClampCells(file->mixer2, &v.mixer2);
    // With grids, every cell is sent through the bindings, zeros included. Without grids, only
    // non-zero cells go straight to the device.
    if (grids != nullptr) {
        SendThroughBindings(1, grids->mixer1, v.mixer1, &steps);
        SendThroughBindings(2, grids->mixer2, v.mixer2, &steps);
    } else {
        SendDirect(v.mixer1, v.mixer2, &steps);
    }
    return plan;
}

// The cells are sent first, then the recording-routing reset, then boost, volumes and switches.
// The plan sets neither a sample rate nor a window size.
MixerConfigPlan PlanMixerConfig(const MixerSettingsBlock& block, const BoundGrids& grids) {
    MixerConfigPlan plan;
    PanelValues& v = plan.values;
    std::vector<DeviceStep>& steps = plan.steps;

    ClampCells(block.mixer1, &v.mixer1);
    ClampCells(block.mixer2, &v.mixer2);
    SendThroughBindings(1, grids.mixer1, v.mixer1, &steps);
    SendThroughBindings(2, grids.mixer2, v.mixer2, &steps);
    steps.push_back(Step(DeviceStep::Kind::ResetRecordingRouting, 0, 0));

    v.mode = ModeOf(block.volumeMode);
    v.doAdd4dBu12 = SwitchOf(block.doAdd4dBu12);
    steps.push_back(Step(DeviceStep::Kind::OutputBoost, 1, v.doAdd4dBu12 ? 1u : 0u));
    plan.knobDO1Range = OutputKnobRange(v.mode, v.doAdd4dBu12);

    // The volume bindings in creation order.
    v.knobDO1 = plan.knobDO1Range.Limit(block.bindingValue[0]);
    // The panel is asked to set knob DO1 only in Percent mode.
    plan.setKnobDO1 = v.mode == VolumeDisplayMode::Percent;
    const std::uint32_t level12 = v.mode == VolumeDisplayMode::Decibel
                                      ? static_cast<std::uint32_t>(v.knobDO1 + 127)
                                      : LevelOfPercent(v.knobDO1, v.doAdd4dBu12);
    steps.push_back(Volume(1, level12));
    steps.push_back(Volume(2, level12));
    v.knobDO2 = kPercentKnobRange.Limit(block.bindingValue[1]);
    // With fullScale true, outputs 3 and 4 first get the percent level. The steps at the end
    // repeat them as knob + 27.
    steps.push_back(Volume(3, LevelOfPercent(v.knobDO2, true)));
    steps.push_back(Volume(4, LevelOfPercent(v.knobDO2, true)));
    v.knobMI1 = kGainStepRange.Limit(block.bindingValue[2]);
    steps.push_back(Volume(kInput1, static_cast<std::uint32_t>(v.knobMI1)));
    v.knobMI2 = kGainStepRange.Limit(block.bindingValue[3]);
    steps.push_back(Volume(kInput2, static_cast<std::uint32_t>(v.knobMI2)));
    // The plan reports the limited values, not the raw values from the block.
    plan.bindingValue[0] = v.knobDO1;
    plan.bindingValue[1] = v.knobDO2;
    plan.bindingValue[2] = v.knobMI1;
    plan.bindingValue[3] = v.knobMI2;

    // Outputs 3 and 4 once more, as the hardware settings set them.
    steps.push_back(Volume(3, static_cast<std::uint32_t>(v.knobDO2 + 27)));
    steps.push_back(Volume(4, static_cast<std::uint32_t>(v.knobDO2 + 27)));

    v.doMute12 = SwitchOf(block.doMute12);
    v.doMute34 = SwitchOf(block.doMute34);
    v.diMute1 = SwitchOf(block.diMute1);
    v.diMute2 = SwitchOf(block.diMute2);
    v.diHiZ1 = SwitchOf(block.diHiZ1);
    v.di48V1 = SwitchOf(block.di48V1);
    // Mutes go out in the order outputs, then inputs, then Hi-Z and phantom power.
    OutputMutes(v, &steps);
    InputMutes(v, &steps);
    HiZAndPhantom(v, &steps);
    for (int i = 0; i < kStereoOptionCount; ++i) v.stereo[i] = SwitchOf(block.stereo[i]);
    return plan;
}

}  // namespace faderdeck
