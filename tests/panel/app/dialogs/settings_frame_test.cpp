// The settings window over a scripted API table: what it lists and selects
// from the device's answers, that its own selections never reach the API,
// what the user's choices send, the latency texts, the Chinese captions in
// font 8, Escape closing only the dialog, and pictures in both languages.
#include "settings_frame.h"

#include "uisim/gdi_harness.h"
#include "uisim/ui_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using faderdeck::SettingsFrame;

// Tests the settings dialog against a table of fake library functions that answer from a Script
// and log every call as a string. SetUp points g_script at the fixture's script and fills the API
// table, and Open creates the dialog without running it modally. Tests then read its controls, or
// change the script and refresh, or act as the user and compare the logged calls whose names start
// with Set. The modal tests instead run it under the owner's one-shot timer. The handle 0x51
// appears as 81 in the logged calls.
constexpr NEMBRA_HANDLE kHandle = 0x51;
// The status each fake returns when it refuses or fails a call.
constexpr std::uint32_t kFail = 0xE0000001u;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Utf8(const CDuiString& s) { return s.ToUtf8(); }

// Only id, bits and channels are set. The dialog's item text is built from channels and bits, as
// in "2 channels, 24 bits".
StreamFormatEntry Format(std::uint32_t id, std::uint32_t bits, std::uint32_t channels) {
    StreamFormatEntry f{};
    f.FormatId = id;
    f.BitResolution = bits;
    f.ChannelCount = channels;
    return f;
}

// The requested and reported unit ids are the same. Valid and Frequency feed the clock state and
// rate labels.
ClockSourceInfo Clock(std::uint32_t id, std::uint32_t valid, std::uint32_t frequency) {
    ClockSourceInfo c{};
    c.RequestedUnitId = id;
    c.UnitId = id;
    c.Valid = valid;
    c.Frequency = frequency;
    return c;
}

// What the scripted library answers, and every call it saw, in order.
struct Script {
    // Six rates is also the largest list the dialog asks for (max 6), so one more rate makes the
    // list call fail.
    std::vector<std::uint32_t> rates{44100, 48000, 88200, 96000, 176400, 192000};
    bool ratesFail = false;
    std::uint32_t currentRate = 48000;
    bool currentRateFail = false;

    AsioInstanceInfo asio{};
    bool asioFail = false;

    // By default input format 0 and output format 1 are current, so the two lists select different
    // positions.
    std::vector<StreamFormatEntry> inputs{Format(0x00020001, 24, 2), Format(0x00020002, 16, 2)};
    std::vector<StreamFormatEntry> outputs{Format(0x00010001, 24, 8), Format(0x00010002, 16, 8)};
    std::uint32_t currentInput = 0x00020001;
    std::uint32_t currentOutput = 0x00010002;

    // Source 41 is valid at 48000 Hz and is current; source 42 is invalid.
    std::vector<ClockSourceInfo> clocks{Clock(41, 1, 48000), Clock(42, 0, 0)};
    std::uint32_t currentClock = 41;

    std::vector<std::string> calls;

    // Options 3 reads as safe mode off, and adding 0x10000 turns it on. The preferred size 128 is
    // the second of the four offered sizes. At 48000 Hz the latencies come to 5.33 and 6.00 ms.
    Script() {
        asio.NominalRate = 48000;
        asio.ClockRate = 48000;
        asio.AsioUsers = 1;
        asio.Options = 0x3;
        asio.InputLatency = 256;
        asio.OutputLatency = 288;
        asio.PreferredBufferSize = 128;
        asio.BufferSizeCount = 4;
        asio.BufferSizes[0] = 64;
        asio.BufferSizes[1] = 128;
        asio.BufferSizes[2] = 256;
        asio.BufferSizes[3] = 512;
    }
    // The calls that change something.
    std::vector<std::string> Setters() const {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind("Set", 0) == 0) out.push_back(c);
        return out;
    }
};

// The fakes are plain functions in the API table, so they reach the current test's script only
// through this pointer. SetUp sets it and TearDown clears it.
Script* g_script = nullptr;

// Formats a call as name(args) with decimal arguments; for example, SetSampleRate with 81 and
// 96000 logs "SetSampleRate(81,96000)".
std::string Call(const char* name, std::initializer_list<std::uint64_t> args) {
    std::string s = name;
    s += '(';
    bool first = true;
    for (std::uint64_t a : args) {
        if (!first) s += ',';
        s += std::to_string(a);
        first = false;
    }
    return s + ')';
}

