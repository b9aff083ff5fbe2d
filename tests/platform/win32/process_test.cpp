// Programs as real processes on a machine in the test: the clock follows
// their waits, named events cross processes, a program that dies has its
// handles closed, the registry answers with Windows' codes, and the loader
// keeps Windows' order and catches a wait inside DllMain.
#include "probe_program_fixture.h"
#include "simregistry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

class ProgramTest : public ProbeProgramFixture {
protected:
    ProgramTest() : ProbeProgramFixture(WIN32_PROBE, "win32_test") {}
};

TEST_F(ProgramTest, SleepMovesMachineTimeByExactlyItsLength) {
    simk::Ticks before = simk::Now();
    std::uint32_t id = Run({"sleep"}, "sleep");
    sim::ProcessResult r = Finish(id);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 0u) << Output("sleep");
    EXPECT_EQ(simk::Now() - before, 1000 * simk::kTicksPerMs);
    EXPECT_EQ(Output("sleep"), "slept 1000\n");
}

TEST_F(ProgramTest, WindowTimersFireOnMachineTimeWhileTheLoopWaits) {
    simk::Ticks before = simk::Now();
    std::uint32_t id = Run({"timers"}, "timers");
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("timers");
    EXPECT_EQ(simk::Now() - before, 750 * simk::kTicksPerMs);
    const std::string out = Output("timers");
    EXPECT_NE(out.find("timer 9 at"), std::string::npos) << out;
    EXPECT_NE(out.find("quit after 750"), std::string::npos) << out;
}

TEST_F(ProgramTest, ThreadsWaitsAndCriticalSectionsRunOnMachineTime) {
    simk::Ticks before = simk::Now();
    std::uint32_t id = Run({"threads"}, "threads");
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("threads");
    // 100 + 400 more for the slow thread, 200 while the contender waited.
    EXPECT_EQ(simk::Now() - before, 700 * simk::kTicksPerMs);
}

TEST_F(ProgramTest, ExitCodeOfExitProcess) {
    sim::ProcessResult r = Finish(Run({"exit", "23"}, "exit"));
    EXPECT_EQ(r.exitCode, 23u);
    EXPECT_EQ(r.signal, 0);
}

// A machine that runs for a day starts thousands of programs (the panel's
// tone plays one every ten seconds). Of those that ended it keeps a bounded
// summary: the latest ones' exits; an older one reads as ended, its exit
// no longer kept.
TEST_F(ProgramTest, ProgramsThatEndedLeaveABoundedSummary) {
#if defined(NEMBRA_SANITIZED)
    constexpr int kPrograms = 50;  // a start costs the sanitizers a process: a few times the kept ones
#else
    constexpr int kPrograms = 2000;
#endif
    static_assert(kPrograms >= 3 * sim::ProcessServer::kKeptEnded);
    std::uint32_t first = 0, last = 0;
    for (int i = 0; i < kPrograms; ++i) {
        last = Run({"exit", std::to_string(i % 100)}, "exit");
        if (first == 0) first = last;
        ASSERT_EQ(Finish(last).exitCode, static_cast<std::uint32_t>(i % 100)) << i;
    }
    // Counted as the starts left them (the count lets none go): the kept
    // summaries and the last program, held until the next start.
    EXPECT_LE(server_->ProgramRecords(), sim::ProcessServer::kKeptEnded + 1);
    EXPECT_EQ(server_->Result(last).exitCode, static_cast<std::uint32_t>((kPrograms - 1) % 100));
    const sim::ProcessResult old = server_->Result(first);
    EXPECT_TRUE(old.ended);
    EXPECT_NE(old.failure, "") << "an exit that is no longer kept is not reported as a success";
    EXPECT_TRUE(server_->Wait(first, 0));
}

TEST_F(ProgramTest, NamedEventsAreSharedBetweenPrograms) {
    std::uint32_t a = Run({"event-create", "ProbeShared"}, "a");
    simk::AdvanceMs(10);  // a has created the event and waits on it
    std::uint32_t b = Run({"event-open", "ProbeShared"}, "b");
    sim::ProcessResult rb = Finish(b);
    sim::ProcessResult ra = Finish(a);
    EXPECT_EQ(rb.exitCode, 0u);
    EXPECT_EQ(ra.exitCode, 0u);
    EXPECT_EQ(Output("a"), "create 0\nwait 0\n");
    EXPECT_EQ(Output("b"), "open 183\n");
    // The name went with its last handle.
    std::uint32_t c = Run({"event-open", "ProbeShared"}, "c");
    Finish(c);
    EXPECT_EQ(Output("c"), "open 0\n");
}

