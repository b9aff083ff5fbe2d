// The main window's side of the settings files: the hardware settings, the
// mixer configurations, the pending configuration and the channel names.
// What a file says is clamped and turned into device requests by the
// settings library's plans; this file gathers the controls' values, shows
// what a plan sets and sends its requests in order.
#include "main_frame.h"

#include "main_frame_internal.h"

#include "mixer_grid.h"
#include "pending_config.h"
#include "volume_ctrl.h"

#include <algorithm>

using namespace mainframe;

namespace {

using faderdeck::DeviceStep;
using faderdeck::VolumeDisplayMode;

// Indexes into knobs_, in the order GatherPanelValues reads them: 0 and 1 are the DO knobs, 2 and
// 3 the MI knobs.
constexpr int kKnobDO1 = 0;
constexpr int kKnobDO2 = 1;

// The volume binding of `type` whose first channel is `channel`.
VolumeBinding* FindVolumeBinding(const std::vector<VolumeBinding*>& bindings, std::uint16_t type,
                                 std::uint16_t channel) {
    // Null entries are skipped and the first match wins, so a second binding with the same type
    // and channel is never found; nullptr when nothing matches.
    for (VolumeBinding* binding : bindings)
        if (binding != nullptr && binding->type == type && binding->firstChannel == channel) return binding;
    return nullptr;
}

// The part of a grid its bindings cover: one past their largest column and row.
faderdeck::GridShape ShapeOf(const CMixerGridBase& grid, const std::vector<CrosspointBinding*>& bindings,
                             std::uint32_t deviceColumnBase) {
    // Columns and rows come from the grid itself, while the binding maxima grow from GridShape's
    // defaults by each non-null binding: with defaults of zero, bindings at column 3 row 1 and
    // column 0 row 5 give bindingColumns 4 and bindingRows 6.
    faderdeck::GridShape shape;
    shape.columns = static_cast<int>(grid.GetXCount());
    shape.rows = static_cast<int>(grid.GetYCount());
    for (const CrosspointBinding* binding : bindings) {
        if (binding == nullptr) continue;
        shape.bindingColumns = std::max(shape.bindingColumns, binding->gridColumn + 1);
        shape.bindingRows = std::max(shape.bindingRows, binding->gridRow + 1);
    }
    shape.deviceColumnBase = static_cast<int>(deviceColumnBase);
    return shape;
}

void CopyCells(const CMixerGridBase* grid, faderdeck::GridCells* cells) {
    // Zeroed first, so a missing grid yields all-zero cells; otherwise exactly kGridCellCount
    // values are copied, which the grid's cell buffer must hold.
    cells->fill(0);
    if (grid == nullptr) return;
    std::copy_n(grid->GetCells(), faderdeck::kGridCellCount, cells->begin());
}

bool Selected(const COptionUI* option) { return option != nullptr && option->IsSelected(); }

void Select(COptionUI* option, bool on) {
    if (option != nullptr) option->Selected(on);
}

// A knob's level within the knob's own range.
void SetKnobLevel(CVolumeCtrlEXUI* knob, int level) {
    if (knob == nullptr) return;
    // The lower bound is the smaller of the two limits, so std::clamp never gets a lower bound
    // above its upper one; with a range of -60 to 0, a level of 10 becomes 0.
    const int low = std::min(knob->GetMinValue(), knob->GetMaxValue());
    knob->SetValue(std::clamp(level, low, knob->GetMaxValue()));
}

void SetKnobRange(CVolumeCtrlEXUI* knob, const faderdeck::KnobRange& range, VolumeDisplayMode mode) {
    if (knob == nullptr) return;
    knob->SetMinValue(range.min);
    knob->SetMaxValue(range.max);
    knob->SetShowDB(mode == VolumeDisplayMode::Decibel);
}

}  // namespace

bool MainFrame::BoundGridShapes(faderdeck::BoundGrids* grids) const {
    // Both grids must exist; on false, grids is left as the caller made it.
    if (grid1_ == nullptr || grid2_ == nullptr) return false;
    // Only mixer1 is offset by counts_[0]; mixer2's device columns start at 0.
    grids->mixer1 = ShapeOf(*grid1_, grid1Bindings_, counts_[0]);
    grids->mixer2 = ShapeOf(*grid2_, grid2Bindings_, 0);
    return true;
}