NEMBRA_STATUS FakeGetSupportedSampleRates(NEMBRA_HANDLE h, uint32_t max, uint32_t* rates, uint32_t* count) {
    g_script->calls.push_back(Call("GetSupportedSampleRates", {h, max}));
    // The library refuses a list longer than the caller's array.
    if (g_script->ratesFail || g_script->rates.size() > max) return kFail;
    for (std::size_t i = 0; i < g_script->rates.size(); ++i) rates[i] = g_script->rates[i];
    *count = static_cast<uint32_t>(g_script->rates.size());
    return 0;
}
NEMBRA_STATUS FakeGetCurrentSampleRate(NEMBRA_HANDLE h, uint32_t* rate) {
    g_script->calls.push_back(Call("GetCurrentSampleRate", {h}));
    if (g_script->currentRateFail) return kFail;
    *rate = g_script->currentRate;
    return 0;
}
NEMBRA_STATUS FakeSetSampleRate(NEMBRA_HANDLE h, uint32_t rate) {
    g_script->calls.push_back(Call("SetSampleRate", {h, rate}));
    return 0;
}
NEMBRA_STATUS FakeGetASIOInstanceInfo(uint32_t instance, AsioInstanceInfo* info) {
    g_script->calls.push_back(Call("GetASIOInstanceInfo", {instance}));
    if (g_script->asioFail) return kFail;
    *info = g_script->asio;
    return 0;
}
NEMBRA_STATUS FakeSetASIOBufferPreferredSize(uint32_t instance, uint32_t rate, uint32_t size, uint32_t flags) {
    g_script->calls.push_back(Call("SetASIOBufferPreferredSize", {instance, rate, size, flags}));
    return 0;
}
NEMBRA_STATUS FakeGetSupportedStreamFormats(NEMBRA_HANDLE h, uint32_t input, uint32_t max,
                                            StreamFormatEntry* formats, uint32_t* count) {
    g_script->calls.push_back(Call("GetSupportedStreamFormats", {h, input, max}));
    // A nonzero input picks the input list. As with rates, a list longer than the caller's max is
    // refused.
    const auto& list = input != 0 ? g_script->inputs : g_script->outputs;
    if (list.size() > max) return kFail;
    for (std::size_t i = 0; i < list.size(); ++i) formats[i] = list[i];
    *count = static_cast<uint32_t>(list.size());
    return 0;
}
NEMBRA_STATUS FakeGetCurrentStreamFormat(NEMBRA_HANDLE h, uint32_t input, StreamFormatEntry* format) {
    g_script->calls.push_back(Call("GetCurrentStreamFormat", {h, input}));
    // The current format carries only the id, so the dialog must find it in the supported list by
    // id. An id of 0 makes the call fail.
    const std::uint32_t id = input != 0 ? g_script->currentInput : g_script->currentOutput;
    if (id == 0) return kFail;
    *format = Format(id, 0, 0);
    return 0;
}
NEMBRA_STATUS FakeSetCurrentStreamFormat(NEMBRA_HANDLE h, uint32_t input, uint32_t id) {
    g_script->calls.push_back(Call("SetCurrentStreamFormat", {h, input, id}));
    return 0;
}
NEMBRA_STATUS FakeGetSupportedClockSources(NEMBRA_HANDLE h, uint32_t max, ClockSourceInfo* sources, uint32_t* count) {
    g_script->calls.push_back(Call("GetSupportedClockSources", {h, max}));
    if (g_script->clocks.size() > max) return kFail;
    for (std::size_t i = 0; i < g_script->clocks.size(); ++i) sources[i] = g_script->clocks[i];
    *count = static_cast<uint32_t>(g_script->clocks.size());
    return 0;
}
NEMBRA_STATUS FakeGetCurrentClockSource(NEMBRA_HANDLE h, ClockSourceInfo* info) {
    g_script->calls.push_back(Call("GetCurrentClockSource", {h}));
    // A current clock of 0 fails the call. Otherwise the answer is valid with frequency 0, so the
    // 48000 Hz label cannot come from this call.
    if (g_script->currentClock == 0) return kFail;
    *info = Clock(g_script->currentClock, 1, 0);
    return 0;
}
NEMBRA_STATUS FakeSetCurrentClockSource(NEMBRA_HANDLE h, uint32_t id) {
    g_script->calls.push_back(Call("SetCurrentClockSource", {h, id}));
    return 0;
}

