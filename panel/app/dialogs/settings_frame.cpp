// The settings window.
#include "settings_frame.h"

#include <windows.h>

#include <cstring>

namespace faderdeck {

namespace {

constexpr std::uint32_t kDefaultRate = 44100;
// The buffer size sent when the size list has no selection.
constexpr std::uint32_t kNoSizeChosen = 8;

struct Caption {
    LPCTSTR control;
    LPCTSTR chinese;
};

constexpr Caption kChineseCaptions[] = {
    {u"labelTitle", u"硬件配置"},
    {u"labelBuffer", u"缓冲区"},
    {u"labelSamplerate", u"采样率:"},
    {u"labelAsiobfsz", u"ASIO缓冲区大小:"},
    {u"labelSafeMode", u"安全模式"},
    {u"lableFormat", u"格式"},
    {u"labelInput", u"输入:"},
    {u"labelOutput", u"输出:"},
    {u"lableClocksource", u"时钟源"},
};

constexpr LPCTSTR kModelName = u"R4 UDI";

std::uint32_t AtMost(std::uint32_t value, std::uint32_t limit) { return value < limit ? value : limit; }

CListLabelElementUI* NewItem(const CDuiString& text) {
    auto* item = new CListLabelElementUI();
    item->SetText(text);
    return item;
}

}  // namespace

SettingsFrame::SettingsFrame(std::uint32_t language, CWindowWnd* owner, const NEMBRA_HANDLE* deviceHandle,
                             std::uint32_t asioInstance, NembraApiDll& api)
    : PanelDialog(language, owner), api_(api), asioInstance_(asioInstance), deviceHandle_(deviceHandle) {}

void SettingsFrame::ShowModalOver(std::uint32_t language, CWindowWnd* owner, const NEMBRA_HANDLE* deviceHandle) {
    RunModal(new SettingsFrame(language, owner, deviceHandle), owner);
}

void SettingsFrame::RunModal(SettingsFrame* frame, CWindowWnd* owner) {
    RunModalDialog(frame, owner);
}

LPCTSTR SettingsFrame::GetWindowClassName() const { return u"ZRQ_J4M"; }

LRESULT SettingsFrame::OnCreate() {
    LoadLayout(u"Settings.xml");

    if (Chinese()) WriteChineseCaptions();
    SetLabel(u"labelInternalClock", (CDuiString(kModelName) + u" Internal Clock").GetData());

    comboRate_ = static_cast<CComboUI*>(pm_.FindControl(u"comboCSR"));
    comboBufferSize_ = static_cast<CComboUI*>(pm_.FindControl(u"comboPABS"));
    if (comboBufferSize_ != nullptr) comboBufferSize_->RemoveAll();
    optionSafeMode_ = static_cast<COptionUI*>(pm_.FindControl(u"optionSafeMode"));
    comboInput_ = static_cast<CComboUI*>(pm_.FindControl(u"comboInput"));
    if (comboInput_ != nullptr) comboInput_->RemoveAll();
    comboOutput_ = static_cast<CComboUI*>(pm_.FindControl(u"comboOutput"));
    if (comboOutput_ != nullptr) comboOutput_->RemoveAll();
    optionInternalClock_ = static_cast<COptionUI*>(pm_.FindControl(u"optionInternalClock"));

    RefreshSampleRates();
    RefreshAsioInfo();
    RefreshStreamFormats();
    RefreshClockSources();
    return 0;
}

void SettingsFrame::WriteChineseCaptions() {
    for (const Caption& caption : kChineseCaptions) {
        auto* label = static_cast<CLabelUI*>(pm_.FindControl(caption.control));
        if (label == nullptr) continue;
        label->SetFont(kChineseFont);
        label->SetText(caption.chinese);
    }
}

void SettingsFrame::SetLabel(LPCTSTR name, LPCTSTR text) {
    if (CControlUI* label = pm_.FindControl(name)) label->SetText(text);
}

void SettingsFrame::RefreshSampleRates() {
    if (comboRate_ == nullptr) return;
    comboRate_->RemoveAll();
    std::memset(rates_, 0, sizeof rates_);
    rateCount_ = 0;
    std::uint32_t count = 0;
    // A device with more rates than the list holds makes the call fail.
    if (api_.GetSupportedSampleRates == nullptr ||
        api_.GetSupportedSampleRates(Device(), kMaxRates, rates_, &count) != 0) {
        std::memset(rates_, 0, sizeof rates_);
        return;
    }
    rateCount_ = AtMost(count, kMaxRates);
    std::uint32_t current = kDefaultRate;
    if (rateCount_ != 0 && api_.GetCurrentSampleRate != nullptr) {
        std::uint32_t rate = 0;
        if (api_.GetCurrentSampleRate(Device(), &rate) == 0) current = rate;
    }
    for (std::uint32_t i = 0; i < rateCount_; ++i) {
        CDuiString text;
        text.Format(u"%u Hz", rates_[i]);
        comboRate_->AddAt(NewItem(text), static_cast<int>(i));
        selectionGuard_ = 0;
        if (rates_[i] == current) {
            comboRate_->SelectItem(static_cast<int>(i), false);
            RefreshClockSources();
        }
        selectionGuard_ = 1;
    }
}

CDuiString SettingsFrame::LatencyText(std::uint32_t samples, std::uint32_t rate) {
    std::uint64_t whole = 0;
    std::uint32_t hundredths = 0;
    if (rate != 0) {
        const std::uint64_t micros = static_cast<std::uint64_t>(samples) * 1000000u / rate;
        whole = micros / 1000;
        hundredths = static_cast<std::uint32_t>(micros % 1000 / 10);
        // The dropped digit rounds up from 6.
        if (micros % 10 > 5 && ++hundredths == 100) {
            hundredths = 0;
            ++whole;
        }
    }
    CDuiString text;
    text.Format(u"%llu.%02u", static_cast<unsigned long long>(whole), hundredths);
    return text;
}

void SettingsFrame::RefreshAsioInfo() {
    AsioInstanceInfo info{};
    if (api_.GetASIOInstanceInfo == nullptr || api_.GetASIOInstanceInfo(asioInstance_, &info) != 0) return;
    asioInfo_ = info;
    haveAsioInfo_ = true;

    if (comboBufferSize_ != nullptr) {
        comboBufferSize_->RemoveAll();
        const std::uint32_t count = AtMost(asioInfo_.BufferSizeCount, kMaxBufferSizes);
        bool selected = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            CDuiString text;
            text.Format(u"%u samples", asioInfo_.BufferSizes[i]);
            comboBufferSize_->Add(NewItem(text));
            if (!selected && asioInfo_.BufferSizes[i] == asioInfo_.PreferredBufferSize) {
                selectionGuard_ = 0;
                comboBufferSize_->SelectItem(static_cast<int>(i), false);
                selectionGuard_ = 1;
                selected = true;
            }
        }
    }
    if (optionSafeMode_ != nullptr) {
        selectionGuard_ = 0;
        if ((asioInfo_.Options & NEMBRA_ASIO_OPTION_SAFE_MODE) != 0) {
            optionSafeMode_->Selected(true);
        } else if (optionSafeMode_->IsSelected()) {
            optionSafeMode_->Selected(false);
        }
        selectionGuard_ = 1;
    }
    const bool chinese = Chinese();
    if (pm_.FindControl(u"labelInputLatency") != nullptr) {
        CDuiString text;
        text.Format(chinese ? u"输入延时:%u samples(%sms)" : u"Input Latency:%u samples(%sms)",
                    asioInfo_.InputLatency, LatencyText(asioInfo_.InputLatency, asioInfo_.NominalRate).GetData());
        SetLabel(u"labelInputLatency", text);
    }
    if (pm_.FindControl(u"labelOutputLatency") != nullptr) {
        CDuiString text;
        text.Format(chinese ? u"输出延时:%u samples(%sms)" : u"Output Latency:%u samples(%sms)",
                    asioInfo_.OutputLatency, LatencyText(asioInfo_.OutputLatency, asioInfo_.NominalRate).GetData());
        SetLabel(u"labelOutputLatency", text);
    }
    if (asioInfo_.AsioUsers == 0) {
        SetLabel(u"labelASIOState", u"ASIO not active");
    } else if ((asioInfo_.DsdMode & 1u) != 0) {
        SetLabel(u"labelASIOState", u"ASIO active(DSD Mode)");
    } else {
        SetLabel(u"labelASIOState", u"ASIO active(PCM Mode)");
    }
}

