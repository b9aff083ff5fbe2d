// The main window around an open device: closing it, the status poll, the
// information bar, the recording routing reset, the restart, the destructor.
#include "main_frame.h"

#include "main_frame_internal.h"

#include <dsp_mixer_request.h>

#include <algorithm>
#include <cstring>

#include "volume_ctrl.h"

using namespace mainframe;

namespace {

// A latency of `samples` at `rate` Hz as whole milliseconds and hundredths
// (the hundredths rounded up when the thousandths' last digit is above 5).
void SplitLatency(std::uint32_t samples, std::uint32_t rate, std::uint32_t* ms, std::uint32_t* hundredths) {
    const std::uint64_t micros = rate == 0 ? 0 : std::uint64_t{samples} * 1000000u / rate;
    const std::uint32_t rest = static_cast<std::uint32_t>(micros % 1000);
    *ms = static_cast<std::uint32_t>(micros / 1000);
    *hundredths = rest / 10 + (rest % 10 > 5 ? 1 : 0);
}

void Select(COptionUI* option, bool selected) {
    if (option != nullptr && option->IsSelected() != selected) option->Selected(selected);
}

void SetKnob(CVolumeCtrlEXUI* knob, int level) {
    if (knob != nullptr) knob->SetValue(std::clamp(level, knob->GetMinValue(), knob->GetMaxValue()));
}

}  // namespace

MainFrame::~MainFrame() {
    ::PostQuitMessage(0);
    serialText_.clear();
    if (trayMenuRelay_ != nullptr && ::IsWindow(trayMenuRelay_)) ::DestroyWindow(trayMenuRelay_);
    trayMenuRelay_ = nullptr;
    KillTimers();
    // The bindings point at the device connection, which closes the device
    // when it goes with this object.
    FreeBindings();
}

void MainFrame::KillTimers() {
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        if (statusTimer_ != 0) ::KillTimer(m_hWnd, kStatusPollTimer);
        if (meterTimer_ != 0) ::KillTimer(m_hWnd, kMeterTimer);
    }
    statusTimer_ = meterTimer_ = 0;
}

void MainFrame::FreeBindings() {
    FreeAll(&meterBindings_);
    FreeAll(&grid1Bindings_);
    FreeAll(&grid2Bindings_);
    FreeAll(&volumeBindings_);
}

void MainFrame::CloseDevice() {
    controlsBound_ = 0;
    statusShown_ = 0;
    KillTimers();
    const bool open = device_.IsOpen();
    // Requests still in the device's queue finish before the bindings and
    // the device go. Without a device there is nothing to wait for.
    if (open) ::Sleep(2000);
    FreeBindings();
    if (open) {
        // Meters off here, and once more as the connection closes.
        (void)device_.EnableMeters(false);
        device_.CloseDevice();
    }
    deviceOpen_ = 0;
    counts_[0] = counts_[1] = 0;                        // DevOut, DevIn
    counts_[4] = counts_[5] = counts_[6] = counts_[7] = 0;  // AppIn, AppOut, VirtOut, VirtIn
}

void MainFrame::PollDeviceStatus() {
    // A change the user is sending wins over the device's state this second.
    if (userChange_ != 0) return;
    statusShown_ = 0;
    auto read = [this](VendorControl control, std::uint16_t wValue, std::uint8_t* byte) {
        return device_.VendorIn(control, wValue, byte);
    };
    std::uint8_t byte = 0;
    if (read(VendorControl::PhantomPower, 1, &byte)) Select(phantom_, byte != 0);
    if (read(VendorControl::Mute, ChannelCode(1, 1), &byte)) Select(inputMute1_, byte != 0);
    if (read(VendorControl::Mute, ChannelCode(1, 2), &byte)) Select(inputMute2_, byte != 0);
    if (read(VendorControl::HiZ, 1, &byte)) Select(hiZ_, byte != 0);
    if (read(VendorControl::Mute, 1, &byte)) {
        Select(outputMute12_, byte != 0);
        device_.SetMuteCache(1, byte != 0);
    }
    if (read(VendorControl::Mute, 3, &byte)) {
        Select(outputMute34_, byte != 0);
        device_.SetMuteCache(3, byte != 0);
    }
    std::uint8_t boost = 0;
    if (read(VendorControl::OutputBoost, 1, &byte)) {
        Select(outputBoost_, byte != 0);
        boost = byte;
    }
    CControlUI* const micLabels[2] = {labelMic1_, labelMic2_};
    for (std::uint16_t input = 1; input <= 2; ++input) {
        if (!read(VendorControl::Volume, ChannelCode(1, input), &byte)) continue;
        const unsigned step = GainStepOfByte(byte);
        SetKnob(knobs_[1 + input], static_cast<int>(step));
        if (CControlUI* label = micLabels[input - 1]) {
            CDuiString text;
            text.Format(u"Mic %u: %ddB", static_cast<unsigned>(input), GainDb(step));
            label->SetText(text.GetData());
        }
    }
    if (read(VendorControl::Volume, 1, &byte)) {
        const unsigned level = VolumeLevelOfByte(byte);
        device_.SetVolumeCache(1, level / 127.0);
        if (volumeDisplayMode_ == 0)
            SetKnob(knobs_[0], static_cast<int>(level) - 127);
        else if (volumeDisplayMode_ == 1)
            SetKnob(knobs_[0], LevelToPercent(level, boost != 0));
    }
    if (firmwareMinor_ > 0) SaveHardwareSettings();
    statusShown_ = 1;
    const bool otgRead = read(VendorControl::OtgState, 1, &byte);
    if (labelOtg_ != nullptr) {
        const WCHAR* text = u"";
        if (otgRead) {
            if (faderdeck::IsChinese(language_))
                text = byte == 1 ? u"OTG MAX: 已连接 |" : u"OTG MAX: 未连接 |";
            else
                text = byte == 1 ? u"OTG MAX: ON |" : u"OTG MAX: OFF |";
        }
        labelOtg_->SetText(text);
    }
}