// The main window the dialog is owned by; its own timer lets a test act
// while the dialog's modal loop runs.
class OwnerWindow : public CWindowWnd {
public:
    std::function<void()> onTimer;

protected:
    LPCTSTR GetWindowClassName() const override { return u"SettingsFrameTestOwner"; }
    // The timer is killed before the callback runs, so each SetTimer gives exactly one call.
    LRESULT HandleMessage(UINT m, WPARAM w, LPARAM l) override {
        if (m == WM_TIMER && onTimer) {
            ::KillTimer(GetHWND(), w);
            onTimer();
            return 0;
        }
        return CWindowWnd::HandleMessage(m, w, l);
    }
};

// The dialog, with a note of when it is gone.
class ProbeFrame : public SettingsFrame {
public:
    ProbeFrame(std::uint32_t language, CWindowWnd* owner, const NEMBRA_HANDLE* handle, NembraApiDll& api,
               bool* gone)
        : SettingsFrame(language, owner, handle, 0, api), gone_(gone) {}

    CControlUI* Find(const char16_t* name) { return PaintManager().FindControl(name); }
    CComboUI* Combo(const char16_t* name) { return static_cast<CComboUI*>(Find(name)); }
    COptionUI* Option(const char16_t* name) { return static_cast<COptionUI*>(Find(name)); }
    // A missing control reads as "<missing>", so a wrong name fails the comparison instead of
    // dereferencing null.
    std::string Text(const char16_t* name) {
        CControlUI* c = Find(name);
        return c != nullptr ? Utf8(c->GetText()) : std::string("<missing>");
    }
    std::vector<std::string> Items(const char16_t* name) {
        std::vector<std::string> out;
        CComboUI* combo = Combo(name);
        for (int i = 0; combo != nullptr && i < combo->GetCount(); ++i) out.push_back(Utf8(combo->GetItemAt(i)->GetText()));
        return out;
    }

protected:
    // Setting gone_ tells TearDown and the looping tests that the window is already destroyed.
    void OnFinalMessage(HWND hWnd) override {
        *gone_ = true;
        SettingsFrame::OnFinalMessage(hWnd);
    }

private:
    bool* gone_;
};

class SettingsFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string folder = std::string(SKIN_PROGRAM_DIR) + "/res_s/";
        CPaintManagerUI::SetResourcePath(Wide(folder).c_str());
        CPaintManagerUI::SetResourceZip(u"", false);
    }
    void SetUp() override {
        g_script = &script_;
        api_.GetSupportedSampleRates = &FakeGetSupportedSampleRates;
        api_.GetCurrentSampleRate = &FakeGetCurrentSampleRate;
        api_.SetSampleRate = &FakeSetSampleRate;
        api_.GetASIOInstanceInfo = &FakeGetASIOInstanceInfo;
        api_.SetASIOBufferPreferredSize = &FakeSetASIOBufferPreferredSize;
        api_.GetSupportedStreamFormats = &FakeGetSupportedStreamFormats;
        api_.GetCurrentStreamFormat = &FakeGetCurrentStreamFormat;
        api_.SetCurrentStreamFormat = &FakeSetCurrentStreamFormat;
        api_.GetSupportedClockSources = &FakeGetSupportedClockSources;
        api_.GetCurrentClockSource = &FakeGetCurrentClockSource;
        api_.SetCurrentClockSource = &FakeSetCurrentClockSource;
        ASSERT_NE(owner_.Create(nullptr, u"owner", WS_POPUP | WS_VISIBLE, 0, 100, 100, 600, 800), nullptr);
        uisim::PumpUntilIdle();
    }
    void TearDown() override {
        // Only a frame that has not yet had its final message is destroyed, so a window already
        // gone is never touched again.
        if (frame_ != nullptr && !gone_) ::DestroyWindow(frame_->GetHWND());
        if (::IsWindow(owner_.GetHWND())) ::DestroyWindow(owner_.GetHWND());
        uisim::PumpUntilIdle();
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        g_script = nullptr;
    }

    // The dialog's window, made as the main window makes it but not run
    // modal, so the test can act on it directly.
    ProbeFrame* Open(std::uint32_t language = 0) {
        frame_ = new ProbeFrame(language, &owner_, &handle_, api_, &gone_);
        constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
        if (frame_->Create(owner_.GetHWND(), u"", kStyle, 0, 0, 0, 0, 0) == nullptr) {
            ADD_FAILURE() << "no window";
            return nullptr;
        }
        frame_->CenterWindow();
        uisim::PumpUntilIdle();
        return frame_;
    }

    static bool QuitPending() {
        MSG m;
        return ::PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
    }

    // The table tests reassign script_ in place, so g_script stays valid from one case to the
    // next.
    Script script_;
    NembraApiDll api_;
    NEMBRA_HANDLE handle_ = kHandle;
    OwnerWindow owner_;
    ProbeFrame* frame_ = nullptr;
    bool gone_ = false;
};

