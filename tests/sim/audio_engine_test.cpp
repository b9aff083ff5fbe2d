// The audio engine client (sim/programs/audio_engine.cpp) as a program of
// the machine: nembra serving a plugged Q6 with nembraks.sys on its
// kernel-streaming child. The client lists the endpoints as the driver
// registered them, plays a tone whose samples reach the device's OUT packets
// bit for bit, sees a volume change made through the API library as a
// control-change event, and refuses sound files it cannot read with a clear
// message and its own exit code.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <simks.h>
#include <simregistry.h>

#include <nembra_ioctl.h>

#include "api_program_fixture.h"

namespace {

constexpr std::uint8_t kOutEndpoint = 0x01;
const std::u16string kKsChildId = u"NEMBRA_ENUM\\VID_7A11&PID_0A26&KS";

// "pcm_<in|out>_<format, 2 digits>_<c|v>_<first channel, 2 digits>[_<more>]",
// as nembra forms a sound device's reference string.
bool IsPcmReference(const std::string& r) {
    std::size_t at = r.rfind("pcm_in_", 0) == 0 ? 7 : r.rfind("pcm_out_", 0) == 0 ? 8 : 0;
    auto digits = [&r](std::size_t i) { return i + 1 < r.size() && std::isdigit(static_cast<unsigned char>(r[i])) &&
                                               std::isdigit(static_cast<unsigned char>(r[i + 1])); };
    if (at == 0 || !digits(at) || r.compare(at + 2, 1, "_") != 0) return false;
    at += 3;
    if (at >= r.size() || (r[at] != 'c' && r[at] != 'v') || r.compare(at + 1, 1, "_") != 0 || !digits(at + 2)) {
        return false;
    }
    at += 4;
    return at == r.size() || (r[at] == '_' && at + 1 < r.size());
}

// A value as the client lists it.
Json::Value Value(const char* type, const Json::Value& data) {
    Json::Value v(Json::objectValue);
    v["type"] = type;
    v["data"] = data;
    return v;
}

// The FX\0 values nembraks writes for a filter with audio effects and no
// templates of its own.
Json::Value DefaultEffects() {
    Json::Value fx(Json::objectValue);
    const std::string mode = "{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},";
    fx["{B725F130-47EF-101A-A5F1-02608C9EEBAC},10"] = Value("REG_SZ", "Microsoft Audio Home Theater Effects");
    fx[mode + "1"] = Value("REG_SZ", "{62dc1a93-ae24-464c-a43e-452f824c4250}");
    fx[mode + "2"] = Value("REG_SZ", "{637c490d-eee3-4c0a-973f-371958802da2}");
    fx[mode + "3"] = Value("REG_SZ", "{5860E1C5-F95C-4a7a-8EC8-8AEF24F379A1}");
    fx[mode + "0"] = Value("REG_SZ", "{00000000-0000-0000-0000-000000000000}");
    fx[mode + "5"] = Value("REG_SZ", "{62dc1a93-ae24-464c-a43e-452f824c4250}");
    fx[mode + "6"] = Value("REG_SZ", "{637c490d-eee3-4c0a-973f-371958802da2}");
    Json::Value modes(Json::arrayValue);
    modes.append("{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}");
    fx["{D3993A3F-99C2-4402-B5EC-A92A0367664B},5"] = Value("REG_MULTI_SZ", modes);
    fx["{D3993A3F-99C2-4402-B5EC-A92A0367664B},6"] = Value("REG_MULTI_SZ", modes);
    return fx;
}

class AudioEngineTest : public apitest::ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        sim::DriverService ks;
        ks.name = u"nembraks";
        ks.imagePath = NEMBRAKS_IMAGE;
        ks.hardwareIds = {kKsChildId};
        machine_->InstallDriver(ks);
    }

    // The Q6 with its filters published (nembra's connect work item).
    usbsim::Port& PlugQ6WithEndpoints() {
        usbsim::Port& port = PlugQ6();
        machine_->Settle(simk::kTicksPerSecond / 10);
        return port;
    }

    // Reference string -> RENDER or CAPTURE, of the interfaces on the KS
    // child that have a KSCATEGORY_AUDIO twin, as the machine has them.
    std::map<std::string, std::string> RegisteredEndpoints() const {
        std::map<std::u16string, std::set<std::u16string>> classes;
        for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
            if (r.enabled) classes[r.referenceString].insert(simpnp::GuidText(r.classGuid));
        }
        std::map<std::string, std::string> out;
        for (const auto& [reference, set] : classes) {
            if (set.count(simpnp::GuidText(KSCATEGORY_AUDIO)) == 0) continue;
            if (set.count(simpnp::GuidText(KSCATEGORY_RENDER))) out[simreg::ToUtf8(reference)] = "render";
            if (set.count(simpnp::GuidText(KSCATEGORY_CAPTURE))) out[simreg::ToUtf8(reference)] = "capture";
        }
        return out;
    }

    struct EngineRun {
        apitest::ProgramRun run;
        Json::Value result;
    };
    // Starts the client with its JSON result on drive C:.
    std::uint32_t StartEngine(const std::vector<std::string>& args) {
        json_ = "result" + std::to_string(++engineRuns_) + ".json";
        std::vector<std::string> all = {"C:\\" + json_};
        all.insert(all.end(), args.begin(), args.end());
        return Start(AUDIO_ENGINE_PROGRAM, "--json", all);
    }
    EngineRun FinishEngine(std::uint32_t id) {
        EngineRun r;
        r.run = Finish(id);
        std::ifstream f(Folder() + "/" + json_);
        std::stringstream text;
        text << f.rdbuf();
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text.str());
        EXPECT_TRUE(Json::parseFromStream(builder, in, &r.result, &errors)) << r.run.out << r.run.err;
        return r;
    }
    EngineRun RunEngine(const std::vector<std::string>& args) { return FinishEngine(StartEngine(args)); }

    // The interleaved 32-bit words of a WAV file of the folder (libsndfile's
    // left-justified integers).
    std::vector<std::int32_t> ReadWords(const std::string& name, SF_INFO* info) {
        *info = SF_INFO{};
        SNDFILE* f = sf_open((Folder() + "/" + name).c_str(), SFM_READ, info);
        EXPECT_NE(f, nullptr) << name;
        if (f == nullptr) return {};
        std::vector<std::int32_t> words(static_cast<std::size_t>(info->frames * info->channels));
        sf_readf_int(f, words.data(), info->frames);
        sf_close(f);
        return words;
    }

    // nembra's control interface as the control panel opens it, from a
    // process of its own (opened on first use).
    NTSTATUS Nembra(usbsim::Port& port, ULONG code, const void* input, ULONG length) {
        if (panel_ == nullptr) {
            std::u16string link;
            for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
                if (r.pdo == port.Pdo() && r.enabled && IsEqualGUID(r.classGuid, apitest::kInterfaceClass))
                    link = r.symbolicLink;
            }
            EXPECT_FALSE(link.empty());
            panel_ = simk::CreateProcess("faderdeck.exe");
            EXPECT_EQ(simk::OpenDeviceInterface(panel_, link, &nembra_), STATUS_SUCCESS);
        }
        void* in = simk::UserAllocate(panel_, length);
        std::memcpy(in, input, length);
        ULONG_PTR got = 0;
        const NTSTATUS status = simk::UserDeviceIoControl(panel_, nembra_, code, in, length, nullptr, 0, &got);
        simk::UserFree(panel_, in);
        return status;
    }
    void TearDown() override {
        if (panel_ != nullptr) {
            simk::CloseUserHandle(panel_, nembra_);
            simk::DestroyProcess(panel_);
            panel_ = nullptr;
        }
        ApiProgramTest::TearDown();
    }