faderdeck::PanelValues MainFrame::GatherPanelValues() const {
    faderdeck::PanelValues v;
    CopyCells(grid1_, &v.mixer1);
    CopyCells(grid2_, &v.mixer2);
    // Pairs knobs_[0..3] with the four knob fields; a knob that isn't there reads as 0.
    std::int32_t* knobValues[4] = {&v.knobDO1, &v.knobDO2, &v.knobMI1, &v.knobMI2};
    for (int i = 0; i < 4; ++i) *knobValues[i] = knobs_[i] != nullptr ? knobs_[i]->GetValue() : 0;
    v.doMute12 = Selected(outputMute12_);
    v.doMute34 = Selected(outputMute34_);
    v.diMute1 = Selected(inputMute1_);
    v.diMute2 = Selected(inputMute2_);
    v.di48V1 = Selected(phantom_);
    v.doAdd4dBu12 = Selected(outputBoost_);
    v.diHiZ1 = Selected(hiZ_);
    for (int i = 0; i < faderdeck::kStereoOptionCount; ++i) v.stereo[i] = Selected(stereo_[i]);
    // Nonzero volumeDisplayMode_ means Percent and zero means Decibel; the loaders store the
    // enum's integer value back into it.
    v.mode = volumeDisplayMode_ != 0 ? VolumeDisplayMode::Percent : VolumeDisplayMode::Decibel;
    v.sampleRate = sampleRate_;
    v.uiSize = uiSize_;
    return v;
}

// Steps run in plan order. step.channel packs the direction in its high byte and the channel in
// its low byte, so 0x0103 is direction 1, channel 3; values above 255 go out as 255.
void MainFrame::SendSettingsSteps(const std::vector<DeviceStep>& steps, bool throughBindings) {
    for (const DeviceStep& step : steps) {
        const auto direction = static_cast<std::uint16_t>(step.channel >> 8);
        const auto channel = static_cast<std::uint16_t>(step.channel & 0xFF);
        const auto byte = static_cast<std::uint8_t>(std::min<std::uint32_t>(step.value, 255));
        switch (step.kind) {
        case DeviceStep::Kind::Volume: device_.SetChannelVolume(direction, channel, byte); break;
        case DeviceStep::Kind::Mute: device_.SetChannelMute(direction, channel, byte); break;
        case DeviceStep::Kind::OutputBoost: device_.SetOutputBoost(byte); break;
        case DeviceStep::Kind::HiZ: device_.SetHiZ(byte); break;
        case DeviceStep::Kind::PhantomPower: device_.VendorOut(VendorControl::PhantomPower, 1, byte); break;
        // The unbound path sends the whole step.channel and CrosspointByte of the unclamped value,
        // not the byte computed above.
        case DeviceStep::Kind::Crosspoint:
            // A bound cell goes through its grid's bindings, which show it
            // and mark the column's source.
            if (throughBindings && step.grid != 0)
                ApplyCrosspoint(step.column, step.row, step.value, step.grid);
            else
                device_.VendorOut(VendorControl::Crosspoint, step.channel, CrosspointByte(step.value));
            break;
        case DeviceStep::Kind::SampleRate:
            // Skipped when the device is closed or the driver call is absent; the call's return
            // value is not checked.
            if (device_.IsOpen() && api_.SetSampleRate != nullptr) api_.SetSampleRate(device_.Handle(), step.value);
            break;
        case DeviceStep::Kind::ResetRecordingRouting:
            ResetRecordingRouting();
            RebuildRoutingNodes();
            break;
        }
    }
}

void MainFrame::ShowSettingsSwitches(const faderdeck::PanelValues& v) {
    // The switches' handlers act only while the status is shown.
    const std::uint8_t shown = statusShown_;
    // Cleared while the switches change so their handlers ignore these programmatic selections;
    // the old value is put back at the end.
    statusShown_ = 0;
    Select(outputMute12_, v.doMute12);
    Select(outputMute34_, v.doMute34);
    Select(inputMute1_, v.diMute1);
    Select(inputMute2_, v.diMute2);
    Select(phantom_, v.di48V1);
    Select(outputBoost_, v.doAdd4dBu12);
    Select(hiZ_, v.diHiZ1);
    if (stereo_[0] != nullptr)
        for (int i = 0; i < faderdeck::kStereoOptionCount; ++i) Select(stereo_[i], v.stereo[i]);
    statusShown_ = shown;
}

