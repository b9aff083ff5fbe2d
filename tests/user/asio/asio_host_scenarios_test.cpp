// The ASIO driver end to end with hosts in their own processes: the test
// ASIO host (sim/programs/asio_host.cpp, a user program, not elevated) finds
// nembraasio under SOFTWARE\ASIO after the registration tool installed it
// (elevated, as an installer does), creates it through COM and streams
// through a plugged Q6 that plays its OUT stream back into its IN stream.
// Scenarios with another party at the same time: a second host, a
// kernel-streaming stream, a device that goes or a host that ends while a
// request waits in the driver, and a program reading the timing statistics
// through a handle of its own.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sndfile.h>
#include <unistd.h>

#include <asio_client.h>
#include <handle_context.h>
#include <nembra_ioctl.h>
#include <nembra_statistics.h>
#include <simregistry.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api_program_fixture.h"
#include "ioctl_recorder.h"

namespace {

using apitest::ProgramRun;
using Args = std::vector<std::string>;

constexpr char kClsid[] = "{3B5D7F91-A2C4-4E6F-8071-92A3B4C5D6E7}";
const std::u16string kKsChildId = u"NEMBRA_ENUM\\VID_7A11&PID_0A26&KS";

// The host's result: the JSON object on its last line.
Json::Value Result(const ProgramRun& run) {
    std::string text = run.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t nl = text.rfind('\n');
    std::istringstream line(nl == std::string::npos ? text : text.substr(nl + 1));
    Json::Value out;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), line, &out, nullptr)) << run.out << run.err;
    return out;
}

// What a host that streamed to its end must have seen: buffers without a
// loss or a reset request, each with its time, the driver's questions in
// asioMessage, and its recording bit for bit.
void ExpectCleanStream(const Json::Value& host, std::uint64_t minimumBuffers) {
    EXPECT_TRUE(host["driver"]["init"].asBool()) << host.toStyledString();
    EXPECT_EQ(host["stream"]["create_buffers"].asInt(), 0) << host.toStyledString();
    EXPECT_EQ(host["stream"]["start"].asInt(), 0);
    EXPECT_GE(host["stream"]["buffers"].asUInt64(), minimumBuffers) << host.toStyledString();
    EXPECT_EQ(host["stream"]["time_valid"], host["stream"]["buffers"]) << host.toStyledString();
    // What createBuffers asks, in its order: time info, the engine version,
    // then the notices the host takes.
    std::string messages;
    for (const Json::Value& m : host["stream"]["messages"]) messages += " " + m.asString();
    EXPECT_EQ(messages.substr(0, 28), " 7:0 1:2 2:0 1:3 1:4 1:5 1:6") << messages;
    EXPECT_EQ(host["stream"]["lost_buffers"].asUInt64(), 0u);
    EXPECT_EQ(host["stream"]["index_errors"].asUInt64(), 0u);
    EXPECT_EQ(host["stream"]["resets"].asUInt64(), 0u) << host.toStyledString();
    EXPECT_TRUE(host["loopback"]["bit_exact"].asBool()) << host["loopback"].toStyledString();
    EXPECT_EQ(host["driver"]["release"].asUInt(), 0u);
}

// The test pattern of output channel c at sample n (as the host plays it).
std::uint32_t PatternWord(std::uint32_t channel, std::uint64_t n) {
    return ((channel + 1u) << 24) | ((static_cast<std::uint32_t>(n) & 0xFFFFu) << 8);
}

// A stereo recording of the host's pattern: frames after the pattern
// arrived, and how many of them are not the next pattern frame.
struct PatternRecording {
    bool readable = false;
    std::uint64_t frames = 0, compared = 0, differing = 0;
};

