// What the settings files take from the main window and give back to it,
// and the device requests of applying one, as data.
//
// The main window fills `PanelValues` from its controls to save a file; to
// load one it takes the clamped values, ranges and requests of a plan and
// sends the requests through its device connection in order. Every value
// from a file is limited to what its control allows (knob ranges by mode,
// gain steps 0-24, grid cells 0-100, switches 0/1), so nothing wraps.
#pragma once

#include "settings_files.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace faderdeck {

enum class VolumeDisplayMode : std::int32_t { Decibel = 0, Percent = 1 };

struct KnobRange {
    std::int32_t min = 0;
    std::int32_t max = 0;
    std::int32_t Limit(std::int32_t v) const { return v < min ? min : (v > max ? max : v); }
};
// "volumeCtrlDO1": dB -127..0 with +4 dBu, -127..-10 without; percent 0..100.
KnobRange OutputKnobRange(VolumeDisplayMode mode, bool boost);
inline constexpr KnobRange kPercentKnobRange{0, 100};  // "volumeCtrlDO2"
inline constexpr KnobRange kGainStepRange{0, 24};      // "volumeCtrlMI1", "volumeCtrlMI2"
inline constexpr KnobRange kCellRange{0, 100};
inline constexpr KnobRange kSwitchRange{0, 1};

// The six rates a file may name; any other keeps the device's rate.
bool IsSettingsSampleRate(std::uint32_t rate);

enum StereoOption { kStereo1_0, kStereo1_1, kStereo2_0, kStereo2_1, kStereo2_2, kStereo2_3, kStereoOptionCount };

// The main window's state as the files hold it.
struct PanelValues {
    GridCells mixer1{};
    GridCells mixer2{};
    std::int32_t knobDO1 = -30;
    std::int32_t knobDO2 = 0;
    std::int32_t knobMI1 = 4;
    std::int32_t knobMI2 = 4;
    bool doMute12 = false;
    bool doMute34 = false;
    bool diMute1 = false;
    bool diMute2 = false;
    bool di48V1 = false;
    bool doAdd4dBu12 = false;
    bool diHiZ1 = false;
    bool stereo[kStereoOptionCount]{};
    VolumeDisplayMode mode = VolumeDisplayMode::Decibel;
    std::uint32_t sampleRate = 0;
    std::int32_t uiSize = 0;
};

// `MainFrame::SaveHardwareSettings`'s block.
HardwareSettingsBlock HardwareBlockOf(const PanelValues& values);
// The block of a saved mixer configuration: the volume bindings' values are
// their knobs' levels (DO1, DO2, MI1, MI2), 1 at 3376, no rate, no size.
MixerSettingsBlock MixerBlockOf(const PanelValues& values);

// One request of an apply, in the device connection's terms: Volume and
// Mute are `MixerCtrl::SetChannelVolume` / `SetChannelMute` with direction
// (channel code >> 8) and channel (code & 0xFF), the switches its vendor
// requests, SampleRate `NEMBRA_SetSampleRate`, ResetRecordingRouting
// `MainFrame::ResetRecordingRouting`.
struct DeviceStep {
    enum class Kind {
        Volume,                 // channel code, level (outputs 0-127) or gain step (inputs 0-24)
        Mute,                   // channel code, 0/1
        OutputBoost,            // 0/1
        HiZ,                    // 0/1
        PhantomPower,           // 0/1
        Crosspoint,             // wValue row x 12 + device column, percent 0-100
        SampleRate,             // Hz, through NEMBRA_SetSampleRate
        ResetRecordingRouting,  // the DSP mixer's recording routing back to identity
    };
    Kind kind = Kind::Volume;
    std::uint16_t channel = 0;  // channel code, or the crosspoint's wValue
    std::uint32_t value = 0;
    // A crosspoint of a bound grid: the grid whose bindings send it (1
    // "mixer1", 2 "mixer2") and its cell; grid 0 goes straight to the device.
    std::uint8_t grid = 0;
    std::uint8_t column = 0;
    std::uint8_t row = 0;

    bool operator==(const DeviceStep&) const = default;
};

// A vendor OUT request on the wire: wIndex, wValue and the one data byte.
struct VendorOutRequest {
    std::uint16_t wIndex = 0;
    std::uint16_t wValue = 0;
    std::uint8_t data = 0;
    bool operator==(const VendorOutRequest&) const = default;
};
// The vendor request of a step; false for the rate and the routing reset,
// which are not vendor requests.
bool ToVendorOutRequest(const DeviceStep& step, VendorOutRequest* out);
std::vector<VendorOutRequest> VendorOutRequests(const std::vector<DeviceStep>& steps);


// The grids as the bound device controls have them: the cells a grid shows
// (column-major over columns x rows) and the crosspoint bindings that send
// them (one per cell below bindingColumns x bindingRows).
struct GridShape {
    int columns = 0;
    int rows = 0;
    int bindingColumns = 0;
    int bindingRows = 0;
    int deviceColumnBase = 0;  // mixer1: the DevOut count; mixer2: 0
};
struct BoundGrids {
    GridShape mixer1;
    GridShape mixer2;
};

// A cell the window sets in a grid (through its crosspoint bindings).
struct CellWrite {
    int grid = 0;  // 1 "mixer1", 2 "mixer2"
    int column = 0;
    int row = 0;
    std::int32_t percent = 0;
    bool operator==(const CellWrite&) const = default;
};

// `MainFrame::LoadHardwareSettings` as data.
struct HardwareSettingsPlan {
    bool fromFile = false;
    // From a file: what the controls show, clamped. The input knobs are not
    // set (the status poll reads the gains back); the stereo options only
    // when the layout has them.
    PanelValues values;
    KnobRange knobDO1Range;
    // The rate the window shows; none when the file's rate is not one of
    // the six (the device keeps its rate and the window shows it).
    std::optional<std::uint32_t> sampleRate;
    std::int32_t uiSize = 0;
    // The requests in order.
    std::vector<DeviceStep> steps;
    // Without a file: the cells the defaults set through the bindings (only
    // when the grids are bound).
    std::vector<CellWrite> cellWrites;
};
// `file` null: no file or a file of another size. `grids` null: the first
// run, before the layout exists (crosspoints sent directly, zero cells
// skipped); else through the bindings, every cell sent. `screenHeight`
// decides the defaults' UI size.
HardwareSettingsPlan PlanHardwareSettings(const HardwareSettingsBlock* file, const BoundGrids* grids,
                                          int screenHeight);

// Applying a mixer configuration as data (the grids are bound: it is only
// loaded while the device controls are).
struct MixerConfigPlan {
    PanelValues values;  // clamped; no rate and no UI size
    KnobRange knobDO1Range;
    // The knob "volumeCtrlDO1" takes the value only in percent mode (in dB
    // mode the binding sends it and the status poll shows it).
    bool setKnobDO1 = false;
    // The volume bindings' stored values (DO1, DO2, MI1, MI2), clamped.
    std::int32_t bindingValue[4]{};
    std::vector<DeviceStep> steps;
};
MixerConfigPlan PlanMixerConfig(const MixerSettingsBlock& block, const BoundGrids& grids);

}  // namespace faderdeck