void SettingsFrame::RefreshFormatList(CComboUI* combo, std::uint32_t input, StreamFormatEntry* records) {
    combo->RemoveAll();
    std::memset(records, 0, sizeof(StreamFormatEntry) * kMaxFormats);
    std::uint32_t count = 0;
    if (api_.GetSupportedStreamFormats == nullptr ||
        api_.GetSupportedStreamFormats(Device(), input, kMaxFormats, records, &count) != 0) {
        std::memset(records, 0, sizeof(StreamFormatEntry) * kMaxFormats);
        return;
    }
    count = AtMost(count, kMaxFormats);
    StreamFormatEntry current{};
    if (count != 0 && api_.GetCurrentStreamFormat != nullptr &&
        api_.GetCurrentStreamFormat(Device(), input, &current) != 0) {
        current = StreamFormatEntry{};
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        CDuiString text;
        text.Format(u"%u channels, %u bits", records[i].ChannelCount, records[i].BitResolution);
        combo->Add(NewItem(text));
        selectionGuard_ = 0;
        if (records[i].FormatId == current.FormatId) combo->SelectItem(static_cast<int>(i), false);
        selectionGuard_ = 1;
    }
    // A single format leaves nothing to choose.
    if (count == 1) combo->SetEnabled(false);
}

void SettingsFrame::RefreshStreamFormats() {
    if (comboInput_ != nullptr) RefreshFormatList(comboInput_, 1, inputFormats_);
    if (comboOutput_ != nullptr) RefreshFormatList(comboOutput_, 0, outputFormats_);
}

