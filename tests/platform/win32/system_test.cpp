// COM in-process servers, timer resolution and the performance counter,
// power capabilities and suspend/resume notifications, and CreateProcessW of
// programs run as real processes on a machine in the test.
#include "probe_program_fixture.h"
#include "simkernel.h"
#include "simregistry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kSuspend = 4, kResumeSuspend = 7, kResumeAutomatic = 18;

// The Windows path of a host path ("Z:\..." as the stand-in maps it).
std::u16string WindowsPath(const std::string& host) {
    std::u16string out = u"Z:";
    for (char c : host) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    return out;
}

class SystemTest : public ProbeProgramFixture {
protected:
    SystemTest() : ProbeProgramFixture(WIN32_SYSTEM_PROBE, "win32_system") {}

    static void RegisterClass(const std::u16string& clsid, const std::u16string& path) {
        const std::u16string key = u"\\Registry\\Machine\\Software\\Classes\\CLSID\\" + clsid;
        simreg::CreateKey(key);
        simreg::CreateKey(key + u"\\InprocServer32");
        simreg::SetValue(key + u"\\InprocServer32", u"", simreg::Sz(path));
        simreg::SetValue(key + u"\\InprocServer32", u"ThreadingModel", simreg::Sz(u"Apartment"));
    }
};

// The library is loaded on the first CoCreateInstance and stays while its
// object lives (DllCanUnloadNow S_FALSE); CoFreeUnusedLibraries frees it
// once the object is gone, and the last CoUninitialize frees it too.
TEST_F(SystemTest, CoCreateInstanceLoadsTheClassLibraryAndFreesItOnlyWhenItCanUnload) {
    const std::u16string module = WindowsPath(WIN32_COM_MODULE);
    RegisterClass(u"{6A1C2B3D-4E5F-4A6B-9C7D-8E9FA0B1C2D3}", module);
    RegisterClass(u"{7B2D3C4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E}", module);
    RegisterClass(u"{8C3E4D5F-6A7B-4C8D-9E0F-1A2B3C4D5E6F}", WindowsPath(folder_ + "/missing.dll"));
    sim::ProcessResult r = Finish(Run({"com"}, "com"));
    EXPECT_EQ(r.exitCode, 0u) << Output("com");
    EXPECT_EQ(Output("com"),
              "create\n"
              "module: loaded\n"
              "module: factory gone\n"
              "module: object gone\n"  // made, then refused the interface asked for
              "module: factory gone\n"
              "free while the object lives\n"
              "release\n"
              "module: object gone\n"
              "free\n"
              "module: unloaded\n"
              "create again\n"
              "module: loaded\n"
              "module: factory gone\n"
              "module: object gone\n"
              "uninitialize\n"
              "module: unloaded\n"
              "done\n");
}

// The counter and timeGetTime follow the machine's clock; the machine keeps
// the program's outstanding timer periods.
TEST_F(SystemTest, PerformanceCounterAndTimerPeriodsAreTheMachines) {
    const std::uint32_t id = Run({"time"}, "time");
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("time");
    const std::map<std::uint32_t, int> periods = server_->TimerPeriods(id);
    EXPECT_EQ(periods, (std::map<std::uint32_t, int>{{1, 1}}));
}

// The counter and its frequency are read from the machine's clock page: a
// thousand readings cost the machine no more calls than one.
TEST_F(SystemTest, PerformanceCounterReadsMakeNoCallToTheMachine) {
    const std::uint32_t once = Run({"counter", "1"}, "once");
    EXPECT_EQ(Finish(once).exitCode, 0u) << Output("once");
    const std::uint32_t many = Run({"counter", "1000"}, "many");
    EXPECT_EQ(Finish(many).exitCode, 0u) << Output("many");
    EXPECT_GT(server_->Requests(once), 0u);
    EXPECT_EQ(server_->Requests(many), server_->Requests(once));
}

