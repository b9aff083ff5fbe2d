// faderdeck's start-up with its instances as real processes on a machine:
// the hand-over of a second start, "-exitall", "-force", the file type keys,
// crash dumps and the binding's error boxes. The running instance is either
// the program itself (its main window placeholder) or the probe's window of
// the same class and title, which logs what it is sent.
#include "event_trace.h"
#include "probe_program_fixture.h"
#include "simregistry.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::u16string kUser = u"\\Registry\\User\\Current\\SOFTWARE";

struct Logged {
    std::uint64_t ms;
    std::string message;  // "0x111 32770", "0x41e 0", ...
    std::string pending;  // LoadConfig when 0x41E came
};

// The probe window's log lines "<ms> message <id> <wParam> <pending>".
std::vector<Logged> Messages(const std::string& log) {
    std::vector<Logged> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Logged m;
        std::string word, id, wParam;
        if (!(fields >> m.ms >> word >> id >> wParam) || word != "message") continue;
        m.message = id + " " + wParam;
        std::getline(fields, m.pending);
        if (!m.pending.empty() && m.pending[0] == ' ') m.pending.erase(0, 1);
        out.push_back(m);
    }
    return out;
}

std::string DefaultValue(const std::u16string& key) {
    auto v = simreg::GetValue(key, u"");
    if (!v) return "(none)";
    std::u16string text(v->data.size() / 2, u'\0');
    std::memcpy(text.data(), v->data.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return simreg::ToUtf8(text);
}

const std::u16string kApiClass =
    u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{6A8A01C2-7038-4687-91DA-FD5C6E35312C}\\InprocServer32";

class ProgramTest : public ProbeProgramFixture {
protected:
    ProgramTest() : ProbeProgramFixture(PANEL_PROGRAM_PROBE, "panel_program") {}

    // The API library registered as its installation registers it.
    void SetUp() override {
        ProbeProgramFixture::SetUp();
        std::u16string path = u"Z:";
        for (char c : std::string(NEMBRAAPI_LIBRARY)) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
        simreg::SetValue(kApiClass, u"", simreg::Sz(path));
    }
    // Whether a program loaded the API library (it registers its event provider when loaded).
    bool LoadedTheApi(std::uint32_t id) {
        for (const auto& p : sim::MachineEventTrace().Providers())
            if (p.processId == id) return true;
        return false;
    }

    // faderdeck with a command line as the shell writes it.
    std::uint32_t Faderdeck(const std::vector<std::string>& args, const std::string& tag) {
        sim::LaunchOptions options;
        options.arguments = args;
        options.commandLine = "\"C:\\faderdeck.exe\"";
        for (const auto& a : args) options.commandLine += " " + a;
        // The registered API library's folder, on drive Z:.
        const std::string library = NEMBRAAPI_LIBRARY;
        options.hostFolders = {library.substr(0, library.rfind('/'))};
        options.stdoutPath = folder_ + "/" + tag + ".out";
        options.stderrPath = folder_ + "/" + tag + ".err";
        std::string error;
        const std::uint32_t id = server_->Launch(FADERDECK_PROGRAM, options, &error);
        EXPECT_NE(id, 0u) << error;
        return id;
    }
    void Idle(int ms) {
        LARGE_INTEGER t;
        t.QuadPart = -static_cast<LONGLONG>(ms) * simk::kTicksPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    // The main windows there are now: the process id of each.
    std::vector<std::uint32_t> MainWindows() {
        std::vector<std::uint32_t> out;
        for (const auto& w : server_->Windows())
            if (w.className == u"ZRQ_J4M" && w.title == u"Vastel faderdeck") out.push_back(w.processId);
        return out;
    }
    bool WaitForMainWindowOf(std::uint32_t id) {
        for (int i = 0; i < 2000; ++i) {
            for (std::uint32_t p : MainWindows())
                if (p == id) return true;
            Idle(10);
        }
        return false;
    }
    std::uint64_t NowMs() { return static_cast<std::uint64_t>(simk::Now() / simk::kTicksPerMs); }
};

// B, started with a file as the shell passes it (quoted), finds A's window,
// shows it, stores its command line verbatim in LoadConfig before it posts
// 0x41E one second later, and ends with 0 without a window of its own.
TEST_F(ProgramTest, ASecondStartWithAFileHandsItOverAndEnds) {
    const std::uint32_t a = Run({"window"}, "a");
    ASSERT_TRUE(WaitForMainWindowOf(a));
    const std::uint64_t start = NowMs();
    const std::uint32_t b = Faderdeck({"\"C:\\d\\a.cfj4\""}, "b");
    const sim::ProcessResult rb = Finish(b);
    const std::uint64_t took = NowMs() - start;
    EXPECT_EQ(rb.exitCode, 0u) << ReadFile(folder_ + "/b.err");
    EXPECT_GE(took, 1000u);
    EXPECT_EQ(MainWindows(), std::vector<std::uint32_t>{a});
    EXPECT_EQ(DefaultValue(kUser + u"\\Vastel\\cfj4file\\LoadConfig"), "\"C:\\d\\a.cfj4\"");
    EXPECT_EQ(ReadFile(folder_ + "/b.err"), "");  // no message box
    EXPECT_FALSE(LoadedTheApi(b));

    Finish(Run({"exit-instance"}, "end"));
    EXPECT_EQ(Finish(a).exitCode, 0u);
    const std::vector<Logged> seen = Messages(Output("a"));
    ASSERT_EQ(seen.size(), 3u) << Output("a");
    EXPECT_EQ(seen[0].message, "0x111 32770");
    EXPECT_EQ(seen[1].message, "0x41e 0");
    EXPECT_EQ(seen[1].pending, "\"C:\\d\\a.cfj4\"");  // stored before the message
    EXPECT_GE(seen[1].ms - seen[0].ms, 1000u);
    EXPECT_EQ(seen[2].message, "0x111 32780");
}

// Any other command line of a second start only shows the first instance:
// no file is stored and no 0x41E follows.
TEST_F(ProgramTest, ASecondStartWithAnythingElseOnlyShowsTheFirst) {
    const std::uint32_t a = Run({"window"}, "a");
    ASSERT_TRUE(WaitForMainWindowOf(a));
    const std::vector<std::string> rows[] = {{"-hide"}, {".cfj4"}, {}, {"X.CFJ4"}, {"-exitall", "now"}};
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(i);
        const std::string tag = "b" + std::to_string(i++);
        EXPECT_EQ(Finish(Faderdeck(row, tag)).exitCode, 0u);
    }
    EXPECT_EQ(DefaultValue(kUser + u"\\Vastel\\cfj4file\\LoadConfig"), "(none)");
    Finish(Run({"exit-instance"}, "end"));
    Finish(a);
    const std::vector<Logged> seen = Messages(Output("a"));
    ASSERT_EQ(seen.size(), 6u) << Output("a");
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(seen[k].message, "0x111 32770") << k;
}

// "-exitall" with nothing running ends at once with 0; with an instance
// that ignores IDM_EXIT it gives up with 100 after 21 requests 500 ms apart.
TEST_F(ProgramTest, ExitAllEndsAtOnceWithNoneAndGivesUpOnAnInstanceThatStays) {
    std::uint64_t start = NowMs();
    EXPECT_EQ(Finish(Faderdeck({"-exitall"}, "none")).exitCode, 0u);
    EXPECT_LT(NowMs() - start, 100u);

    const std::uint32_t a = Run({"window", "ignore"}, "a");
    ASSERT_TRUE(WaitForMainWindowOf(a));
    start = NowMs();
    EXPECT_EQ(Finish(Faderdeck({"-exitall"}, "stays")).exitCode, 100u);
    const std::uint64_t took = NowMs() - start;
    EXPECT_GE(took, 10500u);
    EXPECT_LT(took, 11000u);
    const std::vector<Logged> seen = Messages(Output("a"));
    EXPECT_EQ(seen.size(), 21u);
    for (const Logged& m : seen) EXPECT_EQ(m.message, "0x111 32780");
    server_->Kill(a);
}

// A live instance exits with 0 well within 10 s; "-exitall" returns only
// once the instance's process has ended, not as soon as its window went.
TEST_F(ProgramTest, ExitAllWaitsUntilALiveInstancesProcessHasEnded) {
    const std::uint32_t a = Faderdeck({}, "a");
    ASSERT_TRUE(WaitForMainWindowOf(a));
    std::uint64_t start = NowMs();
    EXPECT_EQ(Finish(Faderdeck({"-exitall"}, "exitall")).exitCode, 0u);
    EXPECT_LT(NowMs() - start, 2000u);
    EXPECT_TRUE(server_->Result(a).ended);
    EXPECT_EQ(server_->Result(a).exitCode, 0u);
    EXPECT_TRUE(LoadedTheApi(a));

    const std::uint32_t slow = Run({"window", "linger"}, "slow");  // 3 s of shut-down after its window
    ASSERT_TRUE(WaitForMainWindowOf(slow));
    start = NowMs();
    EXPECT_EQ(Finish(Faderdeck({"-exitall"}, "exitall2")).exitCode, 0u);
    EXPECT_TRUE(server_->Result(slow).ended);
    EXPECT_GE(NowMs() - start, 3000u);
}

// "-force" waits as long as the running instance holds the single-instance
// mutex, then starts normally with its own window.
TEST_F(ProgramTest, ForceWaitsUntilTheRunningInstanceHasEnded) {
    const std::uint32_t a = Faderdeck({}, "a");
    ASSERT_TRUE(WaitForMainWindowOf(a));
    const std::uint32_t c = Faderdeck({"-force"}, "c");
    Idle(3000);
    EXPECT_EQ(MainWindows(), std::vector<std::uint32_t>{a});
    EXPECT_FALSE(server_->Result(c).ended);
    Finish(Run({"exit-instance"}, "end"));
    EXPECT_EQ(Finish(a).exitCode, 0u);
    ASSERT_TRUE(WaitForMainWindowOf(c));
    EXPECT_EQ(MainWindows(), std::vector<std::uint32_t>{c});
    EXPECT_EQ(Finish(Faderdeck({"-exitall"}, "exitall")).exitCode, 0u);
    EXPECT_EQ(Finish(c).exitCode, 0u);
}

// The six keys with their values (the open command quoted), made in order;
// an unchanged path writes nothing; a moved program rewrites them. The
// shell hears of each write.
TEST_F(ProgramTest, FileTypeKeysAreWrittenOnlyWhenTheProgramPathChanged) {
    Finish(Run({"register", "C:\\Program Files\\Vastel\\faderdeck.exe"}, "first"));
    EXPECT_EQ(Output("first"), "written 1 notices 1\nnotice 0x8000000\n");
    const std::u16string classes = kUser + u"\\Classes";
    EXPECT_EQ(DefaultValue(classes + u"\\.cfj4"), "cfj4file");
    EXPECT_EQ(DefaultValue(classes + u"\\cfj4file"), "R4 UDI config file");
    EXPECT_EQ(DefaultValue(classes + u"\\cfj4file\\DefaultIcon"), "C:\\Program Files\\Vastel\\faderdeck.exe,0");
    EXPECT_EQ(DefaultValue(classes + u"\\cfj4file\\Shell"), "Open");
    EXPECT_EQ(DefaultValue(classes + u"\\cfj4file\\Shell\\Open\\Command"),
              "\"C:\\Program Files\\Vastel\\faderdeck.exe\" \"%1\"");
    EXPECT_TRUE(simreg::KeyExists(kUser + u"\\Vastel\\cfj4file"));
    EXPECT_EQ(DefaultValue(kUser + u"\\Vastel\\cfj4file"), "(none)");
    const auto names = simreg::SubkeyNames(classes);
    const auto dot = std::find(names.begin(), names.end(), u".cfj4");
    const auto type = std::find(names.begin(), names.end(), u"cfj4file");
    ASSERT_TRUE(dot != names.end() && type != names.end());
    EXPECT_LT(dot - names.begin(), type - names.begin());
    EXPECT_EQ(simreg::SubkeyNames(classes + u"\\cfj4file"), (std::vector<std::u16string>{u"DefaultIcon", u"Shell"}));

    Finish(Run({"register", "C:\\Program Files\\Vastel\\faderdeck.exe"}, "same"));
    EXPECT_EQ(Output("same"), "written 0 notices 0\n");
    Finish(Run({"register", "D:\\moved\\faderdeck.exe"}, "moved"));
    EXPECT_EQ(Output("moved"), "written 1 notices 1\nnotice 0x8000000\n");
    EXPECT_EQ(DefaultValue(classes + u"\\cfj4file\\Shell\\Open\\Command"), "\"D:\\moved\\faderdeck.exe\" \"%1\"");
    EXPECT_EQ(DefaultValue(classes + u"\\cfj4file\\DefaultIcon"), "D:\\moved\\faderdeck.exe,0");
}

// An unhandled exception leaves %TEMP%\VASTELZivIduroMixerControlPanel_
// <14 digits>.dmp (the missing folders made), a full-memory dump of the
// faulting thread with its exception; the filter returns 0 and the process
// ends with the exception code.
TEST_F(ProgramTest, AnUnhandledExceptionWritesTheCrashDump) {
    sim::LaunchOptions options;
    options.driveRoot = folder_ + "/c";
    ASSERT_EQ(std::system(("mkdir -p " + options.driveRoot).c_str()), 0);
    const std::uint32_t id = Run({"crash"}, "crash", options);
    EXPECT_EQ(Finish(id).exitCode, 0xC0000005u);
    const std::string out = Output("crash");
    ASSERT_EQ(out.rfind("thread ", 0), 0u) << out;
    const std::string thread = out.substr(7, out.find('\n') - 7);
    EXPECT_NE(out.find("filter 0\n"), std::string::npos) << out;
    const std::string temp = options.driveRoot + "/Users/User/AppData/Local/Temp";
    std::vector<std::string> files;
    if (DIR* d = opendir(temp.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        closedir(d);
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string prefix = "VASTELZivIduroMixerControlPanel_", suffix = ".dmp";
    ASSERT_EQ(files[0].size(), prefix.size() + 14 + suffix.size()) << files[0];
    EXPECT_EQ(files[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(files[0].substr(prefix.size() + 14), suffix);
    const std::string stamp = files[0].substr(prefix.size(), 14);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_EQ(stamp.substr(0, 2), "20");
    EXPECT_EQ(ReadFile(temp + "/" + files[0]), "NEMBRA MINIDUMP\ntype 2\nprocess " + std::to_string(id) + "\nthread " +
                                                   thread + "\nexception 0xC0000005\n");
}

// Without the API library's registration the program shows "API DLL not
// found" and ends with 2, before any window.
TEST_F(ProgramTest, TheProgramEndsWithTheBindingsStatus) {
    simreg::DeleteKeyTree(kApiClass);
    const std::uint32_t id = Faderdeck({}, "unbound");
    EXPECT_EQ(Finish(id).exitCode, 2u);
    EXPECT_EQ(ReadFile(folder_ + "/unbound.err"), "MessageBoxW [Mixer Control Panel] API DLL not found\n");
    EXPECT_TRUE(MainWindows().empty());
}

// A failed binding shows one box, no owner, MB_ICONERROR, titled "Mixer
// Control Panel", by status; the status is the exit code.
TEST_F(ProgramTest, ABindingFailureShowsItsBoxAndEndsWithTheStatus) {
    const struct {
        const char* status;
        const char* seen;
    } rows[] = {
        {"2", "box owner 0 type 0x10 [Mixer Control Panel] API DLL not found\ncode 0x2\n"},
        {"0xEE000060", "box owner 0 type 0x10 [Mixer Control Panel] API DLL version not compatible\ncode 0xee000060\n"},
        {"127", "box owner 0 type 0x10 [Mixer Control Panel] Load API DLL failed.\ncode 0x7f\n"},
        {"11", "box owner 0 type 0x10 [Mixer Control Panel] Load API DLL failed.\ncode 0xb\n"},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        const std::string tag = "binding" + std::to_string(i++);
        Finish(Run({"binding", row.status}, tag));
        EXPECT_EQ(Output(tag), row.seen);
    }
}

}  // namespace
