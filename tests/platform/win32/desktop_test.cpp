// What spans the machine's programs and the desktop around them: named
// mutexes, finding and posting to another program's window, full 32-bit
// exit codes, the shell's folders, environment strings, folders, change
// notices, ShellExecuteW, the user's locale and unhandled exceptions with
// their dumps, each with programs run as real processes.
#include "probe_program_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

std::string WindowsPathOf(const std::string& host) {
    std::string out = "Z:";
    for (char c : host) out.push_back(c == '/' ? '\\' : c);
    return out;
}

class DesktopTest : public ProbeProgramFixture {
protected:
    DesktopTest() : ProbeProgramFixture(WIN32_DESKTOP_PROBE, "win32_desktop") {}

    sim::LaunchOptions OnDrive() {
        sim::LaunchOptions options;
        options.driveRoot = folder_ + "/c";
        std::system(("mkdir -p " + options.driveRoot).c_str());
        return options;
    }
    // Lets machine time pass until a window of the class is there (at most 10 s).
    bool WaitForWindow(const std::u16string& className) {
        for (int i = 0; i < 1000; ++i) {
            for (const auto& w : server_->Windows())
                if (w.className == className) return true;
            server_->Wait(0, 10 * simk::kTicksPerMs);
            Idle(10);
        }
        return false;
    }
    void Idle(int ms) {
        // Machine time passes while the test waits for a program that never ends.
        LARGE_INTEGER t;
        t.QuadPart = -static_cast<LONGLONG>(ms) * simk::kTicksPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
};

// The first creator makes the mutex; a second program opens the same one
// (ERROR_ALREADY_EXISTS) while the first holds it; once the first has ended
// the name is free again. A mutex never takes over an event's name.
TEST_F(DesktopTest, NamedMutexesSpanProgramsAndGoWithTheirLastHolder) {
    const std::uint32_t first = Run({"mutex", "Local\\TestMutex", "2000"}, "first");
    Idle(100);
    const std::uint32_t second = Run({"mutex", "TestMutex", "0"}, "second");
    Finish(second);
    Finish(first);
    const std::uint32_t third = Run({"mutex", "TestMutex", "0"}, "third");
    Finish(third);
    EXPECT_EQ(Output("first"), "mutex made error 0\n");
    EXPECT_EQ(Output("second"), "mutex made error 183\n");
    EXPECT_EQ(Output("third"), "mutex made error 0\n");
    Finish(Run({"mutex-event", "Shared"}, "event"));
    EXPECT_EQ(Output("event"),
              "event made mutex none error 6\n"
              "unnamed made free 0 release 1 taken 1\n"
              "release of an event 0 error 6\n");
}

// FindWindowW sees another program's top-level window by class and title
// (as renamed after creation, without regard to case); PostMessageW puts
// the message into that program's queue. A window whose program has ended
// takes no post.
TEST_F(DesktopTest, AnotherProgramsWindowIsFoundAndPostedTo) {
    const std::uint32_t owner = Run({"window", "ProbeClass", "Probe Title"}, "owner");
    ASSERT_TRUE(WaitForWindow(u"ProbeClass"));
    const struct {
        std::vector<std::string> args;
        std::string seen;
    } rows[] = {
        {{"post", "probeclass", "probe title", "0x401", "7"}, "posted 1 error 0\n"},
        {{"post", "ProbeClass", "first title", "0x402", "8"}, "none\n"},
        {{"post", "-", "Probe Title", "0x403", "9"}, "posted 1 error 0\n"},
        {{"post", "OtherClass", "-", "0x404", "10"}, "none\n"},
        {{"post", "ProbeClass", "-", "0x111", "1"}, "posted 1 error 0\n"},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[4]);
        const std::string tag = "post" + std::to_string(i++);
        Finish(Run(row.args, tag));
        EXPECT_EQ(Output(tag), row.seen);
    }
    EXPECT_EQ(Finish(owner).exitCode, 0u);
    const std::string log = Output("owner");
    EXPECT_NE(log.find("message 0x401 7 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("message 0x403 9 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("0x402"), std::string::npos) << log;
    EXPECT_NE(log.find("message 0x111 1 0\nwindow gone\n"), std::string::npos) << log;
    EXPECT_TRUE(server_->Windows().empty());

    const std::uint32_t again = Run({"window", "LateClass", "Late"}, "late-owner");
    ASSERT_TRUE(WaitForWindow(u"LateClass"));
    const std::uint32_t poster = Run({"post-late", "LateClass"}, "late");
    Idle(1000);
    Finish(Run({"post", "LateClass", "-", "0x111", "1"}, "late-end"));
    Finish(again);
    EXPECT_TRUE(server_->Windows().empty());
    Finish(poster);
    EXPECT_EQ(Output("late"), "found 1\nposted 0 error 1400\n");
}

// The machine keeps the whole 32-bit exit code, from ExitProcess or from
// the return of main; GetExitCodeProcess reads STILL_ACTIVE, then it.
TEST_F(DesktopTest, ExitCodesKeepAll32Bits) {
    EXPECT_EQ(Finish(Run({"exit", "0xEE000060"}, "exit")).exitCode, 0xEE000060u);
    EXPECT_EQ(Finish(Run({"return", "0xC0000409"}, "return")).exitCode, 0xC0000409u);
    EXPECT_EQ(Finish(Run({"spawn", WindowsPathOf(WIN32_DESKTOP_PROBE)}, "spawn")).exitCode, 0u);
    EXPECT_EQ(Output("spawn"), "running 0x103\nended 1 0xee000060\nafter close 0\n");
}

// The shell's folders are the machine's user's on drive C:, created when
// asked; environment strings expand the profile's variables and leave
// unknown ones; CreateDirectoryW needs the parent and refuses what exists,
// SHCreateDirectoryExW makes the parents too;
// SHChangeNotify is recorded; the locale is the machine's; ShellExecuteW
// starts a program as CreateProcessW does and the machine records it.
TEST_F(DesktopTest, ShellFoldersEnvironmentNoticesLocaleAndShellExecute) {
    server_->SetUserLocale(0x0804);
    sim::LaunchOptions options = OnDrive();
    const std::string program = WindowsPathOf(WIN32_DESKTOP_PROBE);
    EXPECT_EQ(Finish(Run({"shell", program}, "shell", options)).exitCode, 0u);
    EXPECT_EQ(Output("shell"),
              "local 0x0 C:\\Users\\User\\AppData\\Local\n"
              "personal 0x0 C:\\Users\\User\\Documents\n"
              "other 0x80070057\n"
              "expand 60 C:\\Users\\User\\AppData\\Local\\Temp\\dumps;%NO_SUCH_VARIABLE%;%\n"
              "expand small 33\n"
              "inner first 0 error 3\n"
              "made 1\n"
              "inner 1\n"
              "inner again 0 error 183\n"
              "deep 0\n"
              "deep again 183\n"
              "special 1 C:\\Users\\User\\Documents\n"
              "notice 0x8000000 0\n"
              "locale 0x804\n"
              "shell execute 1\n"
              "shell execute missing 2\n");
    struct stat st {};
    EXPECT_EQ(stat((options.driveRoot + "/Users/User/AppData/Local").c_str(), &st), 0);
    EXPECT_EQ(stat((options.driveRoot + "/made/inner").c_str(), &st), 0);
    EXPECT_EQ(stat((options.driveRoot + "/deep/er/folder").c_str(), &st), 0);
    EXPECT_EQ(stat((options.driveRoot + "/Users/User/Documents").c_str(), &st), 0);
    const auto created = server_->CreatedProcesses();
    ASSERT_EQ(created.size(), 2u);
    std::u16string line;
    for (char c : "\"" + program + "\" exit 7") line.push_back(static_cast<char16_t>(c));
    EXPECT_EQ(created[0].commandLine, line);
    EXPECT_NE(created[0].processId, 0u);
    EXPECT_EQ(created[1].processId, 0u);
    ASSERT_TRUE(server_->Wait(created[0].processId, 10 * simk::kTicksPerSecond));
    EXPECT_EQ(server_->Result(created[0].processId).exitCode, 7u);
}

// A fault becomes an unhandled exception: the filter runs with its code and
// the faulting thread's context, DBGHELP.DLL (found in the system folder)
// writes its dump, and the process ends with the exception code.
TEST_F(DesktopTest, AFaultRunsTheFilterWhichWritesADumpAndTheProcessEndsWithTheCode) {
    const struct {
        std::string how;
        std::uint32_t code;
    } rows[] = {
        {"null", 0xC0000005u},
        {std::to_string(SIGILL), 0xC000001Du},
        {"abort", 0xC0000409u},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        sim::LaunchOptions options = OnDrive();
        const std::uint32_t id = Run({"crash", row.how}, "crash", options);
        const sim::ProcessResult r = Finish(id);
        EXPECT_EQ(r.exitCode, row.code);
        const std::string out = Output("crash");
        char expected[64];
        std::snprintf(expected, sizeof expected, "filter 0x%08x context 1 thread 1\ndump 1\n", row.code);
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        const std::string thread = out.substr(7, out.find('\n') - 7);
        char dump[160];
        std::snprintf(dump, sizeof dump, "%s\ntype 2\nprocess %u\nthread %s\nexception 0x%08X\n",
                      "NEMBRA MINIDUMP", id, thread.c_str(), row.code);
        EXPECT_EQ(ReadFile(options.driveRoot + "/crash.dmp"), dump);
    }
}

// The command line a starter gives reaches GetCommandLineW as written.
TEST_F(DesktopTest, TheCommandLineIsTheStartersText) {
    sim::LaunchOptions options;
    options.commandLine = "\"C:\\faderdeck.exe\" \"C:\\d\\a.cfj4\"";
    Finish(Run({"command-line"}, "given", options));
    EXPECT_EQ(Output("given"), "\"C:\\faderdeck.exe\" \"C:\\d\\a.cfj4\"\n");
}

}  // namespace