// The counter a program reads is the kernel's, on the clock the test drives:
// it starts after the test moved the clock by a fraction of a millisecond,
// each reading agrees with the machine's tick count asked at the same time,
// moves by exactly the program's sleeps, and the kernel reads no less after.
TEST_F(SystemTest, PerformanceCounterAgreesWithTheKernelsWhileTheTestDrivesTheClock) {
    LARGE_INTEGER frequency;
    simk::SpendTime(3'333);
    const std::int64_t before = KeQueryPerformanceCounter(&frequency).QuadPart;
    ASSERT_EQ(frequency.QuadPart, 10'000'000);  // one count per tick of the clock
    const std::uint32_t id = Run({"counter", "1"}, "counter");
    EXPECT_EQ(Finish(id).exitCode, 0u) << Output("counter");
    const std::int64_t after = KeQueryPerformanceCounter(nullptr).QuadPart;
    std::istringstream lines(Output("counter"));
    std::vector<std::int64_t> counts;
    for (long long count = 0, ms = 0; lines >> count >> ms;) {
        SCOPED_TRACE(counts.size());
        EXPECT_EQ(count / simk::kTicksPerMs, ms);
        counts.push_back(count);
    }
    ASSERT_EQ(counts.size(), 4u) << Output("counter");
    EXPECT_GE(counts[0], before);
    EXPECT_NE(counts[0] % simk::kTicksPerMs, 0) << "the test's fraction of a millisecond shows";
    EXPECT_EQ(counts[1] - counts[0], 1 * simk::kTicksPerMs);
    EXPECT_EQ(counts[2] - counts[1], 7 * simk::kTicksPerMs);
    EXPECT_EQ(counts[3] - counts[2], 250 * simk::kTicksPerMs);
    EXPECT_LE(counts[3], after);
}

// timeGetTime, GetTickCount and GetTickCount64 read the machine's clock
// page as the counter does: they agree with the counter and with the
// kernel's clock as the test moves it (past a whole number of
// milliseconds, and by the program's sleeps), and a thousand readings cost
// the machine no more calls than one.
TEST_F(SystemTest, TickCountsFollowTheMachinesClockWithoutACallToTheMachine) {
    simk::SpendTime(1'234 * simk::kTicksPerMs + 5'678);
    const std::int64_t before = KeQueryPerformanceCounter(nullptr).QuadPart;
    const std::uint32_t once = Run({"ticks", "1"}, "once");
    EXPECT_EQ(Finish(once).exitCode, 0u) << Output("once");
    const std::uint32_t many = Run({"ticks", "1000"}, "many");
    EXPECT_EQ(Finish(many).exitCode, 0u) << Output("many");
    const std::int64_t after = KeQueryPerformanceCounter(nullptr).QuadPart;
    EXPECT_GT(server_->Requests(once), 0u);
    EXPECT_EQ(server_->Requests(many), server_->Requests(once));
    for (const char* name : {"once", "many"}) {
        SCOPED_TRACE(name);
        std::istringstream lines(Output(name));
        std::vector<unsigned long long> ms;
        long long count = 0;
        for (unsigned long long t = 0, tick = 0, tick64 = 0; lines >> count >> t >> tick >> tick64;) {
            SCOPED_TRACE(ms.size());
            EXPECT_EQ(tick64, static_cast<unsigned long long>(count / simk::kTicksPerMs));
            EXPECT_EQ(t, tick64 & 0xFFFFFFFFu);
            EXPECT_EQ(tick, tick64 & 0xFFFFFFFFu);
            EXPECT_GE(count, before);
            EXPECT_LE(count, after);
            ms.push_back(tick64);
        }
        ASSERT_EQ(ms.size(), 4u) << Output(name);
        EXPECT_GE(ms[0], 1'234u);
        EXPECT_EQ(ms[1] - ms[0], 1u);
        EXPECT_EQ(ms[2] - ms[1], 7u);
        EXPECT_EQ(ms[3] - ms[2], 250u);
    }
}

// A program started under another image name sees that name as its own.
TEST_F(SystemTest, AProgramStartedUnderAnImageNameSeesItAsItsOwn) {
    sim::LaunchOptions options;
    options.imageName = "ProTools.exe";
    EXPECT_EQ(Finish(Run({"image"}, "posing", options)).exitCode, 0u);
    EXPECT_EQ(Output("posing"), "ProTools.exe\n");
    EXPECT_EQ(Finish(Run({"image"}, "itself")).exitCode, 0u);
    EXPECT_EQ(Output("itself"), "win32_system_probe\n");
}

// WaitForMultipleObjects: the lowest index signalled, consuming only it;
// time-outs and wake-ups on the machine's clock; thread handles; refusals.
TEST_F(SystemTest, WaitForMultipleObjectsEndsOnTheLowestSignalledAndConsumesOnlyIt) {
    sim::ProcessResult r = Finish(Run({"waitany"}, "waitany"));
    EXPECT_EQ(r.exitCode, 0u) << Output("waitany");
    EXPECT_EQ(Output("waitany"), "done\n");
}

// Each event reaches every registration of the program in order, the
// machine waits until the callbacks have run (the slow one takes 200 ms of
// machine time), a callback may unregister another registration, and a
// program without registrations gets nothing.
TEST_F(SystemTest, SuspendAndResumeEventsReachTheCallbacksAndTheMachineWaitsForThem) {
    server_->SetPowerCapabilities(true);
    const std::uint32_t id = Run({"power"}, "power");
    // Until the program has registered, nothing takes the event.
    int handled = 0;
    for (int i = 0; i < 1000 && handled == 0; ++i) {
        server_->Wait(id, simk::kTicksPerMs);
        handled = server_->PowerEvent(kSuspend, simk::kTicksPerSecond);
    }
    EXPECT_EQ(handled, 1);
    const simk::Ticks before = simk::Now();
    // The suspend's slow callback has already run: this one does not wait.
    EXPECT_EQ(server_->PowerEvent(kResumeSuspend, simk::kTicksPerSecond), 1);
    EXPECT_EQ(simk::Now(), before);
    EXPECT_EQ(server_->PowerEvent(kResumeAutomatic, simk::kTicksPerSecond), 1);
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("power");
    EXPECT_EQ(Output("power"),
              "aoac 1\n"
              "registered\n"
              "first 4 a\n"
              "second 4 b\n"
              "first 7 a\n"
              "second 7 b\n"
              "second 18 b\n"
              "done\n");
    EXPECT_EQ(server_->PowerEvent(kSuspend, simk::kTicksPerSecond), 0);
}

TEST_F(SystemTest, PowerEventWaitsForASlowCallback) {
    const std::uint32_t id = Run({"power"}, "slow");
    simk::Ticks sent = 0;
    int handled = 0;
    for (int i = 0; i < 1000 && handled == 0; ++i) {
        server_->Wait(id, simk::kTicksPerMs);
        sent = simk::Now();
        handled = server_->PowerEvent(kSuspend, simk::kTicksPerSecond);
    }
    ASSERT_EQ(handled, 1);
    EXPECT_GE(simk::Now() - sent, 200 * simk::kTicksPerMs);
    EXPECT_NE(Output("slow").find("second 4 b\n"), std::string::npos);
    EXPECT_EQ(Output("slow").find("aoac 0\n"), 0u);  // not a modern-standby system by default
    server_->Kill(id);
}

// The machine records the call; the program starts as a real process with
// its arguments split as Windows splits them, and both handles are set when
// it ends. A program that does not exist is recorded and refused.
TEST_F(SystemTest, CreateProcessStartsTheProgramAndTheMachineRecordsIt) {
    const std::uint32_t id = Run({"create", "C:\\Work"}, "create");
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("create");
    const std::vector<sim::CreatedProcess> created = server_->CreatedProcesses();
    ASSERT_EQ(created.size(), 2u);
    const std::u16string self = WindowsPath(WIN32_SYSTEM_PROBE);
    EXPECT_EQ(created[0].parent, id);
    EXPECT_EQ(created[0].commandLine, u"\"" + self + u"\" exit \"two words\" 7");
    EXPECT_EQ(created[0].currentDirectory, u"C:\\Work");
    EXPECT_EQ(created[0].creationFlags, 0x20u);
    EXPECT_EQ(created[0].hostPath, WIN32_SYSTEM_PROBE);
    ASSERT_NE(created[0].processId, 0u);
    sim::ProcessResult child = Finish(created[0].processId);
    EXPECT_EQ(child.exitCode, 7u);
    EXPECT_EQ(created[1].commandLine, u"C:\\nowhere\\missing.exe /x");
    EXPECT_EQ(created[1].processId, 0u);
    EXPECT_TRUE(created[1].hostPath.empty());
}

}  // namespace
