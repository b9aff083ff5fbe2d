// The bindings between the main window's controls and the device: a
// VolumeBinding turns a knob into volume or gain requests for one or two
// channels, a CrosspointBinding ties a grid cell to a crosspoint of the
// device's hardware mixer, a MeterBinding ties a level meter to an entry of
// the DSP mixer's meter answer. The main window makes them once the device
// layout is bound and frees them when the device closes; they hold plain
// pointers to its controls and to the device connection. UI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "level_meter.h"
#include "mixer_ctrl.h"
#include "mixer_grid.h"
#include "volume_ctrl.h"

struct VolumeBinding {
    enum Type : std::uint16_t { kOutput = 0, kInput = 1 };

    MixerCtrl* device = nullptr;
    std::uint16_t type = kOutput;
    std::uint16_t firstChannel = 0;
    std::uint16_t secondChannel = 0;  // equal to the first for inputs
    CVolumeCtrlEXUI* knob = nullptr;
    std::int32_t value = 0;           // last value applied
    std::uint8_t dbMode = 0;          // 1: the knob shows -127..0 dB; 0: percent
    std::uint8_t fullScale = 0;       // percent mode: 100 % is level 127 (1) or 117 (0)

    // A value from a mixer-configuration file. Input: gain step = its low
    // byte, at most 24, to the first channel; the knob is not touched.
    // Output in dB: a positive value counts as 0 (also as stored); level =
    // value + 127 (never below 0) to both channels; the knob is not touched.
    // Output in percent: the knob's level = the value within the knob's
    // range; level = that x full scale / 100 + 0.5 to both channels.
    void SetValue(std::int32_t v);
    // When `control` is this binding's knob: its level is the value, sent as
    // above with nothing limited and the knob never written.
    void OnKnobChanged(CControlUI* control);
};

struct CrosspointBinding {
    CMixerGridBase* grid = nullptr;
    std::uint8_t gridColumn = 0;
    std::uint8_t gridRow = 0;         // also the device's mixer row
    std::uint8_t deviceColumn = 0;
    std::uint8_t gridNumber = 0;      // 1 "mixer1", 2 "mixer2"
    std::uint8_t percent = 0;
    MixerCtrl* device = nullptr;
    std::uint8_t deviceByte = 255;    // last byte read or sent

    std::uint16_t Address() const { return CrosspointAddress(gridRow, deviceColumn); }
    // Reads the crosspoint (a failed read keeps the last byte) and shows its
    // percent in the cell when the cell lies inside the grid.
    void Read();
    // Stores min(p, 100); for this binding's cell sends the byte (status
    // ignored) and shows it when inside the grid.
    void Set(std::uint8_t column, std::uint8_t row, std::uint8_t p);
};

struct MeterBinding {
    MixerCtrl* device = nullptr;
    std::uint8_t input = 1;           // 1: AppIn, DevIn, VirtIn entry; 0: an output entry
    std::uint8_t kind = 0;            // DspMixerChannelKind
    std::uint8_t index = 0;
    CLevelMeterUI* meter = nullptr;

    // The meter's maximum becomes 6000.
    MeterBinding(MixerCtrl* device, bool input, std::uint8_t kind, std::uint8_t index, CLevelMeterUI* meter);
    // The value shown now (see MeterDisplayValue).
    int DisplayValue() const;
    // Writes DisplayValue into the meter and redraws it.
    void Refresh();
};

// What a meter shows for a level in 0.01 dB: -12000 with the meters off,
// then (level + 6000) as a signed 16-bit number limited to 0..6000. The
// device inputs that carry the outputs 1 to 4 back (the last four DevIn,
// from DevIn - 4 on) are scaled by that output's volume cache (truncated)
// and show 0 while it is muted. May exceed 6000 (a cache above 1.0); the
// meter clamps when it paints.
int MeterDisplayValue(const MixerCtrl& device, bool input, std::uint8_t kind, std::uint8_t index);

// The meter timer's work: one meter request, then every binding in order.
void RefreshMeters(MixerCtrl& device, const std::vector<MeterBinding*>& bindings);
