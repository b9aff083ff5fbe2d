// Applying the settings files: the exact requests of the hardware settings
// (from a file and the defaults, before and after the layout exists), of a
// mixer configuration, and the clamping of what a file says.
#include "settings_apply.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace faderdeck;
using Kind = DeviceStep::Kind;

// The panel's device: 4 + 8 rows of mixer buses, DevOut 8, AppIn 8.
BoundGrids PanelGrids() { return {{4, 12, 4, 12, 8}, {8, 12, 8, 12, 0}}; }

// Renders each request as wIndex/wValue=data, so a mismatch prints the whole sequence rather than
// only a differing count.
std::string Text(const std::vector<VendorOutRequest>& outs) {
    std::string s;
    for (const VendorOutRequest& o : outs)
        s += std::to_string(o.wIndex) + "/" + std::to_string(o.wValue) + "=" + std::to_string(o.data) + " ";
    return s;
}

// With no file the plan sends five defaults: both gain requests, +4 dBu off, and two mixer2
// crosspoints at 100 (byte 128).
TEST(HardwareSettingsApply, DefaultsBeforeAndAfterTheLayout) {
    const std::vector<VendorOutRequest> first = {{0, 257, 251}, {0, 258, 251}, {4, 1, 0}, {30, 0, 128}, {30, 13, 128}};
    HardwareSettingsPlan plan = PlanHardwareSettings(nullptr, nullptr, 1080);
    EXPECT_FALSE(plan.fromFile);
    EXPECT_EQ(Text(VendorOutRequests(plan.steps)), Text(first));
    // Equal sizes mean every step is a vendor request, so the defaults hold no SampleRate or
    // ResetRecordingRouting step.
    EXPECT_EQ(VendorOutRequests(plan.steps).size(), plan.steps.size()) << "no rate, no routing reset";
    EXPECT_TRUE(plan.cellWrites.empty());

    const BoundGrids grids = PanelGrids();
    // Once grids are bound, the same two cells are sent a second time through the mixer2 bindings,
    // and cellWrites names the two grid 2 cells to show at 100.
    plan = PlanHardwareSettings(nullptr, &grids, 1080);
    std::vector<VendorOutRequest> bound = first;
    bound.push_back({30, 0, 128});
    bound.push_back({30, 13, 128});
    EXPECT_EQ(Text(VendorOutRequests(plan.steps)), Text(bound)) << "the mixer2 bindings send the two cells again";
    EXPECT_EQ(plan.cellWrites, (std::vector<CellWrite>{{2, 0, 0, 100}, {2, 1, 1, 100}}));

    // The UI size follows the screen height: up to 1440 it is 0, and from 1441 it is 1.
    for (auto [height, size] : {std::pair{1080, 0}, {1440, 0}, {1441, 1}, {1600, 1}}) {
        SCOPED_TRACE(height);
        EXPECT_EQ(PlanHardwareSettings(nullptr, nullptr, height).uiSize, size);
    }
}

// Only three cells are nonzero, so the first run, which skips zero cells, sends just three
// crosspoints; the other fields get distinct values that can be traced one by one.
HardwareSettingsBlock PatternedFile() {
    HardwareSettingsBlock b;
    b.volumeMode = 0;
    b.doAdd4dBu12 = 1;
    b.knobDO1 = -30;
    b.knobDO2 = 100;
    b.knobMI1 = 8;
    b.knobMI2 = 24;
    b.doMute12 = 1;
    b.doMute34 = 0;
    b.diMute1 = 0;
    b.diMute2 = 1;
    b.diHiZ1 = 1;
    b.di48V1 = 0;
    b.sampleRate = 48000;
    b.uiSize = 1;
    b.mixer2[0] = 100;      // playback 1 -> row 0
    b.mixer2[1 + 8] = 50;   // playback 2 -> row 1
    b.mixer1[2 + 4 * 3] = 1;  // input 3 -> row 3
    b.stereo[kStereo1_1] = 1;
    return b;
}