PatternRecording ComparePattern(const std::string& path) {
    PatternRecording out;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels != 2) {
        if (file != nullptr) sf_close(file);
        return out;
    }
    out.readable = true;
    // 24-bit samples read as the top bits of 32-bit words: the pattern's words.
    std::vector<int> samples(static_cast<std::size_t>(info.frames) * 2);
    out.frames = static_cast<std::uint64_t>(sf_readf_int(file, samples.data(), info.frames));
    sf_close(file);
    bool synced = false;
    std::uint32_t next = 0;
    for (std::uint64_t f = 0; f < out.frames; ++f) {
        const auto left = static_cast<std::uint32_t>(samples[2 * f]);
        const auto right = static_cast<std::uint32_t>(samples[2 * f + 1]);
        if (!synced) {
            if (left == 0 && right == 0) continue;
            synced = true;
            next = (left >> 8) & 0xFFFFu;
        }
        ++out.compared;
        if (left != PatternWord(0, next) || right != PatternWord(1, next)) ++out.differing;
        ++next;
    }
    return out;
}

class AsioHostScenarioTest : public apitest::ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        sim::DriverService ks;
        ks.name = u"nembraks";
        ks.imagePath = NEMBRAKS_IMAGE;
        ks.hardwareIds = {kKsChildId};
        machine_->InstallDriver(ks);
        ASSERT_EQ(symlink(NEMBRAASIO_LIBRARY, (Folder() + "/nembraasio.dll").c_str()), 0);
        WriteCustomIni(DefaultCustomIni() + "[ASIO]\r\nAsioDriverGUID=" + kClsid +
                       "\r\nAsioDisplayName=Nembra ASIO\r\n");
        const ProgramRun installed = RunProbe(REGISTRATION_TOOL, "C:\\nembraasio.dll");
        ASSERT_EQ(installed.exitCode, 0u) << installed.out << installed.err;
    }

    // The ASIO instance's setting, read by the driver when it loads (with
    // the first device).
    static void SetInstanceSetting(const char16_t* name, std::uint32_t value) {
        const std::u16string key = simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings\\AsioInstance0";
        simreg::CreateKey(key);
        simreg::SetValue(key, name, simreg::Dword(value));
    }

    usbsim::Port& PlugLoopedQ6() {
        usbsim::Port& port = PlugQ6();
        model_->SetLoopback(true);
        machine_->Settle(simk::kTicksPerSecond / 10);  // the filters are published
        return port;
    }

    // A host as a user runs it (not elevated), 64-sample buffers, with its
    // marks; `args` add to or override the defaults.
    std::uint32_t StartHost(const Args& args) {
        Args all = {"--size", "64", "--marks", "1"};
        all.insert(all.end(), args.begin(), args.end());
        return Start(ASIO_HOST, all.front(), Args(all.begin() + 1, all.end()), false);
    }
};

// Two hosts on the instance at once: with sharing on (the default) the
// second opens it too and both stream, each on its own channel, each
// recording bit-exact and neither disturbed by the other's start or end.
// With sharing off the second host's driver does not initialise and the
// first streams on untouched.
TEST_F(AsioHostScenarioTest, TwoHostsShareTheInstanceOrTheSecondIsRefused) {
    for (bool sharing : {true, false}) {
        SCOPED_TRACE(sharing ? "sharing" : "no sharing");
        if (!sharing) {
            Restart();
            SetInstanceSetting(u"EnableAsioSharing", 0);
        }
        PlugLoopedQ6();
        const std::uint32_t first =
            StartHost({"--first", "0", "--inputs", "1", "--outputs", "1", "--seconds", sharing ? "1" : "0.5"});
        ASSERT_TRUE(RunUntilOutput(first, "mark streaming")) << OutputSoFar(first);
        const std::uint32_t second = StartHost({"--first", "1", "--inputs", "1", "--outputs", "1", "--seconds", "0.4"});
        const Json::Value b = Result(Finish(second));
        const Json::Value a = Result(FinishScenario(first));
        ExpectCleanStream(a, sharing ? 700 : 350);
        EXPECT_EQ(a["loopback"]["channels"].asUInt(), 1u);
        if (sharing) {
            ExpectCleanStream(b, 280);
            EXPECT_EQ(b["stream"]["first_channel"].asInt(), 1);
            EXPECT_EQ(b["loopback"]["channels"].asUInt(), 1u);
        } else {
            EXPECT_EQ(b["driver"]["create"].asString(), "0x00000000");
            EXPECT_FALSE(b["driver"]["init"].asBool()) << b.toStyledString();
            EXPECT_EQ(b["driver"]["error_message"].asString(), "No device is connected to the PC.");
        }
    }
}

