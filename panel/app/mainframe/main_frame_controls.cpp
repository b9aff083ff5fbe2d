// The channel strip and the mixer grids: the bindings to the device and the
// handlers of knobs, switches, channel names and grid cells.
#include "main_frame.h"

#include "main_frame_internal.h"

#include <algorithm>

#include "level_meter.h"
#include "mixer_grid.h"
#include "routing_controls.h"
#include "volume_ctrl.h"

using namespace mainframe;

namespace {

// Shown by OnOutputBoostSwitched in a system-modal OK/Cancel box before the boost is turned on, in
// the text that faderdeck::IsChinese picks for the window's language, under this title.
constexpr const WCHAR* kBoostWarningEnglish = u"Excessive Head Phone volume may damage your hearing.";
constexpr const WCHAR* kBoostWarningChinese = u"耳机音量过大，可能损伤你的听力.";
constexpr const WCHAR* kBoostWarningTitle = u"Vastel";
// The dB range of the knob of outputs 1 and 2: up to 0 dB with the +4 dBu
// boost, up to -10 dB without.
constexpr int kDbMinimum = -127;
// The top of the outputs 1 and 2 knob in dB while the boost switch is on. In dB mode the device
// byte is the dB value plus 127, so 0 dB sends byte 127 and the minimum of -127 sends byte 0.
constexpr int kDbMaximumBoost = 0;
// The top without the boost. Switching the boost off lowers a dB knob by 10 and clamps it here, so
// -5 dB becomes -15 dB and byte 112.
constexpr int kDbMaximum = -10;
// Where the knob of outputs 1 and 2 starts, in dB (level 97).
constexpr int kStartDb = -30;
// Where the input gain knobs start (a step of 3 dB).
constexpr int kStartGainStep = 4;

// Gives a control name for a 1-based number: "levelmeterDI%d" with 3 gives "levelmeterDI3". The
// number is cast to int to match %d.
CDuiString Numbered(const WCHAR* format, unsigned number) {
    CDuiString name;
    name.Format(format, static_cast<int>(number));
    return name;
}

// Sets the range and whether the knob shows dB. Every caller sets the value only after this,
// already clamped to the new range.
void SetKnobRange(CVolumeCtrlEXUI* knob, int minimum, int maximum, bool showDb) {
    knob->SetMaxValue(maximum);
    knob->SetShowDB(showDb);
    knob->SetMinValue(minimum);
}

// A volume byte read back from outputs 1 and 2 as a level; a byte below 128
// (a level the panel never sends) counts as the loudest, as the status poll
// shows it, so moving by 10 levels never wraps or goes past full scale.
unsigned LevelRead(std::uint8_t byte) { return std::min(VolumeLevelOfByte(byte), 127u); }

}  // namespace