TEST(HardwareSettingsApply, FileOnTheFirstRunSendsItsRequestsInOrder) {
    const HardwareSettingsBlock file = PatternedFile();
    const HardwareSettingsPlan plan = PlanHardwareSettings(&file, nullptr, 1080);
    ASSERT_TRUE(plan.fromFile);
    // Requests come in a fixed order: boost, output levels, gains, output mutes, Hi-Z and phantom,
    // then the rate step, the input mutes and the crosspoints. Output bytes are 255 minus the
    // level, so -30 dB is level 97 (127 - 30) and byte 158; gain bytes are 255 minus the step, so
    // step 8 is 247.
    const std::vector<VendorOutRequest> expected = {
        {4, 1, 1},                                  // +4 dBu
        {0, 1, 158},   {0, 2, 158},                 // -30 dB: level 97
        {0, 3, 128},   {0, 4, 128},                 // DO2 100: level 127
        {0, 257, 247}, {0, 258, 231},               // gain steps 8 and 24
        {1, 1, 1},     {1, 2, 1},   {1, 3, 0}, {1, 4, 0},
        {107, 1, 1},   {2, 1, 0},                   // Hi-Z, phantom
        {1, 257, 0},   {1, 258, 1},                 // input mutes
        {30, 0, 128},  {30, 13, 191},               // mixer2 cells, zeros skipped
        {30, 46, 253},                              // mixer1 (2,3) at column 8 + 2
    };
    EXPECT_EQ(Text(VendorOutRequests(plan.steps)), Text(expected));
    // The rate goes between phantom power and the input mutes.
    const DeviceStep rate{Kind::SampleRate, 0, 48000};
    ASSERT_EQ(plan.steps.size(), expected.size() + 1);
    // Index 13 follows the thirteen requests up to Hi-Z and phantom, and the size check shows the
    // rate is the only step that is not a vendor request.
    EXPECT_EQ(plan.steps[13], rate);
    EXPECT_EQ(plan.sampleRate, 48000u);
    EXPECT_EQ(plan.uiSize, 1);
    // For this file, which has +4 dBu on, the plan gives the DO1 knob a dB range of -127 to 0.
    EXPECT_EQ(plan.knobDO1Range.min, -127);
    EXPECT_EQ(plan.knobDO1Range.max, 0);
    EXPECT_EQ(plan.values.knobDO1, -30);
    EXPECT_TRUE(plan.values.stereo[kStereo1_1]);
    EXPECT_FALSE(plan.values.stereo[kStereo1_0]);
}

// With grids bound, every cell is sent, zeros as byte 255: first mixer1's 4 columns of 12 rows,
// then mixer2's 8 columns, each column from top to bottom.
TEST(HardwareSettingsApply, BoundGridsSendEveryCellColumnByColumn) {
    HardwareSettingsBlock file = PatternedFile();
    const BoundGrids grids = PanelGrids();
    const HardwareSettingsPlan plan = PlanHardwareSettings(&file, &grids, 1080);
    std::vector<VendorOutRequest> crosspoints;
    for (const VendorOutRequest& o : VendorOutRequests(plan.steps))
        if (o.wIndex == 30) crosspoints.push_back(o);
    ASSERT_EQ(crosspoints.size(), 4u * 12 + 8u * 12) << "zeros included";
    // mixer1 first: column 0 rows 0, 1, ... at device column 8.
    EXPECT_EQ(crosspoints[0], (VendorOutRequest{30, 8, 255}));
    EXPECT_EQ(crosspoints[1], (VendorOutRequest{30, 20, 255}));
    // Index 2 * 12 + 3 is column 2, row 3: channel 3 * 12 + 8 + 2 = 46, and the file's 1 becomes
    // byte 253.
    EXPECT_EQ(crosspoints[2 * 12 + 3], (VendorOutRequest{30, 46, 253}));
    // then mixer2 at device column c.
    EXPECT_EQ(crosspoints[48], (VendorOutRequest{30, 0, 128}));
    // Index 48 + 12 + 1 is mixer2 column 1, row 1: channel 13, and the file's 50 becomes byte 191.
    EXPECT_EQ(crosspoints[48 + 12 + 1], (VendorOutRequest{30, 13, 191}));
    // Column 7, row 11 of mixer2 is a zero cell, which is sent as 255.
    EXPECT_EQ(crosspoints.back(), (VendorOutRequest{30, 11 * 12 + 7, 255}));
}