TEST_F(SettingsFrameTest, SixRatesListedWithTheCurrentOneSelected) {
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Items(u"comboCSR"), (std::vector<std::string>{"44100 Hz", "48000 Hz", "88200 Hz", "96000 Hz",
                                                                 "176400 Hz", "192000 Hz"}));
    EXPECT_EQ(f->Combo(u"comboCSR")->GetCurSel(), 1);
    // The rate list is read first, and the selection of the current rate
    // reads the clock sources before the rest of the dialog is filled.
    ASSERT_GE(script_.calls.size(), 4u);
    // The 6 and 32 are the array sizes the dialog offers for rates and for clock sources.
    EXPECT_EQ(script_.calls[0], "GetSupportedSampleRates(81,6)");
    EXPECT_EQ(script_.calls[1], "GetCurrentSampleRate(81)");
    EXPECT_EQ(script_.calls[2], "GetSupportedClockSources(81,32)");
    EXPECT_EQ(script_.calls[3], "GetCurrentClockSource(81)");
    EXPECT_TRUE(script_.Setters().empty());

    // Sizes come from the instance's four BufferSizes, and the preferred 128 selects index 1.
    // Input 0x00020001 selects 0 and output 0x00010002 selects 1.
    EXPECT_EQ(f->Items(u"comboPABS"), (std::vector<std::string>{"64 samples", "128 samples", "256 samples",
                                                                  "512 samples"}));
    EXPECT_EQ(f->Combo(u"comboPABS")->GetCurSel(), 1);
    EXPECT_EQ(f->Items(u"comboInput"), (std::vector<std::string>{"2 channels, 24 bits", "2 channels, 16 bits"}));
    EXPECT_EQ(f->Combo(u"comboInput")->GetCurSel(), 0);
    EXPECT_EQ(f->Combo(u"comboOutput")->GetCurSel(), 1);
    EXPECT_TRUE(f->Combo(u"comboInput")->IsEnabled());
    EXPECT_TRUE(f->Option(u"optionInternalClock")->IsSelected());
    EXPECT_EQ(f->Text(u"labelInternalState"), "stable");
    EXPECT_EQ(f->Text(u"labelInternalSR"), "48000 Hz");
    EXPECT_EQ(f->Text(u"labelInternalClock"), "R4 UDI Internal Clock");
}

TEST_F(SettingsFrameTest, RateListsTheDialogCannotHoldOrReadStayEmpty) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> rates;
        bool fail;
        bool currentFail;
        int selected;
    };
    // Seven rates exceed the dialog's max of 6, so the list call fails just as an outright failure
    // does. Both leave the list empty with nothing selected.
    const Case cases[] = {
        {"seven rates", {32000, 44100, 48000, 88200, 96000, 176400, 192000}, false, false, -1},
        {"the list call fails", {44100, 48000}, true, false, -1},
        // Without a current rate 44100 is taken as current.
        {"no current rate", {44100, 48000}, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigning to script_ keeps g_script pointing at the same object, so the fakes see each
        // case's values.
        script_ = Script();
        script_.rates = c.rates;
        script_.ratesFail = c.fail;
        script_.currentRateFail = c.currentFail;
        ProbeFrame* f = Open();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Items(u"comboCSR").size(), c.selected < 0 ? 0u : c.rates.size());
        EXPECT_EQ(f->Combo(u"comboCSR")->GetCurSel(), c.selected);
        if (c.selected < 0) {
            // Without a list the current rate is never read: the call after the list call is
            // something else.
            EXPECT_EQ(script_.calls[1].rfind("GetCurrentSampleRate", 0), std::string::npos);
        }
        // A click on the empty list sends nothing.
        f->Combo(u"comboCSR")->SimulateUserPick(0);
        EXPECT_TRUE(script_.Setters().empty());
        ::DestroyWindow(f->GetHWND());
        uisim::PumpUntilIdle();
        // Each case destroys its own window and clears gone_ and frame_. The next Open and
        // TearDown then start from a clean state.
        ASSERT_TRUE(gone_);
        gone_ = false;
        frame_ = nullptr;
    }
}