// A host and a kernel-streaming stream on the device at once. With sharing
// (the default) both run: the host's recording is bit-exact, and the
// kernel-streaming recording of the same inputs holds the host's pattern bit
// for bit. Without sharing, the one that comes second is refused: a
// kernel-streaming stream while a host has the device, and the host's
// channels while a kernel-streaming stream runs (createBuffers fails with
// ASE_HWMalfunction); the one that came first goes on untouched.
TEST_F(AsioHostScenarioTest, AHostAndAKernelStreamingStreamShareTheDeviceOrTheSecondIsRefused) {
    const Args record = {"C:\\record.json", "record", "C:\\recorded.wav", "--seconds", "1", "--rate", "48000",
                         "--channels", "2", "--bits", "24"};
    for (bool sharing : {true, false}) {
        SCOPED_TRACE(sharing ? "sharing" : "no sharing");
        if (!sharing) {
            Restart();
            SetInstanceSetting(u"EnableAsioKsSharing", 0);
        }
        PlugLoopedQ6();
        // Long enough for the recording when it runs.
        const std::uint32_t host = StartHost({"--seconds", sharing ? "1.75" : "0.5"});
        ASSERT_TRUE(RunUntilOutput(host, "mark streaming")) << OutputSoFar(host);
        const ProgramRun ks = Finish(Start(AUDIO_ENGINE_PROGRAM, "--json", record));
        ExpectCleanStream(Result(FinishScenario(host)), sharing ? 1250 : 350);
        const PatternRecording recorded = ComparePattern(Folder() + "/recorded.wav");
        if (sharing) {
            EXPECT_EQ(ks.exitCode, 0u) << ks.out << ks.err;
            ASSERT_TRUE(recorded.readable);
            EXPECT_GE(recorded.compared, 40000u) << recorded.frames;
            EXPECT_EQ(recorded.differing, 0u);
            continue;
        }
        EXPECT_NE(ks.exitCode, 0u) << ks.out;
        EXPECT_FALSE(recorded.readable && recorded.compared > 0);

        // The other order: the host's channels are refused while the
        // kernel-streaming stream runs, which records on undisturbed.
        const std::uint32_t stream = Start(AUDIO_ENGINE_PROGRAM, "--json", record);
        ASSERT_TRUE(RunUntilOutput(stream, "capture pin RUN: 0x00000000")) << OutputSoFar(stream);
        const Json::Value refused = Result(FinishScenario(StartHost({"--seconds", "0.5"})));
        EXPECT_TRUE(refused["driver"]["init"].asBool());
        EXPECT_EQ(refused["stream"]["create_buffers"].asInt(), -999) << refused.toStyledString();
        EXPECT_EQ(refused["driver"]["release"].asUInt(), 0u);
        const ProgramRun recording = Finish(stream);
        EXPECT_EQ(recording.exitCode, 0u) << recording.out << recording.err;
        EXPECT_EQ(ComparePattern(Folder() + "/recorded.wav").frames, 48000u);
    }
}