// A crosspoint through the bindings names its grid and cell, so the window
// hands it to that grid's bindings; the first run's go straight to the device.
TEST(HardwareSettingsApply, BoundCrosspointsNameTheirGridAndCell) {
    const HardwareSettingsBlock file = PatternedFile();
    const BoundGrids grids = PanelGrids();
    // Grid 1 is mixer1, placed 8 device columns in, and grid 2 is mixer2 at column 0; the channel
    // is row * 12 plus that device column.
    for (const DeviceStep& s : PlanHardwareSettings(&file, &grids, 1080).steps) {
        if (s.kind != Kind::Crosspoint) continue;
        SCOPED_TRACE(s.channel);
        ASSERT_TRUE(s.grid == 1 || s.grid == 2);
        EXPECT_LT(s.column, s.grid == 1 ? 4 : 8);
        EXPECT_LT(s.row, 12);
        EXPECT_EQ(s.channel, s.row * 12 + (s.grid == 1 ? 8 : 0) + s.column);
    }
    // Without grids, no crosspoint names a grid.
    for (const DeviceStep& s : PlanHardwareSettings(&file, nullptr, 1080).steps) {
        if (s.kind == Kind::Crosspoint) {
            EXPECT_EQ(s.grid, 0) << s.channel;
        }
    }
    // With no file but bound grids there are seven steps: the five defaults, whose crosspoints
    // carry grid 0, then the two bound mixer2 cells.
    const HardwareSettingsPlan defaults = PlanHardwareSettings(nullptr, &grids, 1080);
    ASSERT_EQ(defaults.steps.size(), 7u);
    EXPECT_EQ(defaults.steps[3].grid, 0) << "the defaults' own two crosspoints go straight";
    EXPECT_EQ(defaults.steps[5], (DeviceStep{Kind::Crosspoint, 0, 100, 2, 0, 0}));
    EXPECT_EQ(defaults.steps[6], (DeviceStep{Kind::Crosspoint, 13, 100, 2, 1, 1}));
}

