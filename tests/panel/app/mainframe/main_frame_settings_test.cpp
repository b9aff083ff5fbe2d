// The main window's settings files as a program on a simulated machine with
// the R4 UDI: the hardware settings applied at creation and at the bind (the
// exact vendor requests the device sees), the defaults, saves that replace
// the file only when it changes, mixer configurations saved and handed over
// through `LoadConfig`, and the channel names. The files are written and
// read here byte by byte (the machine's headers and a program's do not mix).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../panel_machine_fixture.h"

namespace {

constexpr std::uint16_t kMarker = 0x7A7A;
const std::u16string kLoadConfigKey = u"\\Registry\\User\\Current\\Software\\Vastel\\cfj4file\\LoadConfig";

using paneltest::ProbeRun;

using Bytes = std::vector<std::uint8_t>;

void PutI32(Bytes* bytes, std::size_t offset, std::int32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
}

// A distinct value per field: dB mode with +4 dBu, DO1 -30, DO2 100, gain
// steps 8 and 24, mutes of outputs 1/2 and input 2, Hi-Z, 48 kHz, medium
// size, "stereo1_1"; three crosspoints (mixer2 (0,0) 100, (1,1) 50, mixer1
// (2,3) 1).
Bytes PatternedHardwareFile(std::uint32_t rate = 48000) {
    Bytes b(3428, 0);
    PutI32(&b, 1600 + 4 * 0, 100);
    PutI32(&b, 1600 + 4 * (1 + 8), 50);
    PutI32(&b, 4 * (2 + 4 * 3), 1);
    PutI32(&b, 3200, -30);
    PutI32(&b, 3204, 100);
    PutI32(&b, 3208, 8);
    PutI32(&b, 3212, 24);
    PutI32(&b, 3280, 1);  // DOMute12
    PutI32(&b, 3292, 1);  // DIMute2
    PutI32(&b, 3368, 1);  // DOAdd4dBu12
    PutI32(&b, 3372, static_cast<std::int32_t>(rate));
    PutI32(&b, 3376, 1);  // medium
    PutI32(&b, 3380, 1);  // DIHiZ1
    PutI32(&b, 3392, 1);  // stereo1_1
    return b;
}

// The first pass of that file (no grids yet): every request in order, the
// crosspoints straight to the device with the zero cells left out.
const char* const kPatternedFirstPass =
    "4/1=1 0/1=158 0/2=158 0/3=128 0/4=128 0/257=247 0/258=231 1/1=1 1/2=1 1/3=0 1/4=0 107/1=1 2/1=0 "
    "1/257=0 1/258=1 30/0=128 30/13=191 30/46=253 ";
const char* const kDefaults = "0/257=251 0/258=251 4/1=0 30/0=128 30/13=128 ";

struct Cell {
    int grid, column, row;
    int byte;
};
// Every cell of both grids through their bindings, column by column:
// "mixer1" (4 x 12, device columns 8 to 11), then "mixer2" (8 x 12, device
// columns 0 to 7); 255 (0 percent) but for `set`.
std::string BoundCrosspoints(const std::vector<Cell>& set) {
    std::string text;
    for (int grid : {1, 2})
        for (int c = 0; c < (grid == 1 ? 4 : 8); ++c)
            for (int r = 0; r < 12; ++r) {
                int byte = 255;
                for (const Cell& cell : set)
                    if (cell.grid == grid && cell.column == c && cell.row == r) byte = cell.byte;
                text += "30/" + std::to_string(r * 12 + (grid == 1 ? 8 : 0) + c) + "=" + std::to_string(byte) + " ";
            }
    return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class MainFrameSettingsTest : public paneltest::PanelProbeTest {
protected:
    void SetUp() override {
        PanelProbeTest::SetUp();
        if (HasFatalFailure()) return;
        InstallProbe(MAIN_FRAME_SETTINGS_PROBE);
        std::filesystem::create_directories(DataFolder());
        std::filesystem::create_directories(folder_ + "/cfg");
    }

    std::string DataFolder() const { return folder_ + "/Users/User/AppData/Local/Vastel"; }
    std::string HardwareFile() const { return DataFolder() + "/hwsetting.hwj4"; }
    std::string NamesFile() const { return DataFolder() + "/cn.chn"; }

    static void Write(const std::string& path, const Bytes& bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes Read(const std::string& path) {
        const std::string s = ReadFile(path);
        return Bytes(s.begin(), s.end());
    }

    // The OUT requests between the probe's markers `from` and `to` (0: the
    // start of the log; -1: its end), as "wIndex/wValue=data ".
    std::string Outs(int from, int to) const {
        std::string text;
        bool inside = from == 0;
        for (const simdev::VendorMixer::Request& r : mixer_->Requests()) {
            if (r.setup.wIndex == kMarker) {
                if (r.setup.wValue == from) inside = true;
                if (r.setup.wValue == to) inside = false;
                continue;
            }
            if (!inside || r.In()) continue;
            text += std::to_string(r.setup.wIndex) + "/" + std::to_string(r.setup.wValue) + "=" +
                    std::to_string(r.data.empty() ? -1 : r.data[0]) + " ";
        }
        return text;
    }

};

// A patterned file: the first pass at creation sends every request in the
// order of the fields, the crosspoints straight to the device (zero cells
// left out) and the rate; the pass at the bind sends the same settings with
// every cell of both grids through their bindings, zeros included; the
// window shows the file's values.
TEST_F(MainFrameSettingsTest, APatternedFileSendsItsRequestsInOrderAtCreationAndAgainAtTheBind) {
    Write(HardwareFile(), PatternedHardwareFile());
    Plug();
    const ProbeRun run = Probe({"hw", "1080"});
    EXPECT_EQ(Outs(0, 1), kPatternedFirstPass);
    const std::string bound = std::string("4/1=1 0/1=158 0/2=158 0/3=128 0/4=128 0/257=247 0/258=231 1/1=1 1/2=1 "
                                          "1/3=0 1/4=0 107/1=1 2/1=0 1/257=0 1/258=1 ") +
                              BoundCrosspoints({{2, 0, 0, 128}, {2, 1, 1, 191}, {1, 2, 3, 253}});
    EXPECT_TRUE(EndsWith(Outs(1, 2), bound)) << "the bind's pass:\n" << Outs(1, 2);
    EXPECT_EQ(Outs(2, 3), bound);
    EXPECT_EQ(run.Count("call SetSampleRate 48000"), 3) << run.out;
    EXPECT_TRUE(run.Has("created size 1")) << run.out;
    EXPECT_TRUE(run.Has("shown size 1 rate 48000 mode 0")) << run.out;
    EXPECT_TRUE(run.Has("knobs do1 -30 range -127 0 db 1 do2 100")) << run.out;
    EXPECT_TRUE(run.Has("switches 1 0 0 1 0 1 1 stereo 0 1 0 0 0 0")) << run.out;
}

// No file, or a file one byte short or long: the defaults (gains at step 4,
// no +4 dBu, playback 1 and 2 to mixer rows 0 and 1), nothing else; the
// medium size on a screen above 1440 pixels.
TEST_F(MainFrameSettingsTest, WithoutAFileOfTheExactSizeTheDefaultsGoAndTheScreenHeightChoosesTheSize) {
    struct Row {
        std::size_t size;  // 0: no file
        const char* height;
        const char* created;
    } rows[] = {{0, "1600", "created size 1"}, {0, "1080", "created size 0"}, {3427, "1600", "created size 1"},
                {3429, "1080", "created size 0"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " bytes, height " + row.height);
        std::filesystem::remove(HardwareFile());
        if (row.size != 0) {
            Bytes file = PatternedHardwareFile();
            file.resize(row.size, 0);
            Write(HardwareFile(), file);
        }
        Plug();
        const ProbeRun run = Probe({"hw", row.height});
        EXPECT_EQ(Outs(0, 1), kDefaults);
        // With the grids bound, their bindings send playback 1 and 2 again.
        EXPECT_EQ(Outs(2, 3), std::string(kDefaults) + "30/0=128 30/13=128 ");
        EXPECT_EQ(run.Count("call SetSampleRate 48000"), 0) << run.out;
        EXPECT_TRUE(run.Has(row.created)) << run.out;
        usb_->Unplug(*port_);
    }
}

// A rate that is not one of the six leaves the device's rate alone: no
// SetSampleRate, and the window keeps the device's own rate for the next save.
TEST_F(MainFrameSettingsTest, AnInvalidRateKeepsTheDevicesRate) {
    Write(HardwareFile(), PatternedHardwareFile(32000));
    Plug();
    const ProbeRun run = Probe({"hw", "1080"});
    EXPECT_TRUE(run.Starting("call SetSampleRate").empty()) << run.out;
    EXPECT_TRUE(run.Has("shown size 1 rate 48000 mode 0")) << run.out;
    EXPECT_EQ(Outs(0, 1), kPatternedFirstPass);
}

// The device's rate is read when the file names none of the six: a rate
// another program set after the bind is the one the window keeps, not the
// one it read at the bind.
TEST_F(MainFrameSettingsTest, AnInvalidRateKeepsTheRateTheDeviceHasNow) {
    Write(HardwareFile(), PatternedHardwareFile(32000));
    Plug();
    const ProbeRun run = Probe({"hwrate", "192000"});
    ASSERT_TRUE(run.Has("set 0")) << run.out;
    EXPECT_TRUE(run.Starting("call SetSampleRate").empty()) << run.out;
    EXPECT_TRUE(run.Has("shown size 1 rate 192000 mode 0")) << run.out;
}

// A rate set on the device after the bind (by the settings window or by
// another program) is the rate the hardware settings save, so the next start
// keeps it instead of going back to the file's.
TEST_F(MainFrameSettingsTest, ARateSetAfterTheBindIsSavedAndKeptByTheNextStart) {
    Write(HardwareFile(), PatternedHardwareFile(48000));
    Plug();
    const ProbeRun changed = Probe({"rate"});
    ASSERT_TRUE(changed.Has("set 0")) << changed.out;
    const Bytes file = Read(HardwareFile());
    ASSERT_EQ(file.size(), 3428u);
    EXPECT_EQ(file[3372] | file[3373] << 8 | file[3374] << 16 | file[3375] << 24, 192000);
    const ProbeRun next = Probe({"hw", "1080"});
    EXPECT_TRUE(next.Starting("call SetSampleRate 48000").empty()) << next.out;
    EXPECT_TRUE(next.Has("device rate 192000")) << next.out;
}

}  // namespace

namespace {

// A mixer configuration: dB mode without +4 dBu, binding values DO1 -20,
// DO2 50, MI1 6, MI2 30 (above the 24 steps), output 3/4 and input 1 muted,
// phantom power, "stereo2_1", channel name 5 "Synth".
Bytes PatternedConfigFile(std::size_t size = 5432) {
    Bytes b(5432, 0);
    PutI32(&b, 1600, 100);
    PutI32(&b, 3200, -20);
    PutI32(&b, 3204, 50);
    PutI32(&b, 3208, 6);
    PutI32(&b, 3212, 30);
    PutI32(&b, 3284, 1);  // DOMute34
    PutI32(&b, 3288, 1);  // DIMute1
    PutI32(&b, 3360, 1);  // DI48V1
    PutI32(&b, 3376, 1);
    PutI32(&b, 3404, 1);  // stereo2_1
    const char synth[] = "Synth";
    for (int i = 0; i < 5; ++i) b[3432 + 5 * 100 + 2 * i] = static_cast<std::uint8_t>(synth[i]);
    b.resize(size, 0);
    return b;
}

// 20 names "N0" .. "N19", record i at 100 i.
Bytes PatternedNames(std::size_t size = 2000) {
    Bytes b(2000, 0);
    for (int i = 0; i < 20; ++i) {
        const std::string name = "N" + std::to_string(i);
        for (std::size_t k = 0; k < name.size(); ++k) b[100 * i + 2 * k] = static_cast<std::uint8_t>(name[k]);
    }
    b.resize(size, 0);
    return b;
}

std::string RecordText(const Bytes& file, int index) {
    std::string s;
    for (int k = 0; k < 50; ++k) {
        const auto unit = static_cast<char>(file[100 * index + 2 * k]);
        if (unit == 0) break;
        s.push_back(unit);
    }
    return s;
}

// A save that finds the file as it would write it leaves it alone (the same
// file, not a rewritten one); a changed control replaces it whole. A mixer
// configuration is 5432 bytes with 1 at 3376.
TEST_F(MainFrameSettingsTest, SavesReplaceTheFileOnlyWhenSomethingChanged) {
    Plug();
    const ProbeRun run = Probe({"save", HardwareFile()});
    EXPECT_TRUE(run.Has("saved 1 untouched 1 replaced 1")) << run.out;
    EXPECT_EQ(Read(HardwareFile()).size(), 3428u);
    EXPECT_FALSE(std::filesystem::exists(HardwareFile() + ".tmp"));
    EXPECT_TRUE(run.Has("config 1")) << run.out;
    const Bytes config = Read(folder_ + "/cfg/saved.cfj4");
    ASSERT_EQ(config.size(), 5432u);
    EXPECT_EQ(Bytes(config.begin() + 3376, config.begin() + 3380), (Bytes{1, 0, 0, 0}));
}

// The file a second start left in `LoadConfig` waits while the controls are
// not bound; the bind applies it (every cell of both grids through the
// bindings, the recording routing reset to identity, the volumes by the
// bindings' values, outputs 3 and 4 again, mutes and switches) and clears
// the value; its names are the window's.
TEST_F(MainFrameSettingsTest, AHandedOverConfigurationIsAppliedOnceTheControlsAreBound) {
    Write(folder_ + "/cfg/set.cfj4", PatternedConfigFile());
    simreg::SetValue(kLoadConfigKey, u"", simreg::Sz(u"\"C:\\cfg\\set.cfj4\""));
    Plug();
    const ProbeRun run = Probe({"pending"});
    EXPECT_TRUE(run.Has("before bind '\"C:\\cfg\\set.cfj4\"'")) << run.out;
    const std::string applied = BoundCrosspoints({{2, 0, 0, 128}}) +
                                "4/1=0 0/1=148 0/2=148 0/3=191 0/4=191 0/257=249 0/258=231 0/3=178 0/4=178 "
                                "1/1=0 1/2=0 1/3=1 1/4=1 1/257=1 1/258=0 107/1=0 2/1=1 ";
    EXPECT_TRUE(EndsWith(Outs(1, 2), applied)) << Outs(1, 2);
    EXPECT_EQ(Outs(2, 3), "") << "nothing left to apply";
    // DevIn 16 x AppOut 4 crosspoints of the DSP mixer.
    EXPECT_EQ(run.Count("call SetDspProperty 200"), 64) << run.out;
    EXPECT_TRUE(run.Has("after bind ''")) << run.out;
    EXPECT_TRUE(run.Has("name 5 'Synth'")) << run.out;
    EXPECT_TRUE(run.Has("switches 0 1 1 0 1 0 0 stereo 0 0 0 1 0 0")) << run.out;
    EXPECT_TRUE(run.Starting("box ").empty()) << run.out;
    EXPECT_EQ(simreg::GetValue(kLoadConfigKey, u""), simreg::Sz(u""));
}

// A configuration one byte short or long is refused with "Load from file
// Failed." and the value cleared; nothing is sent.
TEST_F(MainFrameSettingsTest, AConfigurationOfAnotherSizeIsRefusedAndForgotten) {
    for (std::size_t size : {5431u, 5433u}) {
        SCOPED_TRACE(size);
        Write(folder_ + "/cfg/set.cfj4", PatternedConfigFile(size));
        simreg::SetValue(kLoadConfigKey, u"", simreg::Sz(u"\"C:\\cfg\\set.cfj4\""));
        Plug();
        const ProbeRun run = Probe({"pending"});
        EXPECT_EQ(run.Count("call SetDspProperty 200"), 0) << run.out;
        EXPECT_EQ(run.Starting("box "), std::vector<std::string>{"box Load from file Failed."}) << run.out;
        EXPECT_TRUE(run.Has("after bind ''")) << run.out;
        usb_->Unplug(*port_);
    }
}

// "cn.chn" is read at the device layout's "windowinit" only at exactly
// 2000 bytes; an edit writes the names back.
TEST_F(MainFrameSettingsTest, ChannelNamesAreReadAtTheirExactSizeAndAnEditSavesThem) {
    struct Row {
        std::size_t size;
        const char* shown;
    } rows[] = {{2000, "names 'N0' 'N3' 'N19'"}, {1999, "names '' '' ''"}, {2001, "names '' '' ''"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        Write(NamesFile(), PatternedNames(row.size));
        Plug();
        const ProbeRun run = Probe({"names"});
        EXPECT_TRUE(run.Has(row.shown)) << run.out;
        const Bytes saved = Read(NamesFile());
        ASSERT_EQ(saved.size(), 2000u);
        EXPECT_EQ(RecordText(saved, 3), "Vox");
        EXPECT_EQ(RecordText(saved, 19), row.size == 2000 ? "N19" : "");
        usb_->Unplug(*port_);
    }
}

// Without a device the names were never read: saving them (as the exit
// does) leaves "cn.chn" as it is, and the hardware settings only take the
// new window size.
TEST_F(MainFrameSettingsTest, WithoutADeviceTheNamesStayAndOnlyTheWindowSizeIsSaved) {
    Write(NamesFile(), PatternedNames());
    Bytes hardware = PatternedHardwareFile();
    PutI32(&hardware, 3376, 0);
    Write(HardwareFile(), hardware);
    const ProbeRun run = Probe({"nodevice"});
    EXPECT_TRUE(run.Has("layout open 0")) << run.out;
    EXPECT_TRUE(run.Has("exited 1")) << run.out;
    EXPECT_EQ(Read(NamesFile()), PatternedNames());
    PutI32(&hardware, 3376, 1);
    EXPECT_EQ(Read(HardwareFile()), hardware);
}

}  // namespace