TEST_F(ProgramTest, AProgramThatDiesHasItsHandlesClosedByTheMachine) {
    std::size_t events = simk::OpenHandleCount(simk::ObjectKind::Event);
    std::uint32_t id = Run({"die"}, "die");
    EXPECT_FALSE(server_->Wait(id, 2000 * simk::kTicksPerMs));  // sleeping with its events
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Event), events + 4);
    EXPECT_NE(server_->KernelProcess(id), nullptr);
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Event), events);
    EXPECT_EQ(server_->KernelProcess(id), nullptr);
    // Its named event went with it.
    std::uint32_t c = Run({"event-open", "ProbeDiesWithThis"}, "c");
    Finish(c);
    EXPECT_EQ(Output("c"), "open 0\n");
}

TEST_F(ProgramTest, RegistryRoundTripsWithWindowsErrorCodes) {
    simreg::SetValue(u"\\Registry\\Machine\\Software\\Classes\\MachineOnly", u"Who", simreg::Dword(1));
    sim::ProcessResult r = Finish(Run({"registry"}, "registry"));
    EXPECT_EQ(r.exitCode, 0u) << Output("registry");
    // What the program wrote is the machine's registry.
    auto v = simreg::GetValue(u"\\Registry\\User\\Current\\Software\\ProbeTest\\Child", u"Number");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, simreg::Dword(0x12345678));
    EXPECT_TRUE(simreg::KeyExists(u"\\Registry\\User\\Current\\Software\\Classes\\CLSID\\{Probe}"));
    EXPECT_FALSE(simreg::KeyExists(u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{Probe}"));
    EXPECT_FALSE(simreg::KeyExists(u"\\Registry\\Machine\\Software\\ProbeTest"));
}

// A key whose security refuses writes refuses them at and below it, by whole
// key names without regard to case: a sibling whose name starts with the
// refused key's name takes them, as does the parent.
TEST_F(ProgramTest, ARefusedKeyRefusesWritesBelowItAndNotToItsSiblings) {
    const std::u16string software = u"\\Registry\\User\\Current\\Software\\";
    for (const char16_t* name : {u"ABC", u"ABC\\Old", u"ABCD", u"AB"}) simreg::CreateKey(software + name);
    server_->DenyRegistryWrites(software + u"ABC");
    const struct {
        const char* key;
        const char* seen;
    } rows[] = {
        {"Software\\ABC", "create 5 set 5"},
        {"software\\abc", "create 5 set 5"},
        {"Software\\ABC\\Old", "create 5 set 5"},
        {"Software\\ABC\\New", "create 5 set 2"},
        {"Software\\ABCD", "create 0 set 0"},
        {"Software\\ABCD\\New", "create 0 set 0"},
        {"Software\\ABC.New", "create 0 set 0"},
        {"Software\\AB", "create 0 set 0"},
    };
    std::vector<std::string> args{"registry-writes"};
    for (const auto& row : rows) args.push_back(row.key);
    sim::ProcessResult r = Finish(Run(args, "writes"));
    EXPECT_EQ(r.exitCode, 0u) << Output("writes");
    std::istringstream out(Output("writes"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        std::string line;
        std::getline(out, line);
        EXPECT_EQ(line, std::string(row.key) + " " + row.seen);
    }
    EXPECT_FALSE(simreg::KeyExists(software + u"ABC\\New"));
    EXPECT_TRUE(simreg::KeyExists(software + u"ABCD\\New"));
    EXPECT_TRUE(simreg::GetValue(software + u"ABCD", u"Probe").has_value());
    EXPECT_FALSE(simreg::GetValue(software + u"ABC", u"Probe").has_value());
}

// RegEnumValueW lists every value of a key in the order they were made,
// each type with its exact bytes, and ends with 259; short buffers give 234
// with the sizes needed and write nothing that does not fit.
TEST_F(ProgramTest, RegEnumValueListsEveryValueWithWindowsErrorCodes) {
    const std::u16string key = u"\\Registry\\User\\Current\\Software\\EnumProbe";
    struct Row {
        std::u16string name;
        simreg::Value value;
    };
    const std::vector<Row> rows = {
        {u"", simreg::Sz(u"Hi")},
        {u"Text", simreg::Sz(u"Hello")},
        {u"Path", simreg::ExpandSz(u"%SystemRoot%\\x")},
        {u"List", simreg::MultiSz({u"a", u"bc"})},
        {u"Number", simreg::Dword(0x12345678)},
        {u"Big", simreg::Qword(0x0102030405060708ull)},
        {u"Blob", simreg::Binary({0x00, 0xFF, 0x7F})},
        {u"Empty", simreg::Binary({})},
        {u"None", simreg::Raw(REG_NONE, {0xAB})},
    };
    for (const Row& row : rows) simreg::SetValue(key, row.name, row.value);

    sim::ProcessResult r = Finish(Run({"enum-values"}, "enum"));
    const std::string out = Output("enum");
    EXPECT_EQ(r.exitCode, 0u) << out;
    std::map<std::string, std::string> lines;  // first word (with the index of a value) -> the rest
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::string what, index;
        words >> what;
        if (what == "value" || what == "end") words >> index, what += " " + index;
        std::string rest;
        std::getline(words, rest);
        lines[what] = rest;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(simreg::ToUtf8(row.name));
        std::string hex;
        char two[3];
        for (std::uint8_t b : row.value.data) std::snprintf(two, sizeof two, "%02x", b), hex += two;
        const std::string name = row.name.empty() ? "-" : simreg::ToUtf8(row.name);
        EXPECT_EQ(lines["value " + std::to_string(i)], " 0 " + name + " " + std::to_string(row.value.type) + " " +
                                                           std::to_string(row.value.data.size()) + " " +
                                                           (hex.empty() ? "-" : hex));
    }
    EXPECT_EQ(lines["end " + std::to_string(rows.size())], " 259");

    // Value 1 is "Text", REG_SZ "Hello": 4 characters, 12 bytes.
    struct Case {
        const char* what;
        const char* seen;  // status, name chars, type, data size, name, first data byte
    };
    for (const Case& c : {
             Case{"short-data", " 234 4 1 12 Text ee"},           // name written, data not
             Case{"short-name", " 234 5 1 12 untouched ee"},      // room needed with the terminator
             Case{"name-just-fits", " 0 4 1 12 Text 48"},
             Case{"size-only", " 0 4 1 12 Text ee"},
             Case{"data-without-size", " 87 256 65535 256 untouched ee"},
             Case{"far-index", " 259 256 65535 256 untouched ee"},
             Case{"closed-key", " 6 256 65535 256 untouched ee"},
             Case{"no-query-access", " 5 256 65535 256 untouched ee"},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lines[c.what], c.seen) << out;
    }
}

TEST_F(ProgramTest, LoaderKeepsWindowsOrder) {
    sim::LaunchOptions options;
    options.driveRoot = WIN32_TESTMODULE_DIR;
    // Drive C: is the module's folder; the name differs in case and says .dll.
    sim::ProcessResult r = Finish(Run({"loader", "C:\\Win32_TestModule.DLL"}, "loader", options));
    EXPECT_EQ(r.exitCode, 0u) << Output("loader");
    EXPECT_EQ(Output("loader"),
              "module: static constructor\n"
              "module: process attach (call)\n"
              "loaded\n"
              "module: process detach (call)\n"
              "module: static destructor\n"
              "freed\n"
              "module: static constructor\n"
              "module: process attach (call)\n"
              "loaded again\n"
              "module: process detach (exit)\n"
              "module: static destructor\n");
}

// FreeLibraryAndExitThread: the program's FreeLibrary leaves the module to
// the thread that holds it; the module is detached and destroyed on that
// thread's way out, which never returns into the module's code.
TEST_F(ProgramTest, AThreadHoldsItsModuleUntilItEnds) {
    sim::LaunchOptions options;
    options.driveRoot = WIN32_TESTMODULE_DIR;
    sim::ProcessResult r = Finish(Run({"held", "C:\\win32_testmodule.so"}, "held", options));
    EXPECT_EQ(r.exitCode, 0u) << Output("held");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(Output("held"),
              "module: static constructor\n"
              "module: process attach (call)\n"
              "freed\n"
              "module: thread lets go\n"
              "module: process detach (call)\n"
              "module: static destructor\n"
              "thread ended\n");
}

// The machine's drives are C: and Z:, the host folders handed to the program.
// ".." at a drive's root stays at the root, whatever the separators or the
// prefix; a rooted path without a letter is on the current drive (the
// program's, here C:); any other letter is no drive; Z: reaches only below
// the handed folder, by name; a share or a device is no file of the machine.
// Drive C: holds "secret.txt" ("drive"), the handed folder another
// ("handed") and a module; their parent, the host's, one more ("host") and a
// module, and so does a folder whose name starts with the handed one's.
TEST_F(ProgramTest, NoPathClimbsAboveItsDrivesRoot) {
    const std::string drive = folder_ + "/c";
    const std::string handed = folder_ + "/h";
    ASSERT_EQ(std::system(("mkdir -p " + drive + "/sub " + handed + " " + folder_ + "/hx").c_str()), 0);
    std::ofstream(drive + "/secret.txt") << "drive";
    std::ofstream(handed + "/secret.txt") << "handed";
    std::ofstream(folder_ + "/secret.txt") << "host";
    std::ofstream(folder_ + "/hx/secret.txt") << "host";
    for (const std::string& at : {folder_, handed, folder_ + "/hx"})
        ASSERT_EQ(symlink(WIN32_TESTMODULE_DIR "/win32_testmodule.so", (at + "/mod.so").c_str()), 0);
    // The probe on drive C:, so that C: is its current drive.
    const std::string probe = drive + "/probe";
    ASSERT_EQ(std::system(("cp " + std::string(WIN32_PROBE) + " " + probe).c_str()), 0);
    auto windows = [](const std::string& host) {
        std::string out;
        for (char c : host) out.push_back(c == '/' ? '\\' : c);
        return out;
    };
    const std::string onDrive = "read drive create 0 load 126";
    const std::string onHanded = "read handed create 0 load 0";
    const std::string noDrive = "read none create 3 load 126";
    const std::string nothing = "read none create 2 load 126";
    const struct {
        std::string path;
        std::string seen;
    } rows[] = {
        {"C:\\..\\", onDrive},
        {"C:/../", onDrive},
        {"c:\\", onDrive},
        {"C:", onDrive},
        {"C:\\sub\\..\\..\\..\\", onDrive},
        {"C:\\sub/..\\../", onDrive},
        {"C:\\.\\..\\.\\..\\", onDrive},
        {"C:..\\..\\", onDrive},
        {"\\\\?\\C:\\..\\", onDrive},
        {"\\\\.\\C:\\sub\\..\\..\\", onDrive},
        // Rooted without a letter: drive C:'s root, never the host's.
        {"\\", onDrive},
        {"/", onDrive},
        {"\\..\\sub\\..\\", onDrive},
        {windows(folder_) + "\\", nothing},
        {folder_ + "/", nothing},
        // No drive of the machine.
        {"D:\\", noDrive},
        {"d:", noDrive},
        {"D:..\\", noDrive},
        {"D:/", noDrive},
        {"y:" + windows(folder_) + "\\", noDrive},
        {"1:\\", noDrive},
        {"\\\\?\\D:\\", noDrive},
        {"\\\\.\\d:\\", noDrive},
        // Drive Z: below the handed folder, and nowhere else.
        {"Z:" + windows(handed) + "\\", onHanded},
        {"z:" + folder_ + "/H/", onHanded},
        {"Z:" + windows(handed) + "\\sub\\..\\", onHanded},
        {"Z:" + windows(handed) + "\\..\\", noDrive},
        {"Z:" + windows(handed) + "\\..\\..\\..\\..\\..\\.." + windows(folder_) + "\\", noDrive},
        {"Z:" + windows(folder_) + "\\", noDrive},
        {"Z:" + windows(folder_) + "\\hx\\", noDrive},
        {"Z:\\", noDrive},
        {"\\\\?\\Z:" + windows(handed) + "\\..\\", noDrive},
        // Shares and devices.
        {"\\\\machine\\share\\..\\.." + windows(folder_) + "\\", nothing},
        {"//machine/share/", nothing},
        {"\\/machine\\share\\", nothing},
        {"\\\\?\\UNC\\machine\\share\\", nothing},
        {"\\\\.\\", nothing},
    };
    std::vector<std::string> args{"paths"};
    for (const auto& row : rows) args.push_back(row.path);
    sim::LaunchOptions options;
    options.driveRoot = drive;
    options.hostFolders = {handed};
    options.arguments = args;
    options.stdoutPath = folder_ + "/paths.out";
    std::string error;
    const std::uint32_t id = server_->Launch(probe, options, &error);
    ASSERT_NE(id, 0u) << error;
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("paths");
    std::istringstream out(Output("paths"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::string line;
        while (std::getline(out, line) && line.rfind("module: ", 0) == 0) {  // what the loaded module says
        }
        EXPECT_EQ(line, row.path + " " + row.seen);
    }
}

// A program outside drive C: has its own folder on drive Z:, reachable by
// a relative name, rooted without a letter and by its whole path, beside the
// handed folders; not its parent, nor a folder whose name starts with its
// own. Entries of the handed list that name no whole host path hand over
// nothing; a handed "/" is the whole host. A program given no folder for
// drive C: reaches no more through C: than through Z:.
TEST_F(ProgramTest, DriveZHoldsTheProgramsFolderAndWhatWasHandedOnly) {
    const std::string program = folder_ + "/prog";
    const std::string handed = folder_ + "/h";
    ASSERT_EQ(std::system(("mkdir -p " + program + "/sub " + handed + " " + folder_ + "/progx").c_str()), 0);
    std::ofstream(program + "/secret.txt") << "program";
    std::ofstream(handed + "/secret.txt") << "handed";
    std::ofstream(folder_ + "/secret.txt") << "host";
    std::ofstream(folder_ + "/progx/secret.txt") << "host";
    for (const std::string& at : {program, handed, folder_, folder_ + "/progx"})
        ASSERT_EQ(symlink(WIN32_TESTMODULE_DIR "/win32_testmodule.so", (at + "/mod.so").c_str()), 0);
    const std::string probe = program + "/probe";
    ASSERT_EQ(std::system(("cp " + std::string(WIN32_PROBE) + " " + probe).c_str()), 0);
    auto windows = [](const std::string& host) {
        std::string out;
        for (char c : host) out.push_back(c == '/' ? '\\' : c);
        return out;
    };
    const std::string onProgram = "read program create 0 load 0";
    const std::string onHanded = "read handed create 0 load 0";
    const std::string onHost = "read host create 0 load 0";
    const std::string noDrive = "read none create 3 load 126";
    struct Row {
        std::string path;
        std::string seen;
    };
    struct Case {
        const char* what;
        std::vector<std::string> handedFolders;
        std::vector<Row> rows;
    } cases[] = {
        {"a handed folder and entries that name none",
         {"h", "", "prog", "../h", handed},
         {
             {".\\", onProgram},
             {"sub\\..\\", onProgram},
             {windows(program) + "\\", onProgram},
             {"Z:" + windows(program) + "\\", onProgram},
             {"z:" + program + "/SUB/../", onProgram},
             {"Z:" + windows(program) + "\\..\\", noDrive},
             {"Z:" + windows(folder_) + "\\progx\\", noDrive},
             {"Z:" + windows(folder_) + "\\", noDrive},
             {"Z:\\", noDrive},
             {"Z:" + windows(handed) + "\\", onHanded},
             // No folder was given for drive C:: its paths are bounded as Z:'s.
             {"C:" + windows(folder_) + "\\", noDrive},
             {"C:\\", noDrive},
             {"C:" + windows(program) + "\\", onProgram},
             {"c:" + windows(handed) + "\\", onHanded},
         }},
        {"the host's root handed",
         {"/"},
         {
             {".\\", onProgram},
             {"Z:" + windows(folder_) + "\\", onHost},
             {"Z:" + windows(folder_) + "\\progx\\", onHost},
             {"\\..\\..\\" + windows(folder_) + "\\h\\", onHanded},
             {"Z:" + windows(handed) + "\\", onHanded},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"paths"};
        for (const Row& row : c.rows) args.push_back(row.path);
        sim::LaunchOptions options;
        options.hostFolders = c.handedFolders;
        options.arguments = args;
        options.stdoutPath = folder_ + "/paths.out";
        std::string error;
        const std::uint32_t id = server_->Launch(probe, options, &error);
        ASSERT_NE(id, 0u) << error;
        sim::ProcessResult r = Finish(id);
        EXPECT_EQ(r.exitCode, 0u) << Output("paths");
        std::istringstream out(Output("paths"));
        for (const Row& row : c.rows) {
            SCOPED_TRACE(row.path);
            std::string line;
            while (std::getline(out, line) && line.rfind("module: ", 0) == 0) {  // what the loaded module says
            }
            EXPECT_EQ(line, row.path + " " + row.seen);
        }
    }
}

TEST_F(ProgramTest, WaitInsideDllMainOnAThreadIsCaught) {
    sim::LaunchOptions options;
    options.driveRoot = WIN32_TESTMODULE_DIR;
    sim::ProcessResult r = Finish(Run({"loader", "C:\\win32_deadlockmodule.so"}, "deadlock", options));
    EXPECT_EQ(r.failure, "wait inside DllMain on a thread that needs the loader lock");
    EXPECT_EQ(r.exitCode, 0xC0000194u);
}

}  // namespace