// Binds in this order: meters, grids, knobs, hardware settings, status poll, a one-second block of
// this thread, the pending configuration, then the timers. controlsBound_ and statusShown_ are set
// only at the end. Until then OnMixerChanged ignores grid cells, kLoadConfigMessage leaves its
// file stored, and OnSwitchChanged sends nothing for switches set while settings load.
void MainFrame::BindDeviceControls() {
    // Nothing to bind without a device (a layout built while none is open).
    if (!device_.IsOpen()) return;
    // The counts_ slots used here: 0 device outputs, 1 device inputs, 4 playback channels, 7
    // virtual inputs. Without outputs or inputs nothing is bound and the earlier bindings stay.
    const std::uint32_t devOut = counts_[0];
    const std::uint32_t devIn = counts_[1];
    const std::uint32_t appIn = counts_[4];
    const std::uint32_t virtIn = counts_[7];
    if (devOut == 0 || devIn == 0) return;
    // Bindings of an earlier tree point into controls that are gone.
    FreeBindings();

    UpdateDeviceInfo();
    if (labelMic1Name_ != nullptr) labelMic1Name_->SetText(u"Mic In 1");
    if (hiZ_ != nullptr) hiZ_->SetVisible(true);

    // The meter request is built before the meters are enabled, and RebuildMeterRequest rebuilds
    // it later.
    device_.BuildMeterRequest();
    device_.EnableMeters(true);
    // Input meters by name; a meter the layout lacks is skipped.
    const auto bindMeter = [this](const WCHAR* format, unsigned number, std::uint8_t kind, std::uint32_t index) {
        CLevelMeterUI* meter = Find<CLevelMeterUI>(m_PaintManager, Numbered(format, number).GetData());
        // The binding keeps the channel index in a byte, so an index above 0xFF gets no meter.
        if (meter == nullptr || index > 0xFF) return;
        // The binding gives the meter its maximum of 6000 (-60 dB to 0 dB).
        meterBindings_.push_back(new MeterBinding(&device_, true, kind, static_cast<std::uint8_t>(index), meter));
        meter->Invalidate();
    };
    for (unsigned i = 0; i < kHardwareInputs; ++i) bindMeter(u"levelmeterDI%d", i + 1, DSP_MIXER_KIND_DEV, i);
    for (std::uint32_t i = 0; i < appIn && i <= 0xFF; ++i) bindMeter(u"levelmeterSO%d", i + 1, DSP_MIXER_KIND_APP, i);

    grid1_ = Find<CMixerMatrixUI>(m_PaintManager, u"mixer1");
    grid2_ = Find<CMixerMatrixUI>(m_PaintManager, u"mixer2");
    // Capped at 0x100 so every row index r < rows still fits the byte in gridRow.
    const std::uint32_t rows = std::min<std::uint32_t>(MixerRows(), 0x100);
    // Grid 1: the hardware inputs, at the device's columns after the
    // playback channels; grid 2: the playback channels. Column-major, each
    // cell read. The virtual inputs are the DSP mixer's alone: the device's
    // mixer has no column for them, and the columns after the playback
    // channels are grid 1's, so grid 2 binds no cell there.
    const auto bindGrid = [&](CMixerMatrixUI* grid, int number, std::uint32_t shown, std::uint32_t bound,
                              std::uint32_t firstDeviceColumn, std::vector<CrosspointBinding*>* list) {
        if (grid == nullptr) return;
        // The grid's shown size is changed only for counts up to 20. Larger counts keep the
        // layout's size while every cell is still bound.
        if (shown <= 20) grid->SetXCount(static_cast<int>(shown));
        if (rows <= 20) grid->SetYCount(static_cast<int>(rows));
        for (std::uint32_t c = 0; c < bound && c <= 0xFF; ++c) {
            for (std::uint32_t r = 0; r < rows; ++r) {
                auto* binding = new CrosspointBinding;
                binding->grid = grid;
                binding->gridColumn = static_cast<std::uint8_t>(c);
                binding->gridRow = static_cast<std::uint8_t>(r);
                // Wraps at 256 like the other byte fields. With devOut 8, grid 1's column 0 is
                // device column 8.
                binding->deviceColumn = static_cast<std::uint8_t>(firstDeviceColumn + c);
                binding->gridNumber = static_cast<std::uint8_t>(number);
                binding->device = &device_;
                binding->deviceByte = 255;
                binding->Read();
                list->push_back(binding);
            }
            // Runs after each column's cells are read, so the source box lights when the column
            // has any nonzero cell.
            UpdateSourceHighlight(number, c);
        }
    };
    // Grid 1 shows and binds kHardwareInputs columns, starting at device column devOut.
    bindGrid(grid1_, 1, kHardwareInputs, kHardwareInputs, devOut, &grid1Bindings_);
    // Grid 2 shows appIn columns and binds appIn + virtIn, capped at devOut. With appIn 4, virtIn
    // 2 and devOut 8 it binds device columns 0 to 5, all below grid 1's first column.
    bindGrid(grid2_, 2, appIn, std::min(appIn + virtIn, devOut), 0, &grid2Bindings_);

    // The loopbacks of outputs 1 to 4 are the last four device inputs; the
    // mixer buses the inputs between the hardware inputs and them.
    if (devIn >= kDeviceOutputs) {
        // With devIn 12 and four outputs, meters DO1 to DO4 bind device inputs 8 to 11.
        for (unsigned i = 0; i < kDeviceOutputs; ++i)
            bindMeter(u"levelmeterDO%d", i + 1, DSP_MIXER_KIND_DEV, devIn - kDeviceOutputs + i);
    }
    // The mixer meters number devIn minus 8: devIn 12 binds MI1 to MI4 at kHardwareInputs + 0 to
    // 3.
    for (std::uint32_t i = 0; i + 8 < devIn && i <= 0xFF; ++i)
        bindMeter(u"levelmeterMI%d", i + 1, DSP_MIXER_KIND_DEV, kHardwareInputs + i);
    // Freed before the knobs are bound again, so a rebind leaves no binding that points at old
    // knobs.
    FreeAll(&volumeBindings_);

    // Output knobs, a pair of outputs each; binding sends the knob's level.
    for (unsigned k = 1; k <= kDeviceOutputs / 2; ++k) {
        // knobs_[0] and knobs_[1] are the output knobs, one per pair: k = 1 covers channels 1 and
        // 2, and k = 2 covers 3 and 4.
        CVolumeCtrlEXUI* knob = knobs_[k - 1];
        if (knob == nullptr) continue;
        auto* binding = new VolumeBinding;
        binding->device = &device_;
        binding->type = VolumeBinding::kOutput;
        binding->firstChannel = static_cast<std::uint16_t>(2 * k - 1);
        binding->secondChannel = static_cast<std::uint16_t>(2 * k);
        binding->knob = knob;
        if (k == 1) {
            // Level 97 either way: -30 dB, or its percent in the display
            // mode the window is in.
            if (volumeDisplayMode_ == 0) {
                SetKnobRange(knob, kDbMinimum, kDbMaximum, true);
                // -30 dB is byte 97 (-30 + 127).
                knob->SetValue(kStartDb);
            } else {
                SetKnobRange(knob, 0, 100, false);
                knob->SetValue(std::clamp(DbToPercent(kStartDb, PercentFullScale(false)), 0, 100));
            }
            knob->Invalidate();
            // dbMode follows the display mode. fullScale 0 matches the boost being off at bind.
            binding->dbMode = volumeDisplayMode_ == 0 ? 1 : 0;
            binding->fullScale = 0;
        } else {
            // The layout's level (0 in the skin): never full volume at bind.
            binding->dbMode = 0;
            binding->fullScale = 1;
        }
        // Removed before it is added, so binding again never registers OnKnobChanged twice on one
        // knob.
        knob->OnNotify -= MakeDelegate(this, &MainFrame::OnKnobChanged);
        knob->OnNotify += MakeDelegate(this, &MainFrame::OnKnobChanged);
        // Sends the knob's current level to the device at bind. The input knobs below skip this
        // call.
        binding->OnKnobChanged(knob);
        volumeBindings_.push_back(binding);
    }
    // Input gain knobs: shown at their start step, nothing sent.
    for (unsigned k = 1; k <= 2; ++k) {
        CVolumeCtrlEXUI* knob = knobs_[2 + k - 1];
        if (knob == nullptr) continue;
        // The start step is clamped into the knob's own range, in case the layout's range excludes
        // it.
        knob->SetValue(std::min(std::max(kStartGainStep, knob->GetMinValue()), knob->GetMaxValue()));
        knob->Invalidate();
        auto* binding = new VolumeBinding;
        binding->device = &device_;
        binding->type = VolumeBinding::kInput;
        binding->firstChannel = binding->secondChannel = static_cast<std::uint16_t>(k);
        binding->knob = knob;
        binding->dbMode = 1;
        binding->fullScale = 0;
        knob->OnNotify -= MakeDelegate(this, &MainFrame::OnKnobChanged);
        knob->OnNotify += MakeDelegate(this, &MainFrame::OnKnobChanged);
        volumeBindings_.push_back(binding);
    }

    // Reads the device's settings and status into the controls while statusShown_ is still 0, so
    // the switches changed here send nothing back.
    LoadHardwareSettings();
    PollDeviceStatus();
    ::Sleep(1000);
    ApplyPendingConfig();

    // Meters refresh every 50 ms and the status poll runs every second.
    meterTimer_ = ::SetTimer(m_hWnd, kMeterTimer, 50, nullptr);
    statusTimer_ = ::SetTimer(m_hWnd, kStatusPollTimer, 1000, nullptr);
    controlsBound_ = 1;
    statusShown_ = 1;
    // With uiSize_ 1 the window is minimised and then shown normal.
    if (uiSize_ == 1) {
        ::SendMessageW(m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
    }
}

void MainFrame::RebuildMeterRequest() {
    // Does nothing before the first bind or without an open device.
    if (controlsBound_ != 0 && device_.IsOpen()) device_.BuildMeterRequest();
}

// Returns the binding of outputs 1 and 2, or null when the layout lacks that knob.
VolumeBinding* MainFrame::OutputBinding12() const {
    for (VolumeBinding* binding : volumeBindings_) {
        if (binding->type == VolumeBinding::kOutput && binding->firstChannel == 1 && binding->secondChannel == 2)
            return binding;
    }
    return nullptr;
}

// For "valuechanged" the sender goes to every volume binding. userChange_ is set to 1 for those
// calls and then restored to its saved value, so a nested change keeps the outer state. Always
// returns true.
bool MainFrame::OnKnobChanged(void* param) {
    auto* msg = static_cast<TNotifyUI*>(param);
    if (msg == nullptr || msg->pSender == nullptr) return true;
    CControlUI* sender = msg->pSender;
    if (msg->sType.CompareNoCase(u"valuechanged") == 0) {
        const std::uint8_t saved = userChange_;
        userChange_ = 1;
        for (VolumeBinding* binding : volumeBindings_) binding->OnKnobChanged(sender);
        CControlUI* label = nullptr;
        const WCHAR* format = nullptr;
        if (sender == knobs_[2]) {
            label = labelMic1_;
            format = u"Mic 1: %ddB";
        } else if (sender == knobs_[3]) {
            label = labelMic2_;
            format = u"Mic 2: %ddB";
        }
        if (label != nullptr) {
            // The low byte of the gain knob's value is the gain step, which GainDb turns into the
            // label's dB.
            const auto step = static_cast<unsigned>(static_cast<CVolumeCtrlEXUI*>(sender)->GetValue() & 0xFF);
            CDuiString text;
            text.Format(format, GainDb(step));
            label->SetText(text.GetData());
        }
        userChange_ = saved;
    } else if (msg->sType.CompareNoCase(u"modechanged") == 0) {
        CVolumeCtrlEXUI* knob = knobs_[0];
        // Only the outputs 1 and 2 knob switches mode, and not while the boost warning is up.
        if (sender != knob || knob == nullptr || boostWarning_ != 0) return true;
        const bool boost = outputBoost_ != nullptr && outputBoost_->IsSelected();
        const unsigned scale = PercentFullScale(boost);
        // Converted with the scale of the current boost state, then clamped to the new range. The
        // binding's dbMode and fullScale follow the change.
        const int level = knob->GetValue();
        VolumeBinding* binding = OutputBinding12();
        if (volumeDisplayMode_ == 0) {
            volumeDisplayMode_ = 1;
            SetKnobRange(knob, 0, 100, false);
            knob->SetValue(std::clamp(DbToPercent(level, scale), 0, 100));
            if (binding != nullptr) binding->dbMode = 0;
        } else {
            volumeDisplayMode_ = 0;
            // The dB top depends on the boost: 0 dB with it, -10 dB without.
            const int maximum = boost ? kDbMaximumBoost : kDbMaximum;
            SetKnobRange(knob, kDbMinimum, maximum, true);
            knob->SetValue(std::clamp(PercentToDb(level, scale), kDbMinimum, maximum));
            if (binding != nullptr) binding->dbMode = 1;
        }
        if (binding != nullptr) binding->fullScale = boost ? 1 : 0;
        knob->Invalidate();
    }
    return true;
}

void MainFrame::OnSwitchChanged(TNotifyUI& msg) {
    // Switches set while the layout is being filled send nothing back.
    if (statusShown_ == 0 || msg.pSender == nullptr) return;
    CControlUI* sender = msg.pSender;
    auto* option = static_cast<COptionUI*>(sender->GetInterface(u"Option"));
    if (option == nullptr) return;
    const std::uint8_t state = option->IsSelected() ? 1 : 0;
    const std::uint8_t saved = userChange_;
    userChange_ = 1;
    if (option == phantom_) {
        (void)device_.VendorOut(VendorControl::PhantomPower, 1, state);
    } else if (option == inputMute1_) {
        (void)device_.VendorOut(VendorControl::Mute, ChannelCode(1, 1), state);
    } else if (option == inputMute2_) {
        (void)device_.VendorOut(VendorControl::Mute, ChannelCode(1, 2), state);
    } else if (option == outputMute12_) {
        // One switch mutes both channels of its pair.
        device_.SetChannelMute(0, 1, state);
        device_.SetChannelMute(0, 2, state);
    } else if (option == outputMute34_) {
        device_.SetChannelMute(0, 3, state);
        device_.SetChannelMute(0, 4, state);
    } else if (option == outputBoost_) {
        OnOutputBoostSwitched(state != 0);
    } else if (option == hiZ_) {
        device_.SetHiZ(state);
    }
    // The stereo links only shape the routing view's drops.
    userChange_ = saved;
}

// Raises the outputs 1 and 2 knob by 10 levels when the boost goes on and lowers it by 10 when it
// goes off, then sends the boost state.
void MainFrame::OnOutputBoostSwitched(bool on) {
    // The switch set back by a cancelled warning.
    if (boostWarning_ != 0) return;
    CVolumeCtrlEXUI* knob = knobs_[0];
    const bool db = volumeDisplayMode_ == 0;
    if (on) {
        const ModalScope modal(this);
        // Set while the box is up. The cancel path's Selected(false) and any mode change then
        // return early instead of reacting.
        boostWarning_ = 1;
        const WCHAR* text = faderdeck::IsChinese(language_) ? kBoostWarningChinese : kBoostWarningEnglish;
        const int answer = ::MessageBoxW(nullptr, text, kBoostWarningTitle, MB_SYSTEMMODAL | MB_ICONWARNING | MB_OKCANCEL);
        // If the window went away during the box, neither the knob nor the device is touched.
        if (modal.WindowGone()) {
            boostWarning_ = 0;
            return;
        }
        VolumeBinding* binding = OutputBinding12();
        if (answer == IDOK) {
            if (knob != nullptr && db) {
                SetKnobRange(knob, kDbMinimum, kDbMaximumBoost, true);
                // A knob at -30 dB becomes -20 dB and sends byte 107 to both channels.
                const int n = std::clamp(knob->GetValue() + 10, kDbMinimum, kDbMaximumBoost);
                knob->SetValue(n);
                device_.SetChannelVolume(0, 1, static_cast<std::uint8_t>(n + 127));
                device_.SetChannelVolume(0, 2, static_cast<std::uint8_t>(n + 127));
            } else if (knob != nullptr) {
                SetKnobRange(knob, 0, 100, false);
                std::uint8_t byte = 0;
                if (device_.VendorIn(VendorControl::Volume, ChannelCode(0, 1), &byte)) {
                    // A read level of 97 becomes 107. The knob then shows 107 * 100 / 127 = 84
                    // percent, and level 107 is sent. If the read fails, only the range changes.
                    const unsigned m = std::min(LevelRead(byte) + 10, 127u);
                    knob->SetValue(std::clamp(static_cast<int>(m * 100 / 127), 0, 100));
                    device_.SetChannelVolume(0, 1, static_cast<std::uint8_t>(m));
                    device_.SetChannelVolume(0, 2, static_cast<std::uint8_t>(m));
                }
            }
            // The boost is sent after the volumes, and on OK even when the knob is missing.
            device_.SetOutputBoost(1);
            if (binding != nullptr) binding->fullScale = 1;
        } else {
            // Cancel unselects the switch. Its notification comes back here and returns early
            // because boostWarning_ is still 1.
            if (outputBoost_ != nullptr) {
                outputBoost_->Selected(false);
                outputBoost_->Invalidate();
            }
            if (binding != nullptr) binding->fullScale = 0;
        }
        boostWarning_ = 0;
        return;
    }
    if (knob != nullptr && db) {
        SetKnobRange(knob, kDbMinimum, kDbMaximum, true);
        const int n = std::clamp(knob->GetValue() - 10, kDbMinimum, kDbMaximum);
        knob->SetValue(n);
        device_.SetChannelVolume(0, 1, static_cast<std::uint8_t>(n + 127));
        device_.SetChannelVolume(0, 2, static_cast<std::uint8_t>(n + 127));
    } else if (knob != nullptr) {
        SetKnobRange(knob, 0, 100, false);
        std::uint8_t byte = 0;
        if (device_.VendorIn(VendorControl::Volume, ChannelCode(0, 1), &byte)) {
            // A read level of 97 becomes 87 and the knob shows 87 * 100 / 117 = 74 percent. Levels
            // below 10 go to 0.
            const unsigned g = LevelRead(byte);
            const unsigned u = g >= 10 ? g - 10 : 0;
            knob->SetValue(std::clamp(static_cast<int>(u * 100 / 117), 0, 100));
            device_.SetChannelVolume(0, 1, static_cast<std::uint8_t>(u));
            device_.SetChannelVolume(0, 2, static_cast<std::uint8_t>(u));
        }
    }
    device_.SetOutputBoost(0);
    if (VolumeBinding* binding = OutputBinding12()) binding->fullScale = 0;
}

void MainFrame::OnChannelNameChanged(TNotifyUI& msg) {
    int index = -1;
    // Finds which channel name edit sent the notification. A sender that is none of them is
    // ignored.
    for (int i = 0; i < kChannelNameCount; ++i) {
        if (channelNames_[i] != nullptr && msg.pSender == channelNames_[i]) index = i;
    }
    if (index < 0) return;
    CEditUI* edit = channelNames_[index];
    const std::u16string text = edit->GetText().GetData();
    // The shown text is replaced only when it was cleared. The tooltip and the stored name both
    // use the adjusted entry.
    const std::u16string entry = faderdeck::ChannelNameAfterEdit(text);
    // A cleared name shows the cleared mark, without a tooltip.
    if (text.empty()) edit->SetText(entry.c_str());
    edit->SetToolTip(faderdeck::ChannelNameTooltip(entry).c_str());
    SetChannelName(index, entry);
    // The name is stored before the save, so the save includes it.
    SaveChannelNamesIfKnown();
}

void MainFrame::OnMixerChanged(TNotifyUI& msg) {
    if (controlsBound_ == 0 || msg.pSender == nullptr) return;
    // The cell comes packed in wParam, column above the low byte and row in it: 0x0203 is column
    // 2, row 3. The level is clamped to 0 to 100.
    const auto column = static_cast<std::uint32_t>(msg.wParam >> 8);
    const auto row = static_cast<std::uint32_t>(msg.wParam & 0xFF);
    const auto level = static_cast<std::uint32_t>(std::clamp<LPARAM>(msg.lParam, 0, 100));
    const CDuiString name = msg.pSender->GetName();
    if (name.CompareNoCase(u"mixer1") == 0) {
        ApplyCrosspoint(column, row, level, 1);
    } else if (name.CompareNoCase(u"mixer2") == 0) {
        ApplyCrosspoint(column, row, level, 2);
    } else if (CDuiString(msg.pSender->GetClass()) == u"NodeUI") {
        // A routing node carries its grid in its group. A group other than 1 or 2 changes nothing.
        ApplyCrosspoint(column, row, level, static_cast<CNodeUI*>(msg.pSender)->GetGroup());
    }
}

// Hands the cell and percent to every binding of that grid, then refreshes that column's source
// box.
void MainFrame::ApplyCrosspoint(std::uint32_t column, std::uint32_t row, std::uint32_t level, int grid) {
    std::vector<CrosspointBinding*>* list = grid == 1 ? &grid1Bindings_ : grid == 2 ? &grid2Bindings_ : nullptr;
    // A cell address beyond a byte is no cell of the grids.
    if (list == nullptr || column > 0xFF || row > 0xFF) return;
    const auto percent = static_cast<std::uint8_t>(std::min<std::uint32_t>(level, 100));
    for (CrosspointBinding* binding : *list)
        binding->Set(static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row), percent);
    UpdateSourceHighlight(grid, column);
}