void MainFrame::LoadHardwareSettings() {
    const std::u16string folder = faderdeck::GetUserDataFolder();
    faderdeck::HardwareSettingsBlock file;
    const bool haveFile = faderdeck::LoadHardwareSettingsFile(folder, &file);
    faderdeck::BoundGrids grids;
    const bool bound = BoundGridShapes(&grids);
    // The plan gets a null file when none was read, null shapes when a grid is missing, and the
    // screen height in pixels.
    const faderdeck::HardwareSettingsPlan plan = faderdeck::PlanHardwareSettings(
        haveFile ? &file : nullptr, bound ? &grids : nullptr, ::GetSystemMetrics(SM_CYSCREEN));
    uiSize_ = plan.uiSize;
    if (plan.fromFile) {
        const faderdeck::PanelValues& v = plan.values;
        volumeDisplayMode_ = static_cast<int>(v.mode);
        SetKnobRange(knobs_[kKnobDO1], plan.knobDO1Range, v.mode);
        SetKnobLevel(knobs_[kKnobDO1], v.knobDO1);
        // Only the binding for outputs starting at channel 1 takes the dB mode and the full-scale
        // flag.
        if (VolumeBinding* outputs12 = FindVolumeBinding(volumeBindings_, VolumeBinding::kOutput, 1)) {
            outputs12->dbMode = v.mode == VolumeDisplayMode::Decibel ? 1 : 0;
            outputs12->fullScale = v.doAdd4dBu12 ? 1 : 0;
        }
        SetKnobLevel(knobs_[kKnobDO2], v.knobDO2);
        ShowSettingsSwitches(v);
        if (plan.sampleRate.has_value()) {
            sampleRate_ = *plan.sampleRate;
        } else {
            // Not one of the six rates: the device keeps its own, and that
            // is the rate the next save keeps.
            std::uint32_t rate = 0;
            // The rate stays 0 when the device is closed, the driver lacks the call, or the call
            // returns nonzero.
            if (!device_.IsOpen() || api_.GetCurrentSampleRate == nullptr ||
                api_.GetCurrentSampleRate(device_.Handle(), &rate) != 0)
                rate = 0;
            sampleRate_ = rate;
        }
    }
    // Steps go out even when no file was read; they go through the grids' bindings only if both
    // grids exist.
    SendSettingsSteps(plan.steps, bound);
}

void MainFrame::SaveHardwareSettings() {
    if (exiting_ != 0) return;
    const std::u16string folder = faderdeck::GetUserDataFolder();
    if (controlsBound_ == 0) {
        // Without the device's controls there are no values to save: only
        // the window size of an existing file changes.
        faderdeck::PatchHardwareSettingsUiSize(folder, uiSize_);
        return;
    }
    faderdeck::SaveHardwareSettingsFile(folder, faderdeck::HardwareBlockOf(GatherPanelValues()));
}

void MainFrame::ApplyPendingConfig() {
    // A file handed over before the controls are bound stays stored for the
    // bind, which applies it.
    const bool bound =
        controlsBound_ != 0 || !volumeBindings_.empty() || !grid1Bindings_.empty() || !grid2Bindings_.empty();
    // Both the frame's flag and the device itself must report open.
    if (deviceOpen_ == 0 || !device_.IsOpen() || !bound) return;
    faderdeck::RegistryPendingConfig store;
    faderdeck::MixerSettingsBlock block;
    // Starts as a copy of the current names and is put back only when the pending file loads.
    faderdeck::ChannelNameTable table = names_.Table();
    const faderdeck::PendingConfigResult result =
        faderdeck::TakePendingConfig(store, &block, &table, [] { ShowError(u"Load from file Failed."); });
    // Any result other than Loaded leaves the names and controls unchanged.
    if (result != faderdeck::PendingConfigResult::Loaded) return;
    // Names are replaced before the block is applied, so the ApplyLanguage call at its end shows
    // them.
    names_.Replace(table);
    ApplyMixerConfig(block);
}