TEST_F(SettingsFrameTest, LatencyInMillisecondsRoundsFromSixAndCarries) {
    struct Case {
        std::uint32_t samples;
        std::uint32_t rate;
        const char* text;
    };
    // The latency in microseconds is samples times 1000000 over rate, shown as milliseconds with
    // two decimals. The dropped digit rounds the hundredths up only from 6, so 5333 us gives 5.33
    // and 1996 us gives 2.00.
    const Case cases[] = {
        {256, 48000, "5.33"},       // 5333 us
        {64, 44100, "1.45"},        // 1451 us
        {1996, 1000000, "2.00"},    // 1996 us: the 6 carries into the milliseconds
        {1995, 1000000, "1.99"},    // 1995 us: a 5 does not round up
        {256, 0, "0.00"},           // no rate
        {9996, 1000000, "10.00"},
        {0xFFFFFFFFu, 1, "4294967295000.00"},  // the product needs 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " at " + std::to_string(c.rate));
        EXPECT_EQ(Utf8(SettingsFrame::LatencyText(c.samples, c.rate)), c.text);
    }
}

TEST_F(SettingsFrameTest, LatencyAndAsioStateLabels) {
    struct Case {
        std::uint32_t language;
        std::uint32_t users;
        std::uint32_t dsd;
        const char* input;
        const char* output;
        const char* state;
    };
    // 288 samples at 48000 Hz is 6000 us, or 6.00 ms. Any users make ASIO active, and DsdMode then
    // picks DSD over PCM; with no users the mode is not shown.
    const Case cases[] = {
        {0, 1, 0, "Input Latency:256 samples(5.33ms)", "Output Latency:288 samples(6.00ms)", "ASIO active(PCM Mode)"},
        {0, 2, 1, "Input Latency:256 samples(5.33ms)", "Output Latency:288 samples(6.00ms)", "ASIO active(DSD Mode)"},
        {1, 0, 1, "输入延时:256 samples(5.33ms)", "输出延时:288 samples(6.00ms)", "ASIO not active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        script_ = Script();
        script_.asio.AsioUsers = c.users;
        script_.asio.DsdMode = c.dsd;
        ProbeFrame* f = Open(c.language);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Text(u"labelInputLatency"), c.input);
        EXPECT_EQ(f->Text(u"labelOutputLatency"), c.output);
        EXPECT_EQ(f->Text(u"labelASIOState"), c.state);
        ::DestroyWindow(f->GetHWND());
        uisim::PumpUntilIdle();
        gone_ = false;
        frame_ = nullptr;
    }
}

TEST_F(SettingsFrameTest, RefreshSelectionsNeverCallASetter) {
    script_.asio.Options = 0x10003;  // safe mode on
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->Option(u"optionSafeMode")->IsSelected());
    // Elsewhere the device moves to 96000 Hz, the other formats and buffer
    // size, safe mode goes off, and the second clock source is current.
    script_.currentRate = 96000;
    script_.asio.Options = 0x3;
    script_.asio.PreferredBufferSize = 512;
    script_.currentInput = 0x00020002;
    script_.currentOutput = 0x00010001;
    script_.currentClock = 42;
    // Each refresh is called directly, as the device's notification would cause, and it must only
    // read.
    f->RefreshSampleRates();
    f->RefreshAsioInfo();
    f->RefreshStreamFormats();
    f->RefreshClockSources();
    // 96000 is rate index 3 and 512 is size index 3. The swapped formats select input 1 and output
    // 0.
    EXPECT_EQ(f->Combo(u"comboCSR")->GetCurSel(), 3);
    EXPECT_EQ(f->Combo(u"comboPABS")->GetCurSel(), 3);
    EXPECT_FALSE(f->Option(u"optionSafeMode")->IsSelected());
    EXPECT_EQ(f->Combo(u"comboInput")->GetCurSel(), 1);
    EXPECT_EQ(f->Combo(u"comboOutput")->GetCurSel(), 0);
    // Another current source does not unselect the internal clock.
    EXPECT_TRUE(f->Option(u"optionInternalClock")->IsSelected());
    // The streamed front() is evaluated only when the expectation fails, and the list is not empty
    // then.
    EXPECT_TRUE(script_.Setters().empty()) << script_.Setters().front();
}