// The box lights when any cell in the column, over the smaller of MixerRows() and the grid's rows,
// is nonzero. Without a grid, or past its columns, the box is turned off.
void MainFrame::UpdateSourceHighlight(int grid, std::uint32_t column) {
    CMixerMatrixUI* matrix = grid == 1 ? grid1_ : grid == 2 ? grid2_ : nullptr;
    bool on = false;
    if (matrix != nullptr && column < matrix->GetXCount()) {
        const std::uint32_t rows = std::min<std::uint32_t>(MixerRows(), matrix->GetYCount());
        for (std::uint32_t r = 0; r < rows && !on; ++r) on = matrix->GetCellValue(column, r) != 0;
    }
    auto* source =
        Find<CEndPointUI>(m_PaintManager, Numbered(grid == 1 ? u"BoxDI%d" : u"BoxSO%d", column + 1).GetData());
    if (source == nullptr) return;
    source->SetHighlight(on);
    source->Invalidate();
}

// Every bound meter is unhighlighted first. Then the row's output or mixer meter and the column's
// source meter are lit.
void MainFrame::HighlightMeters(std::uint32_t column, std::uint32_t row, int grid) {
    for (MeterBinding* binding : meterBindings_) {
        if (binding->meter == nullptr) continue;
        binding->meter->SetHighlight(false);
        binding->meter->Invalidate();
    }
    // The mouse left the grid or the node.
    if (column == 0xFF && row == 0xFF) return;
    const auto highlight = [this](const WCHAR* format, std::uint32_t number) {
        CLevelMeterUI* meter = Find<CLevelMeterUI>(m_PaintManager, Numbered(format, number).GetData());
        if (meter == nullptr) return;
        meter->SetHighlight(true);
        meter->Invalidate();
    };
    const std::uint32_t devIn = counts_[1];
    // Rows below the output count light an output meter. Higher rows light a mixer meter, numbered
    // row - 3, so row 5 lights MI2.
    if (row < kDeviceOutputs)
        highlight(u"levelmeterDO%d", row + 1);
    else if (row - kDeviceOutputs < MixerRows())
        highlight(u"levelmeterMI%d", row - 3);
    // Grid 1 columns below devIn light a hardware input meter. Grid 2 columns below the playback
    // plus virtual count light a playback meter.
    if (grid == 1 && column < devIn)
        highlight(u"levelmeterDI%d", column + 1);
    else if (grid == 2 && column < counts_[4] + counts_[7])
        highlight(u"levelmeterSO%d", column + 1);
}