private:
    int engineRuns_ = 0;
    PEPROCESS panel_ = nullptr;
    HANDLE nembra_ = nullptr;
    std::string json_;
};

// Every endpoint the client lists is a RENDER or CAPTURE interface of the
// KS child with its KSCATEGORY_AUDIO twin, named as nembra forms reference
// strings, with the values the driver wrote under the interface key.
TEST_F(AudioEngineTest, ListsTheEndpointsAsTheDriverRegisteredThem) {
    usbsim::Port& port = PlugQ6WithEndpoints();
    const EngineRun r = RunEngine({"list"});
    ASSERT_EQ(r.run.exitCode, 0u) << r.run.out << r.run.err;

    Json::ArrayIndex withoutEffects = 0;
    std::map<std::string, std::string> listed;
    for (const Json::Value& e : r.result["endpoints"]) {
        const std::string reference = e["reference"].asString();
        SCOPED_TRACE(reference);
        listed[reference] = e["direction"].asString();
        EXPECT_EQ(e["device"].asString().rfind(simreg::ToUtf8(kKsChildId) + "\\", 0), 0u)
            << "the filters live on the KS child: " << e["device"].asString();
        if (e["kind"].asString() == "pcm") {
            EXPECT_TRUE(IsPcmReference(reference));
            EXPECT_EQ(reference.find(e["direction"].asString() == "render" ? "pcm_out_" : "pcm_in_"), 0u);
        } else {
            EXPECT_EQ(reference.rfind("midi_", 0), 0u);
        }
        // The interface key as the client enumerates it: exactly what
        // nembraks registers, every name with its type and data.
        const Json::Value& v = e["values"];
        std::set<std::string> own;
        for (const std::string& name : v.getMemberNames())
            if (name != "EP" && name != "EP\\0" && name != "FX\\0") own.insert(name);
        EXPECT_EQ(own, (std::set<std::string>{"CLSID", "FriendlyName"}));
        EXPECT_EQ(v["CLSID"], Value("REG_SZ", "{17CCA71B-ECD7-11D0-B908-00A0C9223196}"));
        EXPECT_EQ(v["FriendlyName"]["type"].asString(), "REG_SZ");
        EXPECT_FALSE(v["FriendlyName"]["data"].asString().empty());
        EXPECT_EQ(e["friendly_name"].asString(), v["FriendlyName"]["data"].asString());
        Json::Value ep0(Json::objectValue);
        ep0["{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},7"] = Value("REG_DWORD", 1);
        ep0["{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},2"] = Value("REG_SZ", "{00000000-0000-0000-0000-000000000000}");
        EXPECT_EQ(v["EP\\0"], ep0);
        Json::Value epKeys(Json::arrayValue);
        epKeys.append("0");
        EXPECT_EQ(v["EP"], epKeys);
        if (v.isMember("FX\\0")) EXPECT_EQ(v["FX\\0"], DefaultEffects());
        else ++withoutEffects;
    }
    EXPECT_GT(r.result["endpoints"].size(), withoutEffects) << "some endpoint has its FX\\0 key";
    EXPECT_EQ(listed, RegisteredEndpoints());
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& e) { return e.second == "render"; }));
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& e) { return e.second == "capture"; }));
    EXPECT_FALSE(r.result.isMember("unpaired_interfaces")) << r.run.out;
    Unplug(port);
}