TEST_F(SettingsFrameTest, UserChoicesGoStraightToTheApi) {
    struct Case {
        const char* what;
        std::function<void(ProbeFrame*)> act;
        std::vector<std::string> setters;
    };
    // The buffer-size and safe-mode calls carry ClockRate 48000 rather than NominalRate 44100; the
    // two are set differently below to tell them apart. The flags are the instance's Options: 3,
    // or 65539 (0x10003) with safe mode on. The format ids 131074 and 65537 are 0x00020002 and
    // 0x00010001.
    const Case cases[] = {
        {"rate", [](ProbeFrame* f) { f->Combo(u"comboCSR")->SimulateUserPick(3); }, {"SetSampleRate(81,96000)"}},
        {"buffer size", [](ProbeFrame* f) { f->Combo(u"comboPABS")->SimulateUserPick(2); },
         {"SetASIOBufferPreferredSize(0,48000,256,3)"}},
        {"safe mode on", [](ProbeFrame* f) { f->Option(u"optionSafeMode")->Activate(); },
         {"SetASIOBufferPreferredSize(0,48000,128,65539)"}},
        {"input format", [](ProbeFrame* f) { f->Combo(u"comboInput")->SimulateUserPick(1); },
         {"SetCurrentStreamFormat(81,1,131074)"}},
        {"output format", [](ProbeFrame* f) { f->Combo(u"comboOutput")->SimulateUserPick(0); },
         {"SetCurrentStreamFormat(81,0,65537)"}},
        // A click that unselects the valid internal clock selects it again.
        {"internal clock", [](ProbeFrame* f) { f->Option(u"optionInternalClock")->Activate(); },
         {"SetCurrentClockSource(81,41)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_ = Script();
        script_.asio.ClockRate = 48000;
        script_.asio.NominalRate = 44100;
        ProbeFrame* f = Open();
        ASSERT_NE(f, nullptr);
        // Calls made while opening are cleared, so only the calls caused by the action are
        // compared.
        script_.calls.clear();
        c.act(f);
        EXPECT_EQ(script_.Setters(), c.setters);
        if (std::string(c.what) == "internal clock") {
            EXPECT_TRUE(f->Option(u"optionInternalClock")->IsSelected());
        }
        // After a rate is set, the supported-rate list itself is not asked for again.
        if (std::string(c.what) == "rate") {
            // The ASIO information and the clock sources are read again.
            EXPECT_EQ(script_.calls, (std::vector<std::string>{"SetSampleRate(81,96000)", "GetASIOInstanceInfo(0)",
                                                               "GetSupportedClockSources(81,32)",
                                                               "GetCurrentClockSource(81)"}));
        }
        ::DestroyWindow(f->GetHWND());
        uisim::PumpUntilIdle();
        gone_ = false;
        frame_ = nullptr;
    }
}

TEST_F(SettingsFrameTest, ARateOfZeroSendsNothingButRefreshes) {
    // Index 1 is a rate of 0. No SetSampleRate goes out, yet the ASIO information is read again,
    // so the new 64-sample latency shows as 1.33 ms. The clock sources are read last.
    script_.rates = {44100, 0, 48000};
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    script_.calls.clear();
    script_.asio.InputLatency = 64;
    f->Combo(u"comboCSR")->SimulateUserPick(1);
    EXPECT_TRUE(script_.Setters().empty());
    EXPECT_EQ(f->Text(u"labelInputLatency"), "Input Latency:64 samples(1.33ms)");
    EXPECT_EQ(script_.calls.back(), "GetCurrentClockSource(81)");
}

TEST_F(SettingsFrameTest, OneFormatIsShownSelectedAndTheListDisabled) {
    // A single input format is shown selected and its list disabled, while the two output formats
    // leave the output list enabled.
    script_.inputs = {Format(0x00020001, 24, 4)};
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    CComboUI* input = f->Combo(u"comboInput");
    EXPECT_EQ(f->Items(u"comboInput"), std::vector<std::string>{"4 channels, 24 bits"});
    EXPECT_EQ(input->GetCurSel(), 0);
    EXPECT_FALSE(input->IsEnabled());
    EXPECT_TRUE(f->Combo(u"comboOutput")->IsEnabled());
    // A second format later does not enable it again.
    script_.inputs.push_back(Format(0x00020002, 16, 4));
    f->RefreshStreamFormats();
    EXPECT_EQ(f->Items(u"comboInput").size(), 2u);
    EXPECT_EQ(input->GetCurSel(), 0);
    EXPECT_FALSE(input->IsEnabled());
    EXPECT_TRUE(script_.Setters().empty());
}

TEST_F(SettingsFrameTest, AnInvalidClockLeavesTheOptionUnselectedAndSendsNothing) {
    // Source 41 is invalid and 42 is valid and current. The option and labels follow source 41, so
    // the state reads "not valid" and the rate label stays empty.
    script_.clocks = {Clock(41, 0, 0), Clock(42, 1, 48000)};
    script_.currentClock = 42;
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    COptionUI* option = f->Option(u"optionInternalClock");
    EXPECT_FALSE(option->IsSelected());
    EXPECT_EQ(f->Text(u"labelInternalState"), "not valid");
    EXPECT_EQ(f->Text(u"labelInternalSR"), "");
    // Two clicks would toggle the option off and on again; both leave it unselected and send
    // nothing.
    option->Activate();
    EXPECT_FALSE(option->IsSelected());
    option->Activate();
    EXPECT_FALSE(option->IsSelected());
    EXPECT_TRUE(script_.Setters().empty());
}

TEST_F(SettingsFrameTest, SafeModeWithNoBufferSizeSelectedSendsSizeEight) {
    // The instance prefers a size that is not among those it offers, so
    // nothing in the list is selected.
    script_.asio.PreferredBufferSize = 192;
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Combo(u"comboPABS")->GetCurSel(), -1);
    // With no size selected, safe mode sends size 8: first on with flags 65539, then off with 3.
    f->Option(u"optionSafeMode")->Activate();
    f->Option(u"optionSafeMode")->Activate();
    EXPECT_EQ(script_.Setters(), (std::vector<std::string>{"SetASIOBufferPreferredSize(0,48000,8,65539)",
                                                           "SetASIOBufferPreferredSize(0,48000,8,3)"}));
}

TEST_F(SettingsFrameTest, WithoutAsioInformationSafeModeSendsNothing) {
    script_.asioFail = true;
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->Items(u"comboPABS").empty());
    EXPECT_EQ(f->Text(u"labelASIOState"), "ASIO not active");  // the layout's text stays
    // Without instance information the click has nothing to send.
    f->Option(u"optionSafeMode")->Activate();
    EXPECT_TRUE(script_.Setters().empty());
}