void SettingsFrame::RefreshClockSources() {
    std::uint32_t count = 0;
    std::memset(clockSources_, 0, sizeof clockSources_);
    clockSourceCount_ = 0;
    if (api_.GetSupportedClockSources == nullptr ||
        api_.GetSupportedClockSources(Device(), kMaxClockSources, clockSources_, &count) != 0) {
        std::memset(clockSources_, 0, sizeof clockSources_);
        return;
    }
    clockSourceCount_ = AtMost(count, kMaxClockSources);
    ClockSourceInfo current{};
    if (api_.GetCurrentClockSource == nullptr || api_.GetCurrentClockSource(Device(), &current) != 0) return;
    if (clockSourceCount_ == 0) return;
    const ClockSourceInfo& first = clockSources_[0];
    // Another current source leaves the option as it is.
    if (optionInternalClock_ != nullptr && first.RequestedUnitId == current.RequestedUnitId) {
        selectionGuard_ = 0;
        optionInternalClock_->Selected(true);
        selectionGuard_ = 1;
    }
    if (first.Valid != 0) {
        SetLabel(u"labelInternalState", u"stable");
        CDuiString rate;
        rate.Format(u"%u Hz", first.Frequency);
        SetLabel(u"labelInternalSR", rate);
    } else {
        SetLabel(u"labelInternalState", u"not valid");
        SetLabel(u"labelInternalSR", u"");
    }
}

void SettingsFrame::OnRateChosen() {
    const int index = comboRate_->GetCurSel();
    if (index < 0 || static_cast<std::uint32_t>(index) >= rateCount_) return;
    const std::uint32_t rate = rates_[index];
    if (rate != 0 && api_.SetSampleRate != nullptr) api_.SetSampleRate(Device(), rate);
    RefreshAsioInfo();
    RefreshClockSources();
}

void SettingsFrame::SendBufferSize() {
    std::uint32_t size = kNoSizeChosen;
    const int index = comboBufferSize_ != nullptr ? comboBufferSize_->GetCurSel() : -1;
    if (index >= 0 && static_cast<std::uint32_t>(index) < AtMost(asioInfo_.BufferSizeCount, kMaxBufferSizes))
        size = asioInfo_.BufferSizes[index];
    // Nothing is known about the instance yet: there is no rate to send a
    // size for.
    if (!haveAsioInfo_ || size == 0) return;
    std::uint32_t flags = asioInfo_.Options;
    if (optionSafeMode_ != nullptr && optionSafeMode_->IsSelected()) {
        flags |= NEMBRA_ASIO_OPTION_SAFE_MODE;
    } else {
        flags &= ~NEMBRA_ASIO_OPTION_SAFE_MODE;
    }
    if (api_.SetASIOBufferPreferredSize != nullptr)
        api_.SetASIOBufferPreferredSize(asioInstance_, asioInfo_.ClockRate, size, flags);
}

void SettingsFrame::OnFormatChosen(CComboUI* combo, std::uint32_t input, const StreamFormatEntry* records) {
    const int index = combo->GetCurSel();
    if (index < 0 || static_cast<std::uint32_t>(index) >= kMaxFormats) return;
    const std::uint32_t id = records[index].FormatId;
    if (id != 0 && api_.SetCurrentStreamFormat != nullptr) api_.SetCurrentStreamFormat(Device(), input, id);
}

void SettingsFrame::OnInternalClockChanged() {
    if (optionInternalClock_ == nullptr) return;
    selectionGuard_ = 0;
    const ClockSourceInfo& first = clockSources_[0];
    if (clockSourceCount_ != 0 && first.Valid != 0) {
        optionInternalClock_->Selected(true);
        selectionGuard_ = 1;
        if (api_.SetCurrentClockSource != nullptr) api_.SetCurrentClockSource(Device(), first.RequestedUnitId);
    } else {
        if (optionInternalClock_->IsSelected()) optionInternalClock_->Selected(false);
        selectionGuard_ = 1;
    }
}

void SettingsFrame::Notify(TNotifyUI& msg) {
    CControlUI* sender = msg.pSender;
    if (sender == nullptr) return;
    if (msg.sType == u"click") {
        if (sender->GetName() == u"closebtn") PostClose();
        return;
    }
    if (selectionGuard_ != 1) return;
    if (msg.sType == u"itemselect") {
        if (sender == comboRate_) {
            OnRateChosen();
        } else if (sender == comboBufferSize_) {
            SendBufferSize();
        } else if (sender == comboInput_) {
            OnFormatChosen(comboInput_, 1, inputFormats_);
        } else if (sender == comboOutput_) {
            OnFormatChosen(comboOutput_, 0, outputFormats_);
        }
    } else if (msg.sType == u"selectchanged") {
        if (sender == optionSafeMode_) {
            SendBufferSize();
        } else if (sender == optionInternalClock_) {
            OnInternalClockChanged();
        }
    }
}

}  // namespace faderdeck