// Sound files the client cannot use end it with exit code 3 and a message
// naming the file and the reason, before any filter is opened.
TEST_F(AudioEngineTest, RefusesSoundFilesItCannotRead) {
    {
        std::ofstream text(Folder() + "/text.wav");
        text << "not a sound file";
    }
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open((Folder() + "/float.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const float silence[4] = {};
        sf_writef_float(f, silence, 2);
        sf_close(f);
    }
    struct Case {
        const char* file;
        const char* message;
    };
    for (const Case& c : {Case{"C:\\missing.wav", "C:\\missing.wav: cannot open (No such file or directory)"},
                          Case{"C:\\text.wav", "C:\\text.wav: "},
                          Case{"C:\\float.wav", "C:\\float.wav: unsupported sample format"}}) {
        SCOPED_TRACE(c.file);
        const EngineRun r = RunEngine({"play", c.file});
        EXPECT_EQ(r.run.exitCode, 3u) << r.run.out;
        EXPECT_EQ(r.result["error"].asString().rfind(c.message, 0), 0u) << r.result["error"].asString();
        EXPECT_NE(r.run.err.find(c.message), std::string::npos) << r.run.err;
        EXPECT_FALSE(r.result.isMember("render")) << "no filter opened";
    }
    const EngineRun usage = RunEngine({"play"});
    EXPECT_EQ(usage.run.exitCode, 2u);
}

// A generated tone played to the first render endpoint: the client runs the
// pin through every state, the device's OUT packets carry the tone bit for
// bit on the sound device's first two channels, the position it read while
// playing only grew and ends at the bytes played, and STOP sets it back to 0.
TEST_F(AudioEngineTest, PlaysAToneIntoTheOutPacketsBitExact) {
    usbsim::Port& port = PlugQ6WithEndpoints();
    const EngineRun tone = RunEngine({"tone", "C:\\tone.wav", "--seconds", "1"});
    ASSERT_EQ(tone.run.exitCode, 0u) << tone.run.out << tone.run.err;
    SF_INFO info{};
    const std::vector<std::int32_t> words = ReadWords("tone.wav", &info);
    ASSERT_EQ(info.channels, 2);
    ASSERT_EQ(info.samplerate, 48000);
    ASSERT_EQ(info.frames, 48000);

    model_->ClearLog();
    model_->SetIsochronousLogging(true);
    const EngineRun r = RunEngine({"play", "C:\\tone.wav"});
    model_->SetIsochronousLogging(false);
    ASSERT_EQ(r.run.exitCode, 0u) << r.run.out << r.run.err;
    const Json::Value& render = r.result["render"];
    EXPECT_EQ(render["frames_failed"].asUInt(), 0u);
    EXPECT_NE(render["second_instance"].asUInt(), 0u) << "one instance of the streaming pin";
    EXPECT_NE(render["bridge_pin_create"].asUInt(), 0u) << "the bridge pin makes no pin";
    const Json::Value& format = render["intersection"]["format"];
    EXPECT_EQ(format["channels"].asUInt(), 2u);
    EXPECT_EQ(format["valid_bits"].asUInt(), 24u);
    const std::uint64_t bytes = 48000ull * format["block_align"].asUInt();
    EXPECT_TRUE(render["position"]["monotonic"].asBool());
    EXPECT_GE(render["position"]["readings"].asUInt(), 90u) << "a reading per 10 ms frame";
    EXPECT_EQ(render["position"]["last_play_offset"].asUInt64(), bytes);
    EXPECT_EQ(render["position_at_stop"].asUInt64(), 0u);
    std::vector<std::string> states;
    for (const Json::Value& s : render["states"]) states.push_back(s["to"].asString() + " " + s["status"].asString());
    EXPECT_EQ(states, (std::vector<std::string>{"ACQUIRE 0x00000000", "PAUSE 0x00000000", "RUN 0x00000000",
                                                "PAUSE 0x00000000", "ACQUIRE 0x00000000", "STOP 0x00000000"}));

    // The OUT stream: the tone's words in the top bits of each subslot of
    // the first two channels, in order, from its first frame that is not
    // silence, without a gap.
    const simdev::IsoStatistics out = model_->Statistics(kOutEndpoint);
    ASSERT_GE(out.channels, 2);
    const std::uint32_t subslot = out.subslotBytes;
    const std::uint32_t frameBytes = out.channels * subslot;
    const std::uint32_t kept = 0xFFFFFF00u;  // 24 bits: the tone's and at least the device's
    auto read = [subslot](const std::uint8_t* at) {
        std::uint32_t word = 0;
        for (std::uint32_t b = 0; b < subslot; ++b) word |= std::uint32_t(at[b]) << (32 - 8 * (subslot - b));
        return word;
    };
    std::size_t first = 0;
    while (first < words.size() / 2 && words[first * 2] == 0 && words[first * 2 + 1] == 0) ++first;
    std::size_t next = first;
    for (const simdev::LogEntry& e : model_->Log()) {
        if (e.kind != simdev::LogEntry::Kind::Isochronous || e.endpoint != kOutEndpoint) continue;
        ASSERT_EQ(e.data.size() % frameBytes, 0u);
        for (std::size_t off = 0; off < e.data.size() && next < words.size() / 2; off += frameBytes) {
            const std::uint32_t left = read(e.data.data() + off) & kept;
            const std::uint32_t right = read(e.data.data() + off + subslot) & kept;
            if (next == first && left == 0 && right == 0) continue;  // before the tone
            ASSERT_EQ(left, static_cast<std::uint32_t>(words[next * 2]) & kept) << "frame " << next;
            ASSERT_EQ(right, static_cast<std::uint32_t>(words[next * 2 + 1]) & kept) << "frame " << next;
            ++next;
        }
    }
    EXPECT_EQ(next, words.size() / 2) << "every frame of the tone played";
    Unplug(port);
}

// With the device looping its OUT stream back to its IN stream, playing and
// recording at once brings the tone back bit for bit: every frame of it,
// from its first that is not silence, in order, shifted by the round trip.
TEST_F(AudioEngineTest, RecordsThePlayedToneBackThroughTheLoopback) {
    q6_.behaviour.loopback = true;
    usbsim::Port& port = PlugQ6WithEndpoints();
    ASSERT_EQ(RunEngine({"tone", "C:\\tone.wav", "--seconds", "1"}).run.exitCode, 0u);
    const EngineRun r = RunEngine({"loop", "C:\\tone.wav", "C:\\recorded.wav"});
    EXPECT_EQ(r.run.exitCode, 0u) << r.run.out << r.run.err;
    EXPECT_TRUE(r.result["comparison"]["bit_exact"].asBool()) << r.result["comparison"].toStyledString();
    EXPECT_EQ(r.result["render"]["frames_failed"].asUInt(), 0u);
    EXPECT_EQ(r.result["capture"]["frames_failed"].asUInt(), 0u);

    // The files themselves, compared here.
    SF_INFO played{}, recorded{};
    const std::vector<std::int32_t> tone = ReadWords("tone.wav", &played);
    const std::vector<std::int32_t> back = ReadWords("recorded.wav", &recorded);
    ASSERT_EQ(recorded.channels, 2);
    ASSERT_EQ(recorded.samplerate, 48000);
    auto firstSound = [](const std::vector<std::int32_t>& w) {
        std::size_t f = 0;
        while (f < w.size() / 2 && w[f * 2] == 0 && w[f * 2 + 1] == 0) ++f;
        return f;
    };
    const std::size_t p0 = firstSound(tone), r0 = firstSound(back);
    ASSERT_GE(r0, p0);
    const std::size_t offset = r0 - p0;
    EXPECT_EQ(static_cast<std::int64_t>(offset), r.result["comparison"]["offset_frames"].asInt64());
    ASSERT_GE(back.size() / 2, tone.size() / 2 + offset) << "the whole tone came back";
    for (std::size_t f = p0; f < tone.size() / 2; ++f) {
        ASSERT_EQ(back[(f + offset) * 2], tone[f * 2]) << "frame " << f;
        ASSERT_EQ(back[(f + offset) * 2 + 1], tone[f * 2 + 1]) << "frame " << f;
    }
    Unplug(port);
}

// The capture endpoint records what the device sends on its IN endpoint:
// frame f, channel c of the stream carries f * 2 + c + 1 in the top 16
// bits of its subslot, and the recording holds consecutive frames of it,
// without a gap, from its first frame that is not silence to its end.
TEST_F(AudioEngineTest, RecordsTheDevicesInSignalWithoutAGap) {
    constexpr std::uint8_t kInEndpoint = 0x82;
    usbsim::Port& port = PlugQ6WithEndpoints();
    model_->SetSampleSource(kInEndpoint, [](std::uint64_t first, std::uint32_t frames, std::uint32_t bytesPerFrame,
                                            std::uint8_t* data) {
        std::memset(data, 0, std::size_t{frames} * bytesPerFrame);
        constexpr std::uint32_t slot = 4;  // the 32-bit setting the proposed format selects (checked below)
        for (std::uint32_t f = 0; f < frames; ++f) {
            for (std::uint32_t c = 0; c < bytesPerFrame / slot; ++c) {
                const auto v = static_cast<std::uint16_t>((first + f) * 2 + c + 1);
                std::memcpy(data + f * bytesPerFrame + c * slot + slot - 2, &v, 2);
            }
        }
    });
    const EngineRun r = RunEngine({"record", "C:\\recorded.wav", "--seconds", "1"});
    ASSERT_EQ(r.run.exitCode, 0u) << r.run.out << r.run.err;
    ASSERT_EQ(model_->Statistics(kInEndpoint).subslotBytes, 4u);
    const Json::Value& capture = r.result["capture"];
    EXPECT_EQ(capture["frames_failed"].asUInt(), 0u);
    EXPECT_EQ(capture["position_at_stop"].asUInt64(), 0u);
    SF_INFO info{};
    const std::vector<std::int32_t> words = ReadWords("recorded.wav", &info);
    ASSERT_EQ(info.channels, 2);
    ASSERT_EQ(info.frames, 48000);
    auto top = [&](std::size_t frame, int channel) {
        return static_cast<std::uint16_t>(static_cast<std::uint32_t>(words[frame * 2 + channel]) >> 16);
    };
    std::size_t first = 0;
    while (first < 48000 && top(first, 0) == 0) ++first;
    ASSERT_LT(first, 4800u) << "the signal within the first 100 ms";
    const std::uint16_t base = top(first, 0);
    for (std::size_t f = first; f < 48000; ++f) {
        ASSERT_EQ(top(f, 0), static_cast<std::uint16_t>(base + (f - first) * 2)) << "frame " << f;
        ASSERT_EQ(top(f, 1), static_cast<std::uint16_t>(base + (f - first) * 2 + 1)) << "frame " << f;
    }
    Unplug(port);
}

// A volume change made through the API library (another program) raises
// the control-change event of the render filter's volume node, no sooner
// than the driver's 50 ms; the client's own set of the same level (kernel
// streaming) raised none before it.
TEST_F(AudioEngineTest, SeesAVolumeChangeOfTheApiAsAnEvent) {
    usbsim::Port& port = PlugQ6WithEndpoints();
    const std::uint32_t watch = StartEngine({"watch", "--seconds", "2"});
    ASSERT_TRUE(RunUntilOutput(watch, "watching for 2 s from"));
    const apitest::ProgramRun set = RunScenario(API_PROBE_DEVICE, "set-values", {"-2560"});
    EXPECT_NE(set.out.find("set volume -2560 0x00000000"), std::string::npos) << set.out;
    const EngineRun r = FinishEngine(watch);
    ASSERT_EQ(r.run.exitCode, 0u) << r.run.out << r.run.err;
    std::map<std::string, Json::Value> events;
    for (const Json::Value& e : r.result["watch"]["events"]) events[e["event"].asString()] = e;
    ASSERT_EQ(events.count("volume control change"), 1u) << r.run.out;
    const Json::Value& volume = events["volume control change"];
    EXPECT_EQ(volume["enable"].asString(), "0x00000000");
    EXPECT_GE(volume["signalled"].asUInt(), 1u);
    // The client set each channel to its level through kernel streaming
    // before it watched: that raised nothing, so every signal came at least
    // the 50 ms the driver waits after the API's change.
    const std::uint32_t from = r.result["watch"]["watch_from_tick_ms"].asUInt();
    for (const Json::Value& at : volume["at_tick_ms"]) EXPECT_GE(at.asUInt(), from + 50);
    Unplug(port);
}

// MIDI both ways: the bytes sent go out as one USB-MIDI event on the
// device's bulk OUT endpoint; an event the device sends on its bulk IN
// endpoint comes back to the client as the message's bytes.
TEST_F(AudioEngineTest, MovesMidiBothWays) {
    constexpr std::uint8_t kMidiOut = 0x03, kMidiIn = 0x84;
    usbsim::Port& port = PlugQ6WithEndpoints();
    const std::uint32_t id = StartEngine({"midi", "--send", "90 40 7F", "--seconds", "1"});
    ASSERT_TRUE(RunUntilOutput(id, "MIDI out RUN"));
    model_->QueueIn(kMidiIn, simdev::Bytes{0x09, 0x90, 0x3C, 0x64});  // cable 0, note on
    const EngineRun r = FinishEngine(id);
    ASSERT_EQ(r.run.exitCode, 0u) << r.run.out << r.run.err;
    std::vector<unsigned> received;
    for (const Json::Value& b : r.result["midi_received"]) received.push_back(b.asUInt());
    EXPECT_EQ(received, (std::vector<unsigned>{0x90, 0x3C, 0x64})) << r.run.out;
    std::vector<simdev::Bytes> sent = model_->TakeOut(kMidiOut);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(simdev::Bytes(sent[0].begin(), sent[0].begin() + std::min<std::size_t>(4, sent[0].size())),
              (simdev::Bytes{0x09, 0x90, 0x40, 0x7F}));
    Unplug(port);
}

// `play --rate device` on endpoints at 96 kHz and at 44.1 kHz: the OUT
// stream carries the file's length times the device's rate in frames, and
// the file's 1 kHz tone (channel 0) converted to it: a rising zero crossing
// every rate / 1000 frames, a thousand of them.
TEST_F(AudioEngineTest, PlaysAFileAtTheDevicesRateConverted) {
    usbsim::Port& port = PlugQ6WithEndpoints();
    ASSERT_EQ(RunEngine({"tone", "C:\\tone.wav", "--seconds", "1"}).run.exitCode, 0u);
    for (const ULONG rate : {96000u, 44100u}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(Nembra(port, IOCTL_NEMBRA_SET_SAMPLE_RATE, &rate, sizeof rate), STATUS_SUCCESS);
        machine_->Settle(simk::kTicksPerSecond / 10);
        model_->ClearLog();
        model_->SetIsochronousLogging(true);
        const EngineRun r = RunEngine({"play", "C:\\tone.wav", "--rate", "device"});
        model_->SetIsochronousLogging(false);
        ASSERT_EQ(r.run.exitCode, 0u) << r.run.out << r.run.err;
        const Json::Value& format = r.result["render"]["intersection"]["format"];
        EXPECT_EQ(format["rate"].asUInt(), rate) << format.toStyledString();
        EXPECT_EQ(r.result["render"]["position"]["last_play_offset"].asUInt64(),
                  std::uint64_t{rate} * format["block_align"].asUInt())
            << "one second of the device's frames";

        const simdev::IsoStatistics out = model_->Statistics(kOutEndpoint);
        ASSERT_GE(out.channels, 2);
        const std::uint32_t frameBytes = out.channels * out.subslotBytes;
        std::vector<std::int32_t> left;  // channel 0, left-justified
        for (const simdev::LogEntry& e : model_->Log()) {
            if (e.kind != simdev::LogEntry::Kind::Isochronous || e.endpoint != kOutEndpoint) continue;
            for (std::size_t off = 0; off + frameBytes <= e.data.size(); off += frameBytes) {
                std::uint32_t word = 0;
                for (std::uint32_t b = 0; b < out.subslotBytes; ++b)
                    word |= std::uint32_t(e.data[off + b]) << (32 - 8 * (out.subslotBytes - b));
                left.push_back(static_cast<std::int32_t>(word));
            }
        }
        std::vector<std::size_t> rising;
        for (std::size_t f = 1; f < left.size(); ++f)
            if (left[f - 1] <= 0 && left[f] > 0) rising.push_back(f);
        ASSERT_EQ(rising.size(), 1000u) << "a 1 kHz tone of one second";
        const double period = double(rising.back() - rising.front()) / double(rising.size() - 1);
        EXPECT_NEAR(period, rate / 1000.0, 0.05);
    }
    Unplug(port);
}

// The device's rate, then its ASIO buffer size, changed under a playing
// tone four times each: each play ends within a second of machine time of
// the change with the exit code of a change (4) and says so, and the play
// started at once after it runs at the device's rate of the moment. A play
// whose device goes away is a failure (1), not a change.
TEST_F(AudioEngineTest, APlayEndedByAChangeOfTheDeviceSaysSoWithinASecond) {
    usbsim::Port& port = PlugQ6WithEndpoints();
    ASSERT_EQ(RunEngine({"tone", "C:\\tone.wav", "--seconds", "2"}).run.exitCode, 0u);
    struct Change {
        ULONG code;
        ULONG rate;       // the device's rate after it
        ULONG bufferSize; // 0: a rate change
        const char* said;
    };
    const std::vector<Change> changes = {
        {IOCTL_NEMBRA_SET_SAMPLE_RATE, 96000, 0, "the endpoint's rate is now 96000 Hz (the stream's 48000 Hz)"},
        {IOCTL_NEMBRA_SET_SAMPLE_RATE, 48000, 0, "the endpoint's rate is now 48000 Hz (the stream's 96000 Hz)"},
        {IOCTL_NEMBRA_SET_SAMPLE_RATE, 96000, 0, "the endpoint's rate is now 96000 Hz (the stream's 48000 Hz)"},
        {IOCTL_NEMBRA_SET_SAMPLE_RATE, 48000, 0, "the endpoint's rate is now 48000 Hz (the stream's 96000 Hz)"},
        {IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, 48000, 512, "the driver stopped the stream"},
        {IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, 48000, 256, "the driver stopped the stream"},
        {IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, 48000, 512, "the driver stopped the stream"},
        {IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, 48000, 256, "the driver stopped the stream"},
    };
    ULONG playing = 48000;
    for (const Change& c : changes) {
        SCOPED_TRACE(std::string(c.said) + " " + std::to_string(c.bufferSize));
        const std::uint32_t id = StartEngine({"play", "C:\\tone.wav", "--rate", "device"});
        ASSERT_TRUE(RunUntilOutput(id, "render pin RUN")) << OutputSoFar(id);
        EXPECT_NE(OutputSoFar(id).find(", " + std::to_string(playing) + " Hz, block"), std::string::npos)
            << "played at the device's rate: " << OutputSoFar(id);
        server_->Wait(id, simk::kTicksPerSecond / 4);
        const simk::Ticks changed = simk::Now();
        NTSTATUS status;
        if (c.bufferSize == 0) {
            status = Nembra(port, c.code, &c.rate, sizeof c.rate);
        } else {
            const AsioBufferPreferredSizeRequest size{0, c.rate, c.bufferSize, 0};
            status = Nembra(port, c.code, &size, sizeof size);
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        const EngineRun r = FinishEngine(id);
        EXPECT_LE(simk::Now() - changed, simk::kTicksPerSecond) << "the play ended a second after the change or later";
        EXPECT_EQ(r.run.exitCode, 4u) << r.run.out << r.run.err;
        EXPECT_EQ(r.result["error"].asString().rfind(std::string("the device changed under the play: ") + c.said, 0), 0u)
            << r.result["error"].asString();
        EXPECT_EQ(r.result["render"]["frames_failed"].asUInt(), 0u);
        playing = c.rate;
    }
    const std::uint32_t id = StartEngine({"play", "C:\\tone.wav", "--rate", "device"});
    ASSERT_TRUE(RunUntilOutput(id, "render pin RUN")) << OutputSoFar(id);
    server_->Wait(id, simk::kTicksPerSecond / 4);
    Unplug(port);
    const EngineRun gone = FinishEngine(id);
    EXPECT_EQ(gone.run.exitCode, 1u) << gone.run.out << gone.run.err;
}

}  // namespace