TEST_F(SettingsFrameTest, APopupOwnedByTheMainWindowWithoutItsCaption) {
    ProbeFrame* f = Open();
    ASSERT_NE(f, nullptr);
    const LONG style = ::GetWindowLongW(f->GetHWND(), GWL_STYLE);
    // Open asks for WS_CAPTION, so its absence shows that the dialog removes the system caption.
    // Dragging comes from the hit test checked below instead.
    EXPECT_EQ(style & WS_CAPTION, 0);
    EXPECT_NE(style & WS_POPUP, 0);
    EXPECT_NE(style & (WS_CLIPSIBLINGS | WS_CLIPCHILDREN), 0);
    EXPECT_EQ(::GetWindow(f->GetHWND(), GW_OWNER), owner_.GetHWND());
    // The caption drags the dialog except over its close button.
    const RECT close = f->Find(u"closebtn")->GetPos();
    auto hit = [&](int x, int y) {
        POINT pt{x, y};
        ::ClientToScreen(f->GetHWND(), &pt);
        return ::SendMessageW(f->GetHWND(), WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
    };
    // Row 18 lies in the layout's caption and row 80 lies below it.
    EXPECT_EQ(hit(40, 18), HTCAPTION);
    EXPECT_EQ(hit((close.left + close.right) / 2, 18), HTCLIENT);
    EXPECT_EQ(hit(40, 80), HTCLIENT);
}

TEST_F(SettingsFrameTest, EscapeClosesOnlyTheDialog) {
    bool wasModal = false;
    std::uint64_t start = 0;
    std::uint64_t closed = 0;
    ::SetTimer(owner_.GetHWND(), 1, 700, nullptr);
    // The timer fires inside RunModal's loop 700 ms in, while the owner must still be disabled.
    owner_.onTimer = [&] {
        wasModal = !::IsWindowEnabled(owner_.GetHWND());
        ::SetFocus(frame_->GetHWND());
        uisim::InjectKey(VK_ESCAPE);
    };
    frame_ = new ProbeFrame(0, &owner_, &handle_, api_, &gone_);
    start = win32sim::ClockMs();
    SettingsFrame::RunModal(frame_, &owner_);
    closed = win32sim::ClockMs();
    EXPECT_TRUE(gone_);
    EXPECT_TRUE(wasModal);
    EXPECT_EQ(closed - start, 700u);
    EXPECT_TRUE(::IsWindow(owner_.GetHWND()));
    EXPECT_TRUE(::IsWindowEnabled(owner_.GetHWND()));
    EXPECT_FALSE(QuitPending()) << "the program goes on";
}

TEST_F(SettingsFrameTest, CloseButtonClosesTheDialog) {
    ::SetTimer(owner_.GetHWND(), 1, 300, nullptr);
    owner_.onTimer = [&] {
        CControlUI* close = frame_->Find(u"closebtn");
        ASSERT_NE(close, nullptr);
        const RECT rc = close->GetPos();
        uisim::Inject(frame_->GetHWND(), WM_LBUTTONDOWN, (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2,
                      MK_LBUTTON);
        uisim::Inject(frame_->GetHWND(), WM_LBUTTONUP, (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    };
    frame_ = new ProbeFrame(0, &owner_, &handle_, api_, &gone_);
    SettingsFrame::RunModal(frame_, &owner_);
    EXPECT_TRUE(gone_);
    EXPECT_FALSE(QuitPending());
}

// Draws the dialog in each language, keeps a picture of it, and checks in
// the draw list that the captions the dialog writes in Chinese use font 8
// while the English ones keep the layout's fonts.
TEST_F(SettingsFrameTest, PicturesInEnglishAndChineseWithTheChineseCaptionsInFontEight) {
    struct Caption {
        const char16_t* control;
        const char* english;
        const char* chinese;
    };
    const Caption captions[] = {
        {u"labelTitle", "Hardware Settings", "硬件配置"}, {u"labelBuffer", "Buffer", "缓冲区"},
        {u"labelSamplerate", "Sample rate:", "采样率:"},   {u"labelAsiobfsz", "ASIO buffer size:", "ASIO缓冲区大小:"},
        {u"labelSafeMode", "Safe mode", "安全模式"},       {u"lableFormat", "Format", "格式"},
        {u"labelInput", "Input:", "输入:"},                {u"labelOutput", "Output:", "输出:"},
        {u"lableClocksource", "Clock source", "时钟源"},
    };
    for (std::uint32_t language : {0u, 1u}) {
        SCOPED_TRACE(language == 1 ? "Chinese" : "English");
        ProbeFrame* f = Open(language);
        ASSERT_NE(f, nullptr);
        // Clearing first keeps only the draw records of this one paint.
        uisim::ClearDrawList(f->GetHWND());
        win32sim::PumpPaint(f->GetHWND(), true);
        for (const Caption& c : captions) {
            SCOPED_TRACE(Utf8(CDuiString(c.control)));
            const std::string expected = language == 1 ? c.chinese : c.english;
            EXPECT_EQ(f->Text(c.control), expected);
            bool drawn = false;
            for (const uisim::DrawRecord& r : uisim::DrawList(f->GetHWND(), f->Find(c.control))) {
                if (r.op != uisim::DrawOp::Text) continue;
                drawn = true;
                EXPECT_EQ(Utf8(CDuiString(r.text.c_str())), expected);
                // Chinese captions draw in font 8. English ones keep the layout's fonts, none of
                // which may be 8.
                if (language == 1) {
                    EXPECT_EQ(r.font, 8);
                } else {
                    EXPECT_NE(r.font, 8);
                }
            }
            EXPECT_TRUE(drawn);
        }
        // Not written in Chinese: the model's clock keeps its font.
        for (const uisim::DrawRecord& r : uisim::DrawList(f->GetHWND(), f->Find(u"labelInternalClock")))
            if (r.op == uisim::DrawOp::Text) {
                // In both languages this label draws in font 3.
                EXPECT_EQ(r.font, 3);
            }
        std::filesystem::create_directories(PNG_DIR);
        const std::string png = std::string(PNG_DIR) + (language == 1 ? "/settings_cn.png" : "/settings_en.png");
        EXPECT_TRUE(uisim::Snapshot(f->GetHWND(), png));
        ::DestroyWindow(f->GetHWND());
        uisim::PumpUntilIdle();
        gone_ = false;
        frame_ = nullptr;
    }
}

}  // namespace