bool MainFrame::ReadMixerConfig(const std::u16string& path, faderdeck::MixerSettingsBlock* block) {
    faderdeck::ChannelNameTable table = names_.Table();
    // The names are replaced only when the file is read; on failure names_ keeps its table.
    if (!faderdeck::ReadConfigFile(path, block, &table)) return false;
    names_.Replace(table);
    return true;
}

bool MainFrame::SaveMixerConfig(const std::u16string& path) {
    // Each volume binding takes its knob's level as its value first.
    for (VolumeBinding* binding : volumeBindings_)
        if (binding != nullptr && binding->knob != nullptr) binding->value = binding->knob->GetValue();
    // Both the panel's block and the channel names go into the file; the result is whether the
    // save succeeded.
    return faderdeck::SaveMixerConfigFile(path, faderdeck::MixerBlockOf(GatherPanelValues()), names_.Table());
}

void MainFrame::ApplyMixerConfig(const faderdeck::MixerSettingsBlock& block) {
    faderdeck::BoundGrids grids;
    // grids goes to the plan even when a grid is missing, holding only its defaults then; bound
    // keeps the steps off the bindings in that case.
    const bool bound = BoundGridShapes(&grids);
    const faderdeck::MixerConfigPlan plan = faderdeck::PlanMixerConfig(block, grids);
    const faderdeck::PanelValues& v = plan.values;

    volumeDisplayMode_ = static_cast<int>(v.mode);
    // The range is set before any level so the clamps below use the new limits.
    SetKnobRange(knobs_[kKnobDO1], plan.knobDO1Range, v.mode);
    if (plan.setKnobDO1) {
        SetKnobLevel(knobs_[kKnobDO1], v.knobDO1);
    } else if (knobs_[kKnobDO1] != nullptr) {
        SetKnobLevel(knobs_[kKnobDO1], knobs_[kKnobDO1]->GetValue());
    }
    SetKnobLevel(knobs_[kKnobDO2], v.knobDO2);
    // The volume bindings keep the values they were given, in creation order.
    static constexpr std::uint16_t kBindingType[4] = {VolumeBinding::kOutput, VolumeBinding::kOutput,
                                                      VolumeBinding::kInput, VolumeBinding::kInput};
    // Entry i is outputs from channel 1, outputs from channel 3, input 1 and input 2, matching
    // plan.bindingValue[i]; missing bindings are skipped.
    static constexpr std::uint16_t kBindingChannel[4] = {1, 3, 1, 2};
    for (int i = 0; i < 4; ++i) {
        VolumeBinding* binding = FindVolumeBinding(volumeBindings_, kBindingType[i], kBindingChannel[i]);
        if (binding == nullptr) continue;
        binding->value = plan.bindingValue[i];
        // Only the outputs-1 binding also takes the dB mode and full-scale flag, as in
        // LoadHardwareSettings.
        if (i == 0) {
            binding->dbMode = v.mode == VolumeDisplayMode::Decibel ? 1 : 0;
            binding->fullScale = v.doAdd4dBu12 ? 1 : 0;
        }
    }
    ShowSettingsSwitches(v);
    SendSettingsSteps(plan.steps, bound);
    // The names the file brought.
    ApplyLanguage(language_);
}

void MainFrame::LoadChannelNames() { names_.Load(faderdeck::GetUserDataFolder()); }

const std::u16string& MainFrame::ChannelName(int index) const {
    static const std::u16string kNone;
    // Out-of-range indexes return a reference to one static empty string rather than reaching
    // names_.
    if (index < 0 || index >= kChannelNameCount) return kNone;
    return names_.Name(index);
}

void MainFrame::SetChannelName(int index, const std::u16string& text) { names_.Edit(index, text); }

void MainFrame::MarkChannelNamesEdited() { names_.MarkEdited(); }

void MainFrame::SaveChannelNamesIfKnown() { names_.Save(faderdeck::GetUserDataFolder()); }