void MainFrame::SetControlText(const WCHAR* name, const CDuiString& text) {
    if (CControlUI* control = m_PaintManager.FindControl(name)) control->SetText(text.GetData());
}

void MainFrame::UpdateDeviceInfo() {
    firmwareMajor_ = device_.FirmwareMajor();
    firmwareMinor_ = device_.FirmwareMinor();
    for (const WCHAR* name : {u"labelModel", u"btnFirmware", u"btnSerialno", u"labelSamplerate", u"labelBuffersz"})
        if (m_PaintManager.FindControl(name) == nullptr) return;

    sampleRate_ = 44100;
    if (api_.GetCurrentSampleRate != nullptr) {
        std::uint32_t rate = 0;
        if (api_.GetCurrentSampleRate(device_.Handle(), &rate) == 0) sampleRate_ = rate;
    }

    AsioInstanceInfo asio{};
    if (api_.GetASIOInstanceInfo != nullptr && api_.GetASIOInstanceInfo(0, &asio) == 0) {
        asioInfo_ = asio;
        const std::uint32_t rate = asio.NominalRate;
        inputLatency_ = asio.InputLatency;
        outputLatency_ = asio.OutputLatency;
        SplitLatency(inputLatency_, rate, &inputLatencyMs_, &inputLatencyHundredths_);
        SplitLatency(outputLatency_, rate, &outputLatencyMs_, &outputLatencyHundredths_);
        bufferSize_ = asio.PreferredBufferSize;
        safeMode_ = (asio.Options & NEMBRA_ASIO_OPTION_SAFE_MODE) != 0;
    } else {
        asioInfo_ = AsioInstanceInfo{};
        inputLatency_ = inputLatencyMs_ = inputLatencyHundredths_ = 0;
        outputLatency_ = outputLatencyMs_ = outputLatencyHundredths_ = 0;
        bufferSize_ = 128;
        safeMode_ = false;
    }

    if (api_.GetDriverInfo == nullptr || api_.GetDriverInfo(&driverInfo_) != 0)
        std::memset(&driverInfo_, 0, std::min<std::size_t>(16, sizeof driverInfo_));

    const bool chinese = faderdeck::IsChinese(language_);
    const DeviceProperties& properties = device_.Properties();
    const std::size_t nameLength =
        std::find(std::begin(properties.FriendlyName), std::end(properties.FriendlyName), u'\0') -
        std::begin(properties.FriendlyName);
    SetControlText(u"labelModel", CDuiString(properties.FriendlyName, static_cast<int>(nameLength)));

    CDuiString text;
    text.Format(chinese ? u"| 固件: v%X.%02X" : u"| Firmware: v%X.%02X", static_cast<unsigned>(firmwareMajor_),
                static_cast<unsigned>(firmwareMinor_));
    SetControlText(u"btnFirmware", text);

    // The four bytes have no value unless the read succeeded: then the bar
    // shows dashes instead of a number.
    std::uint8_t serial[4] = {};
    if (device_.ReadSerialNumber(serial)) {
        CDuiString number;
        number.Format(u"%02X%02X%02X%02X", serial[0], serial[1], serial[2], serial[3]);
        serialText_ = number.GetData();
    } else {
        serialText_ = u"--";
    }
    text = chinese ? u"序列号: " : u"SN: ";
    text += serialText_.c_str();
    SetControlText(u"btnSerialno", text);

    text.Format(chinese ? u"采样率: %uHz" : u"Sample Rate: %uHz", sampleRate_);
    SetControlText(u"labelSamplerate", text);

    text.Format(chinese ? u"| 缓冲区大小: %usamples" : u"| Buffer Size: %usamples", bufferSize_);
    if (safeMode_) text += u" / safe";
    SetControlText(u"labelBuffersz", text);
}

void MainFrame::ResetRecordingRouting() {
    if (!device_.IsOpen() || api_.SetDspProperty == nullptr) return;
    const std::uint32_t devIn = counts_[1];
    const std::uint32_t appOut = counts_[5];
    for (std::uint32_t i = 0; i < devIn; ++i) {
        for (std::uint32_t j = 0; j < appOut; ++j) {
            struct {
                std::uint32_t magic;
                std::uint32_t id;
                DspMixerCrosspointEntry entry;
            } block{DSP_MIXER_MAGIC, DSP_MIXER_PROPERTY_CROSSPOINT_GAINS,
                    DspMixerCrosspointEntry{DSP_MIXER_KIND_DEV, static_cast<std::uint8_t>(i),
                                            DSP_MIXER_KIND_APP, static_cast<std::uint8_t>(j),
                                            i == j ? 0x1000000 : 0}};
            static_assert(sizeof block == 16);
            (void)api_.SetDspProperty(device_.Handle(), &block, sizeof block);
        }
    }
}

void MainFrame::RestartApplication(int uiSize) {
    uiSize_ = uiSize;
    SaveHardwareSettings();
    // The program's own file (the toolkit's path is its folder).
    WCHAR program[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (::IsWindow(m_hWnd)) ::PostMessageW(m_hWnd, WM_COMMAND, kExitCommand, 0);
    if (length == 0 || length >= MAX_PATH) return;
    (void)::ShellExecuteW(nullptr, u"open", program, u"-force", nullptr, SW_SHOW);
}