// A host whose first channel activation waits in the driver for the stream
// to start (the device never sends data, so it does not start within the
// driver's three seconds): the device pulled, or the host ended, meanwhile.
// Once the wait is over the removal completes and the host's createBuffers
// fails and its driver object ends cleanly; an ended host's handle is
// cleaned up, and the next host streams.
TEST_F(AsioHostScenarioTest, ChannelActivationWaitingForTheStreamWhenTheDeviceGoesOrTheHostEnds) {
    for (bool unplug : {true, false}) {
        SCOPED_TRACE(unplug ? "device pulled" : "host ended");
        Restart();
        usbsim::Port& q6 = PlugLoopedQ6();
        model_->SetStartupEmpty(-1);
        const std::uint32_t host = StartHost({"--seconds", "1"});
        ASSERT_TRUE(RunUntilOutput(host, "mark create")) << OutputSoFar(host);
        {
            apitest::IoctlRecorder recorder(DeviceOf(q6));
            EXPECT_FALSE(server_->Wait(host, simk::kTicksPerSecond));
            EXPECT_TRUE(recorder.Take().empty()) << "the host is held in the channel activation";
        }
        const simk::Ticks start = simk::Now();
        if (unplug) {
            Unplug(q6);
            EXPECT_EQ(NodeOf(q6), nullptr) << "the removal completed";
            const Json::Value result = Result(FinishScenario(host));
            EXPECT_EQ(result["stream"]["create_buffers"].asInt(), -999) << result.toStyledString();
            EXPECT_EQ(result["driver"]["release"].asUInt(), 0u);
            continue;
        }
        server_->Kill(host);
        EXPECT_LE(simk::Now() - start, 3 * simk::kTicksPerSecond) << "no longer than the driver's wait";
        model_->SetStartupEmpty(0);
        ExpectCleanStream(Result(FinishScenario(StartHost({"--seconds", "0.5"}))), 350);
    }
}

// The driver's statistics of a host's client, read through a handle of
// another program while the host streams. Timing is measured only while a
// handle asks for it: the library measures its waits, callbacks and
// BUFFER_DONE requests once another handle enables timing statistics (the
// driver tells the running client), and stops when that handle takes it
// back.
TEST_F(AsioHostScenarioTest, TimingStatisticsThroughAnotherHandle) {
    usbsim::Port& q6 = PlugLoopedQ6();
    std::u16string link;
    for (const simpnp::InterfaceRecord& r : InterfacesOf(q6))
        if (r.enabled && std::memcmp(&r.classGuid, &apitest::kInterfaceClass, sizeof(GUID)) == 0) link = r.symbolicLink;
    ASSERT_FALSE(link.empty());
    PEPROCESS reader = simk::CreateProcess("statistics.exe");
    HANDLE handle = nullptr;
    ASSERT_EQ(simk::OpenDeviceInterface(reader, link, &handle), STATUS_SUCCESS);
    auto enable = [&](std::uint32_t on) {
        EXPECT_EQ(devtest::SendIoControl(reader, handle, IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, &on, 4, 0).status, 0u);
    };
    // The host's record, its figures restarted after each read.
    auto read = [&]() {
        const std::uint32_t reset = 1;
        const devtest::Answer a =
            devtest::SendIoControl(reader, handle, IOCTL_NEMBRA_DRIVER_STATISTICS, &reset, 4, sizeof(DriverStatistics));
        EXPECT_EQ(a.status, 0u);
        const auto* all = reinterpret_cast<const DriverStatistics*>(a.bytes.data());
        EXPECT_EQ(all->clientCount, 1u);
        ClientStatisticsRecord client;
        std::memcpy(&client, &all->clients[0], sizeof client);
        return client;
    };
    const std::uint32_t host = StartHost({"--seconds", "1.75"});
    ASSERT_TRUE(RunUntilOutput(host, "mark streaming")) << OutputSoFar(host);
    read();
    EXPECT_FALSE(server_->Wait(host, simk::kTicksPerSecond / 2));
    const ClientStatisticsRecord before = read();
    enable(1);
    EXPECT_FALSE(server_->Wait(host, simk::kTicksPerSecond / 2));
    const ClientStatisticsRecord during = read();
    enable(0);
    EXPECT_FALSE(server_->Wait(host, simk::kTicksPerSecond / 10));
    read();
    EXPECT_FALSE(server_->Wait(host, simk::kTicksPerSecond / 2));
    const ClientStatisticsRecord after = read();
    // Half a second of 64-sample buffers at 48 kHz each time: 375.
    for (const ClientStatisticsRecord* c : {&before, &during, &after}) {
        EXPECT_EQ(c->started, 1u);
        EXPECT_EQ(c->bufferSize, 64u);
        EXPECT_NEAR(static_cast<double>(c->bufferDoneCount), 375.0, 3.0);
        EXPECT_EQ(c->controlBlockLostBuffers, 0u);
        EXPECT_EQ(c->maxPendingSilenceBuffers, 0u);
    }
    // The waits for the driver's signal, at most two of the bus's 1 ms
    // frames (a buffer is 1.33 ms); nothing is measured without the handle.
    EXPECT_GT(during.waitTime[1], 0);
    EXPECT_LE(during.waitTime[1], 2000);
    for (const ClientStatisticsRecord* c : {&before, &after}) {
        EXPECT_EQ(c->waitTime[1], 0);
        EXPECT_EQ(c->bufferDoneTime[1], 0);
        EXPECT_EQ(c->callbackTime[1], 0);
    }
    EXPECT_EQ(simk::CloseUserHandle(reader, handle), STATUS_SUCCESS);
    ExpectCleanStream(Result(FinishScenario(host)), 1250);
}