// Each row sets one out-of-range or odd field and checks the first request at that address.
// Without +4 dBu the top level is 117 (byte 138), and with it 127 (byte 128), so dB +5 and 200
// both land on 138. Any nonzero volumeMode counts as percent, DO2 maps 0 to 100 onto levels 27 to
// 127, gain steps stop at 24, and switches read 256 as on and -1 as off.
TEST(HardwareSettingsApply, FileValuesAreClampedNeverWrapped) {
    struct Row {
        const char* what;
        void (*set)(HardwareSettingsBlock&);
        VendorOutRequest expected;  // the request that shows the value
    };
    const Row rows[] = {
        {"dB DO1 +5 without boost", [](auto& b) { b.knobDO1 = 5; }, {0, 1, 138}},
        {"dB DO1 +5 with boost", [](auto& b) { b.knobDO1 = 5; b.doAdd4dBu12 = 1; }, {0, 1, 128}},
        {"dB DO1 -300", [](auto& b) { b.knobDO1 = -300; }, {0, 1, 255}},
        {"dB DO1 200 (wrapped: 71)", [](auto& b) { b.knobDO1 = 200; }, {0, 1, 138}},
        {"percent DO1 150", [](auto& b) { b.volumeMode = 1; b.knobDO1 = 150; }, {0, 1, 138}},
        {"percent DO1 100 with boost",
         [](auto& b) {
             b.volumeMode = 1;
             b.knobDO1 = 100;
             b.doAdd4dBu12 = 1;
         },
         {0, 1, 128}},
        {"percent DO1 -5", [](auto& b) { b.volumeMode = 1; b.knobDO1 = -5; }, {0, 1, 255}},
        {"mode 7 is percent", [](auto& b) { b.volumeMode = 7; b.knobDO1 = 50; }, {0, 1, 196}},
        {"DO2 0", [](auto& b) { b.knobDO2 = 0; }, {0, 3, 228}},
        {"DO2 300 (wrapped: 71)", [](auto& b) { b.knobDO2 = 300; }, {0, 3, 128}},
        {"DO2 -40", [](auto& b) { b.knobDO2 = -40; }, {0, 3, 228}},
        {"MI1 -1 (low byte 255)", [](auto& b) { b.knobMI1 = -1; }, {0, 257, 255}},
        {"MI1 256 (low byte 0)", [](auto& b) { b.knobMI1 = 256; }, {0, 257, 231}},
        {"MI2 25", [](auto& b) { b.knobMI2 = 25; }, {0, 258, 231}},
        {"mute 256 (low byte 0)", [](auto& b) { b.doMute12 = 256; }, {1, 1, 1}},
        {"mute -1", [](auto& b) { b.doMute34 = -1; }, {1, 3, 0}},
        {"boost 2", [](auto& b) { b.doAdd4dBu12 = 2; }, {4, 1, 1}},
        {"phantom 512", [](auto& b) { b.di48V1 = 512; }, {2, 1, 1}},
        {"Hi-Z 9", [](auto& b) { b.diHiZ1 = 9; }, {107, 1, 1}},
        {"cell 150", [](auto& b) { b.mixer2[0] = 150; }, {30, 0, 128}},
        {"cell 1000 in mixer1", [](auto& b) { b.mixer1[0] = 1000; }, {30, 8, 128}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HardwareSettingsBlock b;
        row.set(b);
        const std::vector<VendorOutRequest> outs = VendorOutRequests(PlanHardwareSettings(&b, nullptr, 1080).steps);
        bool found = false;
        for (const VendorOutRequest& o : outs)
            if (o.wIndex == row.expected.wIndex && o.wValue == row.expected.wValue) {
                EXPECT_EQ(o.data, row.expected.data);
                found = true;
                break;
            }
        EXPECT_TRUE(found) << Text(outs);
    }
    // A negative cell is 0: not sent on the first run.
    HardwareSettingsBlock b;
    b.mixer2[0] = -50;
    b.mixer1[0] = -1;
    for (const VendorOutRequest& o : VendorOutRequests(PlanHardwareSettings(&b, nullptr, 1080).steps))
        EXPECT_NE(o.wIndex, 30);
    // The plan's values report the clamped cell as well.
    const HardwareSettingsPlan plan = PlanHardwareSettings(&b, nullptr, 1080);
    EXPECT_EQ(plan.values.mixer2[0], 0);
}

// Only 44.1, 48, 88.2, 96, 176.4 and 192 kHz add a SampleRate step and set plan.sampleRate; the
// other values tried add neither.
TEST(HardwareSettingsApply, OnlyTheSixRatesAreSet) {
    struct Row {
        std::uint32_t rate;
        bool valid;
    } rows[] = {{44100, true},  {48000, true},  {88200, true}, {96000, true},  {176400, true},
                {192000, true}, {32000, false}, {0, false},    {48001, false}, {0xFFFFFFFF, false}};
    for (const Row& row : rows) {
        const std::uint32_t rate = row.rate;
        const bool valid = row.valid;
        SCOPED_TRACE(rate);
        EXPECT_EQ(IsSettingsSampleRate(rate), valid);
        HardwareSettingsBlock b;
        b.sampleRate = rate;
        const HardwareSettingsPlan plan = PlanHardwareSettings(&b, nullptr, 1080);
        int rateSteps = 0;
        for (const DeviceStep& s : plan.steps)
            if (s.kind == Kind::SampleRate) {
                ++rateSteps;
                EXPECT_EQ(s.value, rate);
            }
        EXPECT_EQ(rateSteps, valid ? 1 : 0);
        EXPECT_EQ(plan.sampleRate.has_value(), valid) << "an invalid rate keeps the device's";
    }
}

// Converting each percent from 0 to 100 into a byte and back with (255 - byte) * 100 / 127, capped
// at 100, gives the same percent; for 50 the byte is 191, since 64 * 100 / 127 truncates to 50.
TEST(Conversions, CrosspointPercentRoundTripsAndPercentLevels) {
    auto crosspoint = [](std::uint32_t percent) {
        VendorOutRequest o;
        EXPECT_TRUE(ToVendorOutRequest({Kind::Crosspoint, 0, percent}, &o));
        return static_cast<int>(o.data);
    };
    for (int p = 0; p <= 100; ++p) {
        SCOPED_TRACE(p);
        const int byte = crosspoint(static_cast<std::uint32_t>(p));
        EXPECT_EQ(std::min((255 - byte) * 100 / 127, 100), p);
    }
    // Above 100, a crosspoint clamps to full scale, byte 128.
    EXPECT_EQ(crosspoint(150), 128);
    EXPECT_EQ(crosspoint(50), 191);
    EXPECT_EQ(crosspoint(1), 253);
    // Percent knobs of outputs 1 and 2: 100 is level 117 (byte 138), 50 is
    // 59 (196); with +4 dBu 100 is 127 (128).
    for (auto [percent, boost, byte] : {std::tuple{100, 0, 138}, {50, 0, 196}, {100, 1, 128}}) {
        SCOPED_TRACE(percent);
        HardwareSettingsBlock b;
        b.volumeMode = 1;
        b.knobDO1 = percent;
        b.doAdd4dBu12 = boost;
        const std::vector<VendorOutRequest> outs = VendorOutRequests(PlanHardwareSettings(&b, nullptr, 1080).steps);
        // outs[1] is the request for output 1, which comes right after the +4 dBu request.
        EXPECT_EQ(outs[1], (VendorOutRequest{0, 1, static_cast<std::uint8_t>(byte)}));
    }
}

// Builds a mixer config from the same panel values and checks it against a hardware plan for the
// same values.
TEST(MixerConfigApply, SavedValuesComeBackAsTheSameCrosspointsAndSwitches) {
    PanelValues v;
    v.mixer1[1 + 4 * 2] = 75;
    v.mixer2[3] = 100;
    v.knobDO1 = -30;
    v.knobDO2 = 100;
    v.knobMI1 = 6;
    v.knobMI2 = 40;
    v.doMute34 = true;
    v.diMute1 = true;
    v.di48V1 = true;
    v.stereo[kStereo2_2] = true;
    const BoundGrids grids = PanelGrids();
    const MixerConfigPlan plan = PlanMixerConfig(MixerBlockOf(v), grids);

    // The crosspoints are those the hardware settings of the same cells send.
    HardwareSettingsBlock hw = HardwareBlockOf(v);
    std::vector<DeviceStep> hwCrosspoints;
    for (const DeviceStep& s : PlanHardwareSettings(&hw, &grids, 1080).steps)
        if (s.kind == Kind::Crosspoint) hwCrosspoints.push_back(s);
    ASSERT_GE(plan.steps.size(), hwCrosspoints.size() + 1);
    // A mixer config opens with exactly the crosspoint steps that a hardware plan of the same
    // values sends through the same grids, then a recording-routing reset, and then vendor
    // requests only.
    EXPECT_EQ(std::vector<DeviceStep>(plan.steps.begin(), plan.steps.begin() + hwCrosspoints.size()), hwCrosspoints);
    EXPECT_EQ(plan.steps[hwCrosspoints.size()].kind, Kind::ResetRecordingRouting);

    std::vector<VendorOutRequest> rest;
    for (std::size_t i = hwCrosspoints.size() + 1; i < plan.steps.size(); ++i) {
        VendorOutRequest o;
        ASSERT_TRUE(ToVendorOutRequest(plan.steps[i], &o));
        rest.push_back(o);
    }
    // Unlike the hardware order, Hi-Z and phantom come last here, after the input mutes, and no
    // sample rate is set; the gain of 40 is clamped to step 24.
    const std::vector<VendorOutRequest> expected = {
        {4, 1, 0},
        {0, 1, 158},   {0, 2, 158},                // DO1 -30 dB
        {0, 3, 128},   {0, 4, 128},                // DO2 binding: 100 % at full scale
        {0, 257, 249}, {0, 258, 231},              // steps 6 and 24 (40 clamped)
        {0, 3, 128},   {0, 4, 128},                // outputs 3 and 4 again: 100 + 27
        {1, 1, 0},     {1, 2, 0},   {1, 3, 1}, {1, 4, 1},
        {1, 257, 1},   {1, 258, 0},
        {107, 1, 0},   {2, 1, 1},
    };
    EXPECT_EQ(Text(rest), Text(expected));
    EXPECT_FALSE(plan.setKnobDO1) << "in dB mode the binding leaves the knob";
    // plan.bindingValue[3] comes back as 24, the same clamped value that the second gain request
    // uses.
    EXPECT_EQ(plan.bindingValue[3], 24);
    EXPECT_TRUE(plan.values.stereo[kStereo2_2]);
    EXPECT_FALSE(plan.values.stereo[kStereo2_3]);
}

// In percent mode the plan also sets the DO1 knob and clamps binding values to 0 to 100: 250
// becomes 100, and -3 becomes 0.
TEST(MixerConfigApply, PercentModeSetsTheKnobAndClampsIt) {
    MixerSettingsBlock b;
    b.volumeMode = 1;
    b.bindingValue[0] = 250;
    b.bindingValue[1] = -3;
    const MixerConfigPlan plan = PlanMixerConfig(b, PanelGrids());
    EXPECT_TRUE(plan.setKnobDO1);
    EXPECT_EQ(plan.values.knobDO1, 100);
    EXPECT_EQ(plan.values.knobDO2, 0);
    std::vector<VendorOutRequest> outs = VendorOutRequests(plan.steps);
    // Returns the data byte of the first request at that address, or -1 when there is none.
    auto first = [&](std::uint16_t wIndex, std::uint16_t wValue) {
        for (const VendorOutRequest& o : outs)
            if (o.wIndex == wIndex && o.wValue == wValue) return static_cast<int>(o.data);
        return -1;
    };
    EXPECT_EQ(first(0, 1), 138) << "100 % without +4 dBu is level 117";
    EXPECT_EQ(first(0, 3), 255) << "0 % is level 0";
}

}  // namespace
