/*
 * Carries values between the panel's controls and MixerCtrl. Volume values become one-byte channel
 * levels sent through SetChannelVolume, and crosspoint percentages become vendor requests at
 * CrosspointAddress. Meters work in two steps: RefreshMeters asks the device once, then each
 * MeterBinding reads its own entry from the block that request filled. The volume and mute caches
 * that SetChannelVolume and SetChannelMute keep also scale the meters of the last four device
 * inputs.
 */
#include "control_bindings.h"

#include <algorithm>

void VolumeBinding::SetValue(std::int32_t v) {
    value = v;
    if (type == kInput) {
        // Only the low byte counts, and it is then capped: v = 300 gives 300 & 0xFF = 44, which is
        // sent as 24.
        const std::uint8_t step = std::min<std::uint8_t>(static_cast<std::uint8_t>(v & 0xFF), 24);
        device->SetChannelVolume(1, firstChannel, step);
        return;
    }
    std::int32_t level;
    if (dbMode != 0) {
        // Example: v = -20 sends level 107; v = 5 is stored and sent as 0, level 127; v = -200
        // gives -73, which is raised to 0.
        if (v > 0) value = v = 0;
        level = std::max(v + 127, 0);
    } else {
        if (knob != nullptr) {
            // The lower bound is the smaller of the knob's two limits, so a knob whose minimum
            // exceeds its maximum clamps every value to the maximum.
            v = std::clamp(v, std::min(knob->GetMinValue(), knob->GetMaxValue()), knob->GetMaxValue());
            knob->SetValue(v);
        }
        level = static_cast<std::int32_t>(PercentToLevel(std::max(v, 0), fullScale != 0));
    }
    // Levels above 255 are cut to 255 before the byte cast, and the same byte goes to both
    // channels.
    const auto byteLevel = static_cast<std::uint8_t>(std::min(level, 255));
    device->SetChannelVolume(0, firstChannel, byteLevel);
    device->SetChannelVolume(0, secondChannel, byteLevel);
}

void VolumeBinding::OnKnobChanged(CControlUI* control) {
    // The knob is compared as a CControlUI pointer, so an event from any other control leaves the
    // binding and the device untouched.
    if (control == nullptr || control != static_cast<CControlUI*>(knob)) return;
    const std::int32_t v = knob->GetValue();
    value = v;
    if (type == kInput) {
        device->SetChannelVolume(1, firstChannel, static_cast<std::uint8_t>(v));
        return;
    }
    const std::int32_t level = dbMode != 0 ? v + 127 : static_cast<std::int32_t>(PercentToLevel(v, fullScale != 0));
    device->SetChannelVolume(0, firstChannel, static_cast<std::uint8_t>(level));
    device->SetChannelVolume(0, secondChannel, static_cast<std::uint8_t>(level));
}

void CrosspointBinding::Read() {
    std::uint8_t byte = 0;
    // deviceByte starts at 255, so until a read succeeds the percent shown is derived from that
    // byte.
    if (device != nullptr && device->VendorIn(VendorControl::Crosspoint, Address(), &byte)) deviceByte = byte;
    percent = static_cast<std::uint8_t>(CrosspointPercentOfByte(deviceByte));
    // The bounds check keeps the cell write inside the grid; a binding whose cell lies outside it
    // still updates percent.
    if (grid != nullptr && gridColumn < grid->GetXCount() && gridRow < grid->GetYCount()) {
        grid->SetCellValue(gridColumn, gridRow, percent);
        grid->Invalidate();
    }
}

void CrosspointBinding::Set(std::uint8_t column, std::uint8_t row, std::uint8_t p) {
    // Example: p = 150 is stored as 100.
    percent = std::min<std::uint8_t>(p, 100);
    // percent is stored even for another cell, but only this binding's own cell is sent to the
    // device.
    if (column != gridColumn || row != gridRow) return;
    deviceByte = CrosspointByte(percent);
    if (device != nullptr) (void)device->VendorOut(VendorControl::Crosspoint, Address(), deviceByte);
    if (grid != nullptr && gridColumn < grid->GetXCount() && gridRow < grid->GetYCount()) {
        grid->SetCellValue(gridColumn, gridRow, percent);
        grid->Invalidate();
    }
}

MeterBinding::MeterBinding(MixerCtrl* device_, bool input_, std::uint8_t kind_, std::uint8_t index_,
                           CLevelMeterUI* meter_)
    : device(device_), input(input_ ? 1 : 0), kind(kind_), index(index_), meter(meter_) {
    // This matches the 6000 upper clamp in MeterDisplayValue.
    if (meter != nullptr) meter->SetMaxValue(6000);
}

int MeterDisplayValue(const MixerCtrl& device, bool input, std::uint8_t kind, std::uint8_t index) {
    const std::int16_t level = device.MetersOn()
                                   ? MeterEntryLevel(device.MeterBlock(), device.Counts(), input, kind, index)
                                   : DSP_MIXER_LEVEL_FLOOR;
    // Example: a level of -1500 shows 4500; with meters off, -12000 + 6000 = -6000, which is
    // clamped to 0.
    int display = static_cast<std::int16_t>(level + 6000);
    display = std::clamp(display, 0, 6000);
    const std::uint32_t devIn = device.Counts().devIn;
    // devIn >= 4 keeps devIn - 4 from wrapping. With devIn = 8, indexes 4 to 7 map to outputs 1 to
    // 4: index 5 gives output 2, and a display of 4500 with a cache of 0.5 shows 2250.
    if (input && kind == DSP_MIXER_KIND_DEV && devIn >= 4 && index >= devIn - 4 && index < devIn) {
        const unsigned output = index - (devIn - 4) + 1;
        display = device.MuteCache(output) ? 0 : static_cast<int>(display * device.VolumeCache(output));
    }
    return display;
}

int MeterBinding::DisplayValue() const {
    return device == nullptr ? 0 : MeterDisplayValue(*device, input != 0, kind, index);
}

void MeterBinding::Refresh() {
    if (meter == nullptr) return;
    meter->SetValue(DisplayValue());
    meter->Invalidate();
}

void RefreshMeters(MixerCtrl& device, const std::vector<MeterBinding*>& bindings) {
    // There is one request per tick, and every binding then reads the same answer from the block.
    device.RequestMeterLevels();
    for (MeterBinding* binding : bindings) {
        if (binding != nullptr) binding->Refresh();
    }
}