// The host's stamps (--stamps) and the driver's signals on the machine's
// one clock: a host at another rate (--rate) streams, and each callback's
// stamp lies between the driver's signal of its buffer (the shared counter
// equals the position over the buffer size; the call before the start has
// no signal) and the next buffer's due time; one stamp per callback, in
// order, within the run.
TEST_F(AsioHostScenarioTest, StampsFollowTheDriversSignalsOnOneClock) {
    usbsim::Port& q6 = PlugLoopedQ6();
    ZivIduroDevice* device = DeviceOf(q6);
    ASSERT_NE(device, nullptr);
    const std::int64_t before = KeQueryPerformanceCounter(nullptr).QuadPart;
    const std::uint32_t host = StartHost({"--seconds", "0.5", "--rate", "96000", "--stamps", "C:\\stamps.bin"});
    // The host's client, once its driver registered the events.
    StreamingClient* client = nullptr;
    for (int i = 0; i < 5000 && client == nullptr; ++i) {
        ASSERT_FALSE(server_->Wait(host, simk::kTicksPerMs)) << OutputSoFar(host);
        for (void* p = device->m_handleList.first; p != nullptr && client == nullptr; p = device->m_handleList.Next(p)) {
            StreamingClient* c = static_cast<HandleContext*>(p)->asioClient;
            if (c != nullptr && c->bufferReadyEvent != nullptr) client = c;
        }
    }
    ASSERT_NE(client, nullptr);
    struct Seen {
        StreamingClient* client;
        std::map<std::uint32_t, std::int64_t> signals;  // counter -> signal time
    } seen{client, {}};
    simk::WatchEventSets(
        client->bufferReadyEvent,
        [](void* context) {
            auto* s = static_cast<Seen*>(context);
            s->signals[static_cast<std::uint32_t>(s->client->Block()->bufferCounter)] = s->client->signalTime;
        },
        &seen);
    ASSERT_TRUE(RunUntilOutput(host, "mark streaming")) << OutputSoFar(host);
    EXPECT_FALSE(server_->Wait(host, simk::kTicksPerSecond / 4));
    simk::WatchEventSets(nullptr, nullptr, nullptr);
    const Json::Value result = Result(FinishScenario(host));
    const std::int64_t after = KeQueryPerformanceCounter(nullptr).QuadPart;
    ExpectCleanStream(result, 740);  // 0.5 s of 64 samples at 96 kHz: 750
    EXPECT_EQ(result["sample_rate"]["set_result"].asInt(), 0);
    EXPECT_EQ(result["stamps"]["frequency"].asInt64(), 10'000'000);
    EXPECT_EQ(result["stamps"]["dropped"].asUInt64(), 0u);

    struct Stamp {
        std::uint64_t position;
        std::int64_t counter;
    };
    std::vector<Stamp> stamps;
    std::ifstream file(Folder() + "/stamps.bin", std::ios::binary);
    for (Stamp s{}; file.read(reinterpret_cast<char*>(&s), sizeof s);) stamps.push_back(s);
    ASSERT_EQ(stamps.size(), result["stream"]["buffers"].asUInt64());
    EXPECT_EQ(result["stamps"]["count"].asUInt64(), stamps.size());
    const std::int64_t period = 10'000'000LL * 64 / 96000;  // counter ticks
    std::size_t joined = 0;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(stamps[i].position, 64u * i);
        ASSERT_GE(stamps[i].counter, i == 0 ? before : stamps[i - 1].counter);
        ASSERT_LE(stamps[i].counter, after);
        const auto signal = seen.signals.find(static_cast<std::uint32_t>(i));
        if (signal == seen.signals.end()) continue;
        ASSERT_NE(i, 0u) << "the call before the start answers no signal";
        EXPECT_GE(stamps[i].counter, signal->second);
        EXPECT_LT(stamps[i].counter, signal->second + period);
        ++joined;
    }
    EXPECT_GE(joined, 350u);  // a quarter second and more of 750 a second
    EXPECT_EQ(joined, seen.signals.size()) << "every signal seen has its callback";
}

// The host's floor mode (--floor): no driver, a plain thread waiting on an
// event of the program that the machine references, writes a counter into
// and sets. Each set wakes the thread once, in order, with the number the
// machine wrote and the counter reading of the moment it was set (the clock
// stays while the program runs); 0xFFFFFFFF ends the program, and only it.
TEST_F(AsioHostScenarioTest, FloorModeStampsEachSetOfTheMachinesEventWithItsNumber) {
    const std::uint32_t host = Start(ASIO_HOST, "--floor", {"1", "--stamps", "C:\\floor.bin"}, false);
    ASSERT_TRUE(RunUntilOutput(host, "floor ")) << OutputSoFar(host);
    const std::string out = OutputSoFar(host);
    unsigned long long handle = 0, address = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find("floor "), "floor %llu %llu", &handle, &address), 2) << out;
    PEPROCESS process = server_->KernelProcess(host);
    ASSERT_NE(process, nullptr);
    PKEVENT event = simk::UserEventObject(process, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
    ASSERT_NE(event, nullptr);
    ASSERT_NE(address, 0u);
    auto* counter = reinterpret_cast<std::atomic<LONG>*>(static_cast<std::uintptr_t>(address));
    std::vector<std::int64_t> sets;
    for (LONG k = 1; k <= 5; ++k) {
        counter->store(k);
        sets.push_back(KeQueryPerformanceCounter(nullptr).QuadPart);
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        ASSERT_FALSE(server_->Wait(host, 3 * simk::kTicksPerMs)) << "ended before the last number";
    }
    counter->store(static_cast<LONG>(0xFFFFFFFFu));
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    const Json::Value result = Result(FinishScenario(host));
    EXPECT_EQ(result["floor"]["ended"].asString(), "by the counter");
    EXPECT_EQ(result["stamps"]["frequency"].asInt64(), 10'000'000);
    struct Stamp {
        std::uint64_t number;
        std::int64_t counter;
    };
    std::vector<Stamp> stamps;
    std::ifstream file(Folder() + "/floor.bin", std::ios::binary);
    for (Stamp s{}; file.read(reinterpret_cast<char*>(&s), sizeof s);) stamps.push_back(s);
    ASSERT_EQ(stamps.size(), sets.size());
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stamps[i].number, i + 1);
        EXPECT_EQ(stamps[i].counter, sets[i]);
    }
}

}  // namespace
